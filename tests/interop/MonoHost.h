#pragma once
// A Mono host serving the interop service on loopback (tests/interop/mono-host.sh), and a station's call
// against it that checks both ends: the result file the station would read, and the service's record of
// what its method was handed.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../RunProgram.h"

namespace vantrel::testing::interop {

namespace fs = std::filesystem;

inline const std::string kInteropDir = VANTREL_SOURCE_DIR "/tests/interop";

inline std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline ProgramOptions Within(std::chrono::seconds limit, std::string working_directory = {}) {
    ProgramOptions options;
    options.working_directory = std::move(working_directory);
    options.time_limit = limit;
    return options;
}

// The host in a process group of its own, killed with this process if it dies first. stack is
// mono-host.sh's first word: "asmx" (Mono's ASP.NET host) or "wcf" (ServiceHost).
class MonoHost {
public:
    explicit MonoHost(std::string stack) : stack_(std::move(stack)) {}

    // Empty when the host serves; otherwise what went wrong, with the host's own output.
    std::string Start() {
        char pattern[] = "/tmp/vantrel-interop-XXXXXX";
        if (!mkdtemp(pattern)) return "cannot create a work directory";
        dir_ = pattern;
        const std::string script = kInteropDir + "/mono-host.sh";
        const ProgramRun prepared =
            RunProgram("/bin/bash", {"bash", script, stack_, "prepare", dir_}, Within(std::chrono::seconds(180)));
        if (prepared.exit_status != 0) return "preparing the host failed:\n" + prepared.out + prepared.err;

        const std::string log = dir_ + "/host.log";
        const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (log_fd < 0 || null_fd < 0) return "cannot open the host's log";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(null_fd, STDIN_FILENO);
            dup2(log_fd, STDOUT_FILENO);
            dup2(log_fd, STDERR_FILENO);
            execl("/bin/bash", "bash", script.c_str(), stack_.c_str(), "run", dir_.c_str(), "0",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(log_fd);
        close(null_fd);
        if (pid_ < 0) return "cannot start the host";
        setpgid(pid_, pid_);

        // The host picks a free port and names it once it listens.
        const std::regex listening("Listening on port: ([0-9]+)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (port_.empty()) {
            std::smatch match;
            const std::string text = ReadFile(log).value_or("");
            if (std::regex_search(text, match, listening)) {
                port_ = match[1];
                break;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "the host ended at start:\n" + text;
            }
            if (std::chrono::steady_clock::now() > deadline) return "the host did not listen within 60 s:\n" + text;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (stack_ != "asmx") return {};
        // The first request compiles the ASMX page (a second or more); have that done before any case.
        const std::string url = "http://127.0.0.1:" + port_ + "/Ostrand.WebService/WebService.asmx";
        const ProgramRun warm =
            RunProgram("/usr/bin/curl", {"curl", "-sS", "-m", "60", "-o", "/dev/null", url + "?wsdl"},
                       Within(std::chrono::seconds(70)));
        if (warm.exit_status != 0) return "the service did not answer:\n" + warm.err + ReadFile(log).value_or("");
        return {};
    }

    void Stop(bool keep_files) {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(-pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            kill(-pid_, SIGKILL);  // whatever else of the group is left
            pid_ = -1;
        }
        if (dir_.empty()) return;
        if (keep_files) {
            std::cerr << "The interop work directory is kept for inspection: " << dir_ << "\n";
        } else {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
    }

    const std::string& Dir() const { return dir_; }
    const std::string& Port() const { return port_; }

private:
    std::string stack_;
    std::string dir_;
    std::string port_;
    pid_t pid_ = -1;
};

struct Case {
    std::string title;
    std::string function;
    std::string argument_file;
    std::string result_file;
    std::string received;                   // what the method was handed; empty when the stack refused the request
    std::vector<std::string> options = {};  // besides -p, -f and -t
};

// Runs Vantrel as a station would, in a fresh directory with the default file names, and checks the
// run, the result file and the service's record of the calls made during the run.
inline void ExpectCall(const MonoHost& host, const Case& c) {
    static int count = 0;
    const fs::path station = fs::path(host.Dir()) / ("station-" + std::to_string(++count));
    fs::create_directories(station);
    WriteFile(station / "Vantrel.ini", c.argument_file);
    const fs::path received_log = fs::path(host.Dir()) / "received.log";
    const std::size_t before = ReadFile(received_log).value_or("").size();

    std::vector<std::string> arguments = {"-p", host.Port(), "-f", c.function, "-t", "30"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProgramRun run = RunVantrelBinary(arguments, Within(std::chrono::seconds(60), station.string()));
    const std::string received = ReadFile(received_log).value_or("");

    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(station / "VantrelResult.ini").value_or("(no result file)"), c.result_file);
    EXPECT_EQ(received.substr(std::min(before, received.size())), c.received);
}

// One host for a whole suite: SetUpTestSuite starts it, and a case fails at once when it does not serve.
// The work directory is kept when a case of the suite failed.
template <const char* kStack>
class MonoSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host_ = new MonoHost(kStack);
        problem_ = host_->Start();
    }

    static void TearDownTestSuite() {
        const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        host_->Stop(suite && suite->Failed());
        delete host_;
        host_ = nullptr;
    }

    void SetUp() override { ASSERT_EQ(problem_, "") << "The Mono " << kStack << " host is not serving."; }

    static inline MonoHost* host_ = nullptr;
    static inline std::string problem_;
};

}  // namespace vantrel::testing::interop
