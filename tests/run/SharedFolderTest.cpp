// The binary on a station whose folders several users share: sticky folders like /tmp under each of the
// kernel's protections, files and FIFOs of other users, group-shared files with ACLs and attributes,
// folders that may be written but not read, and a result file that is a mount point of its own. Whatever
// is found, the way the result will be stored is settled before the call: a path the kernel would refuse
// is refused with nothing sent, and a call that went out ends with its result stored.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "LoopbackServer.h"
#include "ReplySamples.h"
#include "RunProgram.h"
#include "ScratchDirectory.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::ProgramOptions;

const std::string kOlder = "[SFC]\r\nRESULT=older, and longer\r\n";
const std::string kOk = "[SFC]\r\nRESULT=OK\r\n";

// Users of the station that exist only as numbers: the run's, another's, and a group they share.
constexpr uid_t kStation = 4201, kOther = 4202;
constexpr gid_t kSlots = 4242;

// A setting of /proc/sys/fs for one test, restored afterwards: a machine's own values may all be 0.
class KernelSetting {
public:
    explicit KernelSetting(const std::string& name) : path_("/proc/sys/fs/" + name) { std::ifstream(path_) >> old_; }
    ~KernelSetting() {
        if (!old_.empty()) std::ofstream(path_) << old_;
    }
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

    bool Set(int value) const {
        if (old_.empty()) return false;
        std::ofstream(path_) << value;
        std::string now;
        std::ifstream(path_) >> now;
        return now == std::to_string(value);
    }

private:
    std::string path_;
    std::string old_;
};

struct stat StatusOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

std::string AttributeOf(const fs::path& path, const char* name) {
    char value[256];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "" : std::string(value, static_cast<std::size_t>(size));
}

// A folder every user may enter, with the argument file and a copy of the binary, and in it "shared", a
// sticky folder every user may write, as /tmp is. Runs as root, which it needs to act as other users.
class SharedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "runs the binary as other users, which only root may do";
        std::string pattern = "/tmp/vantrel-shared-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        shared_ = root_ / "shared";
        fs::create_directory(shared_);
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        Put(root_ / "Vantrel.ini", "[SFC]\nUnitSerialNumber = SN01\nStation = T3\n", 0, 0, 0644);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    static void Put(const fs::path& path, std::string_view bytes, uid_t owner, gid_t group, mode_t mode) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }

    // A run in folder as user (root when none), the binary copied where that user may start it.
    ProgramOptions In(const fs::path& folder, std::optional<ProgramOptions::User> user) const {
        ProgramOptions options = testing::StationOptions(folder.string());
        options.user = std::move(user);
        options.binary_folder = root_.string();
        return options;
    }

    std::vector<std::string> Call(const LoopbackServer& server, const std::string& output,
                                  const std::string& seconds = "5") const {
        return {"-s", "127.0.0.1", "-p", std::to_string(server.port()),    "-t", seconds,
                "-f", "Complete",  "-i", (root_ / "Vantrel.ini").string(), "-o", output};
    }

    fs::path root_, shared_;
};

// In a sticky folder, the kernel protects a user from regular files, FIFOs and links that another user
// planted, as fs.protected_regular, fs.protected_fifos and fs.protected_symlinks say. The path is judged as
// an ordinary open that may create the file: what that would refuse is refused before the call.
TEST_F(SharedFolderTest, KernelProtectionsInStickyFolders) {
    LoopbackServer server("status 200 OK\nbody " + samples::CompleteReply() + "\n");
    ASSERT_TRUE(server.ok());
    enum Planted { kRegularFile, kFifo, kLinkToPrivateFile };
    const struct {
        std::string what;
        std::string setting;
        int value;
        Planted planted;  // by the other user, at the result path
        bool run_as_root;
        std::string seconds;
        std::string message;  // the [ERR] line's message; empty: the run succeeds
    } cases[] = {
        {"another's file, unprotected: written in place", "protected_regular", 0, kRegularFile, false, "5", ""},
        {"another's file, protected", "protected_regular", 1, kRegularFile, false, "5",
         "open VantrelResult.ini: permission denied"},
        {"another's FIFO, protected", "protected_fifos", 1, kFifo, false, "5",
         "open VantrelResult.ini: permission denied"},
        {"another's FIFO, unprotected, nobody reads it", "protected_fifos", 0, kFifo, false, "1",
         "open VantrelResult.ini: no such device or address"},
        {"another's link to root's private file, protected", "protected_symlinks", 1, kLinkToPrivateFile, true, "5",
         "open VantrelResult.ini: permission denied"},
        // The link's owner may not point the run at a file it does not own, sticky folder or not.
        {"another's link to root's private file, unprotected: refused all the same", "protected_symlinks", 0,
         kLinkToPrivateFile, true, "5", "open VantrelResult.ini: permission denied"},
    };
    const fs::path result = shared_ / "VantrelResult.ini";
    const fs::path secret = root_ / "private.ini";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const KernelSetting setting(c.setting);
        if (!setting.Set(c.value)) GTEST_SKIP() << "cannot set fs." << c.setting;
        std::error_code ignored;
        fs::remove(result, ignored);
        Put(secret, kOlder, 0, 0, 0600);
        switch (c.planted) {
            case kRegularFile: Put(result, kOlder, kOther, kOther, 0666); break;
            case kFifo:
                ASSERT_EQ(mkfifo(result.c_str(), 0666), 0);
                ASSERT_EQ(chown(result.c_str(), kOther, kOther), 0);
                ASSERT_EQ(chmod(result.c_str(), 0666), 0);
                break;
            case kLinkToPrivateFile:
                fs::create_symlink(secret, result);
                ASSERT_EQ(lchown(result.c_str(), kOther, kOther), 0);
                break;
        }
        const int requests = server.RequestCount();
        const auto user =
            c.run_as_root ? std::nullopt : std::optional<ProgramOptions::User>({kStation, kStation, {kStation}});
        const auto run = testing::RunVantrelBinary(Call(server, "VantrelResult.ini", c.seconds), In(shared_, user));
        if (c.message.empty()) {
            EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(server.RequestCount(), requests + 1);
        } else {
            EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
            testing::ExpectLog(run.out, {"[ERR]  " + c.message + "\r\n"}, false, c.what);
            EXPECT_EQ(server.RequestCount(), requests) << "nothing sent";
        }
        if (c.planted == kRegularFile) {
            EXPECT_EQ(testing::ReadWholeFile(result), c.message.empty() ? kOk : kOlder);
            EXPECT_EQ(StatusOf(result).st_uid, kOther) << "still the other user's file";
        }
        if (c.planted == kLinkToPrivateFile) {
            EXPECT_TRUE(fs::is_symlink(result));
            EXPECT_EQ(testing::ReadWholeFile(secret), c.message.empty() ? kOk : kOlder);
            EXPECT_EQ(StatusOf(secret).st_mode & 07777, 0600u);
        }
        EXPECT_EQ(testing::HiddenNames(shared_), std::set<std::string>{});
        EXPECT_EQ(testing::HiddenNames(root_), std::set<std::string>{});
    }
}

// Files the run may write but not replace by a file of its own: another user's file in a folder that may
// be written but not read, and a file shared by group. The result is stored in them, and they keep their
// owner, group and mode; a file with an ACL entry and an attribute keeps both, whoever runs.
TEST_F(SharedFolderTest, FilesKeepOwnerGroupModeAclAndAttributes) {
    LoopbackServer server("status 200 OK\nbody " + samples::CompleteReply() + "\n");
    ASSERT_TRUE(server.ok());
    const fs::path unreadable = root_ / "write-only";
    fs::create_directory(unreadable);
    ASSERT_EQ(chown(unreadable.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(unreadable.c_str(), 0733), 0);  // drwx-wx-wx
    const fs::path group_folder = root_ / "slots";
    fs::create_directory(group_folder);
    ASSERT_EQ(chown(group_folder.c_str(), 0, kSlots), 0);
    ASSERT_EQ(chmod(group_folder.c_str(), 02775), 0);

    const ProgramOptions::User station{kStation, kStation, {kStation, kSlots}};
    const std::string acl_entry = std::string("\x02\0\0\0", 4) + std::string("\x01\0\x06\0\xff\xff\xff\xff", 8) +
                                  std::string("\x02\0\x06\0\x3a\x10\0\0", 8) +  // user 4154: rw-
                                  std::string("\x04\0\x04\0\xff\xff\xff\xff", 8) +
                                  std::string("\x10\0\x06\0\xff\xff\xff\xff", 8) +
                                  std::string("\x20\0\x00\0\xff\xff\xff\xff", 8);
    const struct {
        std::string what;
        fs::path folder;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool acl_and_attribute;
        std::optional<ProgramOptions::User> user;
    } cases[] = {
        {"another's file in a folder that cannot be read", unreadable, kOther, kOther, 0666, false, station},
        {"root's file shared with the slots' group", group_folder, 0, kSlots, 0660, false, station},
        {"own file with an ACL entry and an attribute", group_folder, kStation, kSlots, 0660, true, station},
        {"root's file with an ACL entry and an attribute, run by root", group_folder, 0, kSlots, 0640, true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path result = c.folder / "VantrelResult.ini";
        Put(result, kOlder, c.owner, c.group, c.mode);
        if (c.acl_and_attribute) {
            if (setxattr(result.c_str(), "system.posix_acl_access", acl_entry.data(), acl_entry.size(), 0) != 0)
                GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
            ASSERT_EQ(setxattr(result.c_str(), "user.slot", "A", 1, 0), 0);
        }
        const struct stat before = StatusOf(result);
        const auto run = testing::RunVantrelBinary(Call(server, result.string()), In(root_, c.user));
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        EXPECT_EQ(testing::ReadWholeFile(result), kOk);
        const struct stat after = StatusOf(result);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        if (c.acl_and_attribute) {
            EXPECT_EQ(AttributeOf(result, "system.posix_acl_access"), acl_entry);
            EXPECT_EQ(AttributeOf(result, "user.slot"), "A");
        }
        EXPECT_EQ(testing::HiddenNames(c.folder), std::set<std::string>{});
    }
}

// A result file that is a mount point of its own, as a container's single-file volume is, cannot be
// renamed over: it is written in place, on every run.
using MountedResultFileTest = testing::ScratchDirectoryTest;

TEST_F(MountedResultFileTest, BindMountedFileIsWrittenInPlace) {
    Put("Vantrel.ini", "[SFC]\nUnitSerialNumber = SN01\n");
    Put("volume.ini", kOlder);
    Put("VantrelResult.ini", "");
    ProgramOptions options = testing::StationOptions(dir_.string());
    options.wrapper = {"/usr/bin/unshare",
                       "--map-root-user",
                       "--mount",
                       "/bin/sh",
                       "-c",
                       "mount --bind volume.ini VantrelResult.ini && exec \"$@\"",
                       "sh"};
    const auto probe = testing::RunProgram("/bin/true", {"true"}, options);
    if (probe.exit_status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;

    LoopbackServer server("status 200 OK\nbody " + samples::CompleteReply() + "\n");
    ASSERT_TRUE(server.ok());
    for (int round = 0; round < 2; ++round) {
        const auto run = testing::RunVantrelBinary(
            {"-s", "127.0.0.1", "-p", std::to_string(server.port()), "-f", "Complete"}, options);
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        EXPECT_EQ(Get("volume.ini"), kOk) << "round " << round;
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"Vantrel.ini", "VantrelResult.ini", "volume.ini"}));
    }
}

}  // namespace
}  // namespace vantrel
