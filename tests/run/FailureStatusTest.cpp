// The exit status of a failed run as a station reads it: 1 without -e whatever failed; with -e, 1 only
// where nothing can have reached the service and 3 wherever the request may have reached it or did.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "OwnedFd.h"
#include "ReplySamples.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"
#include "TlsTestServer.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::OwnedFd;
using testing::ProgramRun;
using testing::RunVantrelBinary;

class FailureStatusTest : public testing::StationFolderTest {
protected:
    // The run with and without -e: both failed with the label in their one [ERR] line and left the result
    // file alone; status 1 without -e, the given one with it.
    void ExpectStatuses(const std::string& what, std::vector<std::string> args, const std::string& label, int with_e) {
        for (const bool e : {false, true}) {
            SCOPED_TRACE(what + (e ? " with -e" : " without -e"));
            std::vector<std::string> run_args = args;
            if (e) run_args.insert(run_args.begin(), "-e");
            Put("VantrelResult.ini", kOlderResult);
            const ProgramRun run = RunVantrelBinary(run_args, options_);
            EXPECT_EQ(run.exit_status, e ? with_e : 1) << run.out;
            EXPECT_EQ(run.err, "");
            EXPECT_NE(run.out.find("[ERR]  "), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(label), std::string::npos) << run.out;
            EXPECT_EQ(Get("VantrelResult.ini"), kOlderResult);
        }
    }

    static std::vector<std::string> At(const LoopbackServer& server, std::vector<std::string> args) {
        args.insert(args.end(), {"-s", "127.0.0.1", "-p", std::to_string(server.port())});
        if (std::find(args.begin(), args.end(), "-f") == args.end()) args.insert(args.end(), {"-f", "Complete"});
        // Bounded, but far beyond what any case needs on a loaded machine.
        if (std::find(args.begin(), args.end(), "-t") == args.end()) args.insert(args.end(), {"-t", "60"});
        return args;
    }
};

constexpr int kNotSent = 1;
constexpr int kMaySent = 3;

TEST_F(FailureStatusTest, EveryExchangeFailureWithAndWithoutE) {
    const std::string closed = std::to_string(testing::ClosedLoopbackPort());
    const testing::TestCertificate certificate;
    // The handshake fails on the client's side: the server's certificate is trusted by nobody here.
    testing::TlsServer untrusted(certificate, {"", ""});
    LoopbackServer refusing_proxy("status 403 Forbidden\n");
    ASSERT_TRUE(refusing_proxy.ok());
    const std::string complete = samples::CompleteReply();

    const struct {
        std::string what;
        std::string script;  // empty: no server
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> environment;
        std::string label;
        int with_e;
    } cases[] = {
        {"port no number", "", {"-s", "127.0.0.1", "-p", "eighty", "-f", "Complete"}, {}, "URLError", kNotSent},
        {"control character in the function",
         "body " + complete + "\n",
         {"-f", "Comp\x01lete"},
         {},
         "HeaderError",
         kNotSent},
        {"connection refused", "", {"-s", "127.0.0.1", "-p", closed, "-f", "Complete"}, {}, "ConnectError", kNotSent},
        {"proxy refused to a CGI program",
         "body " + complete + "\n",
         {},
         {{"HTTP_PROXY", refusing_proxy.Origin()}, {"REQUEST_METHOD", "GET"}},
         "ProxyError",
         kNotSent},
        {"connection dropped", "drop\n", {}, {}, "ConnectionError", kMaySent},
        {"headers too late", "delay 3000\nbody " + complete + "\n", {"-t", "1"}, {}, "TimeLimitError", kMaySent},
        {"malformed status line", "raw garbage\\r\\n\\r\\n\n", {}, {}, "ReplyError", kMaySent},
        {"endless redirects", "status 302 Found\nheader Location: /again\n", {}, {}, "RedirectError", kMaySent},
        {"bad location", "status 302 Found\nheader Location: http://[::1\n", {}, {}, "LocationError", kMaySent},
        {"short body", "body-repeat 100 x\ntruncate 10\n", {}, {}, "BodyError", kMaySent},
        {"corrupt gzip", "header Content-Encoding: gzip\nbody not gzip at all\n", {}, {}, "GzipError", kMaySent},
        // Announced beyond the limit, which the client refuses without reading it.
        {"body too large",
         "framing none\nheader Content-Length: 20000000\nbody x\n",
         {},
         {},
         "BodyLimitError",
         kMaySent},
        // A later hop's failure comes after the first server had the whole request, whatever its kind.
        {"redirect to ftp", "status 302 Found\nheader Location: ftp://127.0.0.1/\n", {}, {}, "SchemeError", kMaySent},
        {"redirect to a closed port",
         "status 307 Temporary Redirect\nheader Location: http://127.0.0.1:" + closed + "/\n",
         {},
         {},
         "ConnectError",
         kMaySent},
        {"redirect to an untrusted https server",
         "status 307 Temporary Redirect\nheader Location: https://localhost:" + std::to_string(untrusted.port()) +
             "/\n",
         {},
         {},
         "TlsError",
         kMaySent},
        {"redirect through a proxy that refuses the tunnel",
         "status 307 Temporary Redirect\nheader Location: "
         "https://sfc.invalid/\n",
         {},
         {{"HTTPS_PROXY", refusing_proxy.Origin()}},
         "ProxyError",
         kMaySent},
        {"redirect back to the service URL, then dropped",
         "status 307 Temporary Redirect\nheader Location: "
         "/Ostrand.WebService/WebService.asmx\nnext\ndrop\n",
         {},
         {},
         "ConnectionError",
         kMaySent},
    };
    for (const auto& c : cases) {
        options_.environment = testing::StationOptions(dir_.string()).environment;
        for (const auto& [name, value] : c.environment) options_.environment[name] = value;
        if (c.script.empty()) {
            ExpectStatuses(c.what, c.args, "vantrel." + c.label, c.with_e);
            continue;
        }
        LoopbackServer server(c.script);
        ASSERT_TRUE(server.ok());
        ExpectStatuses(c.what, At(server, c.args), "vantrel." + c.label, c.with_e);
    }
}

// A name that does not resolve, asked only of a private network's resolver.
TEST_F(FailureStatusTest, LookupFailureInAPrivateNetwork) {
    if (!testing::InPrivateNetwork(options_)) GTEST_SKIP() << "no private network namespace here";
    ExpectStatuses("lookup", {"-s", "sfc.invalid", "-f", "Complete"}, "vantrel.LookupError", kNotSent);
}

// Too few descriptors for the client's own event loop or socket: whatever the kind, nothing was sent, so
// -e gives 1. The release binary, since a sanitizer's runtime needs descriptors of its own.
TEST_F(FailureStatusTest, TooFewDescriptorsSendNothing) {
    const std::string closed = std::to_string(testing::ClosedLoopbackPort());
    for (const char* limit : {"5", "6", "7", "8"}) {
        SCOPED_TRACE(std::string("ulimit -n ") + limit);
        options_.wrapper = {"/bin/sh", "-c", std::string("ulimit -n ") + limit + "; exec \"$@\"", "sh"};
        const ProgramRun run =
            testing::RunReleaseBinary({"-e", "-d", "-s", "127.0.0.1", "-p", closed, "-f", "Complete"}, options_);
        EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
        // Refused where the result file is prepared, or in the client before it sent anything.
        EXPECT_TRUE(run.out.find("[ERR]  open ./VantrelResult.ini: too many open files\r\n") != std::string::npos ||
                    run.out.find("[MSG]  Cause:\tnothing sent; ") != std::string::npos)
            << run.out;
        EXPECT_EQ(Get("VantrelResult.ini"), kOlderResult);
    }
}

// A connection attempt that gets no answer: the listener's queue is full, so the kernel drops the
// attempt's SYN and the client's own 30 s limit ends it. Both runs at once, so that the wait is paid once.
TEST_F(FailureStatusTest, ConnectTimeoutSendsNothing) {
    int port = 0;
    const OwnedFd listener(testing::BoundLoopbackSocket(0, port));
    ASSERT_TRUE(listener);
    std::vector<OwnedFd> queued;
    for (int i = 0; i < 4; ++i) {
        OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(std::move(fd));
    }
    fs::create_directory(dir_ / "e");
    Put("e/Vantrel.ini", Get("Vantrel.ini"));
    testing::ProgramOptions other = options_;
    other.working_directory = (dir_ / "e").string();
    other.time_limit = std::chrono::seconds(60);
    options_.time_limit = std::chrono::seconds(60);
    const std::vector<std::string> args = {"-s", "127.0.0.1", "-p", std::to_string(port), "-t", "50", "-f", "Complete"};
    auto with_e = std::async(std::launch::async, [&] {
        std::vector<std::string> e_args = args;
        e_args.insert(e_args.begin(), "-e");
        return RunVantrelBinary(e_args, other);
    });
    const ProgramRun plain = RunVantrelBinary(args, options_);
    const ProgramRun e = with_e.get();
    for (const ProgramRun* run : {&plain, &e}) {
        EXPECT_EQ(run->exit_status, 1) << run->out;
        EXPECT_NE(run->out.find("vantrel.ConnectTimeout"), std::string::npos) << run->out;
    }
}

// A failure after the call, in storing the result, comes after the service recorded the call. The result
// goes into a FIFO whose reader never reads, so that the run gives up after its wait for the reader; the
// runs with and without -e at once, each with a FIFO of its own, so that the wait is paid once.
TEST_F(FailureStatusTest, StoringFailureAfterTheCall) {
    const std::string value(200 * 1024, 'v');
    LoopbackServer server("body " + samples::EnvelopeStart("Complete") + "<CompleteResult>" + value +
                          "</CompleteResult>" + samples::EnvelopeEnd("Complete") + "\n");
    ASSERT_TRUE(server.ok());
    std::vector<OwnedFd> readers;
    std::vector<std::future<ProgramRun>> runs;
    for (const bool e : {false, true}) {
        const std::string name = e ? "e.fifo" : "plain.fifo";
        const std::string fifo = (dir_ / name).string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // A reader that never reads: a result larger than the pipe holds cannot be written in time.
        readers.emplace_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        ASSERT_TRUE(readers.back());
        std::vector<std::string> args = At(server, {"-o", name});
        if (e) args.insert(args.begin(), "-e");
        runs.push_back(std::async(std::launch::async, [args, this] { return RunVantrelBinary(args, options_); }));
    }
    for (const bool e : {false, true}) {
        SCOPED_TRACE(e ? "with -e" : "without -e");
        const ProgramRun run = runs[e ? 1 : 0].get();
        EXPECT_EQ(run.exit_status, e ? kMaySent : 1) << run.out;
        EXPECT_NE(run.out.find(std::string("[ERR]  write ") + (e ? "e.fifo" : "plain.fifo") +
                               ": resource temporarily unavailable"),
                  std::string::npos)
            << run.out;
    }
}

}  // namespace
}  // namespace vantrel
