#include "ResultFile.h"

#include <gtest/gtest.h>

#include "ScratchDirectory.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

using TempDirTest = testing::ScratchDirectoryTest;

// ---- Result file -----------------------------------------------------------------------------------

TEST(FormatResultFileTest, SortedLinesEndedByCrLf) {
    EXPECT_EQ(FormatResultFile({}), "[SFC]\r\n");
    EXPECT_EQ(FormatResultFile({{"RESULT", "OK"}, {"Lot", ""}, {"lot", "x"}, {"Result", "a=b"}, {"\xC3\xA9", "\xC3\xA9"}}),
              "[SFC]\r\nLot=\r\nRESULT=OK\r\nResult=a=b\r\nlot=x\r\n\xC3\xA9=\xC3\xA9\r\n");
}

TEST(FormatResultFileTest, LineBreaksInsideBecomeOneBlank) {
    const struct {
        std::string name, value, line;
    } cases[] = {
        {"RESULT", "NG\r\nRESULT=OK", "RESULT=NG RESULT=OK"},
        {"RESULT", "a\nb\rc", "RESULT=a b c"},
        {"RESULT", "a\r\r\nb\n\rc", "RESULT=a  b  c"},
        {"RESULT", "\r\n", "RESULT= "},
        {"RESULT", "tab\tand\fform feed", "RESULT=tab\tand\fform feed"},
        {"two\r\nlines", "x", "two lines=x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatResultFile({{c.name, c.value}}), "[SFC]\r\n" + c.line + "\r\n") << c.line;
}

using WriteResultFileTest = TempDirTest;

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

TEST_F(WriteResultFileTest, ReplacesAnOlderLongerFileAndKeepsItsMode) {
    const std::string path = Path("VantrelResult.ini");
    Put(path, "[SFC]\r\nLot=12345678901234567890\r\nRESULT=NG, a long reason\r\nZ=1\r\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(WriteResultFile({{"RESULT", "OK"}}, path).has_value());
    EXPECT_EQ(Get(path), "[SFC]\r\nRESULT=OK\r\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(WriteResultFileTest, NewFileGetsModeReducedByUmask) {
    const std::string path = Path("new.ini");
    ASSERT_TRUE(WriteResultFile({{"RESULT", "OK"}, {"Lot", ""}}, path).has_value());
    EXPECT_EQ(Get(path), "[SFC]\r\nLot=\r\nRESULT=OK\r\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u & ~CurrentUmask());
}

TEST_F(WriteResultFileTest, SystemErrorsNameThePath) {
    const struct {
        std::string path, message;
    } cases[] = {
        {Path("no-dir/out.ini"), "open " + Path("no-dir/out.ini") + ": no such file or directory"},
        {dir_.string(), "open " + dir_.string() + ": is a directory"},
        {"/dev/full", "write /dev/full: no space left on device"},
    };
    for (const auto& c : cases) {
        const auto written = WriteResultFile({{"RESULT", "OK"}}, c.path);
        ASSERT_FALSE(written.has_value()) << c.path;
        EXPECT_EQ(written.error().message, c.message);
    }
    EXPECT_FALSE(fs::exists(Path("no-dir")));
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

// Forwards to the system, but writes at most a few bytes at a time, is interrupted every other call,
// and answers the flush and the close with the errors it is given.
class FaultyCalls : public ResultFileCalls {
public:
    int sync_error = 0;
    int close_error = 0;
    int write_error = 0;
    bool write_nothing = false;
    int closes = 0;

    ssize_t Write(int fd, const void* data, std::size_t size) override {
        if (write_error) return errno = write_error, -1;
        if (write_nothing) return 0;
        if (++writes_ % 2) return errno = EINTR, -1;
        return ResultFileCalls::Write(fd, data, std::min<std::size_t>(size, 3));
    }
    int Sync(int fd) override {
        if (sync_error) return errno = sync_error, -1;
        return ResultFileCalls::Sync(fd);
    }
    int Close(int fd) override {
        ++closes;
        const int result = ResultFileCalls::Close(fd);
        if (close_error) return errno = close_error, -1;
        return result;
    }

private:
    int writes_ = 0;
};

TEST_F(WriteResultFileTest, ShortAndInterruptedWritesAreContinued) {
    const std::string path = Path("out.ini");
    FaultyCalls calls;
    const ResultSet results{{"RESULT", "OK"}, {"Lot", "L-0815"}, {"Remark", std::string(1000, 'r')}};
    ASSERT_TRUE(WriteResultFile(results, path, calls).has_value());
    EXPECT_EQ(Get(path), FormatResultFile(results));
    EXPECT_EQ(calls.closes, 1);
}

TEST_F(WriteResultFileTest, FlushCloseAndWriteFailures) {
    const std::string path = Path("out.ini");
    const struct {
        std::string what;
        int sync_error, close_error, write_error;
        bool write_nothing;
        std::string message;  // empty: success
    } cases[] = {
        {"flush fails", EIO, 0, 0, false, "sync " + path + ": input/output error"},
        {"flush finds the disk full", ENOSPC, 0, 0, false, "sync " + path + ": no space left on device"},
        {"file kind without flushing", EINVAL, 0, 0, false, ""},
        {"flushing not supported", ENOTSUP, 0, 0, false, ""},
        // A file system that went read-only after errors: the data never reached the device.
        {"file system gone read-only", EROFS, 0, 0, false, "sync " + path + ": read-only file system"},
        {"close fails", 0, EIO, 0, false, "close " + path + ": input/output error"},
        {"close fails after a flush that could not be done", EINVAL, EDQUOT, 0, false,
         "close " + path + ": disk quota exceeded"},
        {"write fails", 0, 0, EFBIG, false, "write " + path + ": file too large"},
        {"write takes nothing", 0, 0, 0, true, "write " + path + ": input/output error"},
    };
    for (const auto& c : cases) {
        FaultyCalls calls;
        calls.sync_error = c.sync_error, calls.close_error = c.close_error, calls.write_error = c.write_error;
        calls.write_nothing = c.write_nothing;
        const auto written = WriteResultFile({{"RESULT", "OK"}}, path, calls);
        if (c.message.empty()) {
            EXPECT_TRUE(written.has_value()) << c.what << ": " << written.error().message;
        } else {
            ASSERT_FALSE(written.has_value()) << c.what;
            EXPECT_EQ(written.error().message, c.message) << c.what;
        }
        EXPECT_EQ(calls.closes, 1) << c.what << ": the file is closed exactly once";
    }
}

}  // namespace
}  // namespace vantrel
