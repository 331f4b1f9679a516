#include "ResultFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

namespace {

using namespace result_way;

// The file this run created through a dangling link, at place: removed, unless another has been put in
// its place meanwhile.
void RemoveCreated(ResultFileCalls& calls, const Place& place, CreatedFile& created) noexcept {
    if (created.slot < 0) return;
    Forget(std::exchange(created.slot, -1));
    struct stat status {};
    if (calls.StatusAt(place.folder.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_dev == created.device && status.st_ino == created.inode)
        calls.UnlinkAt(place.folder.get(), place.name.c_str());
}

// The result is there: a file created for it stays.
void Keep(CreatedFile& created) noexcept { Forget(std::exchange(created.slot, -1)); }

// What each way lets go of when the prepared file goes, taken over by a commit or not.
void LetGo(ResultFileCalls& calls, ReplaceWhole& way) noexcept {
    Forget(std::exchange(way.temporary_slot, -1));
    if (!way.temporary.empty()) calls.UnlinkAt(way.target.folder.get(), way.temporary.c_str());
    way.temporary.clear();
    RemoveCreated(calls, way.target, way.created);
    way.fd.Reset();
    way.existing.Reset();
    way.sync.Reset();
    way.target.folder.Reset();
}
void LetGo(ResultFileCalls& calls, WriteInPlace& way) noexcept {
    RemoveCreated(calls, way.place, way.created);
    way.fd.Reset();
    way.place.folder.Reset();
}
void LetGo(ResultFileCalls&, WriteToFifo& way) noexcept { way.fd.Reset(); }
void LetGo(ResultFileCalls&, WriteToDescriptor& way) noexcept { way.fd = -1; }

// A way moved from: it names nothing for its new owner to lose.
void Disown(ReplaceWhole& way) noexcept {
    way.temporary.clear();
    way.temporary_slot = -1;
    way.created.slot = -1;
}
void Disown(WriteInPlace& way) noexcept { way.created.slot = -1; }
void Disown(WriteToFifo&) noexcept {}
void Disown(WriteToDescriptor& way) noexcept { way.fd = -1; }

// Calls act on the way held. Not std::visit, which throws for a variant without a value (never so here) and
// so does not serve where nothing may throw.
template <typename Act>
void OnWay(AnyWay& held, Act act) noexcept {
    if (auto* way = std::get_if<ReplaceWhole>(&held)) act(*way);
    if (auto* way = std::get_if<WriteInPlace>(&held)) act(*way);
    if (auto* way = std::get_if<WriteToFifo>(&held)) act(*way);
    if (auto* way = std::get_if<WriteToDescriptor>(&held)) act(*way);
}

using Way = PreparedResultFile::Way;
Way WayOf(const ReplaceWhole&) { return Way::kReplace; }
Way WayOf(const WriteInPlace&) { return Way::kInPlace; }
Way WayOf(const WriteToFifo&) { return Way::kFifo; }
Way WayOf(const WriteToDescriptor&) { return Way::kDescriptor; }

bool IsRegularFile(ResultFileCalls& calls, int fd) {
    struct stat status {};
    return calls.StatusAt(fd, "", &status, AT_EMPTY_PATH) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

PreparedResultFile::PreparedResultFile(PreparedResultFile&& other) noexcept
    : calls_(other.calls_), path_(std::move(other.path_)), way_(std::move(other.way_)) {
    OnWay(other.way_, [](auto& way) { Disown(way); });
}

PreparedResultFile::~PreparedResultFile() { Discard(); }

PreparedResultFile::Way PreparedResultFile::way() const {
    return std::visit([](const auto& way) { return WayOf(way); }, way_);
}

const std::string& PreparedResultFile::TemporaryName() const {
    static const std::string kNone;
    const auto* replace = std::get_if<ReplaceWhole>(&way_);
    return replace ? replace->temporary : kNone;
}

bool PreparedResultFile::ChangesRegularFile() const {
    switch (way()) {
        case Way::kReplace: return true;
        case Way::kFifo: return false;
        case Way::kInPlace: return IsRegularFile(*calls_, std::get<WriteInPlace>(way_).fd.get());
        case Way::kDescriptor: return IsRegularFile(*calls_, std::get<WriteToDescriptor>(way_).fd);
    }
    return false;
}

void PreparedResultFile::Discard() noexcept {
    OnWay(way_, [this](auto& way) { LetGo(*calls_, way); });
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

// Each way's writing of the text, up to where the result is in place. A failure leaves what the
// prepared file holds for it to let go of.
std::expected<void, StepFailure> Store(ResultFileCalls& calls, WriteToDescriptor& way, std::string_view text,
                                       Clock::time_point deadline) {
    // The process's own descriptor, written as it is, and cut at the end of the text where it asks for it.
    std::size_t written = 0;
    if (const auto wrote = WriteAll(calls, way.fd, text, deadline, written); !wrote)
        return std::unexpected(StepFailure{"write", wrote.error()});
    if (!Flushed(calls.Sync(way.fd))) return std::unexpected(StepFailure{"sync", errno});
    if (way.cut_at_end) {
        const off_t end = calls.Offset(way.fd);
        if (end < 0 || calls.Truncate(way.fd, end) != 0) return std::unexpected(StepFailure{"truncate", errno});
    }
    return {};
}

std::expected<void, StepFailure> Store(ResultFileCalls& calls, WriteToFifo& way, std::string_view text,
                                       Clock::time_point deadline) {
    return WriteAndClose(std::move(way.fd), Writing::kAsIs, text, calls, deadline);
}

std::expected<void, StepFailure> Store(ResultFileCalls& calls, WriteInPlace& way, std::string_view text,
                                       Clock::time_point deadline) {
    if (const auto written = WriteAndClose(std::move(way.fd), way.regular ? Writing::kLockedInPlace : Writing::kAsIs,
                                           text, calls, deadline);
        !written)
        return written;
    Keep(way.created);
    return {};
}

std::expected<void, StepFailure> Store(ResultFileCalls& calls, ReplaceWhole& way, std::string_view text,
                                       Clock::time_point deadline) {
    if (const auto written = WriteAndClose(std::move(way.fd), way.reserved > 0 ? Writing::kCutFirst : Writing::kAsIs,
                                           text, calls, deadline, way.reserved);
        !written)
        return written;
    const int folder = way.target.folder.get();
    if (calls.RenameAt(folder, way.temporary.c_str(), folder, way.target.name.c_str()) != 0) {
        const StepFailure failed{"rename", errno};
        // Whatever kept the new file from taking the old one's place, the old one can still take the text.
        if (!way.existing) return std::unexpected(failed);
        // Not where the old file has gone too, as with its folder removed: the text would be nowhere.
        struct stat old {};
        if (calls.StatusAt(way.existing.get(), "", &old, AT_EMPTY_PATH) != 0 || old.st_nlink == 0)
            return std::unexpected(failed);
        if (const auto in_place =
                WriteAndClose(std::move(way.existing), Writing::kLockedInPlace, text, calls, deadline);
            !in_place)
            return in_place;
        Keep(way.created);
        return {};
    }
    Forget(std::exchange(way.temporary_slot, -1));
    way.temporary.clear();
    // The rename lives in the folder, which must reach the storage device too.
    const bool flushed = Flushed(way.sync ? calls.SyncFileSystem(way.sync.get()) : calls.Sync(folder));
    const int error_number = errno;
    Keep(way.created);
    if (!flushed) return std::unexpected(StepFailure{"sync folder of", error_number});
    return {};
}

}  // namespace

std::expected<void, Error> CommitResultFile(PreparedResultFile& file, const ResultSet& results) {
    ResultFileCalls& calls = *file.calls_;
    const std::string text = FormatResultFile(results);
    // Only a reader that does not read makes a write wait; it gets this long to take the text.
    const Clock::time_point deadline = calls.Now() + kFifoWriteLimit;
    const auto stored = std::visit([&](auto& way) { return Store(calls, way, text, deadline); }, file.way_);
    // A failure before the rename leaves the replaced file as it was, the temporary file gone.
    file.Discard();
    if (!stored) return Fail(stored.error().first, file.path_, stored.error().second);
    return {};
}

std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path) {
    ResultFileCalls calls;
    return WriteResultFile(results, path, calls);
}

std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path, ResultFileCalls& calls) {
    auto file = PrepareResultFile(path, calls, calls.Now() + kUnlimitedWait);
    if (!file) return std::unexpected(std::move(file.error()));
    return CommitResultFile(*file, results);
}

}  // namespace vantrel
