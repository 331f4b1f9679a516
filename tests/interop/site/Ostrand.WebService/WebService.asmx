<%@ WebService Language="C#" Class="Ostrand.WebService" %>
// The shop-floor-control service as an ASMX page on Mono's own web-service stack. Every call appends
// one line to the file named by INTEROP_RECEIVED_LOG saying what the stack handed to the method, so
// that a test can check the server's end too: a value that arrives as null (for instance because the
// body element's namespace is not exactly the declared one) shows as null there.
using System;
using System.IO;
using System.Text;
using System.Web.Services;
using System.Xml.Serialization;

namespace Ostrand {

public class KeyInfo {
    public string InfoName;
    public string InfoValue;
}

[WebService(Namespace = "http://localhost/Ostrand.WebService/WebService")]
[WebServiceBinding(ConformsTo = WsiProfiles.BasicProfile1_1)]
public class WebService : System.Web.Services.WebService {
    static readonly object logLock = new object();

    // In double quotes, with the characters that would break the one-line record escaped.
    static string Show(string s) {
        if (s == null) return "null";
        return "\"" + s.Replace("\\", "\\\\").Replace("\"", "\\\"").Replace("\r", "\\r").Replace("\n", "\\n") + "\"";
    }

    static void Record(string line) {
        string path = Environment.GetEnvironmentVariable("INTEROP_RECEIVED_LOG");
        if (string.IsNullOrEmpty(path)) return;
        lock (logLock) File.AppendAllText(path, line + "\n", new UTF8Encoding(false));
    }

    [WebMethod]
    public string Complete(string UnitSerialNumber, string Station, [XmlArrayItem("TrnData")] string[] TrnDatas) {
        string items = TrnDatas == null ? "null" : "[" + string.Join(",", Array.ConvertAll(TrnDatas, Show)) + "]";
        Record("Complete UnitSerialNumber=" + Show(UnitSerialNumber) + " Station=" + Show(Station) + " TrnDatas=" + items);
        return "OK";
    }

    [WebMethod]
    public string GetKeyInfoFromView(string UnitSerialNumber, out KeyInfo[] KeyInfos) {
        Record("GetKeyInfoFromView UnitSerialNumber=" + Show(UnitSerialNumber));
        if (UnitSerialNumber == "HOLD") throw new InvalidOperationException("Unit HOLD is on hold");
        KeyInfos = new KeyInfo[] {
            new KeyInfo { InfoName = "MODEL", InfoValue = "AB-100" },
            new KeyInfo { InfoName = "LOT", InfoValue = "L&1 <" + UnitSerialNumber + ">" },
        };
        return "OK";
    }

    [WebMethod]
    public string Fail(string UnitSerialNumber) {
        Record("Fail UnitSerialNumber=" + Show(UnitSerialNumber));
        throw new InvalidOperationException("Unit " + UnitSerialNumber + " is on hold");
    }

    [WebMethod]
    public string Echo(string Text) {
        Record("Echo Text=" + Show(Text));
        return Text;
    }
}
}
