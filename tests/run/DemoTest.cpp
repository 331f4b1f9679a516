// The README's main-job command, end to end: tools/demo.sh (what `./build.sh demo` runs after the
// build) with the binaries under test. It must make both calls, show both result files, and leave no
// process behind. And the demo service's functions, as the README lists them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunProgram.h"
#include "ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using vantrel::testing::ProgramOptions;
using vantrel::testing::ProgramRun;
using vantrel::testing::ReadWholeFile;
using vantrel::testing::RunProgram;
using vantrel::testing::RunVantrelBinary;

using Demo = vantrel::testing::ScratchDirectoryTest;

TEST_F(Demo, MainJobMakesBothCallsAndStopsTheService) {
    const fs::path work = dir_;

    ProgramOptions options;
    options.time_limit = std::chrono::seconds(120);
    const ProgramRun run = RunProgram(
        "/bin/bash", {"bash", VANTREL_SOURCE_DIR "/tools/demo.sh", VANTREL_BINARY, VANTREL_DEMO_SERVICE, work.string()},
        options);
    // A service left running would hold the output open, and the run would time out.
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;

    // Both ends of both calls: Vantrel's debug log, what the service received, the result files.
    for (const std::string expected : {
             "[MSG]  Function:\tComplete\r\n",
             "[MSG]  Function:\tGetKeyInfoFromView\r\n",
             "DemoService  answered 200: CompleteResult=OK\n",
             "DemoService  received GetKeyInfoFromView: ",
             "[SFC]\r\nRESULT=OK\r\n",
         })
        EXPECT_NE(run.out.find(expected), std::string::npos) << "missing: " << expected << "\n" << run.out;

    // The sample file's values as its comments say they arrive; the order of elements is not fixed.
    const std::smatch complete = [&] {
        std::smatch match;
        std::regex_search(run.out, match, std::regex("DemoService  received Complete: ([^\n]*)\n"));
        return match;
    }();
    ASSERT_FALSE(complete.empty()) << run.out;
    for (const std::string argument : {"UnitSerialNumber=\"SN-0001\"", "Station=\"L3-FT1\"", "Operator=\"J. Doe\"",
                                       "Remark=\"Retest #2; fixture B\"", "TrnDatas=[TrnData=\"SN-0001\"]"})
        EXPECT_NE(complete[1].str().find(argument), std::string::npos) << argument << " in " << complete[1];

    EXPECT_EQ(ReadWholeFile(work / "VantrelResult.ini"),
              "[SFC]\r\nLOT=W24-07 A&B\r\nMODEL=VT-200 <rev. B>\r\nRESULT=OK\r\nUnitSerialNumber=SN-0001\r\n");

    std::smatch stopped;
    ASSERT_TRUE(std::regex_search(run.out, stopped, std::regex("DemoService \\(pid ([0-9]+)\\) stopped\\.")))
        << run.out;
    EXPECT_EQ(kill(std::stoi(stopped[1]), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// The demo service's functions as the README lists them, called through Vantrel.
TEST_F(Demo, ServiceAnswersAsDocumented) {
    const fs::path work = dir_;
    const std::string port_file = (work / "port").string();

    std::vector<std::string> argv{"DemoService", "--port-file", port_file, "--reject-station",
                                  "T9",          "--lifetime",  "60"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (work / "service.log").c_str(), O_WRONLY | O_CREAT, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VANTREL_DEMO_SERVICE, &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    } stop{pid};

    std::string port;
    for (int i = 0; i < 100 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port = ReadWholeFile(port_file);
        while (!port.empty() && port.back() == '\n') port.pop_back();
    }
    ASSERT_FALSE(port.empty()) << "the demo service did not start";

    struct Case {
        std::vector<std::string> options;
        std::string argument_file;
        std::string result_file;
    };
    const Case cases[] = {
        {{"-f", "Complete"}, "[SFC]\nUnitSerialNumber=SN01\nStation=T3\n", "[SFC]\r\nRESULT=OK\r\n"},
        {{"-f", "Complete", "-x", "F2"}, "[SFC]\nUnitSerialNumber=SN01\nStation=T3\n", "[SFC]\r\nRESULT=OK\r\n"},
        {{"-f", "Complete"}, "[SFC]\nUnitSerialNumber=SN01\nStation=T9\n", "[SFC]\r\nRESULT=NG\r\n"},
        {{"-f", "Complete"}, "[SFC]\nStation=T3\n", "[SFC]\r\nRESULT=NG\r\n"},
        {{"-f", "GetKeyInfoFromView"}, "[SFC]\nStation=T3\n", "[SFC]\r\nRESULT=NG\r\n"},
        {{"-f", "Fail"},
         "[SFC]\nUnitSerialNumber=SN01\n",
         "[SFC]\r\nRESULT=Server was unable to process request. ---> Unit SN01 is on "
         "hold.\r\nfaultcode=soap:Server\r\n"},
        {{"-f", "Nope"},
         "[SFC]\nUnitSerialNumber=SN01\n",
         "[SFC]\r\nRESULT=Server did not recognize the value of HTTP Header SOAPAction: "
         "http://localhost/Ostrand.WebService/WebService/Nope.\r\nfaultcode=soap:Client\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[1] + " with " + c.argument_file);
        { std::ofstream(work / "Vantrel.ini", std::ios::binary | std::ios::trunc) << c.argument_file; }
        fs::remove(work / "VantrelResult.ini");
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"-p", port});
        const ProgramRun run = RunVantrelBinary(options, vantrel::testing::StationOptions(work.string()));
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        EXPECT_EQ(ReadWholeFile(work / "VantrelResult.ini"), c.result_file);
    }
}

}  // namespace
