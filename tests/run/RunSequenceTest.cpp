// The run sequence as the binary shows it to a station: scanning failures and help on standard error,
// the version line, and the required values refused one at a time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RunProgram.h"
#include "Vantrel.h"

namespace vantrel {
namespace {

using testing::RunVantrelBinary;

const std::string kUsage = UsageText("Vantrel");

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
         {std::vector<std::string>{"-v"}, {"-v", "-f", "X", "-i", missing}, {"-d", "-v=true", "-i", ""}}) {
        const auto run = RunVantrelBinary(args);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "Vantrel, Version: 2.0.3\r\n");
        EXPECT_EQ(run.err, "");
    }
    // The program path is shown exactly as invoked.
    const auto run = testing::RunProgram(VANTREL_BINARY, {"./odd path/Vantrel", "-v"});
    EXPECT_EQ(run.out, "./odd path/Vantrel, Version: 2.0.3\r\n");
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
