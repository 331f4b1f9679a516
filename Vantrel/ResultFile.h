#pragma once
// The result file: the result set out as sorted INI text, stored so that a reader never sees part of it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

#include "Error.h"
#include "Text.h"

namespace vantrel {

// The whole text of the result file: "[SFC]" and one name=value line per entry, sorted, CR LF. Each
// character that some common reader takes as a line break (CR LF, CR, LF, NUL, VT, FF, FS, GS, RS, NEL,
// LS, PS) inside a name or a value is written as one blank, so that no reply text can add a line of its
// own, such as a forged verdict.
std::string FormatResultFile(const ResultSet& results);

// The system calls the result file is written with. The default forwards to the system; tests derive
// from it to provoke failures a real disk does not give on demand. Failures report -1 and set errno.
class ResultFileCalls {
public:
    virtual ~ResultFileCalls() = default;
    virtual int Open(const char* path, int flags, mode_t mode);
    virtual ssize_t Write(int fd, const void* data, std::size_t size);
    virtual int Sync(int fd);
    virtual int Close(int fd);
    virtual int Status(const char* path, struct stat* status);  // lstat: a link is not followed
    virtual ssize_t ReadLink(const char* path, char* buffer, std::size_t size);
    virtual int Truncate(int fd, off_t length);
    virtual int ChangeMode(int fd, mode_t mode);
    virtual int ChangeOwner(int fd, uid_t owner, gid_t group);
    virtual int Rename(const char* from, const char* to);
    virtual int Unlink(const char* path);
    virtual int Access(const char* path, int mode);  // with the effective ids
    virtual int DescriptorFlags(int fd);             // fcntl F_GETFL
};

// How the result file is going to be stored, settled and checked before the service is called, so that
// a path the result cannot be stored at fails the run before anything is sent:
// - a regular file or a path that does not exist is replaced whole: the text goes to a hidden temporary
//   file in the same folder, which is flushed and renamed over the file (a symbolic link is followed,
//   and the file it points to is replaced); a reader sees the old file or the new one, never a part;
// - a file with more than one hard link, any other kind of file (a device, a FIFO), and an existing file
//   in a folder where no file may be created are written in place, as they must keep their identity;
// - /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N name a descriptor the process already has,
//   which is written as it is: a shell's ">>" appends, a pipe gets the text.
// Move-only; a temporary file that was never renamed is removed when the object goes.
class PreparedResultFile {
public:
    enum class Way { kReplace, kInPlace, kFifo, kDescriptor };

    PreparedResultFile(PreparedResultFile&& other) noexcept;
    PreparedResultFile& operator=(PreparedResultFile&&) = delete;
    PreparedResultFile(const PreparedResultFile&) = delete;
    PreparedResultFile& operator=(const PreparedResultFile&) = delete;
    ~PreparedResultFile();

    Way way() const { return way_; }
    // The temporary file while it exists, else empty.
    const std::string& TemporaryPath() const { return temporary_; }

private:
    friend std::expected<PreparedResultFile, Error> PrepareResultFile(const std::string& path, ResultFileCalls& calls);
    friend std::expected<void, Error> CommitResultFile(PreparedResultFile& file, const ResultSet& results);
    PreparedResultFile(ResultFileCalls& calls, std::string path) : calls_(&calls), path_(std::move(path)) {}
    void Discard() noexcept;

    ResultFileCalls* calls_;
    std::string path_;       // as passed: what every message names
    std::string target_;     // the file finally replaced: the path with its symbolic links followed
    std::string temporary_;  // the hidden file the text goes to first (kReplace)
    Way way_ = Way::kReplace;
    int fd_ = -1;
    bool empty_first_ = false;  // a regular file written in place is emptied only once the result is there
    mode_t mode_ = 0;           // permission bits of the replaced file
    bool keep_owner_ = false;
    uid_t owner_ = 0;
    gid_t group_ = 0;
};

std::expected<PreparedResultFile, Error> PrepareResultFile(const std::string& path, ResultFileCalls& calls);

// Writes the text, flushes it to the storage device and puts it in place. Once it fails, the old file is
// unchanged when it was to be replaced whole, and the temporary file is gone.
std::expected<void, Error> CommitResultFile(PreparedResultFile& file, const ResultSet& results);

// Prepare and commit in one, as when nothing happens in between.
std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path);
std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path, ResultFileCalls& calls);

}  // namespace vantrel
