#include "ResultFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "ProcessEdge.h"
#include "ResultFileInternal.h"

namespace vantrel {

namespace result_file {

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

std::string TemporaryName(ResultFileCalls& calls, std::string_view target) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6];
    if (calls.Random(random, sizeof random) != static_cast<ssize_t>(sizeof random)) {
        timespec now{};
        (void)calls.RealTime(&now);
        unsigned long long seed =
            static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(calls.ProcessId()) << 20);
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

namespace {

// Files created by a preparation and not yet taken over by a commit, by folder descriptor and name, so
// that a handler can remove them without allocating. The process-wide state these handlers need.
struct Leftover {
    std::atomic<bool> claimed{false};
    std::atomic<int> folder{-1};  // set last, cleared first: a handler reads the name only while it is set
    char name[NAME_MAX + 1] = {};
};
Leftover leftovers[8];

}  // namespace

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

void Forget(int slot) noexcept {
    if (slot < 0) return;
    leftovers[slot].folder.store(-1, std::memory_order_release);
    leftovers[slot].claimed.store(false);
}

}  // namespace result_file

namespace {

using namespace result_file;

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

// Writes all of text, continuing after short writes and interruptions; written counts what went. A
// descriptor that cannot take more (a FIFO whose reader does not read) is waited for until deadline; so is
// a descriptor that blocks, such as a pipe or a terminal the station gave, whose write is interrupted then.
std::expected<void, int> WriteAll(ResultFileCalls& calls, int fd, std::string_view text, Clock::time_point deadline,
                                  std::size_t& written) {
    const WriteDeadline wake(deadline);
    written = 0;
    while (written < text.size()) {
        const ssize_t n = calls.Write(fd, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            if (written < text.size() && calls.Now() >= deadline) return std::unexpected(EAGAIN);
            continue;
        }
        // Not retried blindly: an interruption is how the deadline ends a write that blocks.
        if (n < 0 && errno == EINTR) {
            if (calls.Now() >= deadline) return std::unexpected(EAGAIN);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - calls.Now()).count();
            pollfd wait{fd, POLLOUT, 0};
            if (left <= 0 || (calls.Poll(&wait, 1, static_cast<int>(left)) == 0)) return std::unexpected(EAGAIN);
            continue;
        }
        // A write that takes nothing and reports nothing would repeat forever.
        return std::unexpected(n < 0 ? errno : EIO);
    }
    return {};
}

// The lock that makes cutting, writing and flushing a file in place one step among runs, waited for
// until deadline. Where the file system has no such locks, the file is written without.
std::expected<void, int> LockForWriting(ResultFileCalls& calls, int fd, Clock::time_point deadline) {
    for (;;) {
        if (Uninterrupted([&] { return calls.LockWhole(fd, F_WRLCK); }) == 0) return {};
        if (errno != EAGAIN && errno != EACCES) return {};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - calls.Now());
        if (left <= std::chrono::milliseconds::zero()) return std::unexpected(EAGAIN);
        calls.Pause(std::min(std::chrono::milliseconds(10), left));
    }
}

// A file kind that cannot be flushed at all (pipe, terminal, /dev/null) is no failure.
bool Flushed(int result) { return result == 0 || errno == EINVAL || errno == ENOTSUP; }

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
      in_place_regular_(other.in_place_regular_),
      reserved_(other.reserved_),
      cut_at_end_(other.cut_at_end_) {}

PreparedResultFile::~PreparedResultFile() { Discard(); }

bool PreparedResultFile::ChangesRegularFile() const {
    if (way_ == Way::kReplace) return true;
    if (way_ == Way::kFifo) return false;
    struct stat status {};
    const int fd = way_ == Way::kDescriptor ? descriptor_ : fd_.get();
    return calls_->StatusAt(fd, "", &status, AT_EMPTY_PATH) == 0 && S_ISREG(status.st_mode);
}

void PreparedResultFile::Forget(int& slot) noexcept {
    result_file::Forget(slot);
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

// ---- Putting the result in place -----------------------------------------------------------------------

namespace {

using StepFailure = std::pair<std::string_view, int>;  // the operation, and the system's error number

// How a file is written: the temporary file, cut from the space reserved to the result's length first;
// a regular file in place, the same under the lock among runs; anything else as it is.
enum class Writing { kAsIs, kCutFirst, kLockedInPlace };

// The file written, flushed and closed (closed also when a step fails, which gives up the lock too).
// reserved: the temporary file's length, the room reserved.
std::expected<void, StepFailure> WriteAndClose(UniqueFd fd, Writing how, std::string_view text, ResultFileCalls& calls,
                                               Clock::time_point deadline, off_t reserved = 0) {
    const off_t length = static_cast<off_t>(text.size());
    off_t longer = reserved;  // how long the file is now, if longer than the text
    if (how == Writing::kLockedInPlace) {
        if (const auto locked = LockForWriting(calls, fd.get(), deadline); !locked)
            return std::unexpected(StepFailure{"write", locked.error()});
        struct stat status {};
        longer = calls.StatusAt(fd.get(), "", &status, AT_EMPTY_PATH) == 0 ? status.st_size : length + 1;
    }
    // Cut first, so that a failure leaves the old text whole; a longer text only grows the file.
    if (how != Writing::kAsIs && longer > length && calls.Truncate(fd.get(), length) != 0)
        return std::unexpected(StepFailure{"truncate", errno});
    std::size_t written = 0;
    if (const auto wrote = WriteAll(calls, fd.get(), text, deadline, written); !wrote) {
        // No older text behind the part that went: the file holds that part only.
        if (how == Writing::kLockedInPlace) (void)calls.Truncate(fd.get(), static_cast<off_t>(written));
        return std::unexpected(StepFailure{"write", wrote.error()});
    }
    // The station reads the file as soon as the process has ended: it must be stored by then.
    if (!Flushed(calls.Sync(fd.get()))) return std::unexpected(StepFailure{"sync", errno});
    if (how == Writing::kLockedInPlace) {
        // A file whose last name went meanwhile (its folder removed) holds the result nowhere.
        struct stat status {};
        if (calls.StatusAt(fd.get(), "", &status, AT_EMPTY_PATH) == 0 && status.st_nlink == 0)
            return std::unexpected(StepFailure{"write", ENOENT});
    }
    if (fd.Reset() != 0) return std::unexpected(StepFailure{"close", errno});
    return {};
}

// The process's own descriptor, written as it is, and cut at the end of the text where it asks for it.
std::expected<void, StepFailure> WriteToDescriptor(int fd, bool cut_at_end, std::string_view text,
                                                   ResultFileCalls& calls, Clock::time_point deadline) {
    std::size_t written = 0;
    if (const auto wrote = WriteAll(calls, fd, text, deadline, written); !wrote)
        return std::unexpected(StepFailure{"write", wrote.error()});
    if (!Flushed(calls.Sync(fd))) return std::unexpected(StepFailure{"sync", errno});
    if (cut_at_end) {
        const off_t end = calls.Offset(fd);
        if (end < 0 || calls.Truncate(fd, end) != 0) return std::unexpected(StepFailure{"truncate", errno});
    }
    return {};
}

}  // namespace

std::expected<void, Error> CommitResultFile(PreparedResultFile& file, const ResultSet& results) {
    using Way = PreparedResultFile::Way;
    ResultFileCalls& calls = *file.calls_;
    const std::string text = FormatResultFile(results);
    // Only a reader that does not read makes a write wait; it gets this long to take the text.
    const Clock::time_point deadline = calls.Now() + kFifoWriteLimit;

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
        case Way::kFifo:
            written =
                WriteAndClose(std::move(file.fd_), file.in_place_regular_ ? Writing::kLockedInPlace : Writing::kAsIs,
                              text, calls, deadline);
            break;
        case Way::kReplace:
            written = WriteAndClose(std::move(file.fd_), file.reserved_ > 0 ? Writing::kCutFirst : Writing::kAsIs, text,
                                    calls, deadline, file.reserved_);
            break;
    }
    if (!written) return fail(written.error());
    if (file.way_ != Way::kReplace) return done();

    if (calls.RenameAt(file.folder_.get(), file.temporary_.c_str(), file.folder_.get(), file.target_.c_str()) != 0) {
        const int error_number = errno;
        // Whatever kept the new file from taking the old one's place, the old one can still take the text.
        if (!file.existing_) return fail({"rename", error_number});
        // Not where the old file has gone too, as with its folder removed: the text would be nowhere.
        struct stat old {};
        if (calls.StatusAt(file.existing_.get(), "", &old, AT_EMPTY_PATH) != 0 || old.st_nlink == 0)
            return fail({"rename", error_number});
        if (const auto in_place =
                WriteAndClose(std::move(file.existing_), Writing::kLockedInPlace, text, calls, deadline);
            !in_place)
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
    auto file = PrepareResultFile(path, calls, calls.Now() + std::chrono::seconds(30));
    if (!file) return std::unexpected(std::move(file.error()));
    return CommitResultFile(*file, results);
}

}  // namespace vantrel
