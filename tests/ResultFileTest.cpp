#include "ResultFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "ScratchDirectory.h"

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

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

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

TEST_F(WriteResultFileTest, KeepsTheOwnerWhereItMay) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to someone else";
    const std::string path = Path("owned.ini");
    Put(path, "old");
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    ASSERT_TRUE(WriteResultFile({{"RESULT", "OK"}}, path).has_value());
    EXPECT_EQ(StatusOf(path).st_uid, 4321u);
    EXPECT_EQ(StatusOf(path).st_gid, 4322u);
}

TEST_F(WriteResultFileTest, NewFileGetsModeReducedByUmask) {
    const std::string path = Path("new.ini");
    ASSERT_TRUE(WriteResultFile({{"RESULT", "OK"}, {"Lot", ""}}, path).has_value());
    EXPECT_EQ(Get(path), "[SFC]\r\nLot=\r\nRESULT=OK\r\n");
    EXPECT_EQ(StatusOf(path).st_mode & 07777, 0666u & ~CurrentUmask());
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

TEST_F(WriteResultFileTest, FifoIsOpenedOnlyOnceTheResultIsThere) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    {
        // Preparing must not wait for a reader.
        ResultFileCalls calls;
        const auto prepared = PrepareResultFile(Path("fifo"), calls);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        EXPECT_EQ(prepared->way(), PreparedResultFile::Way::kFifo);
    }
    std::string received;
    std::thread reader([&] { received = Get("fifo"); });
    const auto written = WriteResultFile({{"RESULT", "OK"}}, Path("fifo"));
    reader.join();
    EXPECT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(received, "[SFC]\r\nRESULT=OK\r\n");
}

// Prepared but never committed, as when the call fails: the old file stays, nothing is left behind.
TEST_F(WriteResultFileTest, PreparedButNotCommittedLeavesEverythingAsItWas) {
    Put(Path("old.ini"), "old");
    ResultFileCalls calls;
    for (const std::string name : {"old.ini", "new.ini"}) {
        auto prepared = PrepareResultFile(Path(name), calls);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        EXPECT_EQ(prepared->way(), PreparedResultFile::Way::kReplace);
        EXPECT_TRUE(fs::exists(prepared->TemporaryPath()));
        EXPECT_TRUE(fs::path(prepared->TemporaryPath()).filename().string().starts_with("."));
        EXPECT_FALSE(prepared->TemporaryPath().ends_with(".ini"));
    }
    EXPECT_EQ(Names(dir_), std::set<std::string>{"old.ini"});
    EXPECT_EQ(Get("old.ini"), "old");
}

// ---- System calls that fail ------------------------------------------------------------------------------

// Forwards to the system, but fails the steps it is told to, writes at most a few bytes at a time, is
// interrupted every other write, and counts the descriptors it opens and closes.
class FaultyCalls : public ResultFileCalls {
public:
    // By step: "temporary", "file", "folder" (opening each), "chmod", "write", "sync", "sync folder",
    // "close", "rename", "truncate".
    std::map<std::string, int> errors;
    bool write_nothing = false;
    std::map<int, int> opened, closed;  // per descriptor

    int Open(const char* path, int flags, mode_t mode) override {
        const char* step = flags & O_EXCL ? "temporary" : flags & O_DIRECTORY ? "folder" : "file";
        if (const int e = ErrorOf(step)) return errno = e, -1;
        const int fd = ResultFileCalls::Open(path, flags, mode);
        if (fd >= 0) ++opened[fd];
        if (flags & O_DIRECTORY) folder_ = fd;
        return fd;
    }
    ssize_t Write(int fd, const void* data, std::size_t size) override {
        if (const int e = ErrorOf("write")) return errno = e, -1;
        if (write_nothing) return 0;
        if (++writes_ % 2) return errno = EINTR, -1;
        return ResultFileCalls::Write(fd, data, std::min<std::size_t>(size, 3));
    }
    int Sync(int fd) override {
        if (const int e = ErrorOf(fd == folder_ ? "sync folder" : "sync")) return errno = e, -1;
        return ResultFileCalls::Sync(fd);
    }
    int Close(int fd) override {
        ++closed[fd];
        const int result = ResultFileCalls::Close(fd);
        if (const int e = ErrorOf("close"); e && fd != folder_) return errno = e, -1;
        return result;
    }
    int ChangeMode(int fd, mode_t mode) override {
        if (const int e = ErrorOf("chmod")) return errno = e, -1;
        return ResultFileCalls::ChangeMode(fd, mode);
    }
    int Rename(const char* from, const char* to) override {
        if (const int e = ErrorOf("rename")) return errno = e, -1;
        return ResultFileCalls::Rename(from, to);
    }
    int Truncate(int fd, off_t length) override {
        if (const int e = ErrorOf("truncate")) return errno = e, -1;
        return ResultFileCalls::Truncate(fd, length);
    }

private:
    int ErrorOf(const std::string& step) const {
        const auto found = errors.find(step);
        return found == errors.end() ? 0 : found->second;
    }
    int writes_ = 0;
    int folder_ = -1;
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
// as passed; before the rename the old file is as it was and the temporary file is gone; every descriptor
// opened is closed exactly once.
TEST_F(WriteResultFileTest, EachFailingStep) {
    const std::string path = Path("out.ini");
    const struct {
        std::string what;
        std::map<std::string, int> errors;
        bool write_nothing;
        std::string message;  // empty: success
        bool replaced;        // the new text is in place all the same
    } cases[] = {
        {"no temporary file (disk full)",
         {{"temporary", ENOSPC}},
         false,
         "open " + path + ": no space left on device",
         false},
        {"mode cannot be set", {{"chmod", EPERM}}, false, "open " + path + ": operation not permitted", false},
        {"write fails", {{"write", EFBIG}}, false, "write " + path + ": file too large", false},
        {"write takes nothing", {}, true, "write " + path + ": input/output error", false},
        {"flush fails", {{"sync", EIO}}, false, "sync " + path + ": input/output error", false},
        {"flush finds the disk full", {{"sync", ENOSPC}}, false, "sync " + path + ": no space left on device", false},
        // A file system that went read-only after errors: the data never reached the device.
        {"file system gone read-only", {{"sync", EROFS}}, false, "sync " + path + ": read-only file system", false},
        {"file kind without flushing", {{"sync", EINVAL}}, false, "", true},
        {"flushing not supported", {{"sync", ENOTSUP}}, false, "", true},
        {"close fails", {{"close", EIO}}, false, "close " + path + ": input/output error", false},
        {"close fails after a flush that could not be done",
         {{"sync", EINVAL}, {"close", EDQUOT}},
         false,
         "close " + path + ": disk quota exceeded",
         false},
        {"rename fails", {{"rename", EXDEV}}, false, "rename " + path + ": invalid cross-device link", false},
        // After the rename the new file is in place, but may not survive a power cut.
        {"folder cannot be opened",
         {{"folder", EACCES}},
         false,
         "sync folder of " + path + ": permission denied",
         true},
        {"folder flush fails", {{"sync folder", EIO}}, false, "sync folder of " + path + ": input/output error", true},
        {"folder cannot be flushed at all", {{"sync folder", EINVAL}}, false, "", true},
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
            if (c.replaced) EXPECT_EQ(Get("out.ini"), "[SFC]\r\nRESULT=OK\r\n") << what;
            else if (exists) EXPECT_EQ(Get("out.ini"), "old") << what;
            else EXPECT_FALSE(fs::exists(path)) << what;
            EXPECT_EQ(Names(dir_).size(), c.replaced || exists ? 1u : 0u) << what << ": nothing left behind";
            EXPECT_EQ(calls.opened, calls.closed) << what;
        }
    }
}

// Where no file may be created, an existing writable file is written in place, and its failures are
// those of writing in place; a file that may not be written is refused before anything is written.
TEST_F(WriteResultFileTest, WrittenInPlaceWhereNoFileMayBeCreated) {
    const std::string path = Path("out.ini");
    const struct {
        std::string what;
        std::map<std::string, int> errors;
        std::string message;
        std::string content;
    } cases[] = {
        {"folder not writable", {{"temporary", EACCES}}, "", "[SFC]\r\nRESULT=OK\r\n"},
        {"folder on a read-only mount", {{"temporary", EROFS}}, "", "[SFC]\r\nRESULT=OK\r\n"},
        {"file not writable",
         {{"file", EACCES}},
         "open " + path + ": permission denied",
         "[SFC]\r\nRESULT=an older, longer text\r\n"},
        {"cannot empty it",
         {{"temporary", EACCES}, {"truncate", EIO}},
         "truncate " + path + ": input/output error",
         "[SFC]\r\nRESULT=an older, longer text\r\n"},
        {"write fails in place",
         {{"temporary", EACCES}, {"write", ENOSPC}},
         "write " + path + ": no space left on device",
         ""},
    };
    for (const auto& c : cases) {
        Put(path, "[SFC]\r\nRESULT=an older, longer text\r\n");
        FaultyCalls calls;
        calls.errors = c.errors;
        const auto written = WriteResultFile({{"RESULT", "OK"}}, path, calls);
        if (c.message.empty()) {
            EXPECT_TRUE(written.has_value()) << c.what << ": " << written.error().message;
        } else {
            ASSERT_FALSE(written.has_value()) << c.what;
            EXPECT_EQ(written.error().message, c.message) << c.what;
        }
        EXPECT_EQ(Get("out.ini"), c.content) << c.what;
        EXPECT_EQ(Names(dir_), std::set<std::string>{"out.ini"}) << c.what;
        EXPECT_EQ(calls.opened, calls.closed) << c.what;
    }
}

}  // namespace
}  // namespace vantrel
