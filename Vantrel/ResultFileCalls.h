#pragma once
// The system calls the result file is written with, as one seam.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>

#include "UniqueFd.h"

namespace vantrel {

// The system calls the result file is written with. The default forwards to the system; tests derive
// from it to provoke failures a real disk does not give on demand. Failures report -1 and set errno. Close
// comes from FileCloser, so that the descriptors it owns close through the seam too.
class ResultFileCalls : public FileCloser {
public:
    virtual int OpenAt(int folder, const char* name, int flags, mode_t mode);
    virtual ssize_t Write(int fd, const void* data, std::size_t size);
    virtual int Sync(int fd);
    virtual int SyncFileSystem(int fd);  // syncfs: all of the file system fd lies on
    virtual int StatusAt(int folder, const char* name, struct stat* status, int flags);  // fstatat
    // The mount a file lies on (statx): its id, and whether the file is the root of that mount.
    virtual int MountOf(int fd, std::uint64_t* mount_id, bool* mount_root);
    virtual ssize_t ReadLinkAt(int folder, const char* name, char* buffer, std::size_t size);
    virtual int Truncate(int fd, off_t length);
    virtual off_t Offset(int fd);  // lseek(fd, 0, SEEK_CUR)
    virtual int ChangeMode(int fd, mode_t mode);
    virtual int ChangeOwner(int fd, uid_t owner, gid_t group);
    virtual ssize_t ListAttributes(int fd, char* names, std::size_t size);
    virtual ssize_t GetAttribute(int fd, const char* name, void* value, std::size_t size);
    virtual int SetAttribute(int fd, const char* name, const void* value, std::size_t size);
    virtual int RemoveAttribute(int fd, const char* name);
    virtual int RenameAt(int from_folder, const char* from, int to_folder, const char* to);
    virtual int UnlinkAt(int folder, const char* name);
    virtual int DescriptorFlags(int fd);  // fcntl F_GETFL
    virtual int Poll(pollfd* fds, nfds_t count, int timeout_ms);
    virtual void Pause(std::chrono::milliseconds duration);
    virtual std::chrono::steady_clock::time_point Now();
    virtual int RealTime(timespec* now);                                  // clock_gettime(CLOCK_REALTIME)
    virtual uid_t EffectiveUser();                                        // geteuid
    virtual pid_t ProcessId();                                            // getpid
    virtual int SignalMask(int how, const sigset_t* set, sigset_t* old);  // pthread_sigmask
    // Random bytes without waiting for the kernel's pool (getrandom GRND_NONBLOCK).
    virtual ssize_t Random(void* bytes, std::size_t size);
    // Space for length bytes from the start (fallocate); mode FALLOC_FL_KEEP_SIZE leaves the size as is.
    virtual int Reserve(int fd, int mode, off_t length);
    // The largest file the process may write (RLIMIT_FSIZE), in bytes.
    virtual std::uint64_t FileSizeLimit();
    // Takes (F_WRLCK) or gives up (F_UNLCK) a lock on the whole file for the open file description
    // without waiting (F_OFD_SETLK): -1 with EAGAIN or EACCES while another holds it.
    virtual int LockWhole(int fd, short type);
    // The file's attribute flags (statx STATX_ATTR_APPEND, STATX_ATTR_IMMUTABLE) that are known.
    virtual int AttributeFlags(int fd, std::uint64_t* flags);

    // Owns fd and closes it through Close.
    [[nodiscard]] UniqueFd Own(int fd) { return UniqueFd(fd, this); }
    // OpenAt, its descriptor owned, or the error number.
    [[nodiscard]] std::expected<UniqueFd, int> Open(int folder, const char* name, int flags, mode_t mode = 0) {
        const int fd = OpenAt(folder, name, flags, mode);
        if (fd < 0) return std::unexpected(errno);
        return Own(fd);
    }
};

}  // namespace vantrel
