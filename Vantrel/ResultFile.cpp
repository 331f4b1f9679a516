#include "ResultFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

namespace vantrel {

namespace {

// Byte length of a line break at text[i] as some common reader sees it (configparser and
// str.splitlines, grep on NUL, editors on Unicode separators), or 0. CR LF counts as one.
std::size_t LineBreakAt(std::string_view text, std::size_t i) {
    switch (text[i]) {
        case '\r': return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        case '\n':
        case '\0':
        case '\v':
        case '\f':
        case '\x1C':
        case '\x1D':
        case '\x1E': return 1;
        case '\xC2': return text.substr(i, 2) == "\xC2\x85" ? 2 : 0;  // NEL
        case '\xE2':
            return text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9" ? 3 : 0;  // LS, PS
        default: return 0;
    }
}

// Appends text with each line break written as one blank.
void AppendOnOneLine(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = LineBreakAt(text, i)) {
            out += ' ';
            i += length;
        } else {
            out += text[i++];
        }
    }
}

// The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N names, read from the text.
std::optional<int> NamedDescriptor(std::string_view path) {
    if (path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(prefix)) continue;
        const std::string_view digits = path.substr(prefix.size());
        // The kernel knows no descriptor by a number with a leading zero.
        if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        int fd = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            fd = fd * 10 + (c - '0');
        }
        return fd;
    }
    return std::nullopt;
}

std::string_view FolderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new name in the folder of target: hidden, and never ending in ".ini", so that a station that
// looks for result files passes it over.
std::string TemporaryName(std::string_view target) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::size_t slash = target.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    unsigned char random[6];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long seed =
            static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(getpid()) << 20);
        for (unsigned char& r : random) r = static_cast<unsigned char>(seed >>= 5);
    }
    // Short enough for any file system's name limit, whatever the result file is called.
    std::string name(target.substr(0, base));
    name.append(".").append(target.substr(base, 200)).append(".");
    for (const unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    return name;
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::unexpected<Error> Fail(std::string_view operation, const std::string& path, int error_number) {
    return std::unexpected(SystemError(operation, path, error_number));
}

// Writes all of text, continuing after short writes and interruptions.
std::expected<void, int> WriteAll(ResultFileCalls& calls, int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = calls.Write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing and reports nothing would repeat forever.
        return std::unexpected(n < 0 ? errno : EIO);
    }
    return {};
}

// A file kind that cannot be flushed at all (pipe, terminal, /dev/null) is no failure.
bool Flushed(ResultFileCalls& calls, int fd) { return calls.Sync(fd) == 0 || errno == EINVAL || errno == ENOTSUP; }

}  // namespace

std::string FormatResultFile(const ResultSet& results) {
    std::size_t size = 7;
    for (const auto& [name, value] : results) size += name.size() + value.size() + 3;
    std::string text;
    text.reserve(size);
    text += "[SFC]\r\n";
    // The set is ordered by the bytes of its names already.
    for (const auto& [name, value] : results) {
        AppendOnOneLine(text, name);
        text += '=';
        AppendOnOneLine(text, value);
        text += "\r\n";
    }
    return text;
}

int ResultFileCalls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t ResultFileCalls::Write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int ResultFileCalls::Sync(int fd) { return ::fsync(fd); }
int ResultFileCalls::Close(int fd) { return ::close(fd); }
int ResultFileCalls::Status(const char* path, struct stat* status) { return ::lstat(path, status); }
ssize_t ResultFileCalls::ReadLink(const char* path, char* buffer, std::size_t size) {
    return ::readlink(path, buffer, size);
}
int ResultFileCalls::Truncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int ResultFileCalls::ChangeMode(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int ResultFileCalls::ChangeOwner(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int ResultFileCalls::Rename(const char* from, const char* to) { return ::rename(from, to); }
int ResultFileCalls::Unlink(const char* path) { return ::unlink(path); }
int ResultFileCalls::Access(const char* path, int mode) { return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS); }
int ResultFileCalls::DescriptorFlags(int fd) { return ::fcntl(fd, F_GETFL); }

PreparedResultFile::PreparedResultFile(PreparedResultFile&& other) noexcept
    : calls_(other.calls_),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      way_(other.way_),
      fd_(std::exchange(other.fd_, -1)),
      empty_first_(other.empty_first_),
      mode_(other.mode_),
      keep_owner_(other.keep_owner_),
      owner_(other.owner_),
      group_(other.group_) {}

PreparedResultFile::~PreparedResultFile() { Discard(); }

void PreparedResultFile::Discard() noexcept {
    if (fd_ >= 0 && way_ != Way::kDescriptor) calls_->Close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) calls_->Unlink(temporary_.c_str());
    temporary_.clear();
}

std::expected<PreparedResultFile, Error> PrepareResultFile(const std::string& path, ResultFileCalls& calls) {
    PreparedResultFile file(calls, path);
    const auto use_descriptor = [&](int fd) -> std::expected<PreparedResultFile, Error> {
        const int flags = calls.DescriptorFlags(fd);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return Fail("open", path, EBADF);
        file.way_ = PreparedResultFile::Way::kDescriptor;
        file.fd_ = fd;
        return std::move(file);
    };
    if (const auto fd = NamedDescriptor(path)) return use_descriptor(*fd);

    // Follow symbolic links to the file that is finally replaced, so that a link stays a link.
    file.target_ = path;
    struct stat status {};
    bool exists = false;
    for (int hops = 0;; ++hops) {
        if (calls.Status(file.target_.c_str(), &status) != 0) {
            if (errno != ENOENT) return Fail("open", path, errno);
            break;
        }
        if (!S_ISLNK(status.st_mode)) {
            exists = true;
            break;
        }
        if (hops == 40) return Fail("open", path, ELOOP);
        char link[PATH_MAX];
        const ssize_t length = calls.ReadLink(file.target_.c_str(), link, sizeof link);
        if (length < 0) return Fail("open", path, errno);
        const std::string_view points_to(link, static_cast<std::size_t>(length));
        if (const auto fd = NamedDescriptor(points_to)) return use_descriptor(*fd);
        file.target_ = points_to.starts_with('/') ? std::string(points_to)
                                                  : std::string(FolderOf(file.target_)) + "/" + std::string(points_to);
    }
    if (file.target_.ends_with('/') || (exists && S_ISDIR(status.st_mode))) return Fail("open", path, EISDIR);

    const auto create_temporary = [&]() -> int {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = TemporaryName(file.target_);
            const int fd = calls.Open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                file.temporary_ = std::move(name);
                return fd;
            }
            if (errno != EEXIST) return -1;
        }
        return -1;
    };

    if (!exists) {
        file.fd_ = create_temporary();
        if (file.fd_ < 0) return Fail("open", path, errno);
        file.mode_ = 0666 & ~CurrentUmask();
    } else if (S_ISFIFO(status.st_mode)) {
        // Opening a FIFO waits for a reader, so that waits until the result is there.
        if (calls.Access(file.target_.c_str(), W_OK) != 0) return Fail("open", path, errno);
        file.way_ = PreparedResultFile::Way::kFifo;
        return file;
    } else {
        // Opened for writing now, emptied only once the result is there: a file that may not be written
        // is refused before the call, never replaced behind its back.
        file.fd_ = calls.Open(file.target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY, 0);
        if (file.fd_ < 0) return Fail("open", path, errno);
        file.way_ = PreparedResultFile::Way::kInPlace;
        file.empty_first_ = S_ISREG(status.st_mode);
        if (!S_ISREG(status.st_mode) || status.st_nlink > 1) return file;
        const int existing = file.fd_;
        file.fd_ = create_temporary();
        if (file.fd_ < 0) {
            const int error_number = errno;
            file.fd_ = existing;
            // A writable file in a folder where no file may be created is still written, in place.
            if (error_number == EACCES || error_number == EPERM || error_number == EROFS) return file;
            return Fail("open", path, error_number);
        }
        calls.Close(existing);
        file.way_ = PreparedResultFile::Way::kReplace;
        file.empty_first_ = false;
        file.mode_ = status.st_mode & 07777;
        file.keep_owner_ = true;
        file.owner_ = status.st_uid;
        file.group_ = status.st_gid;
    }
    // The replacement takes the replaced file's owner where the process may set it (a failure leaves the
    // process's own), and its permission bits, before it holds anything.
    if (file.keep_owner_) calls.ChangeOwner(file.fd_, file.owner_, file.group_);
    if (calls.ChangeMode(file.fd_, file.mode_) != 0) return Fail("open", path, errno);
    return file;
}

std::expected<void, Error> CommitResultFile(PreparedResultFile& file, const ResultSet& results) {
    using Way = PreparedResultFile::Way;
    ResultFileCalls& calls = *file.calls_;
    const std::string& path = file.path_;
    const std::string text = FormatResultFile(results);

    // Any failure from here on: the temporary file goes, the replaced file stays as it was.
    const auto fail = [&](std::string_view operation, int error_number) {
        file.Discard();
        return Fail(operation, path, error_number);
    };

    if (file.way_ == Way::kFifo) {
        file.fd_ = calls.Open(file.target_.c_str(), O_WRONLY | O_CLOEXEC, 0);
        if (file.fd_ < 0) return fail("open", errno);
    }
    if (file.empty_first_ && calls.Truncate(file.fd_, 0) != 0) return fail("truncate", errno);
    if (const auto written = WriteAll(calls, file.fd_, text); !written) return fail("write", written.error());
    // The station reads the file as soon as the process has ended: it must be stored by then.
    if (!Flushed(calls, file.fd_)) return fail("sync", errno);
    if (file.way_ == Way::kDescriptor) {
        file.fd_ = -1;  // the process's own, left open
        return {};
    }
    const int fd = std::exchange(file.fd_, -1);
    if (calls.Close(fd) != 0) return fail("close", errno);
    if (file.way_ != Way::kReplace) return {};

    if (calls.Rename(file.temporary_.c_str(), file.target_.c_str()) != 0) return fail("rename", errno);
    file.temporary_.clear();
    // The rename itself lives in the folder, which must reach the storage device too.
    const std::string folder(FolderOf(file.target_));
    const int folder_fd = calls.Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (folder_fd < 0) return Fail("sync folder of", path, errno);
    const bool flushed = Flushed(calls, folder_fd);
    const int error_number = errno;
    calls.Close(folder_fd);
    if (!flushed) return Fail("sync folder of", path, error_number);
    return {};
}

std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path) {
    ResultFileCalls calls;
    return WriteResultFile(results, path, calls);
}

std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path, ResultFileCalls& calls) {
    auto file = PrepareResultFile(path, calls);
    if (!file) return std::unexpected(std::move(file.error()));
    return CommitResultFile(*file, results);
}

}  // namespace vantrel
