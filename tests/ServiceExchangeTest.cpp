#include "ServiceExchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "LoopbackServer.h"
#include "Text.h"

namespace vantrel {
namespace {

using testing::LoopbackServer;

// ---- Argument fragment and envelope ----------------------------------------------------------------

TEST(BuildArgumentFragmentTest, ElementsInAnyOrderThenTrnDatasForCompleteOnly) {
    struct Case {
        std::string function;
        ArgumentSet arguments;
        std::vector<std::string> elements;  // in any order
        std::string tail;                   // always last
    };
    const Case cases[] = {
        {"Complete",
         {{"UnitSerialNumber", "SN01"}, {"Step", "5"}},
         {"<UnitSerialNumber>SN01</UnitSerialNumber>", "<Step>5</Step>"},
         "<TrnDatas><TrnData>SN01</TrnData></TrnDatas>"},
        {"Complete", {{"Station", "T3"}}, {"<Station>T3</Station>"}, "<TrnDatas><TrnData></TrnData></TrnDatas>"},
        {"complete", {{"UnitSerialNumber", "SN01"}}, {"<UnitSerialNumber>SN01</UnitSerialNumber>"}, ""},
        {"Complete ", {{"UnitSerialNumber", "SN01"}}, {"<UnitSerialNumber>SN01</UnitSerialNumber>"}, ""},
        {"Check", {{"Empty", ""}}, {"<Empty></Empty>"}, ""},
        // Nothing is escaped: markup in a value becomes markup of the request.
        {"Check", {{"A", "x & <b>\"y\"</b>\nz"}}, {"<A>x & <b>\"y\"</b>\nz</A>"}, ""},
        {"Check", {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        const std::string fragment = BuildArgumentFragment(c.function, c.arguments);
        ASSERT_TRUE(fragment.ends_with(c.tail)) << fragment;
        std::vector<std::string> expected = c.elements;
        std::sort(expected.begin(), expected.end());
        bool found = false;
        do {
            std::string joined;
            for (const auto& e : expected) joined += e;
            found = found || fragment == joined + c.tail;
        } while (!found && std::next_permutation(expected.begin(), expected.end()));
        EXPECT_TRUE(found) << fragment;
    }
}

TEST(BuildEnvelopeTest, EightLinesJoinedByLineFeeds) {
    EXPECT_EQ(BuildEnvelope("Check", "<A>1</A><B>x\ny</B>"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
              "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
              "\t<soap:Body>\n"
              "\t\t<Check xmlns=\"http://localhost/Ostrand.WebService/WebService\">\n"
              "\t\t\t<A>1</A><B>x\ny</B>\n"
              "\t\t</Check>\n"
              "\t</soap:Body>\n"
              "</soap:Envelope>");
}

// ---- The call, in process, against the loopback test server ------------------------------------------

std::string ServiceUrl(const LoopbackServer& server) { return server.Origin() + "/Ostrand.WebService/WebService.asmx"; }

// The call as the run makes it, with no proxy variables at all: nothing from the environment of the test
// may send it elsewhere.
std::expected<ResultSet, Error> Call(std::string_view function, const ArgumentSet& arguments, const std::string& url,
                                     std::int64_t timeout, ExchangeNotes* notes = nullptr) {
    ExchangeInput input{.service = {.url = url, .shown_url = {}, .password = {}, .problem = {}}, .options = {}};
    input.options.deadline = http::DeadlineAfter(timeout, http::Clock::now());
    input.options.trust_store = {};
    auto outcome = OstrandWebService(function, arguments, input);
    if (notes) *notes = std::move(outcome.notes);
    return std::move(outcome.results);
}

TEST(OstrandWebServiceTest, SendsExactlyTheListedRequest) {
    LoopbackServer server("status 200 OK\n");
    ASSERT_TRUE(server.ok());
    const std::string fragment =
        "<UnitSerialNumber>SN01</UnitSerialNumber><TrnDatas><TrnData>SN01</TrnData></TrnDatas>";
    // The serial number goes once more into the TrnDatas element, by the exchange itself.
    ASSERT_TRUE(Call("Complete", {{"UnitSerialNumber", "SN01"}}, ServiceUrl(server), 10));
    const std::string envelope = BuildEnvelope("Complete", fragment);
    EXPECT_EQ(server.Request(1),
              "POST /Ostrand.WebService/WebService.asmx HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "User-Agent: VantrelClient-TE\r\n"
                  "Content-Length: " +
                  std::to_string(envelope.size()) +
                  "\r\n"
                  "Content-Type: text/xml; charset=utf-8\r\n"
                  "Soapaction: http://localhost/Ostrand.WebService/WebService/Complete\r\n"
                  "Accept-Encoding: gzip\r\n"
                  "\r\n" +
                  envelope);
    EXPECT_EQ(server.RequestCount(), 1);
}

TEST(OstrandWebServiceTest, ReplyWithNothingToTakeGivesTheEmptyResponseVerdict) {
    // Any status, any body that yields no entry: the one verdict, and no failure.
    const std::string scripts[] = {
        "status 204 No Content\nframing none\n",
        "status 200 OK\n",
        "status 404 Not Found\nbody nothing here\n",
        "status 500 Internal Server Error\nframing close\n",
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        LoopbackServer server(script);
        ASSERT_TRUE(server.ok());
        const auto results = Call("Check", {{"A", "1"}}, ServiceUrl(server), 10);
        ASSERT_TRUE(results) << DetailedForm(results.error());
        EXPECT_EQ(*results, (ResultSet{{"RESULT", "NG, Check: Empty Response."}}));
    }
}

const std::string kSoapOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>";
const std::string kSoapClose = "</soap:Body></soap:Envelope>";

TEST(OstrandWebServiceTest, EveryReplyBodyReachesTheParserThatFitsTheFunction) {
    const std::string complete_ok = kSoapOpen +
                                    "<CompleteResponse xmlns=\"http://localhost/Ostrand.WebService/WebService\">"
                                    "<CompleteResult>OK</CompleteResult></CompleteResponse>" +
                                    kSoapClose;
    const std::string fault = kSoapOpen +
                              "<soap:Fault><faultcode>soap:Server</faultcode>"
                              "<faultstring>Unit SN01 unknown</faultstring></soap:Fault>" +
                              kSoapClose;
    const std::string key_info = kSoapOpen +
                                 "<R><GetKeyInfoFromViewResult>OK</GetKeyInfoFromViewResult>"
                                 "<InfoName>MODEL</InfoName><InfoValue>AB-100</InfoValue></R>" +
                                 kSoapClose;
    struct Case {
        std::string function;
        std::string script;
        ResultSet expected;
    };
    const Case cases[] = {
        {"Complete", "status 200 OK\nbody " + complete_ok + "\n", {{"RESULT", "OK"}}},
        {"Complete", "status 200 OK\ngzip\nframing chunked\nbody " + complete_ok + "\n", {{"RESULT", "OK"}}},
        {"Complete",
         "status 500 Internal Server Error\nbody " + fault + "\n",
         {{"RESULT", "Unit SN01 unknown"}, {"faultcode", "soap:Server"}}},
        {"GetKeyInfoFromView", "body " + key_info + "\n", {{"RESULT", "OK"}, {"MODEL", "AB-100"}}},
        // Any other spelling goes to the generic parser, which takes every leaf element.
        {"getkeyinfofromview",
         "body " + key_info + "\n",
         {{"GetKeyInfoFromViewResult", "OK"}, {"InfoName", "MODEL"}, {"InfoValue", "AB-100"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function + ": " + c.script);
        LoopbackServer server(c.script);
        ASSERT_TRUE(server.ok());
        const auto results = Call(c.function, {}, ServiceUrl(server), 10);
        ASSERT_TRUE(results) << DetailedForm(results.error());
        EXPECT_EQ(*results, c.expected);
    }
}

TEST(OstrandWebServiceTest, UnparsableServiceUrlFailsWithParseBeforeAnyConnection) {
    LoopbackServer server("status 200 OK\n");
    ASSERT_TRUE(server.ok());
    const std::string port = std::to_string(server.port());
    // What the run builds from -s and -p values that do not make a URL.
    const std::string urls[] = {
        "http://127.0.0.1:" + port + ":8o/Ostrand.WebService/WebService.asmx",
        "http://127.0.0.1:8o/Ostrand.WebService/WebService.asmx",
        "http://127.0.0.1 :" + port + "/Ostrand.WebService/WebService.asmx",
        "http://127.0.0.1:" + port + "/Ostrand.WebService.F\n2/WebService.asmx",
        "http://:" + port + "/Ostrand.WebService/WebService.asmx",
        "http://127.0.0.1:99999/Ostrand.WebService/WebService.asmx",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        const auto results = Call("Check", {{"A", "1"}}, url, 10);
        ASSERT_FALSE(results);
        const Error& error = results.error();
        EXPECT_EQ(Label(error.kind), "vantrel.ExchangeError");
        ASSERT_EQ(error.fields.size(), 2u);
        EXPECT_EQ(error.fields[0], (std::pair<std::string, std::string>{"Op", "parse"}));
        EXPECT_EQ(error.fields[1], (std::pair<std::string, std::string>{"URL", url}));
        ASSERT_TRUE(error.cause);
        EXPECT_EQ(Label(error.cause->kind), "vantrel.URLError");
    }
    EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST(OstrandWebServiceTest, ControlCharacterInTheActionHeaderIsRefusedBeforeSending) {
    LoopbackServer server("status 200 OK\n");
    ASSERT_TRUE(server.ok());
    for (const std::string& function :
         std::vector<std::string>{"Check\r\nX-Injected: 1", "Check\x7f", std::string("Check\0x", 7)}) {
        const auto results = Call(function, {}, ServiceUrl(server), 10);
        ASSERT_FALSE(results);
        EXPECT_EQ(results.error().fields[0].second, "Post");
        EXPECT_EQ(results.error().fields[1].second, ServiceUrl(server));
        ASSERT_TRUE(results.error().cause);
        EXPECT_EQ(Label(results.error().cause->kind), "vantrel.HeaderError");
        EXPECT_NE(results.error().cause->message.find("Soapaction"), std::string::npos);
    }
    // A tab is allowed, and so is any byte beyond ASCII.
    EXPECT_TRUE(Call("Check\tIt", {}, ServiceUrl(server), 10));
    EXPECT_TRUE(
        Call("Pr\xc3\xbc"
             "fen",
             {}, ServiceUrl(server), 10));
    EXPECT_EQ(server.ConnectionCount(), 2);
}

// The run shows a failed exchange as its detailed form: the operation, the URL and only the kind of
// the cause, never the cause's message; a body failure shows the cause alone.
TEST(OstrandWebServiceTest, DetailedFormOfFailures) {
    LoopbackServer slow_headers("delay 2500\nstatus 200 OK\nbody late\n");
    LoopbackServer slow_body("status 200 OK\nbody-repeat 40 x\ntrickle 100\n");
    ASSERT_TRUE(slow_headers.ok() && slow_body.ok());

    const auto headers_late = Call("Check", {}, ServiceUrl(slow_headers), 1);
    ASSERT_FALSE(headers_late);
    EXPECT_TRUE(
        std::regex_match(DetailedForm(headers_late.error()),
                         std::regex("&vantrel\\.ExchangeError\\{Op:\"Post\", URL:\"" + ServiceUrl(slow_headers) +
                                    "\", Err:\\(\\*vantrel\\.TimeLimitError\\)\\(0x[0-9a-f]+\\)\\}")))
        << DetailedForm(headers_late.error());

    const auto body_late = Call("Check", {}, ServiceUrl(slow_body), 1);
    ASSERT_FALSE(body_late);
    EXPECT_EQ(DetailedForm(body_late.error()),
              "&vantrel.TimeLimitError{Msg:\"time limit ran out while reading the reply body\"}");
}

// What debug mode shows a person at the line: the final reply's status, reason and size, and for a failed
// call how far it got (whether the service can have the request) and why, with the system's reason.
TEST(OstrandWebServiceTest, NotesOnTheReplyAndOnTheCause) {
    const std::string closed = std::to_string(testing::ClosedLoopbackPort());
    const std::string moved = "status 302 Found\nheader Location: http://127.0.0.1:" + closed + "/moved\n";
    const struct {
        std::string script;  // empty: nothing listens
        std::string reply, cause;
    } cases[] = {
        {"", "", "nothing sent; connect to 127.0.0.1:" + closed + ": connection refused"},
        {"drop\n", "", "request sent, no reply; connection closed before the reply headers"},
        {"status 404 Not Found\nbody <html><title>404</title></html>\n", "404 \"Not Found\", 31 bytes", ""},
        {"status 200 OK\ngzip\nbody-repeat 1000 <A>1</A>\n", "200 \"OK\", 8000 bytes, gzip ", ""},
        // The reason as the server sent it, quoted: a byte that is not UTF-8 shows as an escape.
        {"raw HTTP/1.1 200 Gel\\xe9scht\\r\\nContent-Length: 8\\r\\n\\r\\n<A>1</A>\n", "200 \"Gel\\xe9scht\", 8 bytes",
         ""},
        // No reason phrase at all: none is made up.
        {"raw HTTP/1.1 200\\r\\nContent-Length: 8\\r\\n\\r\\n<A>1</A>\n", "200 \"\", 8 bytes", ""},
        // The redirect's location is refused, but the service had the request.
        {moved, "",
         "request sent and redirected; at the new location: nothing sent; connect to 127.0.0.1:" + closed +
             ": connection refused"},
        {"status 200 OK\nbody-repeat 100 x\ntruncate 10\n", "",
         "reply headers received; connection closed before the end of the reply body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::optional<LoopbackServer> server;
        std::string url = "http://127.0.0.1:" + closed + "/Ostrand.WebService/WebService.asmx";
        if (!c.script.empty()) {
            server.emplace(c.script);
            ASSERT_TRUE(server->ok());
            url = ServiceUrl(*server);
        }
        ExchangeNotes notes;
        const auto results = Call("Check", {}, url, 10, &notes);
        EXPECT_EQ(results.has_value(), c.cause.empty());
        EXPECT_TRUE(notes.reply.starts_with(c.reply) && (notes.reply.empty() == c.reply.empty())) << notes.reply;
        EXPECT_EQ(notes.cause, c.cause);
    }
}

http::Failure FailureOf(http::FailureKind kind, http::Progress progress, bool in_body) {
    http::Failure failure;
    failure.kind = kind;
    failure.detail = "detail";
    failure.url = "http://h:1/p";
    failure.progress = progress;
    failure.in_body = in_body;
    return failure;
}

// Every kind of failure has its label, and whether the record names an operation follows only from
// where the exchange failed.
TEST(ExchangeFailureTest, LabelsAndOperations) {
    std::set<std::string_view> labels;
    for (const http::FailureKind kind : http::kFailureKinds) {
        const Error before = ExchangeFailure(FailureOf(kind, http::Progress::kRequestSent, false));
        const Error after = ExchangeFailure(FailureOf(kind, http::Progress::kReplyHeaders, true));
        ASSERT_TRUE(before.cause);
        EXPECT_EQ(Label(before.kind), "vantrel.ExchangeError");
        EXPECT_EQ(before.fields,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Op", kind == http::FailureKind::kUrl ? "parse" : "Post"}, {"URL", "http://h:1/p"}}));
        EXPECT_EQ(Label(after.kind), Label(before.cause->kind));
        EXPECT_EQ(DetailedForm(after), Concat({"&", Label(after.kind), "{Msg:\"detail\"}"}));
        labels.insert(Label(after.kind));
    }
    EXPECT_EQ(labels.size(), std::size(http::kFailureKinds)) << "one label per kind";
}

// The table stations depend on, written out: each kind's label and whether a first-hop failure of that
// kind can have reached the service. Swapping two labels or two answers fails here.
TEST(ExchangeFailureTest, EachKindsLabelAndSent) {
    using enum http::FailureKind;
    using enum Sent;
    const struct {
        http::FailureKind kind;
        std::string_view label;
        Sent sent;
    } rows[] = {
        {kUrl, "vantrel.URLError", kNo},
        {kHeader, "vantrel.HeaderError", kNo},
        {kScheme, "vantrel.SchemeError", kYes},
        {kProxy, "vantrel.ProxyError", kNo},
        {kLookup, "vantrel.LookupError", kNo},
        {kConnect, "vantrel.ConnectError", kNo},
        {kConnectTimeout, "vantrel.ConnectTimeout", kNo},
        {kTls, "vantrel.TlsError", kNo},
        {kConnection, "vantrel.ConnectionError", kMaybe},
        {kReply, "vantrel.ReplyError", kYes},
        {kTimeLimit, "vantrel.TimeLimitError", kMaybe},
        {kRedirect, "vantrel.RedirectError", kYes},
        {kLocation, "vantrel.LocationError", kYes},
        {kBody, "vantrel.BodyError", kYes},
        {kGzip, "vantrel.GzipError", kYes},
        {kBodyLimit, "vantrel.BodyLimitError", kYes},
        {kMemory, "vantrel.MemoryError", kMaybe},
        {kClient, "vantrel.ClientError", kMaybe},
    };
    ASSERT_EQ(std::size(rows), std::size(http::kFailureKinds));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(std::string(row.label));
        EXPECT_EQ(row.kind, http::kFailureKinds[i]);
        EXPECT_EQ(DescribeFailure(row.kind).label, row.label);
        EXPECT_EQ(DescribeFailure(row.kind).sent, row.sent);
        // What the record carries: the table's answer once the request went out on the first hop...
        const Error sent = ExchangeFailure(FailureOf(row.kind, http::Progress::kRequestSent, false));
        EXPECT_EQ(sent.sent, row.sent);
        EXPECT_EQ(sent.cause->sent, row.sent);
        // ...a "maybe" narrowed to no when nothing went out, to yes once the reply's headers were in...
        const Sent unsent = row.sent == kMaybe ? kNo : row.sent;
        EXPECT_EQ(ExchangeFailure(FailureOf(row.kind, http::Progress::kNothingSent, false)).sent, unsent);
        const Sent answered = row.sent == kMaybe ? kYes : row.sent;
        EXPECT_EQ(ExchangeFailure(FailureOf(row.kind, http::Progress::kReplyHeaders, true)).sent, answered);
        // ...and yes whatever failed after a redirect, even before the next request went out.
        http::Failure later = FailureOf(row.kind, http::Progress::kRequestSent, false);
        later.followed = {{302, "http://h:1/moved", false}};
        later.hop_progress = http::Progress::kNothingSent;
        EXPECT_EQ(ExchangeFailure(later).sent, kYes);
    }
}

// The labels are a contract with the stations: the manual page's table of failures lists exactly the
// labels a failed call can show.
TEST(ExchangeFailureTest, ManualListsExactlyTheLabels) {
    std::set<std::string> produced{std::string(Label(ErrorKind::kExchange)), std::string(Label(ErrorKind::kMemory))};
    for (const http::FailureKind kind : http::kFailureKinds)
        produced.emplace(Label(ExchangeFailure(FailureOf(kind, http::Progress::kReplyHeaders, true)).kind));

    std::ifstream in(VANTREL_SOURCE_DIR "/doc/Vantrel.1");
    const std::string manual{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t begin = manual.find(".SS Failures");
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = manual.find("\n.S", begin + 1);
    const std::string section = manual.substr(begin, end - begin);
    std::set<std::string> listed;
    const std::regex label(R"(vantrel\.[A-Za-z]+)");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), label); it != std::sregex_iterator(); ++it)
        listed.insert(it->str());
    EXPECT_EQ(listed, produced);
}

// A table a document shows, by label: each kind's Sent answer and its status with -e, as the code has them.
using ListedAnswers = std::map<std::string, std::pair<std::string, std::string>>;

void ExpectTheCodesAnswers(const ListedAnswers& listed) {
    EXPECT_EQ(listed.size(), std::size(http::kFailureKinds));
    for (const http::FailureKind kind : http::kFailureKinds) {
        const FailureDescription description = DescribeFailure(kind);
        SCOPED_TRACE(std::string(description.label));
        const auto found = listed.find(std::string(description.label));
        ASSERT_NE(found, listed.end());
        const std::string sent = description.sent == Sent::kNo    ? "no"
                                 : description.sent == Sent::kYes ? "yes"
                                                                  : "maybe";
        EXPECT_EQ(found->second.first, sent);
        EXPECT_EQ(found->second.second, description.sent == Sent::kNo ? "1" : "3");
    }
}

// The manual's table of failures gives each kind the Sent answer and the -e status the code gives it.
TEST(ExchangeFailureTest, ManualTableAgreesWithTheCode) {
    std::ifstream in(VANTREL_SOURCE_DIR "/doc/Vantrel.1");
    const std::string manual{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t begin = manual.find(".SS Failures");
    ASSERT_NE(begin, std::string::npos);
    const std::string section = manual.substr(begin, manual.find("\n.S", begin + 1) - begin);
    ListedAnswers listed;
    const std::regex row(R"((vantrel\.[A-Za-z]+)\|T\{\n[^]*?\nT\}\|([a-z]+)\|([0-9])\|)");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), row); it != std::sregex_iterator(); ++it)
        listed[(*it)[1].str()] = {(*it)[2].str(), (*it)[3].str()};
    ExpectTheCodesAnswers(listed);
}

// The README's table of failures, written for the station engineer, groups the kinds; each kind stands
// in one row, whose Sent answer and -e status are the code's.
TEST(ExchangeFailureTest, ReadmeTableAgreesWithTheCode) {
    std::ifstream in(VANTREL_SOURCE_DIR "/README.md");
    const std::string readme{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string header = "| `[ERR]` line | the request reached the service | status with `-e` |";
    const std::size_t begin = readme.find(header);
    ASSERT_NE(begin, std::string::npos);
    const std::string table = readme.substr(begin, readme.find("\n\n", begin) - begin);
    ListedAnswers listed;
    const std::regex row(R"(\n\|([^\n]*)\| (no|maybe|yes) \| ([^|\n]+) \|)");
    const std::regex kind(R"(`([A-Z][A-Za-z]*(?:Error|Timeout))`)");
    for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator(); ++r) {
        const std::string cells = (*r)[1].str();
        for (auto k = std::sregex_iterator(cells.begin(), cells.end(), kind); k != std::sregex_iterator(); ++k)
            EXPECT_TRUE(listed.emplace("vantrel." + (*k)[1].str(), std::pair{(*r)[2].str(), (*r)[3].str()}).second)
                << (*k)[1].str() << " stands in two rows";
    }
    ExpectTheCodesAnswers(listed);
}

}  // namespace
}  // namespace vantrel
