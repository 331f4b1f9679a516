#include "Vantrel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <stdexcept>
#include <vector>

#include "CommandLine.h"
#include "ProcessEdge.h"
#include "ResultFile.h"
#include "RunProgram.h"

namespace vantrel {
namespace {

using testing::RunVantrelBinary;

std::expected<RunSettings, ScanStop> Scan(std::vector<std::string_view> args) { return ScanOptions(args); }

const std::string kUsage =
    "Usage of Vantrel:\n"
    "  -d\tShow Debug Messages\n"
    "  -e\tExit Status 3 When the Service May Have the Request\n"
    "  -f string\n    \tFunction Name\n"
    "  -i string\n    \tInput Filename (default \"./Vantrel.ini\")\n"
    "  -n\tCheck the Set-up Without Calling\n"
    "  -o string\n    \tOutput Filename (default \"./VantrelResult.ini\")\n"
    "  -p string\n    \tWeb Service Listen Port (default \"80\")\n"
    "  -s string\n    \tWeb Service Server (default \"127.0.0.1\")\n"
    "  -t int\n    \tTimeout in Seconds (default 10)\n"
    "  -v\tShow Program Version\n"
    "  -x string\n    \tPlantCode Suffix in Web Service URL\n";

TEST(ScanOptionsTest, UsageTextLayout) { EXPECT_EQ(UsageText("Vantrel"), kUsage); }

TEST(ScanOptionsTest, SettingsFromArgumentVectors) {
    const RunSettings defaults;
    struct Case {
        std::vector<std::string_view> args;
        RunSettings expected;
    };
    const auto with = [&](auto change) {
        RunSettings s = defaults;
        change(s);
        return s;
    };
    const Case cases[] = {
        {{}, defaults},
        {{"-f", "-d"}, with([](RunSettings& s) { s.function_name = "-d"; })},
        {{"-d", "false", "-f", "X"}, with([](RunSettings& s) { s.debug = true; })},
        {{"-d=false", "-f", "X"}, with([](RunSettings& s) { s.function_name = "X"; })},
        {{"-d=1", "-v=T"}, with([](RunSettings& s) { s.debug = s.show_version = true; })},
        {{"--f=Complete"}, with([](RunSettings& s) { s.function_name = "Complete"; })},
        {{"-f", "Complete"}, with([](RunSettings& s) { s.function_name = "Complete"; })},
        {{"-f="}, with([](RunSettings& s) { s.function_name = ""; })},
        {{"-f", ""}, with([](RunSettings& s) { s.function_name = ""; })},
        {{"-f", "A", "word", "-d"}, with([](RunSettings& s) { s.function_name = "A"; })},
        {{"-f", "A", "--", "-d"}, with([](RunSettings& s) { s.function_name = "A"; })},
        {{"-f", "A", "-", "-d"}, with([](RunSettings& s) { s.function_name = "A"; })},
        {{"-f", "A", "-f", "B"}, with([](RunSettings& s) { s.function_name = "B"; })},
        {{"-i", "in.ini", "-o", "out.ini", "-s", "10.0.0.7", "-p", "8080", "-x", "F2"}, with([](RunSettings& s) {
             s.input_path = "in.ini", s.output_path = "out.ini", s.server = "10.0.0.7", s.port = "8080",
             s.port_given = true, s.plant_suffix = "F2";
         })},
        {{"-f", "a=b"}, with([](RunSettings& s) { s.function_name = "a=b"; })},
        {{"-f=a=b"}, with([](RunSettings& s) { s.function_name = "a=b"; })},
        {{"-t", "0x1E"}, with([](RunSettings& s) { s.timeout_seconds = 30; })},
        {{"-t=-5"}, with([](RunSettings& s) { s.timeout_seconds = -5; })},
        {{"-t", "+017"}, with([](RunSettings& s) { s.timeout_seconds = 15; })},
        {{"-t", "0o17"}, with([](RunSettings& s) { s.timeout_seconds = 15; })},
        {{"-t", "0B101"}, with([](RunSettings& s) { s.timeout_seconds = 5; })},
        {{"-t", "1_000"}, with([](RunSettings& s) { s.timeout_seconds = 1000; })},
        {{"-t", "0x_1F"}, with([](RunSettings& s) { s.timeout_seconds = 31; })},
        {{"-t", "0_7"}, with([](RunSettings& s) { s.timeout_seconds = 7; })},
        {{"-t", "0"}, with([](RunSettings& s) { s.timeout_seconds = 0; })},
        {{"-t", "9223372036854775807"}, with([](RunSettings& s) { s.timeout_seconds = INT64_MAX; })},
        {{"-t", "-9223372036854775808"}, with([](RunSettings& s) { s.timeout_seconds = INT64_MIN; })},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto a : c.args) shown += "[" + std::string(a) + "] ";
        const auto got = Scan(c.args);
        ASSERT_TRUE(got.has_value()) << shown << got.error().message;
        EXPECT_EQ(*got, c.expected) << shown;
    }
}

TEST(ScanOptionsTest, FailuresAndHelp) {
    const struct {
        std::vector<std::string_view> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-f"}, 2, "flag needs an argument: -f"},
        {{"--t"}, 2, "flag needs an argument: -t"},
        {{"-t", "08"}, 2, R"(invalid value "08" for flag -t: parse error)"},
        {{"-t="}, 2, R"(invalid value "" for flag -t: parse error)"},
        {{"-t", "99999999999999999999"}, 2, R"(invalid value "99999999999999999999" for flag -t: value out of range)"},
        {{"-t", "9223372036854775808"}, 2, R"(invalid value "9223372036854775808" for flag -t: value out of range)"},
        {{"-t", "0x"}, 2, R"(invalid value "0x" for flag -t: parse error)"},
        {{"-t", "+"}, 2, R"(invalid value "+" for flag -t: parse error)"},
        {{"-t", "1__0"}, 2, R"(invalid value "1__0" for flag -t: parse error)"},
        {{"-t", "_1"}, 2, R"(invalid value "_1" for flag -t: parse error)"},
        {{"-t", "1_"}, 2, R"(invalid value "1_" for flag -t: parse error)"},
        {{"-t", " 1"}, 2, R"(invalid value " 1" for flag -t: parse error)"},
        {{"-t", "1e3"}, 2, R"(invalid value "1e3" for flag -t: parse error)"},
        {{"-t", "0b2"}, 2, R"(invalid value "0b2" for flag -t: parse error)"},
        {{"-d=yes"}, 2, R"(invalid boolean value "yes" for -d: parse error)"},
        {{"-v="}, 2, R"(invalid boolean value "" for -v: parse error)"},
        {{"---f"}, 2, "bad flag syntax: ---f"},
        {{"-=f"}, 2, "bad flag syntax: -=f"},
        {{"--=x"}, 2, "bad flag syntax: --=x"},
        {{"-q"}, 2, "flag provided but not defined: -q"},
        {{"--debug=1"}, 2, "flag provided but not defined: -debug"},
        {{"-v", "-zz"}, 2, "flag provided but not defined: -zz"},
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-help=nonsense"}, 0, ""},
        {{"-v", "-h"}, 0, ""},
        {{"-t", "08", "-h"}, 2, R"(invalid value "08" for flag -t: parse error)"},
    };
    for (const auto& c : cases) {
        const auto got = Scan(c.args);
        ASSERT_FALSE(got.has_value()) << c.message;
        EXPECT_EQ(got.error().exit_status, c.status) << c.message;
        EXPECT_EQ(got.error().message, c.message);
    }
}

// The server's scheme: https names the service URL's scheme and its default port; http:// is dropped;
// forms that would make a path or another scheme of a guess are refused.
TEST(BuildServiceUrlTest, SchemeOfTheServer) {
    const struct {
        std::vector<std::string_view> args;
        std::string url;
        std::string problem;
    } cases[] = {
        {{"-s", "sfc.plant"}, "http://sfc.plant:80/Ostrand.WebService/WebService.asmx", ""},
        {{"-s", "https://sfc.plant"}, "https://sfc.plant:443/Ostrand.WebService/WebService.asmx", ""},
        {{"-s", "HTTPS://sfc.plant", "-p", "80"}, "https://sfc.plant:80/Ostrand.WebService/WebService.asmx", ""},
        {{"-s", "http://sfc.plant", "-x", "F2"}, "http://sfc.plant:80/Ostrand.WebService.F2/WebService.asmx", ""},
        {{"-s", "https://u:p%2Fw@[::1]", "-p", "8443"},
         "https://u:p%2Fw@[::1]:8443/Ostrand.WebService/WebService.asmx",
         ""},
        {{"-s", "ftp://h"},
         "http://ftp://h:80/Ostrand.WebService/WebService.asmx",
         "the server \"ftp://h\" names a scheme other than http:// or https://"},
        {{"-s", "h/x"},
         "http://h/x:80/Ostrand.WebService/WebService.asmx",
         "the server \"h/x\" holds a \"/\": give the host alone"},
        {{"-s", "https://u:a/b@h"},
         "https://u:a/b@h:443/Ostrand.WebService/WebService.asmx",
         "the server holds a \"/\" before its \"@\": write a \"/\" of the user part as %2F"},
    };
    for (const auto& c : cases) {
        const auto settings = ScanOptions(c.args);
        ASSERT_TRUE(settings);
        EXPECT_EQ(BuildServiceUrl(settings->server, ServicePort(*settings), settings->plant_suffix), c.url);
        EXPECT_EQ(ServerProblem(settings->server), c.problem);
    }
}

TEST(BuildServiceUrlTest, SuffixGetsItsDotAndNothingIsEscaped) {
    EXPECT_EQ(BuildServiceUrl("10.0.0.7", "80", "F2"), "http://10.0.0.7:80/Ostrand.WebService.F2/WebService.asmx");
    EXPECT_EQ(BuildServiceUrl("127.0.0.1", "80", ""), "http://127.0.0.1:80/Ostrand.WebService/WebService.asmx");
    EXPECT_EQ(BuildServiceUrl("h", "8o", ".P1"), "http://h:8o/Ostrand.WebService..P1/WebService.asmx");
}

// The service address is built once from the settings: the URL called, the form every message shows (the
// server option's password masked, whether or not the URL parses), the password to hide elsewhere, and
// the server option's problem, itself quoting the server masked.
TEST(ServiceAddressOfTest, ShownFormPasswordAndProblemFromTheServerOption) {
    const struct {
        std::vector<std::string_view> args;
        ServiceAddress address;
    } cases[] = {
        {{"-s", "sfc.plant", "-x", "F2"},
         {"http://sfc.plant:80/Ostrand.WebService.F2/WebService.asmx",
          "http://sfc.plant:80/Ostrand.WebService.F2/WebService.asmx", "", ""}},
        {{"-s", "https://station:s3cret@sfc.plant"},
         {"https://station:s3cret@sfc.plant:443/Ostrand.WebService/WebService.asmx",
          "https://station:xxxxx@sfc.plant:443/Ostrand.WebService/WebService.asmx", "s3cret", ""}},
        {{"-s", "ftp://u:pw@h", "-p", "21"},
         {"http://ftp://u:pw@h:21/Ostrand.WebService/WebService.asmx",
          "http://ftp://u:xxxxx@h:21/Ostrand.WebService/WebService.asmx", "pw",
          "the server \"ftp://u:xxxxx@h\" names a scheme other than http:// or https://"}},
    };
    for (const auto& c : cases) {
        const auto settings = ScanOptions(c.args);
        ASSERT_TRUE(settings);
        const ServiceAddress address = ServiceAddressOf(*settings);
        EXPECT_EQ(address.url, c.address.url);
        EXPECT_EQ(address.shown_url, c.address.shown_url);
        EXPECT_EQ(address.password, c.address.password);
        EXPECT_EQ(address.problem, c.address.problem);
    }
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) : tz_(std::in_place, "TZ", tz) { tzset(); }
    ~ScopedTimeZone() {
        tz_.reset();  // restored first, then read again
        tzset();
    }

private:
    std::optional<testing::ScopedEnvironmentVariable> tz_;
};

TEST(LogHeaderTest, LocalTimeToTheMicrosecond) {
    using namespace std::chrono;
    // 2024-03-05 08:15:42.000123 UTC, and 999 ns more that must be truncated.
    const auto when = sys_days{2024y / 3 / 5} + 8h + 15min + 42s + 123us + 999ns;
    const auto at = time_point_cast<system_clock::duration>(when);
    {
        ScopedTimeZone tz("UTC");
        EXPECT_EQ(LogHeader(at), "2024/03/05 08:15:42.000123 ");
    }
    {
        ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(LogHeader(at), "2024/03/05 03:15:42.000123 ");
    }
    {
        ScopedTimeZone tz("<+0530>-5:30");
        EXPECT_EQ(LogHeader(at - 8h), "2024/03/05 05:45:42.000123 ");
    }
}

}  // namespace
}  // namespace vantrel
