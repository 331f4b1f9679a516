#pragma once
// A descriptor owned by one object: closed once, when the object goes or is reset; -1 when it holds none.

#include <unistd.h>

#include <utility>

namespace vantrel {

// How a descriptor is closed: close() by default. The result file's seam of system calls is one, so
// that its tests see every close.
class FileCloser {
public:
    virtual ~FileCloser() = default;
    virtual int Close(int fd) { return ::close(fd); }
};

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd, FileCloser* closer = nullptr) : fd_(fd), closer_(closer) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), closer_(other.closer_) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
            closer_ = other.closer_;
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

    // Closes the descriptor now and gives close()'s result (0 when there was none). Never retried: after
    // EINTR the descriptor is gone all the same, and its number may already be another's.
    int Reset() {
        if (fd_ < 0) return 0;
        const int fd = std::exchange(fd_, -1);
        return closer_ ? closer_->Close(fd) : ::close(fd);
    }

private:
    int fd_ = -1;
    FileCloser* closer_ = nullptr;
};

}  // namespace vantrel
