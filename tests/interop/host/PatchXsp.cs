// Writes a copy of xsp4.exe whose references to the removed Mono.Security TLS types point at the
// XspTlsStubs assembly instead. The copy loses its strong name: it is no longer the signed original,
// and it must not be mistaken for the one in the GAC.
//   mono PatchXsp.exe /usr/lib/mono/4.5/xsp4.exe OUT/xsp4.exe
using System;
using System.Linq;
using Mono.Cecil;

class PatchXsp {
    static int Main(string[] args) {
        if (args.Length != 2) {
            Console.Error.WriteLine("usage: PatchXsp.exe ORIGINAL COPY");
            return 2;
        }
        var module = ModuleDefinition.ReadModule(args[0]);
        var stubs = new AssemblyNameReference("XspTlsStubs", new Version(1, 0, 0, 0));
        module.AssemblyReferences.Add(stubs);
        foreach (var type in module.GetTypeReferences().Where(t => t.Namespace == "Mono.Security.Protocol.Tls"))
            type.Scope = stubs;
        module.Assembly.Name.PublicKey = null;
        module.Assembly.Name.HasPublicKey = false;
        module.Attributes &= ~ModuleAttributes.StrongNameSigned;
        module.Write(args[1]);
        return 0;
    }
}
