// The binary at the edges of its process, as a busy station and a hostile peer meet it: a reader of its
// output that leaves early or never reads, closed standard descriptors (also where there is no
// /dev/null), standard output appended to a log, parallel runs on one result file, a reply body at its
// limit, framing that never ends, too little memory, every signal that ends a run, and an argument file
// that is a FIFO. Whatever happens, the exit status is 0, 1 or 2 or the signal that ended the run, a
// failed run writes one [ERR] line and leaves the result file as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "ReplySamples.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::ProgramOptions;
using testing::ProgramRun;

const std::string kOkResult = "[SFC]\r\nRESULT=OK\r\n";
const std::string kOkReply = "body " + samples::CompleteReply() + "\n";

class ProcessEdgeTest : public testing::StationFolderTest {
protected:
    static std::vector<std::string> Call(const LoopbackServer& server, std::vector<std::string> args) {
        args.insert(args.end(), {"-s", "127.0.0.1", "-p", std::to_string(server.port()), "-f", "Complete"});
        return args;
    }

    // The run failed with exactly one log line whose message is message, and left the result file alone.
    void ExpectFailure(const ProgramRun& run, const std::string& message) const {
        EXPECT_EQ(run.exit_status, 1);
        testing::ExpectLog(run.out, {message});
        EXPECT_EQ(Get("VantrelResult.ini"), kOlderResult);
        EXPECT_EQ(testing::HiddenNames(dir_), std::set<std::string>{}) << "no temporary file left behind";
    }
};

// A reader that has gone (`Vantrel -d … | head -n 1`) must not kill a run whose call the service has
// recorded: its lines are lost, its result file and exit status are not.
TEST_F(ProcessEdgeTest, ReaderOfStandardOutputGone) {
    LoopbackServer server("status 200 OK\n" + kOkReply);
    ASSERT_TRUE(server.ok());
    options_.stdout_reader_gone = true;
    const auto run = testing::RunVantrelBinary(Call(server, {"-d"}), options_);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(Get("VantrelResult.ini"), kOkResult);

    const auto failed = testing::RunVantrelBinary(
        {"-d", "-s", "127.0.0.1", "-p", std::to_string(testing::ClosedLoopbackPort()), "-f", "Complete"}, options_);
    EXPECT_EQ(failed.exit_status, 1);
    const auto usage = testing::RunVantrelBinary({"-v"}, options_);
    EXPECT_EQ(usage.exit_status, 0);
}

// With standard output or error closed at the start, no file of the run takes their number, so no log
// line can end up in the result file.
TEST_F(ProcessEdgeTest, ClosedStandardDescriptors) {
    LoopbackServer server("status 200 OK\n" + kOkReply);
    ASSERT_TRUE(server.ok());
    for (const std::vector<int>& closed : {std::vector<int>{0, 1, 2}, {1}, {0, 2}}) {
        Put("VantrelResult.ini", kOlderResult);
        options_.closed_descriptors = closed;
        const auto run = testing::RunVantrelBinary(Call(server, {"-d"}), options_);
        EXPECT_EQ(run.exit_status, 0) << closed.size();
        EXPECT_EQ(Get("VantrelResult.ini"), kOkResult) << closed.size();
    }
}

// `Vantrel -o /dev/stdout … >> station.log`: the result is appended to what standard output is, never
// reopened over it.
TEST_F(ProcessEdgeTest, ResultToStandardOutputAppendedToALog) {
    LoopbackServer server("status 200 OK\n" + kOkReply);
    ASSERT_TRUE(server.ok());
    Put("station.log", "unit 1: earlier lines\n");
    options_.stdout_appends_to = Path("station.log");
    const auto run = testing::RunVantrelBinary(Call(server, {"-o", "/dev/stdout"}), options_);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(Get("station.log"), "unit 1: earlier lines\n" + kOkResult);
    EXPECT_EQ(Get("VantrelResult.ini"), kOlderResult);
}

// Several test slots with the default file names: every run ends with 0, the last complete file wins,
// never a mix of two; a reader polling the file sees the old file or a new one, never part of one.
TEST_F(ProcessEdgeTest, ParallelRunsOnOneResultFile) {
    constexpr int kRuns = 12;
    std::string script;
    std::set<std::string> complete{kOlderResult};
    for (int i = 0; i < kRuns; ++i) {
        const std::string remark(static_cast<std::size_t>(1 + 4000 * i), static_cast<char>('a' + i));
        if (i) script += "next\n";
        script += "status 200 OK\nbody <R><CompleteResult>OK</CompleteResult><Remark>" + remark + "</Remark></R>\n";
        complete.insert("[SFC]\r\nRESULT=OK\r\nRemark=" + remark + "\r\n");
    }
    for (int round = 0; round < 3; ++round) {
        LoopbackServer server(script);
        ASSERT_TRUE(server.ok());
        Put("VantrelResult.ini", kOlderResult);
        std::atomic<bool> writing{true};
        std::atomic<int> reads{0}, torn{0};
        std::thread reader([&] {
            while (writing) {
                const std::string seen = Get("VantrelResult.ini");
                ++reads;
                if (!complete.contains(seen)) ++torn;
            }
        });
        std::vector<std::thread> runs;
        std::vector<int> statuses(kRuns, -1);
        for (int i = 0; i < kRuns; ++i)
            runs.emplace_back([&, i] {
                statuses[static_cast<std::size_t>(i)] =
                    testing::RunVantrelBinary(Call(server, {}), options_).exit_status;
            });
        for (auto& run : runs) run.join();
        writing = false;
        reader.join();
        EXPECT_EQ(statuses, std::vector<int>(kRuns, 0)) << "round " << round;
        EXPECT_TRUE(complete.contains(Get("VantrelResult.ini"))) << "round " << round;
        EXPECT_NE(Get("VantrelResult.ini"), kOlderResult) << "round " << round;
        EXPECT_EQ(torn, 0) << "of " << reads << " reads, round " << round;
        EXPECT_EQ(testing::HiddenNames(dir_), std::set<std::string>{}) << "round " << round;
    }
}

// The reply body may be 16 MiB after decoding; one byte more fails the run as a body failure. Here the
// binary's limit and how its failure is shown, with a plain body; the boundary in each framing and
// encoding, compressed too, is the HTTP client's own test.
TEST_F(ProcessEdgeTest, ReplyBodyLimit) {
    constexpr std::size_t kLimit = std::size_t{16} << 20;
    const std::string open = "<R>", close = "</R>";
    const std::size_t at = kLimit - open.size() - close.size();
    LoopbackServer server("status 200 OK\nbody " + open + "\nbody-repeat " + std::to_string(at) + " x\nbody " + close +
                          "\nnext\nstatus 200 OK\nbody " + open + "\nbody-repeat " + std::to_string(at + 1) +
                          " x\nbody " + close + "\n");
    ASSERT_TRUE(server.ok());
    Put("VantrelResult.ini", kOlderResult);
    const auto run = testing::RunReleaseBinary(Call(server, {}), options_);
    EXPECT_EQ(run.exit_status, 0) << run.out;
    EXPECT_EQ(Get("VantrelResult.ini").size(), 7 + 2 + at + 2);
    Put("VantrelResult.ini", kOlderResult);
    ExpectFailure(testing::RunReleaseBinary(Call(server, {}), options_),
                  "[ERR]  &vantrel.BodyLimitError{Msg:\"reply body exceeds 16 MiB\"}\r\n");
}

// A peer whose chunk-size line or trailer never ends fails the run at that framing's own limit, without a
// time limit too, and in little memory.
TEST_F(ProcessEdgeTest, EndlessFramingEndsAtItsLimit) {
    const std::string chunked = "raw HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n";
    const struct {
        std::string script;
        std::string message;
    } cases[] = {
        {chunked + "1\nendless f\n",
         "[ERR]  &vantrel.BodyError{Msg:\"reading the reply body: chunk size line exceeds 4 KiB\"}\r\n"},
        {chunked + "0\\r\\n\nendless X-Trailer: a\\r\\n\n",
         "[ERR]  &vantrel.BodyError{Msg:\"reading the reply body: trailer exceeds 1 MiB\"}\r\n"},
    };
    options_.address_space_limit = 64ul << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        LoopbackServer server(c.script);
        ASSERT_TRUE(server.ok());
        Put("VantrelResult.ini", kOlderResult);
        ExpectFailure(testing::RunReleaseBinary(Call(server, {"-t", "0"}), options_), c.message);
    }
}

// Too little memory for what comes in ends the run with one [ERR] line and status 1, never a signal, and
// leaves the result file and its folder as they were.
TEST_F(ProcessEdgeTest, TooLittleMemory) {
    // Replies built to take the reply matcher down its most expensive path.
    LoopbackServer server("status 200 OK\ngzip\nbody-repeat 1400000 <a><a>x</a>\n");
    ASSERT_TRUE(server.ok());
    options_.address_space_limit = 48ul << 20;
    ExpectFailure(testing::RunReleaseBinary(Call(server, {}), options_),
                  "[ERR]  &vantrel.MemoryError{Msg:\"not enough memory to interpret the reply\"}\r\n");
    // Less still: the reply's body itself does not fit.
    options_.address_space_limit = 16ul << 20;
    ExpectFailure(testing::RunReleaseBinary(Call(server, {}), options_),
                  "[ERR]  &vantrel.MemoryError{Msg:\"not enough memory to read the reply\"}\r\n");

    // Arguments that fit their own bounds but not into the memory left.
    std::string big = "[DEFAULT]\nbig = " + std::string(1 << 20, 'v') + "\n[SFC]\n";
    for (int i = 0; i < 16; ++i) big += "k" + std::to_string(i) + " = %(big)s\n";
    Put("big.ini", big);
    options_.address_space_limit = 40ul << 20;
    ExpectFailure(testing::RunReleaseBinary(Call(server, {"-i", "big.ini"}), options_), "[ERR]  not enough memory\r\n");
}

// A result that waits for its reader is no reason to make the run unkillable: a stop signal sent while
// the run writes to a FIFO whose reader does not read ends it by that signal, and nothing is left behind.
TEST_F(ProcessEdgeTest, StopSignalEndsAWriteThatWaitsForItsReader) {
    const std::string remark(200000, 'r');
    LoopbackServer server("status 200 OK\nbody <R><CompleteResult>OK</CompleteResult><Remark>" + remark +
                          "</Remark></R>\n");
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(mkfifo(Path("result.fifo").c_str(), 0600), 0);
    const int reader = open(Path("result.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ProgramOptions options = options_;
    // Sent once the FIFO is full: the run is then writing the result and waits for its reader.
    options.signal = {SIGTERM, [&] {
                          int queued = 0;
                          return ioctl(reader, FIONREAD, &queued) == 0 && queued >= 65536;
                      }};
    const auto run = testing::RunVantrelBinary(Call(server, {"-o", "result.fifo", "-t", "20"}), options);
    close(reader);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, SIGTERM) << run.out << run.err;
    EXPECT_EQ(Get("VantrelResult.ini"), kOlderResult);
    EXPECT_EQ(testing::HiddenNames(dir_), std::set<std::string>{});
}

// A station that enforces its own time limit stops a run while the service thinks, and any other signal
// whose default action ends a process does the same: the temporary file goes, and so does the new target
// a dangling link was given, the old result file stays as it was, and the run ends by the very signal, as
// the station (or a shell's loop) expects of a program it stopped.
TEST_F(ProcessEdgeTest, EveryEndingSignalLeavesNothingBehind) {
    const int signals[] = {SIGTERM,   SIGINT,       SIGHUP,       SIGQUIT,      SIGUSR1, SIGUSR2, SIGALRM,
                           SIGVTALRM, SIGPROF,      SIGXCPU,      SIGPWR,       SIGSYS,  SIGTRAP, SIGIO,
                           SIGRTMIN,  SIGRTMIN + 1, SIGRTMIN + 7, SIGRTMAX - 1, SIGRTMAX};
    // An emulator of another processor keeps real-time signals of its own and maps the rest, so only the
    // others are sent through it.
    const bool emulated = std::getenv("VANTREL_TEST_LAUNCHER") != nullptr;
    for (const bool dangling : {false, true}) {
        for (const int signal_number : signals) {
            if (emulated && signal_number >= SIGRTMIN) continue;
            SCOPED_TRACE(std::string(strsignal(signal_number)) + (dangling ? " through a dangling link" : ""));
            fs::remove(Path("VantrelResult.ini"));
            if (dangling) fs::create_symlink("unit.ini", Path("VantrelResult.ini"));
            else Put("VantrelResult.ini", kOlderResult);
            LoopbackServer server("hang\n");
            ASSERT_TRUE(server.ok());
            ProgramOptions options = options_;
            options.signal = {signal_number, [&server] { return server.RequestCount() > 0; }};
            const auto run = testing::RunVantrelBinary(Call(server, {"-t", "20"}), options);
            EXPECT_EQ(run.signal, signal_number) << run.out << run.err;
            EXPECT_EQ(run.exit_status, -1);
            EXPECT_EQ(run.out, "");
            if (dangling) EXPECT_FALSE(fs::exists(Path("unit.ini"))) << "the link's new target is gone";
            else EXPECT_EQ(Get("VantrelResult.ini"), kOlderResult);
            EXPECT_EQ(testing::HiddenNames(dir_), std::set<std::string>{}) << "no temporary file left behind";
        }
    }
}

// `-o /dev/stdout` into a pipe whose reader reads nothing: the result gets five seconds after the reply,
// then the run fails (its [ERR] line, which cannot go either, is dropped) instead of waiting for the
// reader. A stop signal during that wait ends the run.
TEST_F(ProcessEdgeTest, ResultIntoAPipeNobodyReads) {
    const std::string remark(100000, 'r');
    const std::string script =
        "status 200 OK\nbody <R><CompleteResult>OK</CompleteResult><Remark>" + remark + "</Remark></R>\n";
    ProgramOptions options = options_;
    options.stdout_unread = true;
    options.time_limit = std::chrono::seconds(60);
    {
        LoopbackServer server(script);
        ASSERT_TRUE(server.ok());
        const auto run = testing::RunVantrelBinary(Call(server, {"-o", "/dev/stdout", "-t", "2"}), options);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_TRUE(run.out.starts_with("[SFC]\r\nRESULT=OK\r\nRemark=rrr")) << run.out.substr(0, 40);
        EXPECT_EQ(server.RequestCount(), 1);
    }
    {
        LoopbackServer server(script);
        ASSERT_TRUE(server.ok());
        const auto asked = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
        // Sent a little after the call went out: by then the run most likely waits for the reader.
        options.signal = {SIGTERM, [&server, asked] {
                              if (server.RequestCount() == 0) return false;
                              if (!*asked) *asked = std::chrono::steady_clock::now();
                              return std::chrono::steady_clock::now() - **asked > std::chrono::milliseconds(300);
                          }};
        const auto run = testing::RunVantrelBinary(Call(server, {"-o", "/dev/stdout", "-t", "20"}), options);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.signal, SIGTERM) << run.err;
        EXPECT_EQ(Get("VantrelResult.ini"), kOlderResult);
    }
}

// With -d and an argument longer than the pipe holds, into a pipe nobody reads: the lines that cannot go
// are dropped, and the call goes out in time to be answered within -t 3.
TEST_F(ProcessEdgeTest, DebugLinesIntoAPipeNobodyReads) {
    Put("Vantrel.ini", "[SFC]\nUnitSerialNumber = SN01\nRemark = " + std::string(200000, 'v') + "\n");
    LoopbackServer server("status 200 OK\n" + kOkReply);
    ASSERT_TRUE(server.ok());
    ProgramOptions options = options_;
    options.stdout_unread = true;
    const auto run = testing::RunVantrelBinary(Call(server, {"-d", "-t", "3"}), options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Get("VantrelResult.ini"), kOkResult);
    EXPECT_EQ(server.RequestCount(), 1);
    EXPECT_NE(run.out.find("[MSG]  WebSvcUrl:\thttp://127.0.0.1:"), std::string::npos) << run.out.substr(0, 200);
}

// An argument file that is a FIFO nobody writes: the run waits for a writer until its time limit, then
// fails with the read error and sends nothing.
TEST_F(ProcessEdgeTest, ArgumentFileIsAFifoNobodyWrites) {
    LoopbackServer server("status 200 OK\n" + kOkReply);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(mkfifo(Path("args.fifo").c_str(), 0600), 0);
    ProgramOptions options = options_;
    options.time_limit = std::chrono::seconds(20);
    const auto run = testing::RunVantrelBinary(Call(server, {"-i", "args.fifo", "-t", "1"}), options);
    EXPECT_FALSE(run.timed_out);
    ExpectFailure(run, "[ERR]  BOM: read args.fifo: resource temporarily unavailable\r\n");
    EXPECT_EQ(server.RequestCount(), 0);
}

// Descriptors 0 to 2 closed where no /dev/null can be opened (a minimal container, here /dev hidden
// under an empty file system): something else takes their numbers, so that no log line ends up in the
// result file, whether the call fails or succeeds, and whether the file is replaced or written in place.
TEST_F(ProcessEdgeTest, ClosedStandardDescriptorsWithoutDevNull) {
    if (geteuid() != 0) GTEST_SKIP() << "hiding /dev needs root";
    const std::vector<std::string> hide_dev = {"/usr/bin/unshare",
                                               "-m",
                                               "--propagation",
                                               "private",
                                               "sh",
                                               "-c",
                                               "mount -t tmpfs none /dev && exec \"$@\"",
                                               "sh"};
    ProgramOptions probe = options_;
    probe.wrapper = hide_dev;
    if (testing::RunProgram("/bin/sh", {"sh", "-c", "test ! -e /dev/null"}, probe).exit_status != 0)
        GTEST_SKIP() << "cannot hide /dev here";

    LoopbackServer server("status 200 OK\n" + kOkReply + "next\nstatus 200 OK\n" + kOkReply);
    ASSERT_TRUE(server.ok());
    ProgramOptions options = options_;
    options.wrapper = hide_dev;
    options.closed_descriptors = {0, 1, 2};
    const auto failed = testing::RunVantrelBinary(
        {"-d", "-s", "127.0.0.1", "-p", std::to_string(testing::ClosedLoopbackPort()), "-f", "Complete"}, options);
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_EQ(Get("VantrelResult.ini"), kOlderResult);

    const auto replaced = testing::RunVantrelBinary(Call(server, {"-d"}), options);
    EXPECT_EQ(replaced.exit_status, 0);
    EXPECT_EQ(Get("VantrelResult.ini"), kOkResult);

    // A second hard link makes the run write the file in place.
    Put("VantrelResult.ini", kOlderResult);
    fs::create_hard_link(Path("VantrelResult.ini"), Path("second.ini"));
    const auto in_place = testing::RunVantrelBinary(Call(server, {"-d"}), options);
    EXPECT_EQ(in_place.exit_status, 0);
    EXPECT_EQ(Get("VantrelResult.ini"), kOkResult);
    EXPECT_EQ(testing::HiddenNames(dir_), std::set<std::string>{});
}

// A file-size limit (`ulimit -f`) below the room reserved for the result fails the run before the call; one
// below the result alone makes the write fail like any other. Either way: one [ERR] line,
// status 1, the old file as it was and nothing left behind, not a kill by SIGXFSZ.
TEST_F(ProcessEdgeTest, FileSizeLimitBelowTheResult) {
    LoopbackServer server("status 200 OK\nbody <R><CompleteResult>OK</CompleteResult><Remark>" +
                          std::string(20000, 'r') + "</Remark></R>\n");
    ASSERT_TRUE(server.ok());
    ProgramOptions options = options_;
    // Below the room reserved before the call: refused with nothing sent.
    options.file_size_limit = 2048;
    ExpectFailure(testing::RunVantrelBinary(Call(server, {}), options),
                  "[ERR]  open ./VantrelResult.ini: file too large\r\n");
    EXPECT_EQ(server.RequestCount(), 0);
    // Above it, but below what the reply turns out to need.
    options.file_size_limit = 10000;
    ExpectFailure(testing::RunVantrelBinary(Call(server, {}), options),
                  "[ERR]  write ./VantrelResult.ini: file too large\r\n");
}

// `-o /dev/fd/3 3<>VantrelResult.ini`: a descriptor opened for reading and writing, not emptied, on an
// older and longer result. The file then holds this run's result and nothing of the old one's tail.
TEST_F(ProcessEdgeTest, NamedDescriptorOnALongerResult) {
    LoopbackServer server("status 200 OK\n" + kOkReply);
    ASSERT_TRUE(server.ok());
    Put("VantrelResult.ini", "[SFC]\r\nRESULT=NG\r\nRemark=an older result, and longer\r\nRESULT=OK\r\n");
    ProgramOptions options = options_;
    options.descriptors = {{3, Path("VantrelResult.ini"), O_RDWR}};
    const auto run = testing::RunVantrelBinary(Call(server, {"-o", "/dev/fd/3"}), options);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_EQ(Get("VantrelResult.ini"), kOkResult);
}

// A password in the server option is shown as xxxxx on every line, also where the address does not parse
// as a URL (a '/' in the password ends the URL's authority early) and the parser quotes a piece of it.
TEST_F(ProcessEdgeTest, NoLineShowsThePassword) {
    LoopbackServer server("status 200 OK\n" + kOkReply);
    ASSERT_TRUE(server.ok());
    const std::string port = std::to_string(server.port());
    const std::string path = "/Ostrand.WebService/WebService.asmx";
    const struct {
        std::string server;
        int status;
        std::vector<std::string> lines;  // each expected in the output, as written
    } cases[] = {
        {"plant:Secr3t@127.0.0.1", 0, {"[MSG]  WebSvcUrl:\thttp://plant:xxxxx@127.0.0.1:" + port + path + "\r\n"}},
        {"op:Secr3t/word@127.0.0.1",
         1,
         {"[MSG]  WebSvcUrl:\thttp://op:xxxxx@127.0.0.1:" + port + path + "\r\n",
          "[MSG]  Cause:\tnothing sent; the server holds a \"/\" before its \"@\": write a \"/\" of the user part as "
          "%2F\r\n",
          "[ERR]  &vantrel.ExchangeError{Op:\"parse\", URL:\"http://op:xxxxx@127.0.0.1:" + port + path + "\", "}},
    };
    for (const auto& c : cases) {
        for (const bool debug : {true, false}) {
            SCOPED_TRACE(c.server + (debug ? " with -d" : ""));
            std::vector<std::string> args = {"-s", c.server, "-p", port, "-f", "Complete"};
            if (debug) args.push_back("-d");
            const auto run = testing::RunVantrelBinary(args, options_);
            EXPECT_EQ(run.exit_status, c.status) << run.out;
            for (const std::string& line : c.lines) {
                if (debug || line.starts_with("[ERR]")) {
                    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
                }
            }
            for (const std::string_view secret : {"Secr3t", "word"})
                EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
        }
    }
}

}  // namespace
}  // namespace vantrel
