// The real Vantrel binary against a real ASMX stack: Mono's ASP.NET host serving
// tests/interop/site/Ostrand.WebService/WebService.asmx on loopback. Each case checks both ends: the
// result file the station would read, and what the service's method says it was handed. The second
// matters because ASMX does not complain about a request it cannot map: arguments in another
// namespace, for one, simply arrive as null while the reply still says OK.

#include <gtest/gtest.h>

#include "MonoHost.h"

namespace {

using vantrel::testing::interop::Case;
using vantrel::testing::interop::ExpectCall;

constexpr char kAsmx[] = "asmx";
using MonoAsmx = vantrel::testing::interop::MonoSuite<kAsmx>;

TEST_F(MonoAsmx, CallsArriveWhole) {
    const Case cases[] = {
        {"Complete: both arguments arrive, and TrnDatas repeats the serial number", "Complete",
         "[SFC]\nUnitSerialNumber = SN01\nStation = T3\n", "[SFC]\r\nRESULT=OK\r\n",
         "Complete UnitSerialNumber=\"SN01\" Station=\"T3\" TrnDatas=[\"SN01\"]\n"},
        {"Complete: an empty value arrives empty, not null; an argument the method does not take is ignored",
         "Complete", "[SFC]\nStation =\nOperator = J. Doe\n", "[SFC]\r\nRESULT=OK\r\n",
         "Complete UnitSerialNumber=null Station=\"\" TrnDatas=[\"\"]\n"},
        {"Complete: an argument the file does not hold arrives as null", "Complete", "[SFC]\nUnitSerialNumber = SN01\n",
         "[SFC]\r\nRESULT=OK\r\n", "Complete UnitSerialNumber=\"SN01\" Station=null TrnDatas=[\"SN01\"]\n"},
        {"GetKeyInfoFromView: verdict and key information, markup characters decoded", "GetKeyInfoFromView",
         "[SFC]\nUnitSerialNumber = SN01\n", "[SFC]\r\nLOT=L&1 <SN01>\r\nMODEL=AB-100\r\nRESULT=OK\r\n",
         "GetKeyInfoFromView UnitSerialNumber=\"SN01\"\n"},
        {"A method that throws: status 500 and a fault, whose text is the verdict", "Fail",
         "[SFC]\nUnitSerialNumber = SN01\n",
         "[SFC]\r\nRESULT=Server was unable to process request. ---> Unit SN01 is on hold\r\nfaultcode=soap:Server\r\n",
         "Fail UnitSerialNumber=\"SN01\"\n"},
        // This function's verdict is stored as the reply carries it, so a fault's text stays escaped.
        {"GetKeyInfoFromView: a fault's text is the verdict, undecoded", "GetKeyInfoFromView",
         "[SFC]\nUnitSerialNumber = HOLD\n",
         "[SFC]\r\nRESULT=Server was unable to process request. ---&gt; Unit HOLD is on hold\r\n",
         "GetKeyInfoFromView UnitSerialNumber=\"HOLD\"\n"},
        {"Echo: text beyond ASCII travels both ways unchanged", "Echo", "[SFC]\nText = Grüße, 日本, ✓ and 😀\n",
         "[SFC]\r\nRESULT=Grüße, 日本, ✓ and 😀\r\n", "Echo Text=\"Grüße, 日本, ✓ and 😀\"\n"},
        // Values go out unescaped, so an '&' makes the request ill-formed; Mono answers 400 with an empty
        // body, which the station sees as the empty-reply verdict.
        {"Echo: a bare '&' makes the request ill-formed and the reply empty", "Echo", "[SFC]\nText = A & B\n",
         "[SFC]\r\nRESULT=NG, Echo: Empty Response.\r\n", ""},
        // Mono leaves the placeholders of this message unfilled; the text is the stack's, as it comes.
        {"An unknown function: the stack's soap:Client fault", "NoSuchFunction", "[SFC]\nUnitSerialNumber = SN01\n",
         "[SFC]\r\nRESULT=Server did not recognize the value of HTTP Header {0}: {1}.\r\nfaultcode=soap:Client\r\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ExpectCall(*host_, c);
    }
}

}  // namespace
