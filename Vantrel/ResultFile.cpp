#include "ResultFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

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

std::string FolderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string_view NameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A new name beside target: hidden, and never ending in ".ini", so that a station that looks for result
// files passes it over.
std::string TemporaryName(std::string_view target) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long seed =
            static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(getpid()) << 20);
        for (unsigned char& r : random) r = static_cast<unsigned char>(seed >>= 5);
    }
    // Short enough for any file system's name limit, whatever the result file is called.
    std::string name = ".";
    name.append(target.substr(0, 200)).append(".");
    for (const unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    return name;
}

std::unexpected<Error> Fail(std::string_view operation, const std::string& path, int error_number) {
    return std::unexpected(SystemError(operation, path, error_number));
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- What the signal and terminate handlers remove ---------------------------------------------------

// Files created by a preparation and not yet taken over by a commit, by folder descriptor and name, so
// that a handler can remove them without allocating. The process-wide state these handlers need.
struct Leftover {
    std::atomic<bool> claimed{false};
    std::atomic<int> folder{-1};  // set last, cleared first: a handler reads the name only while it is set
    char name[NAME_MAX + 1] = {};
};
Leftover leftovers[8];

int Remember(int folder, std::string_view name) {
    if (name.size() > NAME_MAX) return -1;
    for (int slot = 0; slot < static_cast<int>(std::size(leftovers)); ++slot) {
        Leftover& entry = leftovers[slot];
        if (entry.claimed.exchange(true)) continue;
        name.copy(entry.name, name.size());
        entry.name[name.size()] = '\0';
        entry.folder.store(folder, std::memory_order_release);
        return slot;
    }
    return -1;
}

// Every signal held back for the moment a file is created and remembered, so that no handler runs in
// between and misses it.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// ---- Writing --------------------------------------------------------------------------------------------

// Writes all of text, continuing after short writes and interruptions. A descriptor that cannot take more
// (a FIFO whose reader does not read) is waited for until deadline.
std::expected<void, int> WriteAll(ResultFileCalls& calls, int fd, std::string_view text, Clock::time_point deadline) {
    while (!text.empty()) {
        const ssize_t n = calls.Write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd wait{fd, POLLOUT, 0};
            if (left <= 0 || (calls.Poll(&wait, 1, static_cast<int>(left)) == 0)) return std::unexpected(EAGAIN);
            continue;
        }
        // A write that takes nothing and reports nothing would repeat forever.
        return std::unexpected(n < 0 ? errno : EIO);
    }
    return {};
}

// A file kind that cannot be flushed at all (pipe, terminal, /dev/null) is no failure.
bool Flushed(int result) { return result == 0 || errno == EINVAL || errno == ENOTSUP; }

// ---- Extended attributes (the ACL among them) ----------------------------------------------------------

// The names of fd's extended attributes; none where the file system has none. Nothing when they cannot
// be read.
std::optional<std::vector<std::string>> AttributeNames(ResultFileCalls& calls, int fd) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t size = calls.ListAttributes(fd, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) return std::vector<std::string>{};
            return std::nullopt;
        }
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t got = calls.ListAttributes(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE) continue;  // grew in between
        if (got < 0) return std::nullopt;
        list.resize(static_cast<std::size_t>(got));
        std::vector<std::string> names;
        for (std::size_t start = 0; start < list.size();) {
            const std::size_t end = std::min(list.find('\0', start), list.size());
            if (end > start) names.emplace_back(list.substr(start, end - start));
            start = end + 1;
        }
        return names;
    }
    return std::nullopt;
}

// The value of one attribute; nothing when fd has none of that name; an error number when it cannot be read.
std::expected<std::optional<std::string>, int> AttributeValue(ResultFileCalls& calls, int fd, const std::string& name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t size = calls.GetAttribute(fd, name.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) return std::nullopt;
            return std::unexpected(errno);
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = calls.GetAttribute(fd, name.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return std::unexpected(errno);
        value.resize(static_cast<std::size_t>(got));
        return value;
    }
    return std::unexpected(ERANGE);
}

// Gives the new file exactly the extended attributes of the old one: those the new file got of its own
// (an ACL inherited from the folder's default) go unless the old file has them too; the old file's are
// set where the new file's differ. False when one cannot be read, set or removed.
bool CopyAttributes(ResultFileCalls& calls, int from, int to) {
    const auto wanted = AttributeNames(calls, from);
    const auto present = AttributeNames(calls, to);
    if (!wanted || !present) return false;
    for (const std::string& name : *present) {
        if (std::find(wanted->begin(), wanted->end(), name) != wanted->end()) continue;
        if (calls.RemoveAttribute(to, name.c_str()) != 0) return false;
    }
    for (const std::string& name : *wanted) {
        const auto value = AttributeValue(calls, from, name);
        if (!value || !*value) return false;
        const auto current = AttributeValue(calls, to, name);
        if (current && *current == *value) continue;  // such as a security label the kernel gave it alike
        if (calls.SetAttribute(to, name.c_str(), (*value)->data(), (*value)->size()) != 0) return false;
    }
    return true;
}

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

// ---- The system calls ------------------------------------------------------------------------------------

int ResultFileCalls::OpenAt(int folder, const char* name, int flags, mode_t mode) {
    return ::openat(folder, name, flags, mode);
}
ssize_t ResultFileCalls::Write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int ResultFileCalls::Sync(int fd) { return ::fsync(fd); }
int ResultFileCalls::SyncFileSystem(int fd) { return ::syncfs(fd); }
int ResultFileCalls::Close(int fd) { return ::close(fd); }
int ResultFileCalls::StatusAt(int folder, const char* name, struct stat* status, int flags) {
    return ::fstatat(folder, name, status, flags);
}
int ResultFileCalls::MountOf(int fd, std::uint64_t* mount_id, bool* mount_root) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0) return -1;
    if (!(status.stx_mask & STATX_MNT_ID)) return errno = ENOSYS, -1;
    *mount_id = status.stx_mnt_id;
    *mount_root =
        (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return 0;
}
ssize_t ResultFileCalls::ReadLinkAt(int folder, const char* name, char* buffer, std::size_t size) {
    return ::readlinkat(folder, name, buffer, size);
}
int ResultFileCalls::Truncate(int fd, off_t length) { return ::ftruncate(fd, length); }
off_t ResultFileCalls::Offset(int fd) { return ::lseek(fd, 0, SEEK_CUR); }
int ResultFileCalls::ChangeMode(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int ResultFileCalls::ChangeOwner(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
ssize_t ResultFileCalls::ListAttributes(int fd, char* names, std::size_t size) { return ::flistxattr(fd, names, size); }
ssize_t ResultFileCalls::GetAttribute(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
int ResultFileCalls::SetAttribute(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0);
}
int ResultFileCalls::RemoveAttribute(int fd, const char* name) { return ::fremovexattr(fd, name); }
int ResultFileCalls::RenameAt(int from_folder, const char* from, int to_folder, const char* to) {
    return ::renameat(from_folder, from, to_folder, to);
}
int ResultFileCalls::UnlinkAt(int folder, const char* name) { return ::unlinkat(folder, name, 0); }
int ResultFileCalls::DescriptorFlags(int fd) { return ::fcntl(fd, F_GETFL); }
int ResultFileCalls::Poll(pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
void ResultFileCalls::Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void RemoveUncommittedFiles() noexcept {
    for (Leftover& entry : leftovers)
        if (const int folder = entry.folder.load(std::memory_order_acquire); folder >= 0)
            ::unlinkat(folder, entry.name, 0);
}

// ---- The prepared file -----------------------------------------------------------------------------------

PreparedResultFile::PreparedResultFile(PreparedResultFile&& other) noexcept
    : calls_(other.calls_),
      path_(std::move(other.path_)),
      way_(other.way_),
      fd_(std::move(other.fd_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      existing_(std::move(other.existing_)),
      folder_(std::move(other.folder_)),
      sync_(std::move(other.sync_)),
      temporary_(std::exchange(other.temporary_, {})),
      target_(std::exchange(other.target_, {})),
      temporary_slot_(std::exchange(other.temporary_slot_, -1)),
      created_slot_(std::exchange(other.created_slot_, -1)),
      created_device_(other.created_device_),
      created_inode_(other.created_inode_),
      empty_first_(other.empty_first_),
      cut_at_end_(other.cut_at_end_) {}

PreparedResultFile::~PreparedResultFile() { Discard(); }

void PreparedResultFile::Forget(int& slot) noexcept {
    if (slot < 0) return;
    leftovers[slot].folder.store(-1, std::memory_order_release);
    leftovers[slot].claimed.store(false);
    slot = -1;
}

void PreparedResultFile::Discard() noexcept {
    Forget(temporary_slot_);
    if (!temporary_.empty()) calls_->UnlinkAt(folder_.get(), temporary_.c_str());
    temporary_.clear();
    if (created_slot_ >= 0) {
        // Only the file this run created, should another have been put in its place meanwhile.
        Forget(created_slot_);
        struct stat status {};
        if (calls_->StatusAt(folder_.get(), target_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            status.st_dev == created_device_ && status.st_ino == created_inode_)
            calls_->UnlinkAt(folder_.get(), target_.c_str());
    }
    descriptor_ = -1;
    fd_.Reset();
    existing_.Reset();
    sync_.Reset();
    folder_.Reset();
}

// ---- Settling the way --------------------------------------------------------------------------------

namespace {

// A folder opened to look in, and to flush when it may be read.
struct Folder {
    UniqueFd fd;
    bool readable = true;
};

}  // namespace

// The steps of PrepareResultFile, on the file being prepared: each either settles the way and hands the
// file back, or fails with the system's reason for the path.
class ResultFilePreparation {
public:
    using Result = std::expected<PreparedResultFile, Error>;

    ResultFilePreparation(const std::string& path, ResultFileCalls& calls, Clock::time_point reader_deadline)
        : file_(calls, path), calls_(calls), reader_deadline_(reader_deadline) {}

    Result Run() {
        const std::string& path = file_.path_;
        if (const auto fd = NamedDescriptor(path)) return UseDescriptor(*fd);
        name_ = std::string(NameOf(path));
        if (name_.empty()) return Refuse(EISDIR);
        auto folder = OpenFolder(FolderOf(path));
        if (!folder) return Refuse(folder.error());
        folder_ = std::move(*folder);

        struct stat link {};
        if (calls_.StatusAt(folder_.fd.get(), name_.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return NothingThere();
            return Refuse(errno);
        }
        through_link_ = S_ISLNK(link.st_mode);
        if (!through_link_) return Existing(OpenMayCreate());
        return ThroughLink();
    }

private:
    std::unexpected<Error> Refuse(int error_number) const { return Fail("open", file_.path_, error_number); }

    // The folder, for reading if it may be read (its flush needs that), else only as a place to look in.
    std::expected<Folder, int> OpenFolder(const std::string& text) {
        const int readable = calls_.OpenAt(AT_FDCWD, text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (readable >= 0) return Folder{calls_.Own(readable), true};
        if (errno != EACCES) return std::unexpected(errno);
        const int searchable = calls_.OpenAt(AT_FDCWD, text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (searchable < 0) return std::unexpected(errno);
        return Folder{calls_.Own(searchable), false};
    }

    // An open that may create the file, as the kernel judges it for this user: in a sticky folder it
    // refuses a regular file or a FIFO of someone else as protected_regular and protected_fifos say.
    int OpenMayCreate() {
        return calls_.OpenAt(folder_.fd.get(), name_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                             0666);
    }
    int OpenExisting() {
        return calls_.OpenAt(folder_.fd.get(), name_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
    }

    Result UseDescriptor(int fd) {
        const int flags = calls_.DescriptorFlags(fd);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return Refuse(EBADF);
        struct stat status {};
        if (calls_.StatusAt(fd, "", &status, AT_EMPTY_PATH) != 0) return Refuse(errno);
        file_.way_ = PreparedResultFile::Way::kDescriptor;
        file_.descriptor_ = fd;
        // What an older, longer result left after this one's end must not stay; an appending one only grows.
        file_.cut_at_end_ = S_ISREG(status.st_mode) && !(flags & O_APPEND);
        return std::move(file_);
    }

    // A symbolic link: the kernel follows it (and refuses a link planted in a sticky folder as
    // protected_symlinks says); only a link to a named descriptor is taken as that descriptor.
    Result ThroughLink() {
        UniqueFd fd = calls_.Own(OpenExisting());
        if (!fd) {
            if (errno == ENOENT) return DanglingLink();
            if (errno == ENXIO) return NoReader();
            return Refuse(errno);
        }
        if (const auto descriptor = DescriptorBehindLinks()) return UseDescriptor(*descriptor);
        return Existing(OpenMayCreate());
    }

    // Where a chain of links ends in /dev/stdout, /dev/fd/N and the like, that descriptor.
    std::optional<int> DescriptorBehindLinks() {
        std::string at = name_;  // relative to the path's folder, or absolute
        for (int hop = 0; hop < 40; ++hop) {
            char text[PATH_MAX];
            const ssize_t length = calls_.ReadLinkAt(folder_.fd.get(), at.c_str(), text, sizeof text);
            if (length < 0) return std::nullopt;
            const std::string_view target(text, static_cast<std::size_t>(length));
            if (const auto fd = NamedDescriptor(target)) return fd;
            at = target.starts_with('/') ? std::string(target) : FolderOf(at) + "/" + std::string(target);
            struct stat status {};
            if (calls_.StatusAt(folder_.fd.get(), at.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISLNK(status.st_mode))
                return std::nullopt;
        }
        return std::nullopt;
    }

    // Nothing at the path: the new file is made as an open would make it (the umask, or the folder's
    // default ACL, decides its permissions) and renamed into place once it holds the result.
    Result NothingThere() {
        file_.target_ = name_;
        file_.folder_ = std::move(folder_.fd);
        if (const int error_number = CreateTemporary(0666)) return Refuse(error_number);
        Replacing(UniqueFd(), folder_.readable);
        return std::move(file_);
    }

    // A link to a file that does not exist: the kernel creates the file it points to, which this run then
    // removes again unless a result takes its place.
    Result DanglingLink() {
        const SignalsHeld held;
        UniqueFd fd = calls_.Own(OpenMayCreate());
        if (!fd) return Refuse(errno);
        struct stat status {};
        if (calls_.StatusAt(fd.get(), "", &status, AT_EMPTY_PATH) == 0 && Locate(fd.get(), status)) {
            file_.created_device_ = status.st_dev;
            file_.created_inode_ = status.st_ino;
            file_.created_slot_ = Remember(file_.folder_.get(), file_.target_);
        }
        return Existing(fd.Release());
    }

    // A FIFO without a reader yet: opened without waiting, again and again, until a reader comes or the
    // deadline passes. A socket has no reader to wait for.
    Result NoReader() {
        struct stat status {};
        if (calls_.StatusAt(folder_.fd.get(), name_.c_str(), &status, 0) != 0 || !S_ISFIFO(status.st_mode))
            return Refuse(ENXIO);
        // The first attempt may create, for the kernel's judgement; later ones must not, should the FIFO go.
        int fd = OpenMayCreate();
        while (fd < 0) {
            if (errno != ENXIO) return Refuse(errno);
            const auto left = reader_deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) return Refuse(ENXIO);
            calls_.Pause(std::min(std::chrono::milliseconds(20), std::chrono::ceil<std::chrono::milliseconds>(left)));
            fd = OpenExisting();
        }
        return Existing(fd);
    }

    // An existing file, open for writing: replaced where a new file can take its place exactly, else
    // written in place.
    Result Existing(int opened) {
        if (opened < 0) {
            if (errno == ENXIO) return NoReader();
            return Refuse(errno);
        }
        UniqueFd fd = calls_.Own(opened);
        struct stat status {};
        if (calls_.StatusAt(fd.get(), "", &status, AT_EMPTY_PATH) != 0) return Refuse(errno);
        if (S_ISFIFO(status.st_mode)) {
            file_.way_ = PreparedResultFile::Way::kFifo;
            file_.fd_ = std::move(fd);
            return std::move(file_);
        }
        if (S_ISREG(status.st_mode) && status.st_nlink == 1) {
            const auto replaced = TryReplacing(fd, status);
            if (!replaced) return Refuse(replaced.error());
            if (*replaced) return std::move(file_);
        }
        file_.way_ = PreparedResultFile::Way::kInPlace;
        file_.fd_ = std::move(fd);
        file_.empty_first_ = S_ISREG(status.st_mode);
        return std::move(file_);
    }

    // Finds the folder and name of the file open as fd, for its replacement: the path's own unless a link
    // led elsewhere, where the kernel's name of the open file tells. False where it cannot be found again.
    bool Locate(int fd, const struct stat& status) {
        if (file_.folder_) return true;
        Folder folder;
        std::string name = name_;
        if (!through_link_) {
            folder = std::move(folder_);
        } else {
            char text[PATH_MAX];
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t length = calls_.ReadLinkAt(AT_FDCWD, self.c_str(), text, sizeof text);
            const std::string_view real(text, length > 0 ? static_cast<std::size_t>(length) : 0);
            if (!real.starts_with('/') || real.ends_with(" (deleted)")) return false;
            auto opened = OpenFolder(FolderOf(real));
            if (!opened) return false;
            folder = std::move(*opened);
            name = std::string(NameOf(real));
        }
        struct stat found {};
        if (calls_.StatusAt(folder.fd.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(found, status))
            return false;
        file_.folder_ = std::move(folder.fd);
        file_.target_ = std::move(name);
        folder_.readable = folder.readable;
        return true;
    }

    // Whether a rename can put a new file in the place of this one: not where the file is a mount point of
    // its own (a container's single-file volume), nor for another's file in a sticky folder.
    bool Renamable(int fd, const struct stat& status) {
        struct stat folder {};
        if (calls_.StatusAt(file_.folder_.get(), "", &folder, AT_EMPTY_PATH) != 0) return false;
        std::uint64_t file_mount = 0, folder_mount = 0;
        bool file_root = false, folder_root = false;
        if (calls_.MountOf(fd, &file_mount, &file_root) == 0 &&
            calls_.MountOf(file_.folder_.get(), &folder_mount, &folder_root) == 0) {
            if (file_root || file_mount != folder_mount) return false;
        } else if (folder.st_dev != status.st_dev) {
            return false;
        }
        const uid_t user = geteuid();
        return !(folder.st_mode & S_ISVTX) || user == 0 || status.st_uid == user || folder.st_uid == user;
    }

    // True when the file is to be replaced, false when it is to be written in place; an error number
    // when neither can be.
    std::expected<bool, int> TryReplacing(UniqueFd& fd, const struct stat& status) {
        if (!Locate(fd.get(), status) || !Renamable(fd.get(), status)) return false;
        if (const int error_number = CreateTemporary(0600)) {
            // A folder where no file may be created still lets the file itself be written.
            if (error_number == EACCES || error_number == EPERM || error_number == EROFS) return false;
            return std::unexpected(error_number);
        }
        if (!MadeAlike(fd.get(), status)) {
            file_.Forget(file_.temporary_slot_);
            calls_.UnlinkAt(file_.folder_.get(), file_.temporary_.c_str());
            file_.temporary_.clear();
            file_.fd_.Reset();
            return false;
        }
        Replacing(std::move(fd), folder_.readable);
        return true;
    }

    // The new file made like the old one but for its contents: owner, group (alone where only it needs
    // setting), permission bits, then the ACL and the other extended attributes. False where one of them
    // cannot be given to it.
    bool MadeAlike(int old_fd, const struct stat& old) {
        const int fd = file_.fd_.get();
        struct stat made {};
        if (calls_.StatusAt(fd, "", &made, AT_EMPTY_PATH) != 0) return false;
        if (made.st_uid != old.st_uid || made.st_gid != old.st_gid) {
            const uid_t owner = made.st_uid == old.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
            const gid_t group = made.st_gid == old.st_gid ? static_cast<gid_t>(-1) : old.st_gid;
            if (calls_.ChangeOwner(fd, owner, group) != 0) return false;
        }
        if (calls_.ChangeMode(fd, old.st_mode & 07777) != 0) return false;
        if (!CopyAttributes(calls_, old_fd, fd)) return false;
        // A set-group-ID bit the kernel dropped, an ACL that changed the group bits: not alike after all.
        if (calls_.StatusAt(fd, "", &made, AT_EMPTY_PATH) != 0) return false;
        return made.st_uid == old.st_uid && made.st_gid == old.st_gid &&
               (made.st_mode & 07777) == (old.st_mode & 07777);
    }

    // The hidden file the text goes to, beside the target in its folder, remembered for the handlers at
    // once. Gives 0, or the error number of the attempt to create it.
    int CreateTemporary(mode_t mode) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = TemporaryName(file_.target_);
            const SignalsHeld held;
            const int fd = calls_.OpenAt(file_.folder_.get(), name.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                file_.fd_ = calls_.Own(fd);
                file_.temporary_slot_ = Remember(file_.folder_.get(), name);
                file_.temporary_ = std::move(name);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    // Settles the replacement: the text goes to the temporary file, which takes the target's place in its
    // folder. A folder that may not be read cannot be flushed itself: the whole file system is, through a
    // second descriptor of the new file.
    void Replacing(UniqueFd existing, bool folder_readable) {
        file_.way_ = PreparedResultFile::Way::kReplace;
        file_.existing_ = std::move(existing);
        if (!folder_readable)
            file_.sync_ = calls_.Own(
                calls_.OpenAt(file_.folder_.get(), file_.temporary_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    }

    PreparedResultFile file_;
    ResultFileCalls& calls_;
    Clock::time_point reader_deadline_;
    std::string name_;           // the last part of the path
    Folder folder_;              // the folder the path names the file in
    bool through_link_ = false;  // the last part of the path is a symbolic link
};

std::expected<PreparedResultFile, Error> PrepareResultFile(const std::string& path, ResultFileCalls& calls,
                                                           Clock::time_point reader_deadline) {
    ResultFilePreparation preparation(path, calls, reader_deadline);
    return preparation.Run();
}

// ---- Putting the result in place -----------------------------------------------------------------------

namespace {

using StepFailure = std::pair<std::string_view, int>;  // the operation, and the system's error number

// The file written where it is: emptied first (a regular file), written, flushed and closed; closed also
// when a step fails.
std::expected<void, StepFailure> WriteInPlace(UniqueFd fd, bool empty_first, std::string_view text,
                                              ResultFileCalls& calls, Clock::time_point deadline) {
    if (empty_first && calls.Truncate(fd.get(), 0) != 0) return std::unexpected(StepFailure{"truncate", errno});
    if (const auto written = WriteAll(calls, fd.get(), text, deadline); !written)
        return std::unexpected(StepFailure{"write", written.error()});
    // The station reads the file as soon as the process has ended: it must be stored by then.
    if (!Flushed(calls.Sync(fd.get()))) return std::unexpected(StepFailure{"sync", errno});
    if (fd.Reset() != 0) return std::unexpected(StepFailure{"close", errno});
    return {};
}

// The process's own descriptor, written as it is, and cut at the end of the text where it asks for it.
std::expected<void, StepFailure> WriteToDescriptor(int fd, bool cut_at_end, std::string_view text,
                                                   ResultFileCalls& calls, Clock::time_point deadline) {
    if (const auto written = WriteAll(calls, fd, text, deadline); !written)
        return std::unexpected(StepFailure{"write", written.error()});
    if (!Flushed(calls.Sync(fd))) return std::unexpected(StepFailure{"sync", errno});
    if (cut_at_end) {
        const off_t end = calls.Offset(fd);
        if (end < 0 || calls.Truncate(fd, end) != 0) return std::unexpected(StepFailure{"truncate", errno});
    }
    return {};
}

// The temporary file written, flushed and closed, before it may take the old file's place.
std::expected<void, StepFailure> WriteTemporary(UniqueFd fd, std::string_view text, ResultFileCalls& calls,
                                                Clock::time_point deadline) {
    if (const auto written = WriteAll(calls, fd.get(), text, deadline); !written)
        return std::unexpected(StepFailure{"write", written.error()});
    if (!Flushed(calls.Sync(fd.get()))) return std::unexpected(StepFailure{"sync", errno});
    if (fd.Reset() != 0) return std::unexpected(StepFailure{"close", errno});
    return {};
}

}  // namespace

std::expected<void, Error> CommitResultFile(PreparedResultFile& file, const ResultSet& results) {
    using Way = PreparedResultFile::Way;
    ResultFileCalls& calls = *file.calls_;
    const std::string text = FormatResultFile(results);
    // Only a reader that does not read makes a write wait; it gets this long to take the text.
    const Clock::time_point deadline = Clock::now() + kFifoWriteLimit;

    // Any failure from here on: the temporary file goes, the replaced file stays as it was.
    const auto fail = [&file](const StepFailure& step) {
        file.Discard();
        return Fail(step.first, file.path_, step.second);
    };
    // The result is in place: a file this run created for it stays, whatever else is let go.
    const auto done = [&file]() -> std::expected<void, Error> {
        file.Forget(file.created_slot_);
        file.Discard();
        return {};
    };

    std::expected<void, StepFailure> written;
    switch (file.way_) {
        case Way::kDescriptor:
            written = WriteToDescriptor(file.descriptor_, file.cut_at_end_, text, calls, deadline);
            break;
        case Way::kInPlace:
        case Way::kFifo: written = WriteInPlace(std::move(file.fd_), file.empty_first_, text, calls, deadline); break;
        case Way::kReplace: written = WriteTemporary(std::move(file.fd_), text, calls, deadline); break;
    }
    if (!written) return fail(written.error());
    if (file.way_ != Way::kReplace) return done();

    if (calls.RenameAt(file.folder_.get(), file.temporary_.c_str(), file.folder_.get(), file.target_.c_str()) != 0) {
        const int error_number = errno;
        // Whatever kept the new file from taking the old one's place, the old one can still take the text.
        if (!file.existing_) return fail({"rename", error_number});
        if (const auto in_place = WriteInPlace(std::move(file.existing_), true, text, calls, deadline); !in_place)
            return fail(in_place.error());
        return done();
    }
    file.Forget(file.temporary_slot_);
    file.temporary_.clear();
    // The rename lives in the folder, which must reach the storage device too.
    const bool flushed = Flushed(file.sync_ ? calls.SyncFileSystem(file.sync_.get()) : calls.Sync(file.folder_.get()));
    const int error_number = errno;
    (void)done();
    if (!flushed) return Fail("sync folder of", file.path_, error_number);
    return {};
}

std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path) {
    ResultFileCalls calls;
    return WriteResultFile(results, path, calls);
}

std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path, ResultFileCalls& calls) {
    auto file = PrepareResultFile(path, calls, Clock::now() + std::chrono::seconds(30));
    if (!file) return std::unexpected(std::move(file.error()));
    return CommitResultFile(*file, results);
}

}  // namespace vantrel
