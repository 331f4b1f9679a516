// The real Vantrel binary against a real WCF stack: tests/interop/wcf/WebService.cs, a BasicHttpBinding
// service self-hosted with Mono's ServiceHost on loopback. Each case checks both ends, as the ASMX cases
// do: the result file the station would read, and what the service's method says it was handed.
//
// The reply parsers read text with fixed patterns, and WCF writes its faults in a shape they were not
// made for: the fault string carries an xml:lang attribute, and a fault code in WCF's own namespace
// comes with a prefix declaration (xmlns:a=...). An element whose start tag has any attribute other than
// " xmlns=" straight after its name is no leaf element to the generic parser, and the key-information
// parser takes no attribute at all, so a WCF fault string never becomes the verdict. The expected result
// files below are what the patterns give for the replies Mono sends; the comments show the part of each
// reply that decides it (Mono writes a reply on one line; the comments break it for width).

#include <gtest/gtest.h>

#include "MonoHost.h"

namespace {

using vantrel::testing::interop::Case;
using vantrel::testing::interop::ExpectCall;

constexpr char kWcf[] = "wcf";
using MonoWcf = vantrel::testing::interop::MonoSuite<kWcf>;

TEST_F(MonoWcf, CallsArriveWhole) {
    const Case cases[] = {
        // <CompleteResponse xmlns="http://localhost/Ostrand.WebService/WebService">
        //   <CompleteResult>OK</CompleteResult></CompleteResponse>
        {"Complete: both arguments arrive, and TrnDatas repeats the serial number", "Complete",
         "[SFC]\nUnitSerialNumber = SN01\nStation = T3\n", "[SFC]\r\nRESULT=OK\r\n",
         "Complete UnitSerialNumber=\"SN01\" Station=\"T3\" TrnDatas=[\"SN01\"]\n"},
        {"Complete: an empty value arrives empty, not null; an argument the operation does not take is ignored",
         "Complete", "[SFC]\nStation =\nOperator = J. Doe\n", "[SFC]\r\nRESULT=OK\r\n",
         "Complete UnitSerialNumber=null Station=\"\" TrnDatas=[\"\"]\n"},
        {"Complete: an argument the file does not hold arrives as null", "Complete", "[SFC]\nUnitSerialNumber = SN01\n",
         "[SFC]\r\nRESULT=OK\r\n", "Complete UnitSerialNumber=\"SN01\" Station=null TrnDatas=[\"SN01\"]\n"},
        // <GetKeyInfoFromViewResult>OK</GetKeyInfoFromViewResult><KeyInfos xmlns:i="..."><KeyInfo>
        //   <InfoName>MODEL</InfoName><InfoValue>AB-100</InfoValue></KeyInfo><KeyInfo><InfoName>LOT</InfoName>
        //   <InfoValue>L&amp;1 &lt;SN01&gt;</InfoValue></KeyInfo></KeyInfos>
        {"GetKeyInfoFromView: verdict and key information from a data contract in the operation's namespace",
         "GetKeyInfoFromView", "[SFC]\nUnitSerialNumber = SN01\n",
         "[SFC]\r\nLOT=L&1 <SN01>\r\nMODEL=AB-100\r\nRESULT=OK\r\n", "GetKeyInfoFromView UnitSerialNumber=\"SN01\"\n"},
        // <KeyInfos xmlns:d4p1="http://schemas.datacontract.org/2004/07/Ostrand" ...><d4p1:KeyInfo>
        //   <d4p1:InfoName>MODEL</d4p1:InfoName><d4p1:InfoValue>AB-100</d4p1:InfoValue></d4p1:KeyInfo>
        // The pair pattern wants the tags exactly <InfoName> and <InfoValue>: prefixed ones are no pair.
        {"GetKeyInfoFromView: a data contract in WCF's default namespace gives the verdict alone",
         "GetKeyInfoFromView",
         "[SFC]\nUnitSerialNumber = SN01\n",
         "[SFC]\r\nRESULT=OK\r\n",
         "GetKeyInfoFromView UnitSerialNumber=\"SN01\"\n",
         {"-x", "DefaultNamespace"}},
        // Status 500: <s:Fault><faultcode>Sender</faultcode><faultstring xml:lang="en-US">Unit SN01 is on hold
        //   </faultstring><detail><string xmlns="http://schemas.microsoft.com/2003/10/Serialization/">HOLD</string>
        //   </detail></s:Fault>
        // Mono writes this fault code without a prefix. The fault string's attribute keeps it from being a
        // leaf element, so there is no verdict; the detail's element, in its own default namespace, is one.
        {"A declared fault: the fault code and the detail, but the fault string is no verdict", "Fail",
         "[SFC]\nUnitSerialNumber = SN01\n", "[SFC]\r\nfaultcode=Sender\r\nstring=HOLD\r\n",
         "Fail UnitSerialNumber=\"SN01\"\n"},
        // The same fault for the key-information parser: its verdict pattern takes no attribute, so neither
        // the fault string nor the detail's element counts; <faultcode>Sender</faultcode> matches, but is no
        // verdict name, and the parser records nothing else. Nothing taken: the empty-reply verdict.
        {"GetKeyInfoFromView: a declared fault gives the empty-reply verdict", "GetKeyInfoFromView",
         "[SFC]\nUnitSerialNumber = HOLD\n", "[SFC]\r\nRESULT=NG, GetKeyInfoFromView: Empty Response.\r\n",
         "GetKeyInfoFromView UnitSerialNumber=\"HOLD\"\n"},
        // Status 500: <s:Header><Action s:mustUnderstand="1" xmlns="...">...</Action></s:Header><s:Body>
        //   <s:Fault><faultcode xmlns:a="http://schemas.microsoft.com/ws/2005/05/addressing/none">
        //   a:InternalServiceFault</faultcode><faultstring xml:lang="en-US">The server was unable to process
        //   the request due to an internal error. ...</faultstring></s:Fault>
        // Every element with text has an attribute other than " xmlns=": nothing is taken.
        {"An exception the contract does not declare: WCF's internal-error fault, read as an empty reply", "Crash",
         "[SFC]\nUnitSerialNumber = SN01\n", "[SFC]\r\nRESULT=NG, Crash: Empty Response.\r\n",
         "Crash UnitSerialNumber=\"SN01\"\n"},
        // <faultcode xmlns:a="...">a:ActionNotSupported</faultcode><faultstring xml:lang="en-US">Action
        //   'http://localhost/Ostrand.WebService/WebService/NoSuchFunction' did not match any operations in
        //   the target contract</faultstring>
        {"An unknown function: WCF's action fault, read as an empty reply", "NoSuchFunction",
         "[SFC]\nUnitSerialNumber = SN01\n", "[SFC]\r\nRESULT=NG, NoSuchFunction: Empty Response.\r\n", ""},
        {"Echo: text beyond ASCII travels both ways unchanged", "Echo", "[SFC]\nText = Grüße, 日本, ✓ and 😀\n",
         "[SFC]\r\nRESULT=Grüße, 日本, ✓ and 😀\r\n", "Echo Text=\"Grüße, 日本, ✓ and 😀\"\n"},
        // Values go out unescaped, so an '&' makes the request ill-formed. WCF answers with a fault before
        // the operation is called: <faultcode>Receiver</faultcode><faultstring xml:lang="en-US">There was an
        // error deserializing the object of type System.String. ...</faultstring>
        {"Echo: a bare '&' makes the request ill-formed; the fault code alone comes back", "Echo",
         "[SFC]\nText = A & B\n", "[SFC]\r\nfaultcode=Receiver\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ExpectCall(*host_, c);
    }
}

}  // namespace
