// The binary where storing the result could fail after the call: a full file system, a folder that keeps
// every name, a pipe whose reader is gone, another user's link, no /proc, a folder removed during the call,
// and two runs that write one file in place at once. What can be foreseen fails before anything is sent;
// what cannot fails the run instead of ending it as if the result were stored.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "ReplySamples.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::ProgramOptions;
using testing::ProgramRun;

const std::string kOk = "[SFC]\r\nRESULT=OK\r\n";

class ResultStorageTest : public testing::StationFolderTest {
protected:
    static std::vector<std::string> Call(const LoopbackServer& server, std::vector<std::string> args) {
        args.insert(args.end(), {"-s", "127.0.0.1", "-p", std::to_string(server.port()), "-t", "10", "-f", "Complete"});
        return args;
    }

    // The run failed before anything was sent, with exactly this message.
    static void ExpectRefused(const ProgramRun& run, const LoopbackServer& server, const std::string& message) {
        EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
        testing::ExpectLog(run.out, {"[ERR]  " + message + "\r\n"});
        EXPECT_EQ(server.RequestCount(), 0) << "nothing sent";
    }

    // Options that run the binary through `unshare --map-root-user --mount sh -c "<setup> && exec ..."`,
    // or nothing where this machine cannot make a private mount namespace.
    std::optional<ProgramOptions> InMountNamespace(const std::string& setup) const {
        ProgramOptions options = options_;
        options.wrapper = {
            "/usr/bin/unshare", "--map-root-user", "--mount", "/bin/sh", "-c", setup + " && exec \"$@\"", "sh"};
        if (testing::RunProgram("/bin/true", {"true"}, options).exit_status != 0) return std::nullopt;
        return options;
    }
};

// A file system that is full before the run: the room for the result cannot be reserved, so the run
// fails before the call, and the station may simply run again.
TEST_F(ResultStorageTest, FullFileSystemFailsBeforeTheCall) {
    fs::create_directory(dir_ / "slot");
    const auto options =
        InMountNamespace("mount -t tmpfs -o size=16k tmpfs slot && { head -c 65536 /dev/zero > slot/fill || :; }");
    if (!options) GTEST_SKIP() << "no private mount namespace with tmpfs here";
    LoopbackServer server("status 200 OK\nbody " + samples::CompleteReply() + "\n");
    ASSERT_TRUE(server.ok());
    ExpectRefused(testing::RunVantrelBinary(Call(server, {"-o", "slot/VantrelResult.ini"}), *options), server,
                  "open slot/VantrelResult.ini: no space left on device");
}

// A folder marked append-only or immutable (chattr +a, +i) lets no name be renamed over or removed: an
// existing result file there is written in place, with no hidden file that could never go; where none
// exists, the run fails before the call rather than create one it could not take back. An append-only
// result file cannot be written from its start: refused before the call too.
TEST_F(ResultStorageTest, FoldersAndFilesThatKeepEveryName) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may mark files append-only or immutable";
    const fs::path slot = dir_ / "slot";
    fs::create_directory(slot);
    const auto mark = [](const fs::path& path, const std::string& flags) {
        return std::system(("chattr " + flags + " '" + path.string() + "' 2>/dev/null").c_str()) == 0;
    };
    if (!mark(slot, "+a") || !mark(slot, "-a")) GTEST_SKIP() << "this file system has no attribute flags";
    LoopbackServer server("status 200 OK\nbody " + samples::CompleteReply() + "\n");
    ASSERT_TRUE(server.ok());
    const std::string output = "slot/VantrelResult.ini";
    for (const std::string flag : {"a", "i"}) {
        SCOPED_TRACE(flag);
        std::error_code ignored;
        fs::remove(slot / "VantrelResult.ini", ignored);
        ASSERT_TRUE(mark(slot, "+" + flag));
        const int before = server.RequestCount();
        const auto refused = testing::RunVantrelBinary(Call(server, {"-o", output}), options_);
        EXPECT_EQ(refused.exit_status, 1);
        testing::ExpectLog(refused.out, {"[ERR]  open " + output + ": operation not permitted\r\n"});
        EXPECT_EQ(server.RequestCount(), before) << "nothing sent";
        ASSERT_TRUE(mark(slot, "-" + flag));

        Put("slot/VantrelResult.ini", kOlderResult);
        ASSERT_TRUE(mark(slot, "+" + flag));
        for (int round = 0; round < 2; ++round) {
            const auto run = testing::RunVantrelBinary(Call(server, {"-o", output}), options_);
            EXPECT_EQ(run.exit_status, 0) << run.out;
            EXPECT_EQ(Get(output), kOk);
            EXPECT_EQ(testing::HiddenNames(slot), std::set<std::string>{}) << "no hidden file left";
        }
        ASSERT_TRUE(mark(slot, "-" + flag));
    }

    ASSERT_TRUE(mark(slot / "VantrelResult.ini", "+a"));
    const int before = server.RequestCount();
    const auto refused = testing::RunVantrelBinary(Call(server, {"-o", output}), options_);
    ASSERT_TRUE(mark(slot / "VantrelResult.ini", "-a"));
    EXPECT_EQ(refused.exit_status, 1);
    testing::ExpectLog(refused.out, {"[ERR]  open " + output + ": operation not permitted\r\n"});
    EXPECT_EQ(server.RequestCount(), before) << "nothing sent";
    EXPECT_EQ(Get(output), kOk);
}

// `-o /dev/stdout` on a pipe whose reader left before the run: the result could never arrive, so nothing
// is sent (the one log line is lost with the reader).
TEST_F(ResultStorageTest, StandardOutputWithoutReader) {
    LoopbackServer server("status 200 OK\nbody " + samples::CompleteReply() + "\n");
    ASSERT_TRUE(server.ok());
    ProgramOptions options = options_;
    options.stdout_reader_gone = true;
    const auto run = testing::RunVantrelBinary(Call(server, {"-o", "/dev/stdout"}), options);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(server.RequestCount(), 0) << "nothing sent";
}

// Root runs in a station folder that another user owns (0755, not sticky, so the kernel does not judge
// links there), where that user made the result file a link to a file only root may write: refused,
// nothing sent. The same user's link to a file of its own keeps working.
TEST_F(ResultStorageTest, AnotherUsersLinkInAFolderOfItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "gives a folder and links to another user, which only root may do";
    constexpr uid_t kOther = 4202;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir_.c_str(), kOther, kOther), 0);
    Put("private.ini", kOlderResult);
    ASSERT_EQ(chmod(Path("private.ini").c_str(), 0600), 0);
    Put("own.ini", kOlderResult);
    ASSERT_EQ(chown(Path("own.ini").c_str(), kOther, kOther), 0);
    LoopbackServer server("status 200 OK\nbody " + samples::CompleteReply() + "\n");
    ASSERT_TRUE(server.ok());
    for (const bool own : {false, true}) {
        std::error_code ignored;
        fs::remove(dir_ / "VantrelResult.ini", ignored);
        fs::create_symlink(Path(own ? "own.ini" : "private.ini"), dir_ / "VantrelResult.ini");
        ASSERT_EQ(lchown(Path("VantrelResult.ini").c_str(), kOther, kOther), 0);
        const int before = server.RequestCount();
        const auto run = testing::RunVantrelBinary(Call(server, {}), options_);
        if (own) {
            EXPECT_EQ(run.exit_status, 0) << run.out;
            EXPECT_EQ(Get("own.ini"), kOk);
        } else {
            EXPECT_EQ(run.exit_status, 1);
            testing::ExpectLog(run.out, {"[ERR]  open ./VantrelResult.ini: permission denied\r\n"});
            EXPECT_EQ(server.RequestCount(), before) << "nothing sent";
        }
        EXPECT_EQ(Get("private.ini"), kOlderResult);
    }
}

// Without /proc, links are followed all the same: a link's file is replaced and the link stays, and a
// dangling link's new file goes again when the call fails.
TEST_F(ResultStorageTest, LinksWithoutProc) {
    fs::create_directory(dir_ / "real");
    const auto options = InMountNamespace("mount -t tmpfs -o size=64k tmpfs /proc");
    if (!options) GTEST_SKIP() << "cannot hide /proc in a private mount namespace here";
    LoopbackServer server("status 200 OK\nbody " + samples::CompleteReply() + "\n");
    LoopbackServer failing("drop\n");
    ASSERT_TRUE(server.ok() && failing.ok());

    Put("real/result.ini", kOlderResult);
    fs::remove(dir_ / "VantrelResult.ini");
    fs::create_symlink("real/result.ini", dir_ / "VantrelResult.ini");
    struct stat before {};
    ASSERT_EQ(stat(Path("real/result.ini").c_str(), &before), 0);
    const auto stored = testing::RunReleaseBinary(Call(server, {}), *options);
    EXPECT_EQ(stored.exit_status, 0) << stored.out << stored.err;
    EXPECT_TRUE(fs::is_symlink(dir_ / "VantrelResult.ini"));
    EXPECT_EQ(Get("real/result.ini"), kOk);
    struct stat after {};
    ASSERT_EQ(stat(Path("real/result.ini").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
    EXPECT_EQ(testing::HiddenNames(dir_ / "real"), std::set<std::string>{});

    fs::remove(dir_ / "VantrelResult.ini");
    fs::create_symlink("real/new.ini", dir_ / "VantrelResult.ini");
    const auto failed = testing::RunReleaseBinary(Call(failing, {}), *options);
    EXPECT_EQ(failed.exit_status, 1) << failed.out << failed.err;
    EXPECT_FALSE(fs::exists(dir_ / "real/new.ini")) << "the dangling link's new file is gone again";
    EXPECT_EQ(testing::HiddenNames(dir_ / "real"), std::set<std::string>{});
}

// The result folder removed while the service answers: the result cannot be stored anywhere, which the
// exit status says.
TEST_F(ResultStorageTest, FolderRemovedDuringTheCall) {
    LoopbackServer server("status 200 OK\ndelay 1500\nbody " + samples::CompleteReply() + "\n");
    ASSERT_TRUE(server.ok());
    fs::create_directory(dir_ / "slot");
    Put("slot/VantrelResult.ini", kOlderResult);
    auto removed = std::async(std::launch::async, [&] {
        for (int wait = 0; wait < 1000 && server.RequestCount() == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::error_code ignored;
        fs::remove_all(dir_ / "slot", ignored);
        return server.RequestCount() == 1;
    });
    const auto run = testing::RunVantrelBinary(Call(server, {"-o", "slot/VantrelResult.ini"}), options_);
    ASSERT_TRUE(removed.get()) << "removed while the call lasted";
    EXPECT_EQ(run.exit_status, 1) << run.out;
    testing::ExpectLog(run.out, {"[ERR]  rename slot/VantrelResult.ini: no such file or directory\r\n"});
}

// Two runs at once on one result file written in place (it has a second name): the file holds one run's
// whole result afterwards, never the shorter one followed by the tail of the longer one.
TEST_F(ResultStorageTest, TwoRunsAtOnceInPlace) {
    const std::string remark(3000, 'r');
    LoopbackServer shorter("status 200 OK\nbody <R><CompleteResult>NG</CompleteResult></R>\n");
    LoopbackServer longer("status 200 OK\nbody <R><CompleteResult>OK</CompleteResult><Remark>" + remark +
                          "</Remark></R>\n");
    ASSERT_TRUE(shorter.ok() && longer.ok());
    const std::set<std::string> whole = {"[SFC]\r\nRESULT=NG\r\n", "[SFC]\r\nRESULT=OK\r\nRemark=" + remark + "\r\n"};
    fs::create_hard_link(dir_ / "VantrelResult.ini", dir_ / "second.ini");
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        Put("VantrelResult.ini", kOlderResult);
        auto first =
            std::async(std::launch::async, [&] { return testing::RunVantrelBinary(Call(shorter, {}), options_); });
        const auto second = testing::RunVantrelBinary(Call(longer, {}), options_);
        const auto first_run = first.get();
        EXPECT_EQ(first_run.exit_status, 0) << first_run.out;
        EXPECT_EQ(second.exit_status, 0) << second.out;
        EXPECT_TRUE(whole.contains(Get("VantrelResult.ini"))) << Get("VantrelResult.ini").substr(0, 40);
        EXPECT_EQ(Get("second.ini"), Get("VantrelResult.ini"));
    }
}

}  // namespace
}  // namespace vantrel
