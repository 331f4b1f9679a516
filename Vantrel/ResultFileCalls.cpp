/*
 * Forwards each seam call straight to its Linux call, returning its result, with -1 and errno on
 * failure. MountOf, FileSizeLimit, LockWhole and AttributeFlags also build the request and turn
 * the kernel's answer into plain values.
 */
#include "ResultFileCalls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>

namespace vantrel {

int ResultFileCalls::OpenAt(int folder, const char* name, int flags, mode_t mode) {
    return ::openat(folder, name, flags, mode);
}
ssize_t ResultFileCalls::Write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int ResultFileCalls::Sync(int fd) { return ::fsync(fd); }
int ResultFileCalls::SyncFileSystem(int fd) { return ::syncfs(fd); }
int ResultFileCalls::StatusAt(int folder, const char* name, struct stat* status, int flags) {
    return ::fstatat(folder, name, status, flags);
}
int ResultFileCalls::MountOf(int fd, std::uint64_t* mount_id, bool* mount_root) {
    struct statx status {};
    // With an empty name and AT_EMPTY_PATH, statx looks at fd itself, not at a path.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0) return -1;
    // A kernel that leaves STATX_MNT_ID out of the mask gives ENOSYS, so Renamable falls back to
    // comparing st_dev; the root flag counts only where stx_attributes_mask says the kernel knows
    // it.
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
// Moving by zero from SEEK_CUR leaves the position as it is and returns it.
off_t ResultFileCalls::Offset(int fd) { return ::lseek(fd, 0, SEEK_CUR); }
int ResultFileCalls::ChangeMode(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int ResultFileCalls::ChangeOwner(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
ssize_t ResultFileCalls::ListAttributes(int fd, char* names, std::size_t size) { return ::flistxattr(fd, names, size); }
ssize_t ResultFileCalls::GetAttribute(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
int ResultFileCalls::SetAttribute(int fd, const char* name, const void* value, std::size_t size) {
    // Flags 0 creates the attribute or replaces its value, whichever is needed.
    return ::fsetxattr(fd, name, value, size, 0);
}
int ResultFileCalls::RemoveAttribute(int fd, const char* name) { return ::fremovexattr(fd, name); }
int ResultFileCalls::RenameAt(int from_folder, const char* from, int to_folder, const char* to) {
    return ::renameat(from_folder, from, to_folder, to);
}
// Flags 0 removes only a non-folder name; a folder would need AT_REMOVEDIR.
int ResultFileCalls::UnlinkAt(int folder, const char* name) { return ::unlinkat(folder, name, 0); }
int ResultFileCalls::DescriptorFlags(int fd) { return ::fcntl(fd, F_GETFL); }
int ResultFileCalls::Poll(pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
void ResultFileCalls::Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }
std::chrono::steady_clock::time_point ResultFileCalls::Now() { return std::chrono::steady_clock::now(); }
int ResultFileCalls::RealTime(timespec* now) { return ::clock_gettime(CLOCK_REALTIME, now); }
uid_t ResultFileCalls::EffectiveUser() { return ::geteuid(); }
pid_t ResultFileCalls::ProcessId() { return ::getpid(); }
int ResultFileCalls::SignalMask(int how, const sigset_t* set, sigset_t* old) {
    return ::pthread_sigmask(how, set, old);
}
// A pool not ready yet gives -1 with EAGAIN instead of blocking.
ssize_t ResultFileCalls::Random(void* bytes, std::size_t size) { return ::getrandom(bytes, size, GRND_NONBLOCK); }
int ResultFileCalls::Reserve(int fd, int mode, off_t length) { return ::fallocate(fd, mode, 0, length); }
std::uint64_t ResultFileCalls::FileSizeLimit() {
    struct rlimit limit {};
    // A failed query and no limit both give UINT64_MAX, so Reserve's size check never refuses
    // then.
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur;
}
int ResultFileCalls::LockWhole(int fd, short type) {
    // Zeroed, l_start and l_len of 0 cover the whole file however it grows, and l_pid is 0 as an
    // OFD lock requires.
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &whole);
}
int ResultFileCalls::AttributeFlags(int fd, std::uint64_t* flags) {
    struct statx status {};
    // Masking by stx_attributes_mask keeps only flags the file system reports, so an unknown one
    // reads as unset.
    if (::statx(fd, "", AT_EMPTY_PATH, 0, &status) != 0) return -1;
    *flags = status.stx_attributes & status.stx_attributes_mask;
    return 0;
}

}  // namespace vantrel
