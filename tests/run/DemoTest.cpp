// The README's main-job command, end to end: tools/demo.sh (what `./build.sh demo` runs after the
// build) with the binaries under test. It must make both calls, show both result files, and leave no
// process behind. And the demo service's functions, as the README lists them, over http and https.

#include <fcntl.h>
#include <openssl/pem.h>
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

#include "LoopbackServer.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"
#include "TlsTestServer.h"

namespace {

namespace fs = std::filesystem;
using vantrel::testing::ProgramOptions;
using vantrel::testing::ProgramRun;
using vantrel::testing::ReadWholeFile;
using vantrel::testing::RunProgram;
using vantrel::testing::RunVantrelBinary;

using Demo = vantrel::testing::ScratchDirectoryTest;

// The demo service on a free loopback port, with the given options, its log in a file; stopped when
// the object goes, within a bounded wait.
class DemoService {
public:
    DemoService(const fs::path& work, const std::vector<std::string>& options) : log_(work / "service.log") {
        const std::string port_file = (work / "port").string();
        fs::remove(port_file);
        std::vector<std::string> argv{"DemoService", "--port-file", port_file, "--lifetime", "60"};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, VANTREL_DEMO_SERVICE, &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; pid_ > 0 && i < 100 && port_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            port_ = ReadWholeFile(port_file);
            while (!port_.empty() && port_.back() == '\n') port_.pop_back();
        }
    }
    ~DemoService() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    const std::string& port() const { return port_; }  // empty: it did not start
    std::string Log() const { return ReadWholeFile(log_); }

private:
    fs::path log_;
    pid_t pid_ = -1;
    std::string port_;
};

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

// The main job over https: `tools/demo.sh --https` makes both calls with -s https://127.0.0.1, trusting
// the authority the service made.
TEST_F(Demo, MainJobOverHttps) {
    const fs::path work = dir_;
    ProgramOptions options;
    options.time_limit = std::chrono::seconds(120);
    const ProgramRun run = RunProgram(
        "/bin/bash",
        {"bash", VANTREL_SOURCE_DIR "/tools/demo.sh", "--https", VANTREL_BINARY, VANTREL_DEMO_SERVICE, work.string()},
        options);
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    for (const std::string expected : {
             "DemoService  listening on https://127.0.0.1:",
             "SSL_CERT_FILE=demo-ca.pem Vantrel -d -s https://127.0.0.1 -p ",
             "[MSG]  WebSvcUrl:\thttps://127.0.0.1:",
             "DemoService  answered 200: CompleteResult=OK\n",
             "DemoService  answered 200: GetKeyInfoFromViewResult=OK ",
         })
        EXPECT_NE(run.out.find(expected), std::string::npos) << "missing: " << expected << "\n" << run.out;
    EXPECT_EQ(run.out.find("TLS handshake failed"), std::string::npos) << run.out;
    EXPECT_EQ(ReadWholeFile(work / "VantrelResult.ini"),
              "[SFC]\r\nLOT=W24-07 A&B\r\nMODEL=VT-200 <rev. B>\r\nRESULT=OK\r\nUnitSerialNumber=SN-0001\r\n");
    EXPECT_NE(run.out.find(") stopped."), std::string::npos) << run.out;
}

// The demo service's functions as the README lists them, called through Vantrel.
TEST_F(Demo, ServiceAnswersAsDocumented) {
    const fs::path work = dir_;
    const DemoService service(work, {"--reject-station", "T9"});
    const std::string& port = service.port();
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

// Over https, with the certificate the service makes and its authority's certificate written out, or
// with one it is given: a TLS client that trusts only that certificate verifies the service (and is
// answered over it), and one that trusts something else, or asks for another name, does not.
TEST_F(Demo, HttpsServiceIsVerifiedWithTheCertificateItNames) {
    const fs::path work = dir_;
    const vantrel::testing::TestCertificate given;  // for localhost and secure.test
    {
        FILE* out = std::fopen(Path("given.key").c_str(), "w");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(PEM_write_PrivateKey(out, given.key(), nullptr, nullptr, 0, nullptr, nullptr), 1);
        std::fclose(out);
    }
    const std::string made = Path("demo-ca.pem");
    const std::vector<std::string> make{"--tls-ca-file", made};
    const std::vector<std::string> take{"--tls-cert", given.path(), "--tls-key", Path("given.key")};
    const struct {
        std::string how;
        std::vector<std::string> service;
        std::string trusted;
        std::vector<std::string> name;
        bool verified;
    } cases[] = {
        {"made, by its IP address", make, made, {"-verify_ip", "127.0.0.1"}, true},
        {"made, by the name localhost", make, made, {"-verify_hostname", "localhost"}, true},
        {"made, by a name it is not for", make, made, {"-verify_hostname", "secure.test"}, false},
        {"made, trusting another certificate", make, given.path(), {"-verify_ip", "127.0.0.1"}, false},
        {"given", take, given.path(), {"-verify_hostname", "localhost"}, true},
        {"given, trusting the made authority of an earlier run", take, made, {"-verify_hostname", "localhost"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const DemoService service(work, c.service);
        ASSERT_FALSE(service.port().empty()) << "the demo service did not start: " << service.Log();
        // s_client sends what it reads and, with -ign_eof, waits for the service to close.
        std::string client =
            "printf 'GET /Ostrand.WebService/WebService.asmx HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n"
            "Connection: close\\r\\n\\r\\n' | timeout 20 openssl s_client -ign_eof "
            "-verify_return_error -connect 127.0.0.1:" +
            service.port() + " -CAfile '" + c.trusted + "'";
        for (const std::string& option : c.name) client += " " + option;
        ProgramOptions options;
        options.time_limit = std::chrono::seconds(30);
        const ProgramRun run = RunProgram("/bin/sh", {"sh", "-c", client}, options);
        ASSERT_FALSE(run.timed_out);
        if (c.verified) {
            EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("Verify return code: 0 (ok)"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("HTTP/1.1 405 Method Not Allowed\r\n"), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
            EXPECT_EQ(run.out.find("HTTP/1.1"), std::string::npos) << run.out;
            EXPECT_NE(service.Log().find("DemoService  TLS handshake failed: "), std::string::npos) << service.Log();
        }
    }
}

// The binary against the https service, reached through a redirect from http: the call succeeds with
// the authority's certificate trusted; with SSL_CERT_FILE naming a file that is not there, it fails,
// and the Cause line says why.
TEST_F(Demo, StationCallsTheHttpsServiceThroughARedirect) {
    const fs::path work = dir_;
    const DemoService service(work, {"--tls-ca-file", Path("demo-ca.pem")});
    ASSERT_FALSE(service.port().empty()) << "the demo service did not start: " << service.Log();
    const std::string secure = "https://127.0.0.1:" + service.port() + "/Ostrand.WebService/WebService.asmx";
    const struct {
        std::string trusted;
        int exit_status;
        std::string expected;  // in the output: the result, or the end of the Cause line
    } cases[] = {
        {Path("demo-ca.pem"), 0, "[MSG]  Result:\tvantrel.ResultSet{\"RESULT\":\"OK\"}\r\n"},
        {Path("gone.pem"), 1,
         "certificate not trusted: unable to get local issuer certificate; "
         "SSL_CERT_FILE names \"" +
             Path("gone.pem") + "\", which does not exist\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trusted);
        vantrel::testing::LoopbackServer plain("status 307 Temporary Redirect\nheader Location: " + secure + "\n");
        ASSERT_TRUE(plain.ok());
        Put("Vantrel.ini", "[SFC]\nUnitSerialNumber=SN01\nStation=T3\n");
        fs::remove(work / "VantrelResult.ini");
        ProgramOptions options = vantrel::testing::StationOptions(work.string());
        options.environment["SSL_CERT_FILE"] = c.trusted;
        const ProgramRun run = RunVantrelBinary({"-d", "-f", "Complete", "-p", std::to_string(plain.port())}, options);
        EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
        EXPECT_EQ(fs::exists(work / "VantrelResult.ini"), c.exit_status == 0);
    }
    EXPECT_NE(service.Log().find("DemoService  received Complete: "), std::string::npos) << service.Log();
}

// A station that calls the https service over plain http fails, and the service's log says why.
TEST_F(Demo, PlainHttpToTheHttpsServiceIsNamedInItsLog) {
    const fs::path work = dir_;
    const DemoService service(work, {"--tls-ca-file", Path("demo-ca.pem")});
    ASSERT_FALSE(service.port().empty()) << "the demo service did not start: " << service.Log();
    Put("Vantrel.ini", "[SFC]\nUnitSerialNumber=SN01\n");
    const ProgramRun run =
        RunVantrelBinary({"-f", "Complete", "-p", service.port()}, vantrel::testing::StationOptions(work.string()));
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_FALSE(fs::exists(work / "VantrelResult.ini"));
    // The log is written before the connection is closed, and so before the run can end.
    EXPECT_NE(service.Log().find("DemoService  TLS handshake failed: a plain http request came to the https port\n"),
              std::string::npos)
        << service.Log();
}

}  // namespace
