// How the result file is going to be stored, settled and tried before the call (PrepareResultFile).

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ResultFile.h"
#include "ResultFileAttributes.h"
#include "ResultFileInternal.h"
#include "ResultFileLinks.h"

namespace vantrel {

namespace {

using namespace result_file;
using namespace result_way;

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

    ResultFilePreparation(const std::string& path, ResultFileCalls& calls, Clock::time_point reader_deadline,
                          bool check_only)
        : file_(calls, path), calls_(calls), reader_deadline_(reader_deadline), check_only_(check_only) {}

    Result Run() {
        const std::string& path = file_.path_;
        if (const auto fd = NamedDescriptor(path)) return UseDescriptor(*fd);
        name_ = std::string(NameOf(path));
        if (name_.empty()) return Refuse(EISDIR);
        auto links = FollowLinks(calls_, path);
        if (!links) return Refuse(links.error());
        links_ = std::move(*links);
        auto folder = OpenFolder(FolderOf(path));
        if (!folder) return Refuse(folder.error());
        folder_ = std::move(*folder);

        struct stat link {};
        if (calls_.StatusAt(folder_.fd.get(), name_.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return NothingThere();
            return Refuse(errno);
        }
        through_link_ = S_ISLNK(link.st_mode);
        // A check leaves a FIFO unopened: its reader would take the close for an empty result.
        if (struct stat target{}; check_only_ && calls_.StatusAt(folder_.fd.get(), name_.c_str(), &target, 0) == 0 &&
                                  S_ISFIFO(target.st_mode)) {
            file_.way_.emplace<WriteToFifo>();
            return std::move(file_);
        }
        if (!through_link_) return Existing(OpenMayCreate());
        return ThroughLink();
    }

private:
    std::unexpected<Error> Refuse(int error_number) const { return Fail("open", file_.path_, error_number); }

    // The replacement, filled in until the preparation settles on its way.
    ReplaceWhole& Draft() { return std::get<ReplaceWhole>(file_.way_); }

    // The folder, for reading if it may be read (its flush needs that), else only as a place to look in.
    std::expected<Folder, int> OpenFolder(const std::string& text) {
        auto readable = calls_.Open(AT_FDCWD, text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable) return Folder{std::move(*readable), true};
        if (readable.error() != EACCES) return std::unexpected(readable.error());
        auto searchable = calls_.Open(AT_FDCWD, text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!searchable) return std::unexpected(searchable.error());
        return Folder{std::move(*searchable), false};
    }

    // An open that may create the file, as the kernel judges it for this user: in a sticky folder it
    // refuses a regular file or a FIFO of someone else as protected_regular and protected_fifos say.
    std::expected<UniqueFd, int> OpenMayCreate() {
        return calls_.Open(folder_.fd.get(), name_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                           0666);
    }
    std::expected<UniqueFd, int> OpenExisting() {
        return calls_.Open(folder_.fd.get(), name_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }

    Result UseDescriptor(int fd) {
        const int flags = calls_.DescriptorFlags(fd);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return Refuse(EBADF);
        struct stat status {};
        if (calls_.StatusAt(fd, "", &status, AT_EMPTY_PATH) != 0) return Refuse(errno);
        if (ReaderGone(fd, status)) return Refuse(EPIPE);
        // What an older, longer result left after this one's end must not stay; an appending one only grows.
        file_.way_.emplace<WriteToDescriptor>(WriteToDescriptor{fd, S_ISREG(status.st_mode) && !(flags & O_APPEND)});
        return std::move(file_);
    }

    // A symbolic link: the kernel follows it (and refuses a link planted in a sticky folder as
    // protected_symlinks says); only a link to a named descriptor is taken as that descriptor.
    Result ThroughLink() {
        // Held open while the links are read, so that what they lead to stays the file opened.
        const auto opened = OpenExisting();
        if (!opened) {
            if (opened.error() == ENOENT) return DanglingLink();
            if (opened.error() == ENXIO) return NoReader();
            return Refuse(opened.error());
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
        Draft().target = Place{std::move(folder_.fd), name_};
        // A new name there could never be taken away again, nor a hidden file removed.
        if (Unchangeable(Draft().target.folder.get())) return Refuse(EPERM);
        if (const auto created = CreateTemporary(0666); !created) return Refuse(created.error());
        if (const auto reserved = ReserveTemporary(0); !reserved) return Refuse(reserved.error());
        Replacing(UniqueFd(), folder_.readable);
        return std::move(file_);
    }

    // A link to a file that does not exist: the kernel creates the file it points to, which this run then
    // removes again unless a result takes its place.
    Result DanglingLink() {
        // A file created where it could not be removed again would stay after a failed call.
        if (!links_.resolved.empty()) {
            auto folder = OpenFolder(FolderOf(links_.resolved));
            if (folder && Unchangeable(folder->fd.get())) return Refuse(EPERM);
        }
        const SignalsHeld held(calls_);
        auto fd = OpenMayCreate();
        if (!fd) return Refuse(fd.error());
        struct stat status {};
        if (calls_.StatusAt(fd->get(), "", &status, AT_EMPTY_PATH) == 0 && Locate(status)) {
            const Place& place = Draft().target;
            Draft().created = CreatedFile{status.st_dev, status.st_ino, Remember(place.folder.get(), place.name)};
        }
        return Existing(std::move(fd));
    }

    // A FIFO without a reader yet: opened without waiting, again and again, until a reader comes or the
    // deadline passes. A socket has no reader to wait for.
    Result NoReader() {
        struct stat status {};
        if (calls_.StatusAt(folder_.fd.get(), name_.c_str(), &status, 0) != 0 || !S_ISFIFO(status.st_mode))
            return Refuse(ENXIO);
        // The first attempt may create, for the kernel's judgement; later ones must not, should the FIFO go.
        auto fd = OpenMayCreate();
        while (!fd) {
            if (fd.error() != ENXIO) return Refuse(fd.error());
            const auto left = reader_deadline_ - calls_.Now();
            if (left <= Clock::duration::zero()) return Refuse(ENXIO);
            calls_.Pause(std::min(std::chrono::milliseconds(20), std::chrono::ceil<std::chrono::milliseconds>(left)));
            fd = OpenExisting();
        }
        return Existing(std::move(fd));
    }

    // An existing file, open for writing: replaced where a new file can take its place exactly, else
    // written in place.
    Result Existing(std::expected<UniqueFd, int> opened) {
        if (!opened) {
            if (opened.error() == ENXIO) return NoReader();
            return Refuse(opened.error());
        }
        UniqueFd fd = std::move(*opened);
        struct stat status {};
        if (calls_.StatusAt(fd.get(), "", &status, AT_EMPTY_PATH) != 0) return Refuse(errno);
        // Through another user's link, only the file judged: not one put in its place since.
        if (links_.judged && links_.found && !SameFile(status, links_.led_to)) return Refuse(EACCES);
        if (S_ISFIFO(status.st_mode)) {
            if (ReaderGone(fd.get(), status)) return Refuse(EPIPE);
            file_.way_.emplace<WriteToFifo>(WriteToFifo{std::move(fd)});
            return std::move(file_);
        }
        if (S_ISREG(status.st_mode) && status.st_nlink == 1) {
            const auto replaced = TryReplacing(fd, status);
            if (!replaced) return Refuse(replaced.error());
            if (*replaced) return std::move(file_);
        }
        if (S_ISREG(status.st_mode)) {
            // Replaced by another run while this one looked at it: the path names the new file now.
            struct stat now {};
            if (calls_.StatusAt(fd.get(), "", &now, AT_EMPTY_PATH) == 0 && now.st_nlink == 0) {
                replaced_meanwhile = true;
                return Refuse(ENOENT);
            }
            // Beyond its end, so that what it holds stays as it is until the result is there.
            if (const auto reserved = Reserve(fd.get(), FALLOC_FL_KEEP_SIZE, status.st_size); !reserved)
                return Refuse(reserved.error());
        }
        // Where the file was found, and a file created there, stay with it.
        WriteInPlace in_place{std::move(fd), S_ISREG(status.st_mode), std::move(Draft().target), Draft().created};
        Draft().created.slot = -1;
        file_.way_ = std::move(in_place);
        return std::move(file_);
    }

    // Finds the folder and name of the file open as fd, for its replacement: the path's own unless a link
    // led elsewhere, where the links followed one by one tell. False where it cannot be found again.
    bool Locate(const struct stat& status) {
        if (Draft().target.folder) return true;
        Folder folder;
        std::string name = name_;
        if (!through_link_) {
            folder = std::move(folder_);
        } else {
            // Where the links led, as they were followed one by one.
            if (links_.resolved.empty()) return false;
            auto opened = OpenFolder(FolderOf(links_.resolved));
            if (!opened) return false;
            folder = std::move(*opened);
            name = std::string(NameOf(links_.resolved));
        }
        struct stat found {};
        if (calls_.StatusAt(folder.fd.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(found, status))
            return false;
        Draft().target = Place{std::move(folder.fd), std::move(name)};
        folder_.readable = folder.readable;
        return true;
    }

    // Whether a rename can put a new file in the place of this one: not where the file is a mount point of
    // its own (a container's single-file volume), nor for another's file in a sticky folder.
    bool Renamable(int fd, const struct stat& status) {
        struct stat folder {};
        const int folder_fd = Draft().target.folder.get();
        if (calls_.StatusAt(folder_fd, "", &folder, AT_EMPTY_PATH) != 0) return false;
        std::uint64_t file_mount = 0, folder_mount = 0;
        bool file_root = false, folder_root = false;
        if (calls_.MountOf(fd, &file_mount, &file_root) == 0 &&
            calls_.MountOf(folder_fd, &folder_mount, &folder_root) == 0) {
            if (file_root || file_mount != folder_mount) return false;
        } else if (folder.st_dev != status.st_dev) {
            return false;
        }
        const uid_t user = calls_.EffectiveUser();
        return !(folder.st_mode & S_ISVTX) || user == 0 || status.st_uid == user || folder.st_uid == user;
    }

    // True when the file is to be replaced, false when it is to be written in place; an error number
    // when neither can be.
    std::expected<bool, int> TryReplacing(UniqueFd& fd, const struct stat& status) {
        if (!Locate(status) || !Renamable(fd.get(), status)) return false;
        // An append-only or immutable folder lets no file be renamed over another, nor a hidden one go.
        ReplaceWhole& draft = Draft();
        if (Unchangeable(draft.target.folder.get())) return false;
        if (const auto created = CreateTemporary(0600); !created) {
            // A folder where no file may be created still lets the file itself be written.
            const int error_number = created.error();
            if (error_number == EACCES || error_number == EPERM || error_number == EROFS) return false;
            return std::unexpected(error_number);
        }
        if (!MadeAlike(fd.get(), status)) {
            Forget(std::exchange(draft.temporary_slot, -1));
            calls_.UnlinkAt(draft.target.folder.get(), draft.temporary.c_str());
            draft.temporary.clear();
            draft.fd.Reset();
            return false;
        }
        if (const auto reserved = ReserveTemporary(status.st_size); !reserved) return std::unexpected(reserved.error());
        Replacing(std::move(fd), folder_.readable);
        return true;
    }

    // The new file made like the old one but for its contents: owner, group (alone where only it needs
    // setting), permission bits, then the ACL and the other extended attributes. False where one of them
    // cannot be given to it.
    bool MadeAlike(int old_fd, const struct stat& old) {
        const int fd = Draft().fd.get();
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

    // Room for the result, taken now so that a full disk, a used-up quota or a file-size limit fails the
    // run before the call: as much as the old file holds, and at least kReservedResultBytes. False where
    // the file system cannot reserve (the run goes on as without).
    std::expected<bool, int> Reserve(int fd, int mode, off_t old_size) {
        const off_t size = std::max(old_size, kReservedResultBytes);
        if (calls_.FileSizeLimit() < static_cast<std::uint64_t>(size)) return std::unexpected(EFBIG);
        // A check reserves nothing beyond a file's end: the room would stay with the file.
        if (check_only_ && (mode & FALLOC_FL_KEEP_SIZE)) return true;
        if (Uninterrupted([&] { return calls_.Reserve(fd, mode, size); }) == 0) return true;
        if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
        return std::unexpected(errno);
    }
    // The temporary file's room, which makes it that long until the result is cut to its own length.
    std::expected<void, int> ReserveTemporary(off_t old_size) {
        const auto reserved = Reserve(Draft().fd.get(), 0, old_size);
        if (!reserved) return std::unexpected(reserved.error());
        if (*reserved) Draft().reserved = std::max(old_size, kReservedResultBytes);
        return {};
    }

    // An append-only or immutable folder (or file): nothing in it may be renamed or removed.
    bool Unchangeable(int fd) {
        std::uint64_t flags = 0;
        return calls_.AttributeFlags(fd, &flags) == 0 && (flags & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
    }

    // A pipe, FIFO or socket whose reader has gone already: the text could never arrive.
    bool ReaderGone(int fd, const struct stat& status) {
        if (!S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode)) return false;
        pollfd ready{fd, POLLOUT, 0};
        return calls_.Poll(&ready, 1, 0) > 0 && (ready.revents & (POLLERR | POLLHUP)) != 0;
    }

    // The hidden file the text goes to, beside the target in its folder, remembered for the handlers at
    // once. Fails with the error number of the attempt to create it.
    std::expected<void, int> CreateTemporary(mode_t mode) {
        ReplaceWhole& draft = Draft();
        const int folder = draft.target.folder.get();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = TemporaryName(calls_, draft.target.name);
            const SignalsHeld held(calls_);
            auto fd = calls_.Open(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd) {
                draft.fd = std::move(*fd);
                draft.temporary_slot = Remember(folder, name);
                draft.temporary = std::move(name);
                return {};
            }
            if (fd.error() != EEXIST) return std::unexpected(fd.error());
        }
        return std::unexpected(EEXIST);
    }

    // Settles the replacement: the text goes to the temporary file, which takes the target's place in its
    // folder. A folder that may not be read cannot be flushed itself: the whole file system is, through a
    // second descriptor of the new file.
    void Replacing(UniqueFd existing, bool folder_readable) {
        ReplaceWhole& draft = Draft();
        draft.existing = std::move(existing);
        if (folder_readable) return;
        if (auto sync =
                calls_.Open(draft.target.folder.get(), draft.temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC))
            draft.sync = std::move(*sync);
    }

public:
    bool replaced_meanwhile = false;  // the file opened had lost its name when looked at: to be tried again

private:
    PreparedResultFile file_;
    ResultFileCalls& calls_;
    Clock::time_point reader_deadline_;
    std::string name_;           // the last part of the path
    Folder folder_;              // the folder the path names the file in
    bool through_link_ = false;  // the last part of the path is a symbolic link
    PathLinks links_;            // where the path leads
    bool check_only_;
};

std::expected<PreparedResultFile, Error> PrepareResultFile(const std::string& path, ResultFileCalls& calls,
                                                           Clock::time_point reader_deadline, bool check_only) {
    for (int attempt = 1;; ++attempt) {
        ResultFilePreparation preparation(path, calls, reader_deadline, check_only);
        auto prepared = preparation.Run();
        if (!preparation.replaced_meanwhile || attempt == 10) return prepared;
    }
}

}  // namespace vantrel
