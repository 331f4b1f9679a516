// The whole call with the real binary, as a station runs it, against the scripted loopback test server:
// what goes on the wire, what lands in the result file, and the one log line of a failed exchange.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "LoopbackServer.h"
#include "ReplySamples.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"
#include "TlsTestServer.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::ProgramOptions;
using testing::RunVantrelBinary;

const std::string kCompleteOk = samples::CompleteReply();

class ExchangeRunTest : public testing::StationFolderTest {
protected:
    std::string Result() const { return Get("VantrelResult.ini"); }

    testing::ProgramRun Run(const LoopbackServer& server, std::vector<std::string> args) const {
        args.insert(args.end(), {"-s", "127.0.0.1", "-p", std::to_string(server.port())});
        return RunVantrelBinary(args, options_);
    }

    // The run failed with one log line whose message matches pattern, and left the result file alone.
    void ExpectFailure(const testing::ProgramRun& run, const std::string& pattern) const {
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(std::regex_match(
            run.out, std::regex(std::string(testing::kLogHeaderPattern) + R"(\[ERR\]  )" + pattern + "\r\n")))
            << run.out;
        EXPECT_EQ(Result(), kOlderResult);
    }
};

// The request body the service is sent: the SOAP 1.1 envelope around the function's element, written out.
std::string RequestEnvelope(const std::string& function, const std::string& fragment) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
           "\t<soap:Body>\n"
           "\t\t<" +
           function + " xmlns=\"http://localhost/Ostrand.WebService/WebService\">\n\t\t\t" + fragment + "\n\t\t</" +
           function + ">\n\t</soap:Body>\n</soap:Envelope>";
}

std::string Escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

std::string ExchangeErrorPattern(const std::string& op, const std::string& url, const std::string& kind) {
    return Escaped("&vantrel.ExchangeError{Op:\"" + op + "\", URL:\"" + url + "\", Err:(*vantrel." + kind + ")(") +
           "0x[0-9a-f]+" + Escaped(")}");
}

TEST_F(ExchangeRunTest, TypicalCallSendsTheListedRequestAndWritesTheVerdict) {
    LoopbackServer server("status 200 OK\nheader Content-Type: text/xml; charset=utf-8\nbody " + kCompleteOk + "\n");
    ASSERT_TRUE(server.ok());
    const auto run = Run(server, {"-x", "F2", "-f", "Complete"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Result(), "[SFC]\r\nRESULT=OK\r\n");

    // The arguments come in either order, the TrnDatas element last.
    std::vector<std::string> envelopes;
    for (const char* fragment : {"<UnitSerialNumber>SN01</UnitSerialNumber><Station>T3</Station>",
                                 "<Station>T3</Station><UnitSerialNumber>SN01</UnitSerialNumber>"}) {
        envelopes.push_back(
            RequestEnvelope("Complete", std::string(fragment) + "<TrnDatas><TrnData>SN01</TrnData></TrnDatas>"));
    }
    const auto request = server.Request(1);
    ASSERT_TRUE(request);
    const std::string head =
        "POST /Ostrand.WebService.F2/WebService.asmx HTTP/1.1\r\n"
        "Host: 127.0.0.1:" +
        std::to_string(server.port()) +
        "\r\n"
        "User-Agent: VantrelClient-TE\r\n"
        "Content-Length: " +
        std::to_string(envelopes[0].size()) +
        "\r\n"
        "Content-Type: text/xml; charset=utf-8\r\n"
        "Soapaction: http://localhost/Ostrand.WebService/WebService/Complete\r\n"
        "Accept-Encoding: gzip\r\n\r\n";
    EXPECT_TRUE(*request == head + envelopes[0] || *request == head + envelopes[1]) << *request;
    EXPECT_EQ(server.RequestCount(), 1);
}

TEST_F(ExchangeRunTest, RepliesThatEndInTheResultFile) {
    const std::string fault = samples::FaultReply("Unit SN01 unknown");
    const struct {
        std::string script;
        std::string function;
        std::string result;
    } cases[] = {
        {"status 500 Internal Server Error\nbody " + fault + "\n", "Complete",
         "[SFC]\r\nRESULT=Unit SN01 unknown\r\nfaultcode=soap:Server\r\n"},
        {"status 204 No Content\nframing none\n", "Check", "[SFC]\r\nRESULT=NG, Check: Empty Response.\r\n"},
        {"status 200 OK\ngzip\nbody " + kCompleteOk + "\n", "Complete", "[SFC]\r\nRESULT=OK\r\n"},
        {"status 302 Found\nheader Location: /moved\nnext\nbody " + kCompleteOk + "\n", "Complete",
         "[SFC]\r\nRESULT=OK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Put("VantrelResult.ini", kOlderResult);
        LoopbackServer server(c.script);
        ASSERT_TRUE(server.ok());
        const auto run = Run(server, {"-f", c.function});
        EXPECT_EQ(run.exit_status, 0) << run.out;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(Result(), c.result);
    }
}

TEST_F(ExchangeRunTest, RedirectsOnTheWire) {
    LoopbackServer server(
        "status 302 Found\nheader Location: /moved\nnext\nstatus 307 Temporary Redirect\n"
        "header Location: /again\nnext\nbody " +
        kCompleteOk + "\n");
    ASSERT_TRUE(server.ok());
    const auto run = Run(server, {"-f", "Complete"});
    EXPECT_EQ(run.exit_status, 0) << run.out;
    const std::string origin = server.Origin();
    const std::string common =
        "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\nUser-Agent: VantrelClient-TE\r\n";
    EXPECT_EQ(server.Request(2), "GET /moved HTTP/1.1\r\n" + common +
                                     "Content-Type: text/xml; charset=utf-8\r\n"
                                     "Soapaction: http://localhost/Ostrand.WebService/WebService/Complete\r\n"
                                     "Referer: " +
                                     origin +
                                     "/Ostrand.WebService/WebService.asmx\r\n"
                                     "Accept-Encoding: gzip\r\n\r\n");
    EXPECT_TRUE(server.Request(3)->starts_with("GET /again HTTP/1.1\r\n"));

    // 307 repeats the POST with its body.
    LoopbackServer repeat("status 307 Temporary Redirect\nheader Location: /again\nnext\nbody " + kCompleteOk + "\n");
    ASSERT_TRUE(repeat.ok());
    EXPECT_EQ(Run(repeat, {"-f", "Complete"}).exit_status, 0);
    const auto first = repeat.Request(1), second = repeat.Request(2);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(second->starts_with("POST /again HTTP/1.1\r\n"));
    EXPECT_EQ(second->substr(second->find("\r\n\r\n")), first->substr(first->find("\r\n\r\n")));
}

TEST_F(ExchangeRunTest, FailedExchangesLogOperationUrlAndKindOnly) {
    const struct {
        std::string what;
        std::string script;
        std::vector<std::string> args;
        std::string op;  // empty: a body failure, shown alone
        std::string kind;
        int requests;
    } cases[] = {
        {"always redirecting", "status 302 Found\nheader Location: /again\n", {}, "Post", "RedirectError", 10},
        {"headers after 2 s", "delay 2000\nbody " + kCompleteOk + "\n", {"-t", "1"}, "Post", "TimeLimitError", 1},
        {"body trickling", "body-repeat 40 x\ntrickle 100\n", {"-t", "1"}, "", "TimeLimitError", 1},
        {"short body", "body-repeat 100 x\ntruncate 10\n", {}, "", "BodyError", 1},
        {"corrupt gzip", "header Content-Encoding: gzip\nbody not gzip at all\n", {}, "", "GzipError", 1},
        {"connection dropped", "drop\n", {}, "Post", "ConnectionError", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(c.script);
        ASSERT_TRUE(server.ok());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "Complete"});
        const auto run = Run(server, args);
        const std::string service = server.Origin() + "/Ostrand.WebService/WebService.asmx";
        const std::string url = c.kind == "RedirectError" ? server.Origin() + "/again" : service;
        ExpectFailure(run, c.op.empty() ? Escaped("&vantrel." + c.kind + "{Msg:\"") + "[^\"]+\"\\}"
                                        : ExchangeErrorPattern(c.op, url, c.kind));
        EXPECT_EQ(server.RequestCount(), c.requests);
    }
}

TEST_F(ExchangeRunTest, ServerGivenByLoopbackName) {
    LoopbackServer server("body " + kCompleteOk + "\n");
    ASSERT_TRUE(server.ok());
    const auto run =
        RunVantrelBinary({"-f", "Complete", "-s", "localhost", "-p", std::to_string(server.port())}, options_);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_EQ(Result(), "[SFC]\r\nRESULT=OK\r\n");
    EXPECT_NE(server.Request(1)->find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
}

TEST_F(ExchangeRunTest, PortThatIsNoNumberFailsWithParseAndConnectsNowhere) {
    LoopbackServer server("body " + kCompleteOk + "\n");
    ASSERT_TRUE(server.ok());
    // A lax reading of this URL would reach the server's port.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const auto run = RunVantrelBinary({"-f", "Complete", "-s", host, "-p", "8o"}, options_);
    ExpectFailure(
        run, ExchangeErrorPattern("parse", "http://" + host + ":8o/Ostrand.WebService/WebService.asmx", "URLError"));
    EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(ExchangeRunTest, PasswordInTheServiceUrlIsMasked) {
    const std::string port = std::to_string(testing::ClosedLoopbackPort());
    const auto run = RunVantrelBinary({"-f", "Complete", "-s", "station:secret@127.0.0.1", "-p", port}, options_);
    ExpectFailure(run, ExchangeErrorPattern(
                           "Post", "http://station:xxxxx@127.0.0.1:" + port + "/Ostrand.WebService/WebService.asmx",
                           "ConnectError"));
}

TEST_F(ExchangeRunTest, ProxyFromTheEnvironment) {
    LoopbackServer server("body " + kCompleteOk + "\n");
    LoopbackServer proxy("body " + kCompleteOk + "\n");
    ASSERT_TRUE(server.ok() && proxy.ok());

    // The default loopback server goes direct, a proxy configured or not.
    options_.environment["HTTP_PROXY"] = proxy.Origin();
    options_.environment["http_proxy"] = proxy.Origin();
    auto run = Run(server, {"-f", "Complete"});
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_TRUE(server.Request(1)->starts_with("POST /Ostrand.WebService/WebService.asmx HTTP/1.1\r\n"));
    EXPECT_EQ(proxy.ConnectionCount(), 0);

    // A named service goes through the proxy, which sees the absolute URL. The binary must never try to
    // reach that name itself: it first shows its route in a private network, where no name can be asked
    // of the real one and the proxy is out of reach.
    const std::string service = "http://sfc.invalid:80/Ostrand.WebService/WebService.asmx";
    options_.environment["http_proxy"] = std::nullopt;
    ProgramOptions isolated = options_;
    isolated.wrapper = {"/usr/bin/unshare", "--map-root-user", "--net"};
    if (testing::RunProgram("/bin/true", {"true"}, isolated).exit_status != 0)
        GTEST_SKIP() << "no private network namespace here, and no name may be asked of the real network";
    run = RunVantrelBinary({"-d", "-f", "Complete", "-s", "sfc.invalid"}, isolated);
    ASSERT_NE(run.out.find("[MSG]  Route:\tproxy " + proxy.Origin() + " (HTTP_PROXY)\r\n"), std::string::npos)
        << run.out;
    run = RunVantrelBinary({"-f", "Complete", "-s", "sfc.invalid"}, options_);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_EQ(Result(), "[SFC]\r\nRESULT=OK\r\n");
    ASSERT_TRUE(proxy.Request(1));
    EXPECT_TRUE(proxy.Request(1)->starts_with("POST " + service + " HTTP/1.1\r\nHost: sfc.invalid:80\r\n"));

    // As a CGI program with a proxy configured, the exchange fails before anything is sent.
    Put("VantrelResult.ini", kOlderResult);
    options_.environment["REQUEST_METHOD"] = "GET";
    run = Run(server, {"-f", "Complete"});
    ExpectFailure(run,
                  ExchangeErrorPattern("Post", server.Origin() + "/Ostrand.WebService/WebService.asmx", "ProxyError"));
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_EQ(proxy.ConnectionCount(), 1);
}

TEST_F(ExchangeRunTest, RedirectToHttpsWithTheStaticallyLinkedTls) {
    const testing::TestCertificate certificate;
    testing::TlsServer tls(certificate, {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCompleteOk.size()) +
                                         "\r\n\r\n" + kCompleteOk});
    LoopbackServer server("status 308 Permanent Redirect\nheader Location: https://localhost:" +
                          std::to_string(tls.port()) + "/secure\n");
    ASSERT_TRUE(server.ok());
    options_.environment["SSL_CERT_FILE"] = certificate.path();
    const auto run = Run(server, {"-f", "Complete"});
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_EQ(Result(), "[SFC]\r\nRESULT=OK\r\n");
    ASSERT_EQ(tls.Requests().size(), 1u);
    EXPECT_TRUE(tls.Requests()[0].starts_with("POST /secure HTTP/1.1\r\n"));
}

// With -d, a failed call says how far it got and why, and a reply says what the service answered at the
// HTTP level; without -d the output is only the [ERR] line, byte for byte as before.
TEST_F(ExchangeRunTest, DebugModeExplainsTheCallToAPersonAtTheLine) {
    const std::string closed = std::to_string(testing::ClosedLoopbackPort());
    LoopbackServer silent("hang\n");
    // Twice: once for the run without -d, once for the run with it.
    const std::string redirect_then_drop =
        "status 307 Temporary Redirect\nheader Location: /Ostrand.WebService/WebService.asmx\nnext\ndrop\nnext\n";
    LoopbackServer back(redirect_then_drop + redirect_then_drop);
    LoopbackServer not_found(
        "status 404 Not Found\nheader Content-Type: text/html\nbody <html><head><title>404 Not Found</title>"
        "</head><body><h1>Not Found</h1></body></html>\n");
    ASSERT_TRUE(silent.ok() && back.ok() && not_found.ok());
    const std::string header(testing::kLogHeaderPattern);
    const struct {
        std::string what;
        std::vector<std::string> args;
        std::string line;  // the line before [ERR] or Result, as a pattern
        int status;
        bool private_network = false;  // run without any network but its own, so that no lookup leaves
    } cases[] = {
        {"refused",
         {"-s", "127.0.0.1", "-p", closed},
         Escaped("[MSG]  Cause:\tnothing sent; connect to 127.0.0.1:" + closed + ": connection refused"),
         1},
        {"silent server",
         {"-s", "127.0.0.1", "-p", std::to_string(silent.port()), "-t", "1"},
         Escaped("[MSG]  Cause:\trequest sent, no reply; time limit ran out while awaiting the reply headers"),
         1},
        // The [ERR] line names the service URL, but the service had the request before it redirected.
        {"redirected back to the service URL",
         {"-s", "127.0.0.1", "-p", std::to_string(back.port())},
         Escaped("[MSG]  Cause:\trequest sent and redirected; at the new location: request sent, no reply; "
                 "connection closed before the reply headers"),
         1},
        {"404 page",
         {"-s", "127.0.0.1", "-p", std::to_string(not_found.port())},
         Escaped("[MSG]  Reply:\t404 \"Not Found\", 85 bytes"),
         0},
        // Last: where no private network can be made, the test is skipped from here on.
        {"name that does not resolve",
         {"-s", "sfc-host.invalid", "-p", "80"},
         Escaped("[MSG]  Cause:\tnothing sent; lookup sfc-host.invalid: ") + "[a-z ]+",
         1,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "Complete"});
        ProgramOptions options = options_;
        if (c.private_network) {
            options.wrapper = {"/usr/bin/unshare", "--map-root-user", "--net"};
            if (testing::RunProgram("/bin/true", {"true"}, options).exit_status != 0)
                GTEST_SKIP() << "no private network namespace here, and no name may be asked of the real network";
        }
        const auto quiet = RunVantrelBinary(args, options);
        args.push_back("-d");
        const auto run = RunVantrelBinary(args, options);
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_TRUE(std::regex_search(run.out, std::regex(header + c.line + "\r\n" + header +
                                                          (c.status ? R"(\[ERR\]  )" : R"(\[MSG\]  Result:\t)"))))
            << run.out;
        EXPECT_EQ(run.out.find("[MSG]  Cause:") == std::string::npos, c.status == 0) << run.out;
        if (c.status) {
            // Without -d: the one [ERR] line, the same as with it but for the cause's address.
            const std::regex address("0x[0-9a-f]+");
            EXPECT_EQ(std::regex_replace(quiet.out.substr(27), address, "0x"),
                      std::regex_replace(run.out.substr(run.out.find("[ERR]")), address, "0x"));
        } else {
            EXPECT_EQ(quiet.out, "");
        }
    }
}

}  // namespace
}  // namespace vantrel
