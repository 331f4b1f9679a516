// Stand-ins for the TLS types that xsp4 (the Mono ASP.NET host) still refers to but that Mono 6.8
// removed from Mono.Security. Without them the host fails at start with a TypeLoadException. The
// interop tests serve plain HTTP only, so every member that TLS would need simply refuses.
using System;
using System.IO;
using System.Security.Cryptography;
using System.Security.Cryptography.X509Certificates;

namespace Mono.Security.Protocol.Tls {

public enum SecurityProtocolType { Default = -1073741824, Ssl2 = 12, Ssl3 = 48, Tls = 192 }

public delegate AsymmetricAlgorithm PrivateKeySelectionCallback(X509Certificate certificate, string targetHost);

public delegate bool CertificateValidationCallback(X509Certificate certificate, int[] certificateErrors);

public abstract class SslStreamBase : Stream {
    internal static Exception Refused() { return new NotSupportedException("TLS is not available in this host"); }
    public int CipherStrength { get { throw Refused(); } }
    public int KeyExchangeStrength { get { throw Refused(); } }
    public override bool CanRead { get { return false; } }
    public override bool CanSeek { get { return false; } }
    public override bool CanWrite { get { return false; } }
    public override long Length { get { throw Refused(); } }
    public override long Position { get { throw Refused(); } set { throw Refused(); } }
    public override void Flush() { throw Refused(); }
    public override int Read(byte[] buffer, int offset, int count) { throw Refused(); }
    public override long Seek(long offset, SeekOrigin origin) { throw Refused(); }
    public override void SetLength(long value) { throw Refused(); }
    public override void Write(byte[] buffer, int offset, int count) { throw Refused(); }
}

public class SslServerStream : SslStreamBase {
    public SslServerStream(Stream stream, X509Certificate certificate, bool clientCertificateRequired, bool ownsStream) {
        throw Refused();
    }
    public PrivateKeySelectionCallback PrivateKeyCertSelectionDelegate { get; set; }
    public CertificateValidationCallback ClientCertValidationDelegate { get; set; }
}

}
