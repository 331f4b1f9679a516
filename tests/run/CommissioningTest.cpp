// Commissioning a station with the real binary: an https service URL, the check that records nothing
// (-n), and what -d shows of the route and the redirects.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "ReplySamples.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"
#include "TlsTestServer.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::ProgramRun;
using testing::RunVantrelBinary;

const std::string kComplete = samples::CompleteReply();

std::string HttpReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The messages of a run's log, without their date-and-time headers.
std::vector<std::string> Messages(const std::string& out) {
    std::vector<std::string> messages;
    static const std::regex line(std::string(testing::kLogHeaderPattern) + "([^\n]*\n)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        messages.push_back((*it)[1].str());
    return messages;
}

bool HasMessage(const std::string& out, const std::string& message) {
    const auto messages = Messages(out);
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

class CommissioningTest : public testing::StationFolderTest {
protected:
    std::string Result() const { return Get("VantrelResult.ini"); }

    // The result file as it was and nothing hidden beside it.
    void ExpectUntouched() const {
        EXPECT_EQ(Result(), kOlderResult);
        EXPECT_EQ(testing::HiddenNames(dir_), std::set<std::string>{});
    }
};

// An https service, named by its scheme, verified against the trusted certificates.
TEST_F(CommissioningTest, HttpsServiceUrl) {
    const testing::TestCertificate certificate("IP:127.0.0.1");
    const testing::TestCertificate stranger("IP:127.0.0.1");
    testing::TlsServer tls(certificate, {HttpReply(kComplete), ""});
    const std::string port = std::to_string(tls.port());

    options_.environment["SSL_CERT_FILE"] = certificate.path();
    auto run = RunVantrelBinary({"-d", "-s", "https://127.0.0.1", "-p", port, "-f", "Complete"}, options_);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_TRUE(
        HasMessage(run.out, "[MSG]  WebSvcUrl:\thttps://127.0.0.1:" + port + "/Ostrand.WebService/WebService.asmx\r\n"))
        << run.out;
    EXPECT_EQ(Result(), "[SFC]\r\nRESULT=OK\r\n");
    ASSERT_FALSE(tls.Requests().empty());
    EXPECT_TRUE(tls.Requests()[0].starts_with(
        "POST /Ostrand.WebService/WebService.asmx HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n"));

    // Another certificate is trusted: refused in the handshake, before a byte of HTTP, so with -e too 1.
    Put("VantrelResult.ini", kOlderResult);
    options_.environment["SSL_CERT_FILE"] = stranger.path();
    run = RunVantrelBinary({"-e", "-s", "https://127.0.0.1", "-p", port, "-f", "Complete"}, options_);
    EXPECT_EQ(run.exit_status, 1) << run.out;
    EXPECT_NE(run.out.find("(*vantrel.TlsError)"), std::string::npos) << run.out;
    EXPECT_EQ(Result(), kOlderResult);
}

// Forms of the server option that would make a guess of the user's into a lookup are refused before
// anything is looked up: in a private network, so that even a wrong answer asks no resolver outside.
TEST_F(CommissioningTest, ServerFormsRefusedBeforeAnyLookup) {
    if (!testing::InPrivateNetwork(options_)) GTEST_SKIP() << "no private network namespace here";
    const struct {
        std::string server;
        std::string cause;
    } cases[] = {
        {"ftp://sfc.plant", "the server \"ftp://sfc.plant\" names a scheme other than http:// or https://"},
        {"https://http://sfc.plant",
         "the server \"https://http://sfc.plant\" names a scheme other than http:// or "
         "https://"},
        {"sfc.plant/", "the server \"sfc.plant/\" holds a \"/\": give the host alone"},
        {"https://sfc.plant/sfc", "the server \"https://sfc.plant/sfc\" holds a \"/\": give the host alone"},
        {"station:pa/ss@sfc.plant", "the server holds a \"/\" before its \"@\": write a \"/\" of the user part as %2F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        const ProgramRun run = RunVantrelBinary({"-d", "-e", "-s", c.server, "-f", "Complete"}, options_);
        EXPECT_EQ(run.exit_status, 1) << run.out;
        EXPECT_TRUE(HasMessage(run.out, "[MSG]  Cause:\tnothing sent; " + c.cause + "\r\n")) << run.out;
        EXPECT_NE(run.out.find("{Op:\"parse\""), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("pa/ss"), std::string::npos) << run.out;
        ExpectUntouched();
    }
}

// -n goes as far as the request's first byte: the server sees a connection (and a TLS handshake) but no
// HTTP, the result file stays as it was, and nothing is left beside it.
TEST_F(CommissioningTest, CheckSendsNothingAndWritesNothing) {
    LoopbackServer http_server("body " + kComplete + "\n");
    ASSERT_TRUE(http_server.ok());
    const std::string http_port = std::to_string(http_server.port());
    auto run = RunVantrelBinary({"-n", "-d", "-p", http_port, "-f", "Complete"}, options_);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_EQ(Messages(run.out),
              (std::vector<std::string>{
                  "[MSG]  WebSvcUrl:\thttp://127.0.0.1:" + http_port + "/Ostrand.WebService/WebService.asmx\r\n",
                  "[MSG]  Function:\tComplete\r\n",
                  "[MSG]  Arguments:\tvantrel.ArgumentSet{\"Station\":\"T3\", \"UnitSerialNumber\":\"SN01\"}\r\n",
                  "[MSG]  Check:\trequest of 444 bytes for Complete\r\n",
                  "[MSG]  Check:\tresult file ./VantrelResult.ini: would be replaced whole\r\n",
                  "[MSG]  Route:\tdirect\r\n",
                  "[MSG]  Check:\tconnected to 127.0.0.1:" + http_port + ", nothing sent\r\n",
              }))
        << run.out;
    EXPECT_EQ(http_server.RequestCount(), 0);
    ExpectUntouched();

    // Without -d, nothing at all is written: the status says it.
    run = RunVantrelBinary({"-n", "-p", http_port, "-f", "Complete"}, options_);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(http_server.RequestCount(), 0);

    // Through a proxy, the check reaches the proxy and asks it for nothing: the service's name is never
    // looked up here.
    LoopbackServer proxy("body " + kComplete + "\n");
    ASSERT_TRUE(proxy.ok());
    testing::ProgramOptions through_proxy = options_;
    through_proxy.environment["HTTP_PROXY"] = proxy.Origin();
    run = RunVantrelBinary({"-n", "-d", "-s", "sfc.invalid", "-f", "Complete"}, through_proxy);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_TRUE(HasMessage(
        run.out, "[MSG]  Check:\tconnected to proxy 127.0.0.1:" + std::to_string(proxy.port()) + ", nothing sent\r\n"))
        << run.out;
    EXPECT_EQ(proxy.RequestCount(), 0);
    ExpectUntouched();

    const testing::TestCertificate certificate("IP:127.0.0.1");
    testing::TlsServer tls(certificate, {""});
    const std::string tls_port = std::to_string(tls.port());
    options_.environment["SSL_CERT_FILE"] = certificate.path();
    run = RunVantrelBinary({"-n", "-d", "-s", "https://127.0.0.1", "-p", tls_port, "-f", "Complete"}, options_);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    const auto messages = Messages(run.out);
    ASSERT_GE(messages.size(), 2u) << run.out;
    EXPECT_EQ(messages[messages.size() - 2],
              "[MSG]  Check:\tconnected to 127.0.0.1:" + tls_port + ", nothing sent\r\n");
    EXPECT_TRUE(std::regex_match(
        messages.back(), std::regex(R"(\[MSG\]  Check:\tcertificate trusted: subject CN=[^,]+, issuer CN=[^,]+, )"
                                    R"(valid until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\r\n)")))
        << messages.back();
    for (const std::string& received : tls.Requests()) EXPECT_EQ(received, "") << "no HTTP over the TLS connection";
    ExpectUntouched();
}

// Where a call would write in place or into a FIFO, the check neither reserves room beyond the file's
// end nor opens the FIFO, whose reader would take the close for an empty result.
TEST_F(CommissioningTest, CheckLeavesFilesInPlaceAndFifosAlone) {
    LoopbackServer server("body " + kComplete + "\n");
    ASSERT_TRUE(server.ok());
    const std::string port = std::to_string(server.port());
    // A second name makes the file one that is written in place.
    ASSERT_EQ(::link((dir_ / "VantrelResult.ini").c_str(), (dir_ / "other-name.ini").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat((dir_ / "VantrelResult.ini").c_str(), &before), 0);
    auto run = RunVantrelBinary({"-n", "-d", "-p", port, "-f", "Complete"}, options_);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_TRUE(HasMessage(run.out, "[MSG]  Check:\tresult file ./VantrelResult.ini: would be written in place\r\n"))
        << run.out;
    struct stat after {};
    ASSERT_EQ(::stat((dir_ / "VantrelResult.ini").c_str(), &after), 0);
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "room reserved beyond the end";
    EXPECT_EQ(after.st_size, before.st_size);
    ExpectUntouched();

    // No reader at all: a call would wait for one until its time limit; the check does not open it.
    ASSERT_EQ(::mkfifo((dir_ / "result.fifo").c_str(), 0600), 0);
    run = RunVantrelBinary({"-n", "-d", "-t", "30", "-p", port, "-f", "Complete", "-o", "result.fifo"}, options_);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_TRUE(HasMessage(
        run.out, "[MSG]  Check:\tresult file result.fifo: would be written to a FIFO (not opened by the check)\r\n"))
        << run.out;
    EXPECT_EQ(server.RequestCount(), 0);
}

TEST_F(CommissioningTest, CheckFailuresEndWithStatusOneAndTheirError) {
    const std::string closed = std::to_string(testing::ClosedLoopbackPort());
    const testing::TestCertificate certificate("IP:127.0.0.1");
    const testing::TestCertificate stranger("IP:127.0.0.1");
    testing::TlsServer tls(certificate, {"", ""});  // one handshake with -e, one without
    LoopbackServer http_server("body " + kComplete + "\n");
    ASSERT_TRUE(http_server.ok());
    fs::create_directory(dir_ / "locked");
    const struct {
        std::string what;
        std::vector<std::string> args;
        std::string error;  // a part of the [ERR] line
    } cases[] = {
        {"closed port", {"-p", closed}, "(*vantrel.ConnectError)"},
        {"refused certificate", {"-s", "https://127.0.0.1", "-p", std::to_string(tls.port())}, "(*vantrel.TlsError)"},
        {"result folder missing",
         {"-p", std::to_string(http_server.port()), "-o", "missing/VantrelResult.ini"},
         "[ERR]  open missing/VantrelResult.ini: no such file or directory\r\n"},
    };
    options_.environment["SSL_CERT_FILE"] = stranger.path();
    for (const auto& c : cases) {
        for (const bool e : {false, true}) {
            SCOPED_TRACE(c.what + (e ? " with -e" : ""));
            std::vector<std::string> args = {"-n", "-t", "5", "-f", "Complete"};
            if (e) args.push_back("-e");
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ProgramRun run = RunVantrelBinary(args, options_);
            EXPECT_EQ(run.exit_status, 1) << run.out;
            EXPECT_NE(run.out.find(c.error), std::string::npos) << run.out;
            ExpectUntouched();
        }
    }
    EXPECT_EQ(http_server.ConnectionCount(), 0) << "a result that cannot be stored is found before connecting";

    // A folder the station's user may not write, as that user.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod((dir_ / "locked").c_str(), 0555), 0);
    } else {
        ASSERT_EQ(chown((dir_ / "locked").c_str(), 0, 0), 0);
        options_.user = testing::ProgramOptions::User{65534, 65534, {}};
        options_.binary_folder = dir_.string();
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir_ / "Vantrel.ini").c_str(), 0644), 0);
    }
    const ProgramRun run = RunVantrelBinary(
        {"-n", "-f", "Complete", "-p", std::to_string(http_server.port()), "-o", "locked/VantrelResult.ini"}, options_);
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("[ERR]  open locked/VantrelResult.ini: permission denied\r\n"), std::string::npos)
        << run.out;
    EXPECT_TRUE(fs::is_empty(dir_ / "locked"));
}

// With -d, the route comes before the call: direct, or why not through the proxy configured, or which
// proxy, its password masked; a refused proxy is named as the proxy.
TEST_F(CommissioningTest, RouteLine) {
    LoopbackServer server("body " + kComplete + "\n");
    LoopbackServer proxy("body " + kComplete + "\n");
    ASSERT_TRUE(server.ok() && proxy.ok());
    const std::string port = std::to_string(server.port());
    const std::string proxy_port = std::to_string(proxy.port());
    const std::string closed = std::to_string(testing::ClosedLoopbackPort());
    const struct {
        std::string what;
        std::map<std::string, std::optional<std::string>> environment;
        std::string server;
        std::string route;
        int status;
        std::string cause;  // empty: the call succeeded
    } cases[] = {
        {"no proxy", {}, "127.0.0.1", "direct", 0, ""},
        {"loopback", {{"http_proxy", proxy.Origin()}}, "127.0.0.1", "direct (loopback)", 0, ""},
        {"through the proxy",
         {{"HTTP_PROXY", "http://station:secret@127.0.0.1:" + proxy_port}},
         "sfc.invalid",
         "proxy http://station:xxxxx@127.0.0.1:" + proxy_port + " (HTTP_PROXY)",
         0,
         ""},
        {"refused proxy",
         {{"http_proxy", "127.0.0.1:" + closed}},
         "sfc.invalid",
         "proxy http://127.0.0.1:" + closed + " (http_proxy)",
         1,
         "nothing sent; connect to proxy 127.0.0.1:" + closed + ": connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ProgramOptions options = options_;
        for (const auto& [name, value] : c.environment) options.environment[name] = value;
        const ProgramRun run = RunVantrelBinary({"-d", "-s", c.server, "-p", port, "-f", "Complete"}, options);
        EXPECT_EQ(run.exit_status, c.status) << run.out;
        const auto messages = Messages(run.out);
        ASSERT_GE(messages.size(), 4u) << run.out;
        EXPECT_EQ(messages[3], "[MSG]  Route:\t" + c.route + "\r\n") << run.out;
        if (!c.cause.empty()) {
            EXPECT_TRUE(HasMessage(run.out, "[MSG]  Cause:\t" + c.cause + "\r\n")) << run.out;
        }
        EXPECT_EQ(run.out.find("secret"), std::string::npos) << run.out;
    }

    // NO_PROXY: a direct call to a name, which only a private network's resolver is asked.
    testing::ProgramOptions options = options_;
    options.environment["HTTP_PROXY"] = proxy.Origin();
    options.environment["NO_PROXY"] = ".invalid";
    if (!testing::InPrivateNetwork(options)) GTEST_SKIP() << "no private network namespace here";
    const ProgramRun run = RunVantrelBinary({"-d", "-s", "sfc.invalid", "-f", "Complete"}, options);
    EXPECT_EQ(run.exit_status, 1) << run.out;
    EXPECT_TRUE(HasMessage(run.out, "[MSG]  Route:\tdirect (NO_PROXY)\r\n")) << run.out;
    EXPECT_NE(run.out.find("(*vantrel.LookupError)"), std::string::npos) << run.out;
}

// Each redirect followed is a line that says what the next request is.
TEST_F(CommissioningTest, RedirectLines) {
    const struct {
        std::string status;
        std::string next;
        std::string method;  // of the second request
    } cases[] = {
        {"302 Found", "GET without body", "GET"},
        {"307 Temporary Redirect", "POST repeated", "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LoopbackServer server("status " + c.status + "\nheader Location: /moved\nnext\nbody " + kComplete + "\n");
        ASSERT_TRUE(server.ok());
        const ProgramRun run =
            RunVantrelBinary({"-d", "-p", std::to_string(server.port()), "-f", "Complete"}, options_);
        EXPECT_EQ(run.exit_status, 0) << run.out;
        const std::string code = c.status.substr(0, 3);
        EXPECT_TRUE(
            HasMessage(run.out, "[MSG]  Redirect:\t" + code + " to " + server.Origin() + "/moved: " + c.next + "\r\n"))
            << run.out;
        ASSERT_TRUE(server.Request(2));
        EXPECT_TRUE(server.Request(2)->starts_with(c.method + " /moved HTTP/1.1\r\n")) << *server.Request(2);
    }
}

}  // namespace
}  // namespace vantrel
