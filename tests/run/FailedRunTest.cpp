// The binary as a station runs it, through every step that can fail before the result file is written:
// each gives its one log line and status 1 (with -e too), sends nothing, and leaves the result file as it was.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "LoopbackServer.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::RunVantrelBinary;

// A loopback port that listens without accepting, or one that nothing listens on.
class LoopbackPort {
public:
    explicit LoopbackPort(bool listen) {
        int port = 0;
        if (listen) fd_ = testing::BoundLoopbackSocket(8, port);
        else port = testing::ClosedLoopbackPort();
        if (port > 0) port_ = std::to_string(port);
    }
    ~LoopbackPort() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    const std::string& Port() const { return port_; }

    // Whether a connection is waiting; the kernel completes it even though nobody accepts.
    bool Contacted() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    std::string port_;
};

class FailedRunTest : public testing::ScratchDirectoryTest {
protected:
    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        Put("good.ini", "[SFC]\r\nUnitSerialNumber = SN01\r\nStation = T3\r\n");
        Put("broken.ini", "[SFC]\na = b\noops\n");
        Put("nosfc.ini", "[sfc]\na = b\n");
        Put("emptysfc.ini", "[SFC]\n; nothing here\n");
        Put("doubling.ini", "x = %(x)s%(x)s\n[SFC]\nDoubled = %(x)s\n");
        fs::create_directory(dir_ / "sub");
    }
};

TEST_F(FailedRunTest, NoFailingStepTouchesTheResultFileOrTheService) {
    const LoopbackPort listening(true);
    const LoopbackPort refusing(false);
    ASSERT_FALSE(listening.Port().empty());
    ASSERT_FALSE(refusing.Port().empty());
    const std::vector<std::string> service = {"-s", "127.0.0.1", "-p", listening.Port(), "-t", "5"};
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), service.begin(), service.end());
        return args;
    };

    const struct {
        std::string what;
        std::vector<std::string> args;
        std::vector<std::string> messages;
        bool last_is_prefix = false;
    } cases[] = {
        {"no function", with({"-d"}), {"[ERR]  Missing Function Name.\n"}},
        {"no input path", with({"-f", "Complete", "-i", ""}), {"[ERR]  Missing Input and/or Output Filename.\n"}},
        {"missing file",
         with({"-f", "Complete", "-i", "missing.ini"}),
         {"[ERR]  open missing.ini: no such file or directory\r\n"}},
        {"directory", with({"-f", "Complete", "-i", "sub"}), {"[ERR]  BOM: read sub: is a directory\r\n"}},
        {"bad line",
         with({"-d", "-f", "Complete", "-i", "broken.ini"}),
         {"[ERR]  key-value delimiter not found: oops\n\r\n"}},
        {"no SFC section", with({"-f", "Complete", "-i", "./nosfc.ini"}), {"[ERR]  Invalid Config: ./nosfc.ini\r\n"}},
        {"empty SFC section",
         with({"-d", "-f", "Complete", "-i", "emptysfc.ini"}),
         {"[ERR]  Invalid Config: emptysfc.ini\r\n"}},
        {"references doubling",
         with({"-f", "Complete", "-i", "doubling.ini"}),
         {"[ERR]  value of key \"Doubled\" grows beyond 1 MiB while its value references are resolved\r\n"}},
        // Where the result cannot be stored is known before the call, which is then never made.
        {"result folder missing",
         with({"-f", "Complete", "-i", "good.ini", "-o", "nodir/VantrelResult.ini"}),
         {"[ERR]  open nodir/VantrelResult.ini: no such file or directory\r\n"}},
        {"result path is a folder",
         with({"-f", "Complete", "-i", "good.ini", "-o", "sub"}),
         {"[ERR]  open sub: is a directory\r\n"}},
        {"service unreachable",
         {"-d", "-s", "127.0.0.1", "-p", refusing.Port(), "-t", "5", "-f", "Complete", "-i", "good.ini"},
         {"[MSG]  WebSvcUrl:\thttp://127.0.0.1:" + refusing.Port() + "/Ostrand.WebService/WebService.asmx\r\n",
          "[MSG]  Function:\tComplete\r\n",
          "[MSG]  Arguments:\tvantrel.ArgumentSet{\"Station\":\"T3\", \"UnitSerialNumber\":\"SN01\"}\r\n",
          "[MSG]  Route:\tdirect\r\n",
          "[MSG]  Cause:\tnothing sent; connect to 127.0.0.1:" + refusing.Port() + ": connection refused\r\n",
          "[ERR]  "},
         true},
    };

    const std::string result = "VantrelResult.ini";  // the default output path, in the working directory
    const std::string older = "[SFC]\r\nRESULT=OK\r\nLot=4711\r\n";
    for (const auto& c : cases) {
        for (const bool exists : {true, false}) {
            const std::string what = c.what + (exists ? " (result file present)" : " (no result file)");
            if (exists) Put(result, older);
            else fs::remove(dir_ / result);
            // Nothing can have reached the service: status 1 with -e too.
            std::vector<std::string> args = c.args;
            if (exists) args.insert(args.begin(), "-e");
            const auto run = RunVantrelBinary(args, testing::StationOptions(dir_.string()));
            EXPECT_EQ(run.exit_status, 1) << what;
            EXPECT_EQ(run.err, "") << what;
            testing::ExpectLog(run.out, c.messages, c.last_is_prefix, what);
            if (exists) EXPECT_EQ(Get(result), older) << what;
            else EXPECT_FALSE(fs::exists(dir_ / result)) << what;
            EXPECT_FALSE(listening.Contacted()) << what;
            EXPECT_EQ(testing::HiddenNames(dir_), std::set<std::string>{}) << what << ": left behind";
        }
    }
}

}  // namespace
}  // namespace vantrel
