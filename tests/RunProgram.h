#pragma once
// Runs a program as a station would: argument vector, environment, working directory; captures
// standard output, standard error and the exit status. Every wait is bounded.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "ScratchDirectory.h"

namespace vantrel::testing {

struct ProgramRun {
    int exit_status = -1;  // -1 when killed by a signal or the time limit
    int signal = 0;        // the signal that ended it, if one did
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ProgramOptions {
    std::string working_directory;  // empty: the current one
    // Variables set (or, with nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> environment;
    std::chrono::milliseconds time_limit{30000};
    // The process edge as a station may set it up: a reader of standard output that is gone before the
    // program writes, standard output appended to a file instead of captured, descriptors closed at the
    // start, and a limit on the address space.
    bool stdout_reader_gone = false;
    // A reader of standard output that is there but reads nothing until the program has ended; what the
    // pipe took is then in out.
    bool stdout_unread = false;
    std::string stdout_appends_to;
    std::vector<int> closed_descriptors;
    std::optional<unsigned long> address_space_limit;
    // A program that the run goes through, with its arguments: it is started with the program's path and
    // arguments after its own, and ends by running them (`unshare … sh -c '…; exec "$@"' sh`). Without a
    // launcher (below), the program then sees its path as argv[0].
    std::vector<std::string> wrapper;
    // Another user to run as (the test itself must run as root), with the groups it is a member of. The
    // binary is first copied into binary_folder, where any user may run it, wherever the build lies.
    struct User {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    std::optional<User> user;
    std::string binary_folder;
    // A limit on the size of the files the program writes (ulimit -f), in bytes.
    std::optional<unsigned long> file_size_limit;
    // Descriptors beyond the standard ones, opened on a file for the program: number, path, open flags.
    struct Descriptor {
        int number;
        std::string path;
        int flags;
    };
    std::vector<Descriptor> descriptors;
    // A signal sent to the program once when() first says so (asked every few milliseconds while it runs).
    struct Signal {
        int number;
        std::function<bool()> when;
    };
    std::optional<Signal> signal;
};

// The date-and-time header of a log line, as a regular expression.
inline constexpr std::string_view kLogHeaderPattern = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";

// Checks that out, a run's log, is exactly these messages, each behind a log header. The last one may be
// given as a prefix only.
inline void ExpectLog(const std::string& out, const std::vector<std::string>& messages, bool last_is_prefix = false,
                      const std::string& what = "") {
    static const std::regex header{std::string(kLogHeaderPattern)};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_GE(out.size(), pos + 27) << what << ": " << out;
        EXPECT_TRUE(std::regex_match(out.substr(pos, 27), header)) << what << ": " << out;
        pos += 27;
        EXPECT_EQ(out.substr(pos, messages[i].size()), messages[i]) << what;
        pos += messages[i].size();
        if (last_is_prefix && i + 1 == messages.size()) {
            ASSERT_TRUE(out.ends_with("\r\n")) << what << ": " << out;
            EXPECT_EQ(out.find('\n', pos), out.size() - 1) << what << ": one line only: " << out;
            return;
        }
    }
    EXPECT_EQ(pos, out.size()) << what << ": " << out;
}

// The variables that choose a proxy. Tests remove them all, so that nothing from the environment of the
// test run can send a call anywhere but to loopback.
inline constexpr std::array<const char*, 7> kProxyVariables = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"};

// A station's run in directory: that working directory, and none of the proxy variables.
inline ProgramOptions StationOptions(const std::string& directory) {
    ProgramOptions options;
    options.working_directory = directory;
    for (const char* name : kProxyVariables) options.environment[name] = std::nullopt;
    return options;
}

// Sets (or, with nullopt, removes) an environment variable of this process for one scope, and restores
// what it was.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const char* name, const std::optional<std::string>& value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The Vantrel binary of this build may be replaced by another build of it, for instance one for another
// processor: when VANTREL_TEST_BINARY is set, runs of VANTREL_BINARY and VANTREL_RELEASE_BINARY run the
// binary it names instead, and when VANTREL_TEST_LAUNCHER is set as well, they run through that program,
// a qemu user-mode emulator, as `LAUNCHER -0 ARGV0 BINARY ARGS…`, so that argv[0] stays as given.

// argv[0] is passed as the program path exactly as given; the program is looked up as written.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& argv,
                      const ProgramOptions& options = {});

// The Vantrel binary under test, run with argv[0] = "Vantrel" unless given.
ProgramRun RunVantrelBinary(const std::vector<std::string>& args, const ProgramOptions& options = {});

// The release build of the same binary, without sanitizers, which cannot start under a small address
// space limit.
ProgramRun RunReleaseBinary(const std::vector<std::string>& args, const ProgramOptions& options = {});

// Makes options run the program in a private network of its own, loopback only, where no lookup leaves
// the machine. False where no such network can be made here; the caller skips then.
inline bool InPrivateNetwork(ProgramOptions& options) {
    options.wrapper = {"/usr/bin/unshare",
                       "--map-root-user",
                       "--net",
                       "/bin/sh",
                       "-c",
                       "ip link set lo up 2>/dev/null; exec \"$@\"",
                       "sh"};
    return RunProgram("/bin/true", {"true"}, options).exit_status == 0;
}

// A station's folder: the argument file of one unit, the result file of an earlier run, and options that
// run the binary there.
class StationFolderTest : public ScratchDirectoryTest {
protected:
    static inline const std::string kOlderResult = "[SFC]\r\nRESULT=older\r\n";

    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        Put("Vantrel.ini", "[SFC]\nUnitSerialNumber = SN01\nStation = T3\n");
        Put("VantrelResult.ini", kOlderResult);
        options_ = StationOptions(dir_.string());
    }

    ProgramOptions options_;
};

}  // namespace vantrel::testing
