// The real Vantrel binary against a real ASMX stack: Mono's ASP.NET host serving
// tests/interop/site/Ostrand.WebService/WebService.asmx on loopback. Each case checks both ends: the
// result file the station would read, and what the service's method says it was handed. The second
// matters because ASMX does not complain about a request it cannot map: arguments in another
// namespace, for one, simply arrive as null while the reply still says OK.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../RunProgram.h"

namespace {

namespace fs = std::filesystem;
using vantrel::testing::ProgramOptions;
using vantrel::testing::ProgramRun;
using vantrel::testing::RunProgram;
using vantrel::testing::RunVantrelBinary;

const std::string kInteropDir = VANTREL_SOURCE_DIR "/tests/interop";

std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ProgramOptions Within(std::chrono::seconds limit, std::string working_directory = {}) {
    ProgramOptions options;
    options.working_directory = std::move(working_directory);
    options.time_limit = limit;
    return options;
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The Mono host in a process group of its own, killed with this process if it dies first.
class MonoHost {
public:
    // Empty when the host serves; otherwise what went wrong, with the host's own output.
    std::string Start() {
        char pattern[] = "/tmp/vantrel-interop-XXXXXX";
        if (!mkdtemp(pattern)) return "cannot create a work directory";
        dir_ = pattern;
        const ProgramRun prepared = RunProgram("/bin/bash", {"bash", kInteropDir + "/mono-host.sh", "prepare", dir_},
                                               Within(std::chrono::seconds(180)));
        if (prepared.exit_status != 0) return "preparing the host failed:\n" + prepared.out + prepared.err;

        const std::string log = dir_ + "/host.log";
        const std::string script = kInteropDir + "/mono-host.sh";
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
            execl("/bin/bash", "bash", script.c_str(), "run", dir_.c_str(), "0", static_cast<char*>(nullptr));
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
        // The first request compiles the page (a second or more); have that done before any case.
        const ProgramRun warm =
            RunProgram("/usr/bin/curl", {"curl", "-sS", "-m", "60", "-o", "/dev/null", Url() + "?wsdl"},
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
    std::string Url() const { return "http://127.0.0.1:" + port_ + "/Ostrand.WebService/WebService.asmx"; }

private:
    std::string dir_;
    std::string port_;
    pid_t pid_ = -1;
};

struct Call {
    ProgramRun run;
    std::optional<std::string> result_file;
    std::string received;  // the service's record of the calls made during this run
};

class MonoAsmx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host_ = new MonoHost;
        problem_ = host_->Start();
    }

    static void TearDownTestSuite() {
        const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        host_->Stop(suite && suite->Failed());
        delete host_;
        host_ = nullptr;
    }

    void SetUp() override { ASSERT_EQ(problem_, "") << "The Mono ASMX host is not serving."; }

    // Runs Vantrel as a station would, in a fresh directory with the default file names.
    static Call Invoke(const std::string& function, const std::string& argument_file) {
        static int count = 0;
        const fs::path station = fs::path(host_->Dir()) / ("station-" + std::to_string(++count));
        fs::create_directories(station);
        WriteFile(station / "Vantrel.ini", argument_file);
        const fs::path received_log = fs::path(host_->Dir()) / "received.log";
        const std::size_t before = ReadFile(received_log).value_or("").size();

        Call call;
        call.run = RunVantrelBinary({"-p", host_->Port(), "-f", function, "-t", "30"},
                                    Within(std::chrono::seconds(60), station.string()));
        call.result_file = ReadFile(station / "VantrelResult.ini");
        const std::string received = ReadFile(received_log).value_or("");
        call.received = received.substr(std::min(before, received.size()));
        return call;
    }

    static inline MonoHost* host_ = nullptr;
    static inline std::string problem_;
};

struct Case {
    std::string title;
    std::string function;
    std::string argument_file;
    std::string result_file;
    std::string received;  // what the method was handed; empty when the stack refused the request
};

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
        const Call call = Invoke(c.function, c.argument_file);
        EXPECT_EQ(call.run.exit_status, 0) << call.run.out << call.run.err;
        EXPECT_EQ(call.run.out, "");
        EXPECT_EQ(call.run.err, "");
        EXPECT_EQ(call.result_file.value_or("(no result file)"), c.result_file);
        EXPECT_EQ(call.received, c.received);
    }
}

}  // namespace
