// The process edge in process: the terminate handler, the handlers of the signals that end a run, the
// bounded writes of the log and the result, and the wait for an argument file that is a FIFO. Whatever
// would end the process runs in a child, which the test waits for.

#include "ProcessEdge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ArgumentFile.h"
#include "ResultFile.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::regex kHeader{std::string(testing::kLogHeaderPattern)};

template <class Exception>
void Throw(const Exception& exception) {
    throw exception;
}

// The status of a child that ran body, which ends it; one that still runs after 20 s is ended by SIGALRM.
int InChild(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        body();
        _exit(99);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

class ProcessEdgeInProcessTest : public testing::ScratchDirectoryTest {};

// What no stage can catch (an allocation that fails in a noexcept path or on the lookup thread) ends the
// run through the terminate handler: one [ERR] line on standard output, the temporary result file
// removed, status 1 instead of a signal.
TEST_F(ProcessEdgeInProcessTest, TerminateWritesOneLineRemovesTheTemporaryFileAndEndsWithOne) {
    const struct {
        void (*raise)() noexcept;
        std::string message;
    } cases[] = {
        {[]() noexcept { Throw(std::bad_alloc()); }, "[ERR]  not enough memory\r\n"},
        {[]() noexcept { Throw(std::logic_error("?")); }, "[ERR]  internal error\r\n"},
    };
    for (const auto& c : cases) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(20);
            dup2(out[1], STDOUT_FILENO);
            if (!PrepareProcess()) _exit(97);
            ResultFileCalls calls;
            const auto prepared = PrepareResultFile(Path("VantrelResult.ini"), calls, SteadyClock::now());
            if (!prepared || !std::filesystem::exists(Path(prepared->TemporaryName()))) _exit(98);
            c.raise();
            _exit(99);
        }
        close(out[1]);
        std::string written;
        char buffer[256];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
            written.append(buffer, static_cast<std::size_t>(n));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.message;
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.message;
        ASSERT_GE(written.size(), 27u) << written;
        EXPECT_TRUE(std::regex_match(written.substr(0, 27), kHeader)) << written;
        EXPECT_EQ(written.substr(27), c.message);
        EXPECT_EQ(testing::HiddenNames(dir_), std::set<std::string>{}) << c.message;
    }
}

// Every signal that would end the process first removes the temporary file; one from outside then ends
// it by the same signal, a fault by the handler that was there before (a sanitizer's report) or by the
// signal itself. A signal ignored from the start stays ignored.
TEST_F(ProcessEdgeInProcessTest, EndingSignalsRemoveTheTemporaryFile) {
    const struct {
        int number;
        bool fault;
    } cases[] = {
        {SIGTERM, false}, {SIGUSR1, false},  {SIGALRM, false},      {SIGXCPU, false},
        {SIGSYS, false},  {SIGRTMIN, false}, {SIGRTMIN + 5, false}, {SIGRTMAX, false},
        {SIGABRT, true},  {SIGSEGV, true},   {SIGBUS, true},        {SIGFPE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.number));
        const int status = InChild([&] {
            // A sanitizer's report of the fault is no concern here.
            if (c.fault) dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
            if (!PrepareProcess()) _exit(97);
            ResultFileCalls calls;
            const auto prepared = PrepareResultFile(Path("VantrelResult.ini"), calls, SteadyClock::now());
            if (!prepared || !std::filesystem::exists(Path(prepared->TemporaryName()))) _exit(98);
            raise(c.number);
        });
        if (c.fault) {
            EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) >= 97)) << status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.number);
        }
        EXPECT_EQ(testing::HiddenNames(dir_), std::set<std::string>{});
    }

    const int ignored = InChild([] {
        signal(SIGUSR2, SIG_IGN);
        if (!PrepareProcess()) _exit(97);
        raise(SIGUSR2);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(ignored)) << ignored;
    EXPECT_EQ(WEXITSTATUS(ignored), 0);
}

// A pipe whose reader does not read takes what fits and then no more: the write gives up at its deadline
// instead of waiting for the reader; with room, or a reader that reads, everything goes, even when the
// deadline has passed.
TEST_F(ProcessEdgeInProcessTest, WritesEndAtTheirDeadline) {
    const int status = InChild([] {
        if (!PrepareProcess()) _exit(97);
        int fds[2];
        if (pipe(fds) != 0) _exit(96);
        const std::string big(1 << 20, 'x');
        if (WriteBy(fds[1], big, SteadyClock::now() + 200ms)) _exit(1);
        // The same with the deadline gone already: nothing waits.
        if (WriteBy(fds[1], big, SteadyClock::now() - 1s)) _exit(2);
        std::thread reader([&] {
            char buffer[65536];
            for (std::size_t total = 0; total < (3u << 20);) {
                const ssize_t n = read(fds[0], buffer, sizeof buffer);
                if (n <= 0) break;
                total += static_cast<std::size_t>(n);
            }
        });
        const bool read_through = WriteBy(fds[1], big, SteadyClock::now() + 20s);
        close(fds[1]);
        reader.join();
        if (!read_through) _exit(3);
        int room[2];
        if (pipe(room) != 0) _exit(96);
        if (!WriteBy(room[1], "a line\n", SteadyClock::now() - 1s)) _exit(4);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The log gives up on a line its reader does not take, and goes on as soon as the reader reads again:
// the next line goes whole.
TEST_F(ProcessEdgeInProcessTest, LogGoesOnOnceItsReaderReads) {
    const int status = InChild([] {
        if (!PrepareProcess()) _exit(97);
        int fds[2];
        if (pipe(fds) != 0) _exit(96);
        DiagnosticLog log(fds[1]);
        log.Write("[MSG]  Arguments:\t" + std::string(1 << 20, 'a') + "\r\n");
        std::string seen;
        char buffer[65536];
        (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.size() >= (1u << 20)) _exit(1);
        log.Write("[ERR]  the last line\r\n");
        seen.clear();
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            seen.append(buffer, static_cast<std::size_t>(n));
        if (!std::regex_match(seen,
                              std::regex(std::string(testing::kLogHeaderPattern) + "\\[ERR\\]  the last line\r\n")))
            _exit(2);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An argument file that is a FIFO is read once a writer comes, and fails the read at the deadline when
// none comes, before anything else happens.
TEST_F(ProcessEdgeInProcessTest, ArgumentFileThatIsAFifo) {
    ASSERT_EQ(mkfifo(Path("Vantrel.ini").c_str(), 0600), 0);
    const auto nobody = ReadArgumentFile(Path("Vantrel.ini"), SteadyClock::now() + 200ms);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message, "BOM: read " + Path("Vantrel.ini") + ": resource temporarily unavailable");

    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        // Without waiting for the reader in the open, so that a reader that never comes cannot hold it.
        int fd = -1;
        for (const auto until = SteadyClock::now() + 20s; fd < 0 && SteadyClock::now() < until;) {
            fd = open(Path("Vantrel.ini").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(10ms);
        }
        if (fd < 0) return;
        const std::string_view text = "[SFC]\nUnitSerialNumber = SN01\n";
        (void)!write(fd, text.data(), text.size());
        close(fd);
    });
    const auto written = ReadArgumentFile(Path("Vantrel.ini"), SteadyClock::now() + 20s);
    writer.join();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, (ArgumentSet{{"UnitSerialNumber", "SN01"}}));
}

}  // namespace
}  // namespace vantrel
