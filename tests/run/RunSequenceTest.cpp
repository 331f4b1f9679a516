// The run sequence as the binary shows it to a station: scanning failures and help on standard error,
// the version line, and the required values refused one at a time.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "RunProgram.h"

namespace vantrel {
namespace {

using testing::RunVantrelBinary;

// The usage text as a station's operator reads it, written out here rather than asked of the code.
const std::string kUsage =
    "Usage of Vantrel:\n"
    "  -d\tShow Debug Messages\n"
    "  -e\tExit Status 3 When the Service May Have the Request\n"
    "  -f string\n"
    "    \tFunction Name\n"
    "  -i string\n"
    "    \tInput Filename (default \"./Vantrel.ini\")\n"
    "  -n\tCheck the Set-up Without Calling\n"
    "  -o string\n"
    "    \tOutput Filename (default \"./VantrelResult.ini\")\n"
    "  -p string\n"
    "    \tWeb Service Listen Port (default \"80\")\n"
    "  -s string\n"
    "    \tWeb Service Server (default \"127.0.0.1\")\n"
    "  -t int\n"
    "    \tTimeout in Seconds (default 10)\n"
    "  -v\tShow Program Version\n"
    "  -x string\n"
    "    \tPlantCode Suffix in Web Service URL\n";

TEST(RunSequenceTest, ScanningFailuresAndHelpGoToStandardError) {
    auto run = RunVantrelBinary({"-f"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "flag needs an argument: -f\n" + kUsage);

    run = RunVantrelBinary({"-v", "-h"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsage);
}

TEST(RunSequenceTest, VersionNeedsNothingElse) {
    const std::string missing = ::testing::TempDir() + "no-such-dir/none.ini";
    for (const auto& args :
         {std::vector<std::string>{"-v"}, {"-v", "-f", "X", "-i", missing}, {"-d=false", "-v=true", "-i", ""}}) {
        const auto run = RunVantrelBinary(args);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "Vantrel, Version: 2.0.3\r\n");
        EXPECT_EQ(run.err, "");
    }
    // The program path is shown exactly as invoked.
    const auto run = testing::RunProgram(VANTREL_BINARY, {"./odd path/Vantrel", "-v"});
    EXPECT_EQ(run.out, "./odd path/Vantrel, Version: 2.0.3\r\n");
}

// With -d the version line is followed by what tells two builds of one version apart. Their values are
// this build's (the release checks compare them with each artifact); here their form and order.
TEST(RunSequenceTest, VersionWithDebugNamesTheBuild) {
    const std::string missing = ::testing::TempDir() + "no-such-dir/none.ini";
    for (const auto& args :
         {std::vector<std::string>{"-v", "-d"}, {"-d", "-v=true", "-i", "", "-f", "X", "-i", missing}}) {
        const auto run = RunVantrelBinary(args);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        const std::string version = "Vantrel, Version: 2.0.3\r\n";
        ASSERT_TRUE(run.out.starts_with(version)) << run.out;
        const std::string header(testing::kLogHeaderPattern);
        const std::regex lines{header + R"(\[MSG\]  Release:\t2\.0\.3-[1-9][0-9]*\r\n)" +  //
                               header + R"(\[MSG\]  Commit:\t([0-9a-f]{40}|unknown)\r\n)" + header +
                               R"(\[MSG\]  Linking:\t(static-pie|static|static-runtime|shared)\r\n)" + header +
                               R"(\[MSG\]  OpenSSL:\tOpenSSL 3\.[0-9]+\.[0-9]+ [^\r\n]+\r\n)" + header +
                               R"(\[MSG\]  zlib:\t[0-9]+\.[0-9]+(\.[0-9]+)*\r\n)"};
        EXPECT_TRUE(std::regex_match(run.out.substr(version.size()), lines)) << run.out;
    }
}

TEST(RunSequenceTest, MissingRequiredValuesAreRefusedOneAtATime) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "[ERR]  Missing Function Name.\n"},
        {{"-o", ""}, "[ERR]  Missing Function Name.\n"},
        {{"-f", "X", "-i", ""}, "[ERR]  Missing Input and/or Output Filename.\n"},
        {{"-f", "X", "-o", ""}, "[ERR]  Missing Input and/or Output Filename.\n"},
        {{"-f", "X", "-i", "", "-o", ""}, "[ERR]  Missing Input and/or Output Filename.\n"},
    };
    for (const auto& c : cases) {
        testing::ProgramOptions options;
        options.working_directory = ::testing::TempDir();
        const auto run = RunVantrelBinary(c.args, options);
        EXPECT_EQ(run.exit_status, 1) << c.message;
        EXPECT_EQ(run.err, "");
        testing::ExpectLog(run.out, {c.message}, false, c.message);
    }
}

}  // namespace
}  // namespace vantrel
