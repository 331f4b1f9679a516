// The shop-floor-control service as a WCF service on Mono's own stack: a BasicHttpBinding endpoint
// (SOAP 1.1, no addressing headers expected) self-hosted with ServiceHost on loopback, at the path the
// client builds. As in the ASMX page beside it, every call appends one line to the file named by
// INTEROP_RECEIVED_LOG saying what the stack handed to the method, so that a test can check the
// server's end as well.
//
//   mono WebService.exe PORT    serve until killed; PORT 0 lets the system choose. Prints
//                               "Listening on port: N" once the endpoints are open.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Runtime.Serialization;
using System.ServiceModel;
using System.Text;
using System.Threading;

namespace Ostrand {

// The namespace the client declares its body element in; the action is this, "/", the function.
static class Names {
    public const string Service = "http://localhost/Ostrand.WebService/WebService";
}

// In the operation's namespace, so the pairs come back as plain <InfoName> and <InfoValue> elements.
[DataContract(Namespace = Names.Service)]
public class KeyInfo {
    [DataMember(Order = 0)] public string InfoName;
    [DataMember(Order = 1)] public string InfoValue;
}

// Without a namespace of its own the data contract takes WCF's default one, and the serializer then
// writes its members with a prefix: the shape a service gets when nobody chose a namespace.
[DataContract(Name = "KeyInfo")]
public class DefaultNamespaceKeyInfo {
    [DataMember(Order = 0)] public string InfoName;
    [DataMember(Order = 1)] public string InfoValue;
}

// The list the client sends for Complete: <TrnDatas><TrnData>...</TrnData></TrnDatas>.
[CollectionDataContract(Namespace = Names.Service, ItemName = "TrnData")]
public class TrnDataList : List<string> {}

[ServiceContract(Namespace = Names.Service, Name = "WebService")]
public interface IWebService {
    [OperationContract(Action = Names.Service + "/Complete")]
    string Complete(string UnitSerialNumber, string Station, TrnDataList TrnDatas);

    [OperationContract(Action = Names.Service + "/GetKeyInfoFromView")]
    [FaultContract(typeof(string))]
    string GetKeyInfoFromView(string UnitSerialNumber, out KeyInfo[] KeyInfos);

    // A fault the contract declares: its reason and its detail reach the client.
    [OperationContract(Action = Names.Service + "/Fail")]
    [FaultContract(typeof(string))]
    string Fail(string UnitSerialNumber);

    // An exception the contract does not declare: WCF hides it behind its internal-error fault.
    [OperationContract(Action = Names.Service + "/Crash")]
    string Crash(string UnitSerialNumber);

    [OperationContract(Action = Names.Service + "/Echo")]
    string Echo(string Text);
}

// The same GetKeyInfoFromView, served at /Ostrand.WebService.DefaultNamespace/ (the client's -x).
[ServiceContract(Namespace = Names.Service, Name = "WebService")]
public interface IDefaultNamespaceWebService {
    [OperationContract(Action = Names.Service + "/GetKeyInfoFromView")]
    string GetKeyInfoFromView(string UnitSerialNumber, out DefaultNamespaceKeyInfo[] KeyInfos);
}

static class Received {
    static readonly object logLock = new object();

    // In double quotes, with the characters that would break the one-line record escaped.
    public static string Show(string s) {
        if (s == null) return "null";
        return "\"" + s.Replace("\\", "\\\\").Replace("\"", "\\\"").Replace("\r", "\\r").Replace("\n", "\\n") + "\"";
    }

    public static void Record(string line) {
        string path = Environment.GetEnvironmentVariable("INTEROP_RECEIVED_LOG");
        if (string.IsNullOrEmpty(path)) return;
        lock (logLock) File.AppendAllText(path, line + "\n", new UTF8Encoding(false));
    }
}

public class WebService : IWebService {
    static FaultException<string> OnHold(string unit) {
        return new FaultException<string>("HOLD", new FaultReason("Unit " + unit + " is on hold"));
    }

    public string Complete(string UnitSerialNumber, string Station, TrnDataList TrnDatas) {
        string items = TrnDatas == null ? "null" : "[" + string.Join(",", TrnDatas.ConvertAll(Received.Show)) + "]";
        Received.Record("Complete UnitSerialNumber=" + Received.Show(UnitSerialNumber) + " Station=" +
                        Received.Show(Station) + " TrnDatas=" + items);
        return "OK";
    }

    public string GetKeyInfoFromView(string UnitSerialNumber, out KeyInfo[] KeyInfos) {
        Received.Record("GetKeyInfoFromView UnitSerialNumber=" + Received.Show(UnitSerialNumber));
        if (UnitSerialNumber == "HOLD") throw OnHold(UnitSerialNumber);
        KeyInfos = new KeyInfo[] {
            new KeyInfo { InfoName = "MODEL", InfoValue = "AB-100" },
            new KeyInfo { InfoName = "LOT", InfoValue = "L&1 <" + UnitSerialNumber + ">" },
        };
        return "OK";
    }

    public string Fail(string UnitSerialNumber) {
        Received.Record("Fail UnitSerialNumber=" + Received.Show(UnitSerialNumber));
        throw OnHold(UnitSerialNumber);
    }

    public string Crash(string UnitSerialNumber) {
        Received.Record("Crash UnitSerialNumber=" + Received.Show(UnitSerialNumber));
        throw new InvalidOperationException("Unit " + UnitSerialNumber + " is on hold");
    }

    public string Echo(string Text) {
        Received.Record("Echo Text=" + Received.Show(Text));
        return Text;
    }
}

public class DefaultNamespaceWebService : IDefaultNamespaceWebService {
    public string GetKeyInfoFromView(string UnitSerialNumber, out DefaultNamespaceKeyInfo[] KeyInfos) {
        Received.Record("GetKeyInfoFromView UnitSerialNumber=" + Received.Show(UnitSerialNumber));
        KeyInfos = new DefaultNamespaceKeyInfo[] {
            new DefaultNamespaceKeyInfo { InfoName = "MODEL", InfoValue = "AB-100" },
        };
        return "OK";
    }
}

static class Program {
    static ServiceHost Open(Type service, Type contract, int port, string path) {
        var host = new ServiceHost(service);
        var address = new Uri("http://127.0.0.1:" + port + path + "/WebService.asmx");
        // Exact: the listener then binds the loopback address of the URL; with the default (a wildcard
        // on the host name) it would listen on every interface.
        var binding = new BasicHttpBinding { HostNameComparisonMode = HostNameComparisonMode.Exact };
        host.AddServiceEndpoint(contract, binding, address);
        host.Open();
        return host;
    }

    static int FreePort() {
        var probe = new TcpListener(IPAddress.Loopback, 0);
        probe.Start();
        int port = ((IPEndPoint)probe.LocalEndpoint).Port;
        probe.Stop();
        return port;
    }

    static int Main(string[] args) {
        int wanted = args.Length > 0 ? int.Parse(args[0], CultureInfo.InvariantCulture) : 0;
        // A fault's reason is tagged with the culture it is written in (xml:lang); fixed here so that the
        // replies do not depend on the locale of whoever runs the host.
        CultureInfo.DefaultThreadCurrentCulture = new CultureInfo("en-US");
        CultureInfo.DefaultThreadCurrentUICulture = new CultureInfo("en-US");
        // HttpListener cannot be given port 0, so a free port is asked of the system first; another
        // process may take it in between, hence the few tries.
        for (int attempt = 1;; ++attempt) {
            int port = wanted != 0 ? wanted : FreePort();
            var opened = new List<ServiceHost>();
            try {
                opened.Add(Open(typeof(WebService), typeof(IWebService), port, "/Ostrand.WebService"));
                opened.Add(Open(typeof(DefaultNamespaceWebService), typeof(IDefaultNamespaceWebService), port,
                                "/Ostrand.WebService.DefaultNamespace"));
                Console.WriteLine("Listening on port: " + port);
                break;
            } catch (Exception e) when (wanted == 0 && attempt < 5) {
                Console.Error.WriteLine("Port " + port + " could not be used (" + e.Message + "); trying another");
                foreach (var host in opened) host.Abort();
            }
        }
        Thread.Sleep(Timeout.Infinite);
        return 0;
    }
}
}
