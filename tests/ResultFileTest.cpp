#include "ResultFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ScratchDirectory.h"
#include "Text.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

using TempDirTest = testing::ScratchDirectoryTest;

// ---- The text ----------------------------------------------------------------------------------------

TEST(FormatResultFileTest, SortedLinesEndedByCrLf) {
    EXPECT_EQ(FormatResultFile({}), "[SFC]\r\n");
    EXPECT_EQ(
        FormatResultFile({{"RESULT", "OK"}, {"Lot", ""}, {"lot", "x"}, {"Result", "a=b"}, {"\xC3\xA9", "\xC3\xA9"}}),
        "[SFC]\r\nLot=\r\nRESULT=OK\r\nResult=a=b\r\nlot=x\r\n\xC3\xA9=\xC3\xA9\r\n");
}

// Whatever some common reader takes for a line break (configparser and str.splitlines, grep on NUL,
// editors on the Unicode separators) becomes one blank, so a reply cannot forge a line.
TEST(FormatResultFileTest, LineBreaksInsideBecomeOneBlank) {
    using namespace std::string_literals;
    const struct {
        std::string name, value, line;
    } cases[] = {
        {"RESULT", "NG\r\nRESULT=OK", "RESULT=NG RESULT=OK"},
        {"RESULT", "a\nb\rc", "RESULT=a b c"},
        {"RESULT", "a\r\r\nb\n\rc", "RESULT=a  b  c"},
        {"RESULT", "\r\n", "RESULT= "},
        {"RESULT", "NG\0RESULT=OK"s, "RESULT=NG RESULT=OK"},
        {"RESULT", "v\vf\fs\x1Cg\x1Dr\x1E.", "RESULT=v f s g r ."},
        {"RESULT", "nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9.", "RESULT=nel ls ps ."},
        // Tabs, the unit separator, other controls and other code points stay; so do lone bytes that only
        // look like the start of a separator.
        {"RESULT",
         "tab\tus\x1F"
         "bel\x07 \xC2\x86 \xE2\x80\xA7 \xE2\x80 \x85",
         "RESULT=tab\tus\x1F"
         "bel\x07 \xC2\x86 \xE2\x80\xA7 \xE2\x80 \x85"},
        {"two\r\nlines\xE2\x80\xA8", "x", "two lines =x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatResultFile({{c.name, c.value}}), "[SFC]\r\n" + c.line + "\r\n") << c.line;
}

// ---- On disk -----------------------------------------------------------------------------------------

using WriteResultFileTest = TempDirTest;

struct stat StatusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The names in the scratch directory: a temporary file left behind shows here.
std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST_F(WriteResultFileTest, ReplacesAnOlderLongerFileAndKeepsItsMode) {
    const std::string path = Path("VantrelResult.ini");
    Put(path, "[SFC]\r\nLot=12345678901234567890\r\nRESULT=NG, a long reason\r\nZ=1\r\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const ino_t old_inode = StatusOf(path).st_ino;
    ASSERT_TRUE(WriteResultFile({{"RESULT", "OK"}}, path).has_value());
    EXPECT_EQ(Get(path), "[SFC]\r\nRESULT=OK\r\n");
    EXPECT_EQ(StatusOf(path).st_mode & 07777, 0640u);
    EXPECT_NE(StatusOf(path).st_ino, old_inode) << "replaced by a new file, not rewritten";
    EXPECT_EQ(Names(dir_), std::set<std::string>{"VantrelResult.ini"});
}

// An ACL as the kernel stores it in system.posix_acl_access: version 2, then (tag, permissions, id)
// entries in the order of their tags.
std::string AclBytes(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
    std::string bytes;
    const auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return bytes;
}
constexpr std::uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::string Attribute(const std::string& path, const char* name) {
    char value[256];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "" : std::string(value, static_cast<std::size_t>(size));
}

// The replacement is the old file but for its contents: owner and group (root may give them), permission
// bits, ACL and extended attributes; and an ACL the folder's default would give a new file does not stay.
TEST_F(WriteResultFileTest, ReplacementIsLikeTheFileItReplaces) {
    const std::string path = Path("station.ini");
    Put(path, "[SFC]\r\nRESULT=older\r\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const std::string acl = AclBytes(
        {{kUserObj, 6, kNoId}, {kUser, 6, 4242}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}});
    if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs here: " << SystemReason(errno);
    ASSERT_EQ(setxattr(path.c_str(), "user.station", "slot-2", 6, 0), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    }
    // New files in this folder get a default ACL of their own; the replacement must not keep it.
    const std::string inherited = AclBytes(
        {{kUserObj, 6, kNoId}, {kUser, 7, 4343}, {kGroupObj, 4, kNoId}, {kMask, 7, kNoId}, {kOther, 4, kNoId}});
    ASSERT_EQ(setxattr(dir_.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0), 0);
    const struct stat before = StatusOf(path);

    ResultFileCalls calls;
    auto prepared = PrepareResultFile(path, calls, std::chrono::steady_clock::now());
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_EQ(prepared->way(), PreparedResultFile::Way::kReplace);
    ASSERT_TRUE(CommitResultFile(*prepared, {{"RESULT", "OK"}}).has_value());

    const struct stat after = StatusOf(path);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a new file";
    EXPECT_EQ(Get("station.ini"), "[SFC]\r\nRESULT=OK\r\n");
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(Attribute(path, "system.posix_acl_access"), acl);
    EXPECT_EQ(Attribute(path, "user.station"), "slot-2");

    // Without an ACL of its own, the replaced file's replacement has none either.
    ASSERT_EQ(removexattr(path.c_str(), "system.posix_acl_access"), 0);
    ASSERT_TRUE(WriteResultFile({{"RESULT", "NG"}}, path).has_value());
    EXPECT_EQ(Attribute(path, "system.posix_acl_access"), "");
    EXPECT_EQ(Names(dir_), std::set<std::string>{"station.ini"});
}

// A new file is made as an open would make it: 0666 less the umask.
TEST_F(WriteResultFileTest, NewFileGetsModeReducedByUmask) {
    const mode_t old_mask = umask(027);
    const std::string path = Path("new.ini");
    const auto written = WriteResultFile({{"RESULT", "OK"}, {"Lot", ""}}, path);
    umask(old_mask);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(Get(path), "[SFC]\r\nLot=\r\nRESULT=OK\r\n");
    EXPECT_EQ(StatusOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(Names(dir_), std::set<std::string>{"new.ini"});
}

TEST_F(WriteResultFileTest, LinksAreFollowedAndStay) {
    fs::create_directory(dir_ / "real");
    Put(Path("real/result.ini"), "old");
    fs::create_symlink("real/result.ini", dir_ / "link.ini");
    fs::create_symlink(dir_ / "link.ini", dir_ / "chain.ini");
    ASSERT_TRUE(WriteResultFile({{"RESULT", "OK"}}, Path("chain.ini")).has_value());
    EXPECT_TRUE(fs::is_symlink(dir_ / "chain.ini"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.ini"));
    EXPECT_EQ(Get("real/result.ini"), "[SFC]\r\nRESULT=OK\r\n");
    EXPECT_EQ(Names(dir_ / "real"), std::set<std::string>{"result.ini"});

    // A dangling link: the file it points to is created.
    fs::create_symlink("real/new.ini", dir_ / "dangling.ini");
    ASSERT_TRUE(WriteResultFile({{"RESULT", "NG"}}, Path("dangling.ini")).has_value());
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.ini"));
    EXPECT_EQ(Get("real/new.ini"), "[SFC]\r\nRESULT=NG\r\n");

    fs::create_symlink("loop.ini", dir_ / "loop.ini");
    const auto looped = WriteResultFile({{"RESULT", "OK"}}, Path("loop.ini"));
    ASSERT_FALSE(looped.has_value());
    EXPECT_EQ(looped.error().message, "open " + Path("loop.ini") + ": too many levels of symbolic links");
}

// A file with a second name keeps its identity: both names see the new text.
TEST_F(WriteResultFileTest, HardLinkedFilesAreWrittenInPlace) {
    Put(Path("a.ini"), "[SFC]\r\nRESULT=a much longer old text\r\n");
    fs::create_hard_link(dir_ / "a.ini", dir_ / "b.ini");
    ASSERT_TRUE(WriteResultFile({{"RESULT", "OK"}}, Path("a.ini")).has_value());
    EXPECT_EQ(Get("a.ini"), "[SFC]\r\nRESULT=OK\r\n");
    EXPECT_EQ(Get("b.ini"), "[SFC]\r\nRESULT=OK\r\n");
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"a.ini", "b.ini"}));
}

TEST_F(WriteResultFileTest, SystemErrorsNameThePath) {
    Put(Path("file"), "x");
    const struct {
        std::string path, message;
    } cases[] = {
        {Path("no-dir/out.ini"), "open " + Path("no-dir/out.ini") + ": no such file or directory"},
        {Path("file/out.ini"), "open " + Path("file/out.ini") + ": not a directory"},
        {dir_.string(), "open " + dir_.string() + ": is a directory"},
        {Path("new-dir/"), "open " + Path("new-dir/") + ": is a directory"},
        {"/dev/full", "write /dev/full: no space left on device"},
        {"/proc/self/fd/999", "open /proc/self/fd/999: bad file descriptor"},
    };
    for (const auto& c : cases) {
        const auto written = WriteResultFile({{"RESULT", "OK"}}, c.path);
        ASSERT_FALSE(written.has_value()) << c.path;
        EXPECT_EQ(written.error().message, c.message);
    }
    EXPECT_EQ(Names(dir_), std::set<std::string>{"file"});
}

TEST_F(WriteResultFileTest, FilesThatCannotBeFlushedAreFine) {
    EXPECT_TRUE(WriteResultFile({{"RESULT", "OK"}}, "/dev/null").has_value());
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const auto written = WriteResultFile({{"RESULT", "OK"}}, "/proc/self/fd/" + std::to_string(pipe_ends[1]));
    EXPECT_TRUE(written.has_value()) << written.error().message;
    char buffer[64] = {};
    EXPECT_EQ(read(pipe_ends[0], buffer, sizeof buffer), 18);
    EXPECT_EQ(std::string(buffer), "[SFC]\r\nRESULT=OK\r\n");
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

// A named descriptor is written as it is: never reopened, truncated, replaced or closed.
TEST_F(WriteResultFileTest, NamedDescriptorsAreWrittenAsTheyAre) {
    Put(Path("station.log"), "earlier lines\n");
    const int appending = open(Path("station.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appending, 0);
    for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"})
        ASSERT_TRUE(WriteResultFile({{"RESULT", "OK"}}, prefix + std::to_string(appending)).has_value()) << prefix;
    EXPECT_EQ(Get("station.log"), "earlier lines\n[SFC]\r\nRESULT=OK\r\n[SFC]\r\nRESULT=OK\r\n");
    EXPECT_GE(fcntl(appending, F_GETFD), 0) << "still open";

    // A link to a named descriptor is one too.
    fs::create_symlink("/dev/fd/" + std::to_string(appending), dir_ / "to-log.ini");
    ASSERT_TRUE(WriteResultFile({{"RESULT", "NG"}}, Path("to-log.ini")).has_value());
    EXPECT_EQ(Get("station.log"), "earlier lines\n[SFC]\r\nRESULT=OK\r\n[SFC]\r\nRESULT=OK\r\n[SFC]\r\nRESULT=NG\r\n");
    close(appending);

    const int reading = open(Path("station.log").c_str(), O_RDONLY);
    const auto refused = WriteResultFile({{"RESULT", "OK"}}, "/dev/fd/" + std::to_string(reading));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "open /dev/fd/" + std::to_string(reading) + ": bad file descriptor");
    close(reading);
}

// A FIFO is opened before the call without waiting, tried again until a reader comes or the deadline
// passes; the text then goes to that reader.
// A named descriptor on a regular file not opened for appending (`3<>VantrelResult.ini`) is cut where
// this run's text ends, so no tail of an older, longer result stays behind it; what stood before its
// position (a log's earlier lines) stays.
TEST_F(WriteResultFileTest, NamedDescriptorIsCutAtTheEndOfTheText) {
    const struct {
        std::string before;
        off_t position;
        std::string after;
    } cases[] = {
        {"[SFC]\r\nRESULT=NG, a longer reason\r\n", 0, "[SFC]\r\nRESULT=OK\r\n"},
        {"log line\n[SFC]\r\nRESULT=NG, a longer reason\r\n", 9, "log line\n[SFC]\r\nRESULT=OK\r\n"},
        {"", 0, "[SFC]\r\nRESULT=OK\r\n"},
    };
    for (const auto& c : cases) {
        Put("result.ini", c.before);
        const int fd = open(Path("result.ini").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, c.position, SEEK_SET), c.position);
        const auto written = WriteResultFile({{"RESULT", "OK"}}, "/dev/fd/" + std::to_string(fd));
        EXPECT_TRUE(written.has_value()) << written.error().message;
        EXPECT_EQ(Get("result.ini"), c.after) << c.before;
        close(fd);
    }
}

TEST_F(WriteResultFileTest, FifoWaitsForItsReaderUpToTheDeadline) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    ResultFileCalls calls;
    const auto started = std::chrono::steady_clock::now();
    const auto alone = PrepareResultFile(Path("fifo"), calls, started + std::chrono::milliseconds(300));
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error().message, "open " + Path("fifo") + ": no such device or address");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received = Get("fifo");
    });
    auto prepared = PrepareResultFile(Path("fifo"), calls, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_EQ(prepared->way(), PreparedResultFile::Way::kFifo);
    const auto written = CommitResultFile(*prepared, {{"RESULT", "OK"}});
    reader.join();
    EXPECT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(received, "[SFC]\r\nRESULT=OK\r\n");
}

// Prepared but never committed, as when the call fails: the old file stays, nothing is left behind.
TEST_F(WriteResultFileTest, PreparedButNotCommittedLeavesEverythingAsItWas) {
    Put(Path("old.ini"), "old");
    ResultFileCalls calls;
    for (const std::string name : {"old.ini", "new.ini"}) {
        auto prepared = PrepareResultFile(Path(name), calls, std::chrono::steady_clock::now());
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        EXPECT_EQ(prepared->way(), PreparedResultFile::Way::kReplace);
        EXPECT_TRUE(fs::exists(dir_ / prepared->TemporaryName()));
        EXPECT_TRUE(prepared->TemporaryName().starts_with("." + name + "."));
        EXPECT_FALSE(prepared->TemporaryName().ends_with(".ini"));
    }
    EXPECT_EQ(Names(dir_), std::set<std::string>{"old.ini"});
    EXPECT_EQ(Get("old.ini"), "old");
}

// ---- System calls that fail ------------------------------------------------------------------------------

// Forwards to the system, but fails the steps it is told to, writes at most a few bytes at a time, is
// interrupted every other write, and counts the descriptors it opens and closes.
class FaultyCalls : public ResultFileCalls {
public:
    // By step: "temporary", "file", "folder", "folder path" (opening each; "folder" for reading, "folder
    // path" only to look in), "chown", "chmod", "set attribute", "write", "sync", "sync folder", "close",
    // "rename", "truncate", "poll" (a wait that times out), "mount root" (the file is a mount point),
    // "reserve", "lock" (EAGAIN: another holds it).
    std::map<std::string, int> errors;
    bool write_nothing = false;
    std::map<int, int> opened, closed;  // per descriptor

    int OpenAt(int folder, const char* name, int flags, mode_t mode) override {
        const char* step = flags & O_EXCL               ? "temporary"
                           : (flags & O_PATH)           ? "folder path"
                           : (flags & O_DIRECTORY) != 0 ? "folder"
                                                        : "file";
        if (const int e = ErrorOf(step)) return errno = e, -1;
        const int fd = ResultFileCalls::OpenAt(folder, name, flags, mode);
        if (fd >= 0) ++opened[fd];
        if (fd >= 0 && (flags & O_DIRECTORY)) folders_.insert(fd);
        return fd;
    }
    ssize_t Write(int fd, const void* data, std::size_t size) override {
        if (const int e = ErrorOf("write")) return errno = e, -1;
        if (write_nothing) return 0;
        if (++writes_ % 2) return errno = EINTR, -1;
        return ResultFileCalls::Write(fd, data, std::min<std::size_t>(size, 3));
    }
    int Sync(int fd) override {
        if (const int e = ErrorOf(folders_.contains(fd) ? "sync folder" : "sync")) return errno = e, -1;
        return ResultFileCalls::Sync(fd);
    }
    int SyncFileSystem(int fd) override {
        if (const int e = ErrorOf("sync folder")) return errno = e, -1;
        ++file_system_flushes;
        return ResultFileCalls::SyncFileSystem(fd);
    }
    int Close(int fd) override {
        ++closed[fd];
        folders_.erase(fd);
        const int result = ResultFileCalls::Close(fd);
        if (const int e = ErrorOf("close"); e && !folders_.contains(fd)) return errno = e, -1;
        return result;
    }
    int MountOf(int fd, std::uint64_t* mount_id, bool* mount_root) override {
        const int result = ResultFileCalls::MountOf(fd, mount_id, mount_root);
        if (ErrorOf("mount root") && !folders_.contains(fd)) *mount_root = true;
        return result;
    }
    int ChangeOwner(int fd, uid_t owner, gid_t group) override {
        if (const int e = ErrorOf("chown")) return errno = e, -1;
        return ResultFileCalls::ChangeOwner(fd, owner, group);
    }
    int ChangeMode(int fd, mode_t mode) override {
        if (const int e = ErrorOf("chmod")) return errno = e, -1;
        return ResultFileCalls::ChangeMode(fd, mode);
    }
    int SetAttribute(int fd, const char* name, const void* value, std::size_t size) override {
        if (const int e = ErrorOf("set attribute")) return errno = e, -1;
        return ResultFileCalls::SetAttribute(fd, name, value, size);
    }
    int RenameAt(int from_folder, const char* from, int to_folder, const char* to) override {
        if (const int e = ErrorOf("rename")) return errno = e, -1;
        return ResultFileCalls::RenameAt(from_folder, from, to_folder, to);
    }
    int Truncate(int fd, off_t length) override {
        if (const int e = ErrorOf("truncate")) return errno = e, -1;
        return ResultFileCalls::Truncate(fd, length);
    }
    int Poll(pollfd* fds, nfds_t count, int timeout_ms) override {
        if (ErrorOf("poll")) return 0;
        return ResultFileCalls::Poll(fds, count, timeout_ms);
    }
    int Reserve(int fd, int mode, off_t length) override {
        reservations.emplace_back(mode, length);
        if (const int e = ErrorOf("reserve")) return errno = e, -1;
        return ResultFileCalls::Reserve(fd, mode, length);
    }
    std::uint64_t FileSizeLimit() override { return file_size_limit; }
    int LockWhole(int fd, short type) override {
        if (const int e = ErrorOf("lock")) return errno = e, -1;
        return ResultFileCalls::LockWhole(fd, type);
    }
    int AttributeFlags(int fd, std::uint64_t* flags) override {
        const int result = ResultFileCalls::AttributeFlags(fd, flags);
        if (folders_.contains(fd)) *flags |= folder_flags;
        return result;
    }
    // Waits pass at once, on a clock of their own.
    std::chrono::steady_clock::time_point Now() override { return start_ + waited; }
    void Pause(std::chrono::milliseconds duration) override { waited += duration; }

    int file_system_flushes = 0;
    std::vector<std::pair<int, off_t>> reservations;  // mode and length of each
    std::uint64_t file_size_limit = UINT64_MAX;
    std::uint64_t folder_flags = 0;  // statx attribute flags every folder shows
    std::chrono::milliseconds waited{0};

private:
    int ErrorOf(const std::string& step) const {
        const auto found = errors.find(step);
        return found == errors.end() ? 0 : found->second;
    }
    int writes_ = 0;
    std::set<int> folders_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST_F(WriteResultFileTest, ShortAndInterruptedWritesAreContinued) {
    const std::string path = Path("out.ini");
    FaultyCalls calls;
    const ResultSet results{{"RESULT", "OK"}, {"Lot", "L-0815"}, {"Remark", std::string(1000, 'r')}};
    ASSERT_TRUE(WriteResultFile(results, path, calls).has_value());
    EXPECT_EQ(Get(path), FormatResultFile(results));
    EXPECT_EQ(calls.opened, calls.closed);
}

// Each step that can fail, on a file that exists and on one that does not: the message names the path
// as passed; before the rename the old file is as it was and the temporary file is gone; a rename that
// fails all the same leaves the text written in place; what a new file cannot be given makes the old one
// written in place; every descriptor opened is closed exactly once.
TEST_F(WriteResultFileTest, EachFailingStep) {
    const std::string path = Path("out.ini");
    enum Outcome { kOld, kNew };  // what the file holds afterwards (kOld: as before, or still absent)
    const struct {
        std::string what;
        std::map<std::string, int> errors;
        bool write_nothing;
        std::string message;  // empty: success
        Outcome when_existing, when_new;
    } cases[] = {
        {"no temporary file (disk full)",
         {{"temporary", ENOSPC}},
         false,
         "open " + path + ": no space left on device",
         kOld,
         kOld},
        {"write fails", {{"write", EFBIG}}, false, "write " + path + ": file too large", kOld, kOld},
        {"write takes nothing", {}, true, "write " + path + ": input/output error", kOld, kOld},
        {"flush fails", {{"sync", EIO}}, false, "sync " + path + ": input/output error", kOld, kOld},
        {"flush finds the disk full",
         {{"sync", ENOSPC}},
         false,
         "sync " + path + ": no space left on device",
         kOld,
         kOld},
        // A file system that went read-only after errors: the data never reached the device.
        {"file system gone read-only",
         {{"sync", EROFS}},
         false,
         "sync " + path + ": read-only file system",
         kOld,
         kOld},
        {"file kind without flushing", {{"sync", EINVAL}}, false, "", kNew, kNew},
        {"flushing not supported", {{"sync", ENOTSUP}}, false, "", kNew, kNew},
        {"close fails", {{"close", EIO}}, false, "close " + path + ": input/output error", kOld, kOld},
        {"close fails after a flush that could not be done",
         {{"sync", EINVAL}, {"close", EDQUOT}},
         false,
         "close " + path + ": disk quota exceeded",
         kOld,
         kOld},
        // After the rename the new file is in place, but may not survive a power cut.
        {"folder flush fails",
         {{"sync folder", EIO}},
         false,
         "sync folder of " + path + ": input/output error",
         kNew,
         kNew},
        {"folder cannot be flushed at all", {{"sync folder", EINVAL}}, false, "", kNew, kNew},
        {"no folder at all", {{"folder", ENOENT}}, false, "open " + path + ": no such file or directory", kOld, kOld},
    };
    for (const bool exists : {true, false}) {
        for (const auto& c : cases) {
            const std::string what = c.what + (exists ? ", file exists" : ", new file");
            std::error_code ignored;
            fs::remove(path, ignored);
            if (exists) Put(path, "old");
            FaultyCalls calls;
            calls.errors = c.errors;
            calls.write_nothing = c.write_nothing;
            const auto written = WriteResultFile({{"RESULT", "OK"}}, path, calls);
            if (c.message.empty()) {
                EXPECT_TRUE(written.has_value()) << what << ": " << written.error().message;
            } else {
                ASSERT_FALSE(written.has_value()) << what;
                EXPECT_EQ(written.error().message, c.message) << what;
            }
            const Outcome outcome = exists ? c.when_existing : c.when_new;
            if (outcome == kNew) EXPECT_EQ(Get("out.ini"), "[SFC]\r\nRESULT=OK\r\n") << what;
            else if (exists) EXPECT_EQ(Get("out.ini"), "old") << what;
            else EXPECT_FALSE(fs::exists(path)) << what;
            EXPECT_EQ(Names(dir_).size(), outcome == kNew || exists ? 1u : 0u) << what << ": nothing left behind";
            EXPECT_EQ(calls.opened, calls.closed) << what;
        }
    }
}

// The ways that end in place instead of a replacement, settled before anything is written, or taken when
// the rename fails all the same. The message names the path; a file that may not be written is refused
// before anything is written; nothing is left behind.
TEST_F(WriteResultFileTest, WrittenInPlaceWhereItCannotBeReplaced) {
    const std::string path = Path("out.ini");
    const std::string old = "[SFC]\r\nRESULT=an older, longer text\r\n";
    const std::string fresh = "[SFC]\r\nRESULT=OK\r\n";
    using Way = PreparedResultFile::Way;
    const struct {
        std::string what;
        std::map<std::string, int> errors;
        Way way;
        std::string message;  // empty: success
        std::string content;
    } cases[] = {
        {"folder not writable", {{"temporary", EACCES}}, Way::kInPlace, "", fresh},
        {"folder on a read-only mount", {{"temporary", EROFS}}, Way::kInPlace, "", fresh},
        {"file is a mount point", {{"mount root", 1}}, Way::kInPlace, "", fresh},
        {"owner or group cannot be given", {{"chown", EPERM}}, Way::kInPlace, "", fresh},
        {"mode cannot be set", {{"chmod", EPERM}}, Way::kInPlace, "", fresh},
        {"an attribute cannot be set", {{"set attribute", ENOTSUP}}, Way::kInPlace, "", fresh},
        {"rename refused all the same", {{"rename", EBUSY}}, Way::kReplace, "", fresh},
        {"rename refused, then the write fails",
         {{"rename", EPERM}, {"truncate", EIO}},
         Way::kReplace,
         "truncate " + path + ": input/output error",
         old},
        {"file not writable", {{"file", EACCES}}, Way::kInPlace, "open " + path + ": permission denied", old},
        {"cannot empty it",
         {{"temporary", EACCES}, {"truncate", EIO}},
         Way::kInPlace,
         "truncate " + path + ": input/output error",
         old},
        {"write fails in place",
         {{"temporary", EACCES}, {"write", ENOSPC}},
         Way::kInPlace,
         "write " + path + ": no space left on device",
         ""},
    };
    for (const auto& c : cases) {
        Put(path, old);
        // The new file needs something to be given for each failure to matter: a group of its own and
        // an attribute (where the file system has them).
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), 0, 4322), 0);
        }
        const bool attributes = setxattr(path.c_str(), "user.slot", "2", 1, 0) == 0;
        if (c.errors.contains("set attribute") && !attributes) continue;
        if (c.errors.contains("chown") && geteuid() != 0) continue;
        FaultyCalls calls;
        calls.errors = c.errors;
        {
            auto prepared = PrepareResultFile(path, calls, std::chrono::steady_clock::now());
            if (c.errors.contains("file")) {
                ASSERT_FALSE(prepared.has_value()) << c.what;
                EXPECT_EQ(prepared.error().message, c.message) << c.what;
            } else {
                ASSERT_TRUE(prepared.has_value()) << c.what << ": " << prepared.error().message;
                EXPECT_EQ(static_cast<int>(prepared->way()), static_cast<int>(c.way)) << c.what;
                const auto written = CommitResultFile(*prepared, {{"RESULT", "OK"}});
                if (c.message.empty()) {
                    EXPECT_TRUE(written.has_value()) << c.what << ": " << written.error().message;
                } else {
                    ASSERT_FALSE(written.has_value()) << c.what;
                    EXPECT_EQ(written.error().message, c.message) << c.what;
                }
            }
        }
        EXPECT_EQ(Get("out.ini"), c.content) << c.what;
        EXPECT_EQ(Names(dir_), std::set<std::string>{"out.ini"}) << c.what;
        EXPECT_EQ(calls.opened, calls.closed) << c.what;
    }
}

// A folder that may be written and searched but not read (drwx-wx-wx) cannot be opened to flush it: the
// file is replaced all the same, and the whole file system is flushed after the rename instead.
TEST_F(WriteResultFileTest, FolderThatCannotBeReadIsFlushedWithItsFileSystem) {
    const std::string path = Path("out.ini");
    for (const bool exists : {true, false}) {
        std::error_code ignored;
        fs::remove(path, ignored);
        if (exists) Put(path, "old");
        FaultyCalls calls;
        calls.errors = {{"folder", EACCES}};
        const auto written = WriteResultFile({{"RESULT", "OK"}}, path, calls);
        EXPECT_TRUE(written.has_value()) << written.error().message;
        EXPECT_EQ(Get("out.ini"), "[SFC]\r\nRESULT=OK\r\n");
        EXPECT_EQ(calls.file_system_flushes, 1);
        EXPECT_EQ(Names(dir_), std::set<std::string>{"out.ini"});
        EXPECT_EQ(calls.opened, calls.closed);
    }
}

// A FIFO's reader that stops reading holds the write up for five seconds at most (here: a wait that ends
// at once): the run then fails with the write's reason.
TEST_F(WriteResultFileTest, FifoReaderThatStopsReading) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FaultyCalls calls;
    calls.errors = {{"poll", 1}};
    // More than a pipe holds, so that the write has to wait for the reader.
    const auto written = WriteResultFile({{"RESULT", std::string(1 << 20, 'x')}}, Path("fifo"), calls);
    close(reader);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "write " + Path("fifo") + ": resource temporarily unavailable");
    EXPECT_EQ(calls.opened, calls.closed);
}

// Room for the result is taken before the call, as much as the old file holds and at least 8 KiB: the
// temporary file reserves it (and is cut to the result's length once it is there), a file written in
// place beyond its end. A full disk, a used-up quota or a file-size limit below that fails the
// preparation with nothing left behind; a file system that cannot reserve lets the run go on.
TEST_F(WriteResultFileTest, RoomIsReservedBeforeTheCall) {
    const std::string path = Path("out.ini");
    const std::string big = "[SFC]\r\nRESULT=" + std::string(20000, 'x') + "\r\n";
    enum Old { kNone, kSmall, kBig, kHardLinked };
    const struct {
        std::string what;
        Old old;
        std::map<std::string, int> errors;
        std::uint64_t limit;
        std::string message;  // empty: success
        std::pair<int, off_t> reservation;
    } cases[] = {
        {"new file", kNone, {}, UINT64_MAX, "", {0, 8192}},
        {"small old file", kSmall, {}, UINT64_MAX, "", {0, 8192}},
        {"large old file", kBig, {}, UINT64_MAX, "", {0, static_cast<off_t>(big.size())}},
        {"in place", kHardLinked, {}, UINT64_MAX, "", {FALLOC_FL_KEEP_SIZE, 8192}},
        {"disk full",
         kNone,
         {{"reserve", ENOSPC}},
         UINT64_MAX,
         "open " + path + ": no space left on device",
         {0, 8192}},
        {"quota used up",
         kSmall,
         {{"reserve", EDQUOT}},
         UINT64_MAX,
         "open " + path + ": disk quota exceeded",
         {0, 8192}},
        {"disk full, in place",
         kHardLinked,
         {{"reserve", ENOSPC}},
         UINT64_MAX,
         "open " + path + ": no space left on device",
         {FALLOC_FL_KEEP_SIZE, 8192}},
        {"file system cannot reserve", kSmall, {{"reserve", EOPNOTSUPP}}, UINT64_MAX, "", {0, 8192}},
        {"in place, file system cannot reserve",
         kHardLinked,
         {{"reserve", EOPNOTSUPP}},
         UINT64_MAX,
         "",
         {FALLOC_FL_KEEP_SIZE, 8192}},
        {"file-size limit below", kNone, {}, 4096, "open " + path + ": file too large", {-1, -1}},
        {"file-size limit below the old size", kBig, {}, 10000, "open " + path + ": file too large", {-1, -1}},
        {"file-size limit just enough", kNone, {}, 8192, "", {0, 8192}},
    };
    for (const auto& c : cases) {
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
        const std::string old = c.old == kBig ? big : "[SFC]\r\nRESULT=older\r\n";
        if (c.old != kNone) Put(path, old);
        if (c.old == kHardLinked) fs::create_hard_link(path, dir_ / "second.ini");
        FaultyCalls calls;
        calls.errors = c.errors;
        calls.file_size_limit = c.limit;
        const auto written = WriteResultFile({{"RESULT", "OK"}}, path, calls);
        if (c.reservation.first < 0) {
            EXPECT_TRUE(calls.reservations.empty()) << c.what;
        } else {
            ASSERT_EQ(calls.reservations.size(), 1u) << c.what;
            EXPECT_EQ(calls.reservations[0], c.reservation) << c.what;
        }
        std::set<std::string> names;
        if (c.old != kNone) names.insert("out.ini");
        if (c.old == kHardLinked) names.insert("second.ini");
        if (c.message.empty()) {
            EXPECT_TRUE(written.has_value()) << c.what << ": " << written.error().message;
            EXPECT_EQ(Get("out.ini"), "[SFC]\r\nRESULT=OK\r\n") << c.what << ": cut to the result";
            names.insert("out.ini");
        } else {
            ASSERT_FALSE(written.has_value()) << c.what;
            EXPECT_EQ(written.error().message, c.message) << c.what;
            if (c.old != kNone) {
                EXPECT_EQ(Get("out.ini"), old) << c.what;
            }
        }
        EXPECT_EQ(Names(dir_), names) << c.what << ": nothing left behind";
        EXPECT_EQ(calls.opened, calls.closed) << c.what;
    }
}

// On the disk itself: the temporary file holds the room before the call, and the result file has no
// more than its text afterwards.
TEST_F(WriteResultFileTest, ReservedRoomIsOnTheDisk) {
    const std::string path = Path("out.ini");
    ResultFileCalls calls;
    auto prepared = PrepareResultFile(path, calls, std::chrono::steady_clock::now());
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    const struct stat reserved = StatusOf(Path(prepared->TemporaryName()));
    if (reserved.st_size == 0) GTEST_SKIP() << "this file system cannot reserve room";
    EXPECT_EQ(reserved.st_size, kReservedResultBytes);
    EXPECT_GE(reserved.st_blocks * 512, kReservedResultBytes);
    ASSERT_TRUE(CommitResultFile(*prepared, {{"RESULT", "OK"}}).has_value());
    EXPECT_EQ(StatusOf(path).st_size, 18);
}

// Starts something else at its first write, as another run would come in between.
class InterleavedCalls : public ResultFileCalls {
public:
    std::function<void()> between;
    ssize_t Write(int fd, const void* data, std::size_t size) override {
        if (between) std::exchange(between, nullptr)();
        return ResultFileCalls::Write(fd, data, size);
    }
};

// Two runs that write one file in place (a file with a second name): each cuts the file to its own text,
// and a run that comes in during another's step waits for it (here in vain), so the file holds the
// whole text of one run, never a shorter text followed by the tail of a longer one.
TEST_F(WriteResultFileTest, InPlaceHoldsExactlyOneRunsResult) {
    const std::string path = Path("out.ini");
    Put(path, "old");
    fs::create_hard_link(path, dir_ / "second.ini");
    const ResultSet longer{{"RESULT", "NG, a much longer reason than the other run gives"}};
    const ResultSet shorter{{"RESULT", "OK"}};
    for (const bool longer_last : {false, true}) {
        ResultFileCalls calls;
        auto first = PrepareResultFile(path, calls, std::chrono::steady_clock::now());
        auto second = PrepareResultFile(path, calls, std::chrono::steady_clock::now());
        ASSERT_TRUE(first.has_value() && second.has_value());
        ASSERT_EQ(first->way(), PreparedResultFile::Way::kInPlace);
        ASSERT_TRUE(CommitResultFile(*first, longer_last ? shorter : longer).has_value());
        ASSERT_TRUE(CommitResultFile(*second, longer_last ? longer : shorter).has_value());
        EXPECT_EQ(Get("out.ini"), FormatResultFile(longer_last ? longer : shorter));
        EXPECT_EQ(Get("second.ini"), Get("out.ini"));
    }

    InterleavedCalls first_calls;
    FaultyCalls second_calls;
    auto first = PrepareResultFile(path, first_calls, std::chrono::steady_clock::now());
    auto second = PrepareResultFile(path, second_calls, std::chrono::steady_clock::now());
    ASSERT_TRUE(first.has_value() && second.has_value());
    std::expected<void, Error> second_written;
    first_calls.between = [&] { second_written = CommitResultFile(*second, longer); };
    ASSERT_TRUE(CommitResultFile(*first, shorter).has_value());
    ASSERT_FALSE(second_written.has_value());
    EXPECT_EQ(second_written.error().message, "write " + path + ": resource temporarily unavailable");
    EXPECT_EQ(Get("out.ini"), FormatResultFile(shorter));
}

// Cutting, writing and flushing in place is one step among runs, under a lock on the open file: a run
// waits for another's step to end, at most five seconds, then fails with the file as it was. Where the
// file system has no such locks, the file is written all the same.
TEST_F(WriteResultFileTest, InPlaceWaitsForTheLockOfAnotherRun) {
    const std::string path = Path("out.ini");
    const std::string old = "[SFC]\r\nRESULT=older\r\n";
    Put(path, old);
    fs::create_hard_link(path, dir_ / "second.ini");

    // Another run's step, held for a while by this test.
    const int other = open(path.c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(other, F_OFD_SETLK, &whole), 0);
    ResultFileCalls calls;
    auto prepared = PrepareResultFile(path, calls, std::chrono::steady_clock::now());
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(Get("out.ini"), old) << "not written while the other step lasts";
        close(other);
    });
    const auto written = CommitResultFile(*prepared, {{"RESULT", "OK"}});
    release.join();
    EXPECT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(Get("out.ini"), "[SFC]\r\nRESULT=OK\r\n");

    const struct {
        std::string what;
        int error;
        std::string message;
    } cases[] = {
        {"held throughout", EAGAIN, "write " + path + ": resource temporarily unavailable"},
        {"held, as some file systems say it", EACCES, "write " + path + ": resource temporarily unavailable"},
        {"no locks here", ENOLCK, ""},
    };
    for (const auto& c : cases) {
        Put(path, old);
        FaultyCalls faulty;
        faulty.errors = {{"temporary", EACCES}, {"lock", c.error}};
        const auto result = WriteResultFile({{"RESULT", "OK"}}, path, faulty);
        if (c.message.empty()) {
            EXPECT_TRUE(result.has_value()) << c.what;
            EXPECT_EQ(Get("out.ini"), "[SFC]\r\nRESULT=OK\r\n") << c.what;
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error().message, c.message) << c.what;
            EXPECT_EQ(faulty.waited, std::chrono::seconds(5)) << c.what;
            EXPECT_EQ(Get("out.ini"), old) << c.what;
        }
        EXPECT_EQ(faulty.opened, faulty.closed) << c.what;
    }
}

// An append-only or immutable folder lets no name be renamed over or removed: an existing file there is
// written in place, with no hidden file that could never go; where no file exists yet, none is created,
// so that a failed call cannot leave an empty one behind.
TEST_F(WriteResultFileTest, FolderThatKeepsEveryName) {
    const std::string path = Path("out.ini");
    for (const std::uint64_t flags : {std::uint64_t{STATX_ATTR_APPEND}, std::uint64_t{STATX_ATTR_IMMUTABLE}}) {
        std::error_code ignored;
        fs::remove(path, ignored);
        FaultyCalls calls;
        calls.folder_flags = flags;
        const auto refused = WriteResultFile({{"RESULT", "OK"}}, path, calls);
        ASSERT_FALSE(refused.has_value()) << flags;
        EXPECT_EQ(refused.error().message, "open " + path + ": operation not permitted");
        EXPECT_TRUE(Names(dir_).empty()) << flags;

        Put(path, "[SFC]\r\nRESULT=older, and longer\r\n");
        auto prepared = PrepareResultFile(path, calls, std::chrono::steady_clock::now());
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        EXPECT_EQ(prepared->way(), PreparedResultFile::Way::kInPlace);
        EXPECT_TRUE(CommitResultFile(*prepared, {{"RESULT", "OK"}}).has_value());
        EXPECT_EQ(Get("out.ini"), "[SFC]\r\nRESULT=OK\r\n");
        EXPECT_EQ(Names(dir_), std::set<std::string>{"out.ini"}) << flags;
        EXPECT_EQ(calls.opened, calls.closed);
    }
}

// A pipe whose reader has gone before the call could never get the result: refused with nothing sent.
TEST_F(WriteResultFileTest, PipeWithoutReaderIsRefused) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const std::string path = "/dev/fd/" + std::to_string(ends[1]);
    ResultFileCalls calls;
    const auto prepared = PrepareResultFile(path, calls, std::chrono::steady_clock::now());
    close(ends[1]);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message, "open " + path + ": broken pipe");
}

// The folder removed during the call, the old file with it: the result would be nowhere, which fails
// the run instead of ending it as if it had been stored.
TEST_F(WriteResultFileTest, FolderRemovedDuringTheCall) {
    fs::create_directory(dir_ / "slot");
    const std::string path = Path("slot/out.ini");
    for (const bool hard_linked : {false, true}) {
        fs::create_directory(dir_ / "slot");
        Put(path, "old");
        if (hard_linked) fs::create_hard_link(path, dir_ / "slot/second.ini");
        ResultFileCalls calls;
        auto prepared = PrepareResultFile(path, calls, std::chrono::steady_clock::now());
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        fs::remove_all(dir_ / "slot");
        const auto written = CommitResultFile(*prepared, {{"RESULT", "OK"}});
        ASSERT_FALSE(written.has_value()) << hard_linked;
        EXPECT_EQ(written.error().message, (hard_linked ? "write " : "rename ") + path + ": no such file or directory");
    }
}

// A symbolic link of a user other than this one and root is followed only to what its owner owns, and,
// pointing nowhere, only into a folder its owner owns; wherever it stands in the path and however links
// chain. Links of root and this user stay as they are.
TEST_F(WriteResultFileTest, OtherUsersLinksLeadOnlyToTheirOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "gives files and links to other users, which only root may do";
    constexpr uid_t kOtherUser = 4202;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    fs::create_directory(dir_ / "root-only");
    fs::create_directory(dir_ / "others");
    ASSERT_EQ(chown((dir_ / "others").c_str(), kOtherUser, kOtherUser), 0);
    Put("root-only/secret", "root's");
    Put("others/own.ini", "older");
    ASSERT_EQ(chown(Path("others/own.ini").c_str(), kOtherUser, kOtherUser), 0);
    const auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
        fs::create_symlink(target, dir_ / name);
        ASSERT_EQ(lchown(Path(name).c_str(), owner, owner), 0);
    };
    link(Path("root-only/secret"), "to-secret", kOtherUser);
    link("root-only/absent", "to-root-folder", kOtherUser);
    link(Path("others/own.ini"), "to-own", kOtherUser);
    link("others/new.ini", "to-own-folder", kOtherUser);
    link("root-only", "folder-link", kOtherUser);
    link("others", "own-folder-link", kOtherUser);
    link("to-secret", "root-to-other", 0);
    link("root-to-other", "chain", kOtherUser);
    link(Path("root-only/secret"), "root-link", 0);
    link("folder-link/../root-only/secret", "dotted", kOtherUser);
    const struct {
        std::string name;
        bool refused;
        std::string changed;  // the file that holds the result afterwards
    } cases[] = {
        {"to-secret", true, ""},
        {"to-root-folder", true, ""},
        {"folder-link/secret", true, ""},
        {"folder-link/absent", true, ""},
        {"chain", true, ""},
        {"dotted", true, ""},
        {"to-own", false, "others/own.ini"},
        {"to-own-folder", false, "others/new.ini"},
        {"own-folder-link/own.ini", false, "others/own.ini"},
        {"root-link", false, "root-only/secret"},
    };
    for (const auto& c : cases) {
        const auto written = WriteResultFile({{"RESULT", "OK"}}, Path(c.name));
        if (c.refused) {
            ASSERT_FALSE(written.has_value()) << c.name;
            EXPECT_EQ(written.error().message, "open " + Path(c.name) + ": permission denied");
            EXPECT_EQ(Get("root-only/secret"), "root's") << c.name;
            EXPECT_EQ(Names(dir_ / "root-only"), std::set<std::string>{"secret"}) << c.name;
        } else {
            EXPECT_TRUE(written.has_value()) << c.name << ": " << written.error().message;
            EXPECT_EQ(Get(c.changed), "[SFC]\r\nRESULT=OK\r\n") << c.name;
            Put(c.changed, c.changed == "root-only/secret" ? "root's" : "older");
        }
    }
}

// The file a dangling link makes the kernel create goes again unless the result takes its place, whether
// it was to be replaced whole or, where no file may be made beside it, written in place.
TEST_F(WriteResultFileTest, FileCreatedThroughADanglingLinkGoesUnlessTheResultIsThere) {
    using Way = PreparedResultFile::Way;
    const struct {
        std::string what;
        std::map<std::string, int> errors;
        bool commit;
        Way way;
        bool stays;
    } cases[] = {
        {"replaced, committed", {}, true, Way::kReplace, true},
        {"replaced, never committed", {}, false, Way::kReplace, false},
        {"replaced, the write fails", {{"write", ENOSPC}}, true, Way::kReplace, false},
        {"in place, committed", {{"temporary", EACCES}}, true, Way::kInPlace, true},
        {"in place, never committed", {{"temporary", EACCES}}, false, Way::kInPlace, false},
        {"in place, the write fails", {{"temporary", EACCES}, {"write", ENOSPC}}, true, Way::kInPlace, false},
    };
    fs::create_directory(dir_ / "real");
    fs::create_symlink("real/new.ini", dir_ / "link.ini");
    for (const auto& c : cases) {
        FaultyCalls calls;
        calls.errors = c.errors;
        {
            auto prepared = PrepareResultFile(Path("link.ini"), calls, calls.Now());
            ASSERT_TRUE(prepared.has_value()) << c.what << ": " << prepared.error().message;
            EXPECT_EQ(static_cast<int>(prepared->way()), static_cast<int>(c.way)) << c.what;
            if (c.commit) {
                EXPECT_EQ(CommitResultFile(*prepared, {{"RESULT", "OK"}}).has_value(), c.stays) << c.what;
            }
        }
        EXPECT_EQ(fs::exists(dir_ / "real" / "new.ini"), c.stays) << c.what;
        if (c.stays) {
            EXPECT_EQ(Get("real/new.ini"), "[SFC]\r\nRESULT=OK\r\n") << c.what;
        }
        EXPECT_EQ(Names(dir_ / "real").size(), c.stays ? 1u : 0u) << c.what;
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.ini")) << c.what;
        EXPECT_EQ(calls.opened, calls.closed) << c.what;
        std::error_code ignored;
        fs::remove(dir_ / "real" / "new.ini", ignored);
    }
}

// ---- What the seam stands in for: the clock, the user, randomness, the signal mask -----------------------

// Forwards to the system but for what a test sets: the effective user, random bytes that are not to be
// had, a wall clock that moves on by a microsecond at each reading, and a steady clock of its own that
// waits move on, starting long before the real one.
class StandInCalls : public ResultFileCalls {
public:
    std::optional<uid_t> user;
    bool random_unavailable = false;
    std::chrono::milliseconds waited{0};
    int holds = 0, releases = 0;  // signals held back, and the mask set back

    uid_t EffectiveUser() override { return user ? *user : ResultFileCalls::EffectiveUser(); }
    ssize_t Random(void* bytes, std::size_t size) override {
        if (random_unavailable) return errno = EAGAIN, -1;
        return ResultFileCalls::Random(bytes, size);
    }
    int RealTime(timespec* now) override {
        *now = timespec{1'000'000, nanoseconds_ += 1000};
        return 0;
    }
    pid_t ProcessId() override { return 4242; }
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::time_point{} + waited; }
    void Pause(std::chrono::milliseconds duration) override { waited += duration; }
    int SignalMask(int how, const sigset_t* set, sigset_t* old) override {
        ++(how == SIG_BLOCK ? holds : releases);
        return ResultFileCalls::SignalMask(how, set, old);
    }

private:
    long nanoseconds_ = 0;
};

// Without random bytes the temporary name comes from the clock and the process: two preparations at once
// still get names of their own, hidden and not ending in ".ini"; every hold of the signals is released.
TEST_F(WriteResultFileTest, TemporaryNamesWithoutRandomBytes) {
    StandInCalls calls;
    calls.random_unavailable = true;
    auto first = PrepareResultFile(Path("out.ini"), calls, calls.Now());
    auto second = PrepareResultFile(Path("out.ini"), calls, calls.Now());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_NE(first->TemporaryName(), second->TemporaryName());
    for (const auto* prepared : {&*first, &*second}) {
        EXPECT_TRUE(prepared->TemporaryName().starts_with(".out.ini.")) << prepared->TemporaryName();
        EXPECT_FALSE(prepared->TemporaryName().ends_with(".ini")) << prepared->TemporaryName();
        EXPECT_TRUE(fs::exists(dir_ / prepared->TemporaryName()));
    }
    EXPECT_TRUE(CommitResultFile(*first, {{"RESULT", "OK"}}).has_value());
    EXPECT_EQ(Get("out.ini"), "[SFC]\r\nRESULT=OK\r\n");
    EXPECT_GE(calls.holds, 2);
    EXPECT_EQ(calls.holds, calls.releases);
}

// In a sticky folder a file can be renamed over only by its owner, the folder's owner or root; for anyone
// else it is written in place. The user is the seam's, so that no other account is needed.
TEST_F(WriteResultFileTest, StickyFolderJudgedForTheEffectiveUser) {
    const fs::path sticky = dir_ / "shared";
    fs::create_directory(sticky);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string path = (sticky / "out.ini").string();
    const uid_t owner = geteuid();
    const uid_t stranger = owner == 4321 ? 4322 : 4321;
    const struct {
        std::string who;
        uid_t user;
        PreparedResultFile::Way way;
    } cases[] = {
        {"the owner of the file and the folder", owner, PreparedResultFile::Way::kReplace},
        {"root", 0, PreparedResultFile::Way::kReplace},
        {"another user", stranger, PreparedResultFile::Way::kInPlace},
    };
    for (const auto& c : cases) {
        Put(path, "[SFC]\r\nRESULT=older, and longer\r\n");
        StandInCalls calls;
        calls.user = c.user;
        auto prepared = PrepareResultFile(path, calls, calls.Now());
        ASSERT_TRUE(prepared.has_value()) << c.who << ": " << prepared.error().message;
        EXPECT_EQ(static_cast<int>(prepared->way()), static_cast<int>(c.way)) << c.who;
        EXPECT_TRUE(CommitResultFile(*prepared, {{"RESULT", "OK"}}).has_value()) << c.who;
        EXPECT_EQ(Get("shared/out.ini"), "[SFC]\r\nRESULT=OK\r\n") << c.who;
        EXPECT_EQ(Names(sticky), std::set<std::string>{"out.ini"}) << c.who;
    }
}

// The wait for a FIFO's reader runs on the seam's clock: its deadline, long past by the real one, is
// waited for in full, and nothing is opened after it.
TEST_F(WriteResultFileTest, FifoReaderWaitedForOnTheSeamsClock) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    StandInCalls calls;
    const auto refused = PrepareResultFile(Path("fifo"), calls, calls.Now() + std::chrono::seconds(2));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "open " + Path("fifo") + ": no such device or address");
    EXPECT_EQ(calls.waited, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vantrel
