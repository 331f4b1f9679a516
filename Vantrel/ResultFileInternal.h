#pragma once
// The result file's own helpers, shared by its preparation and its commit; not for use elsewhere.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "Error.h"
#include "ResultFileCalls.h"

namespace vantrel::result_file {

using Clock = std::chrono::steady_clock;

// The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N names, read from the text.
[[nodiscard]] std::optional<int> NamedDescriptor(std::string_view path);

// The folder part of a path ("." for a bare name, "/" at the root) and its last part.
[[nodiscard]] std::string FolderOf(std::string_view path);
[[nodiscard]] std::string_view NameOf(std::string_view path);

// A new name beside target: hidden, and never ending in ".ini", so that a station that looks for result
// files passes it over.
[[nodiscard]] std::string TemporaryName(ResultFileCalls& calls, std::string_view target);

[[nodiscard]] std::unexpected<Error> Fail(std::string_view operation, const std::string& path, int error_number);

// Repeats a system call that a signal interrupted; gives its last result, with errno as it left it.
template <typename Call>
[[nodiscard]] auto Uninterrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

[[nodiscard]] inline bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Enters a file by folder descriptor and name among those the signal and terminate handlers remove; gives
// its slot, or -1 when none is free. Forget takes it out again.
[[nodiscard]] int Remember(int folder, std::string_view name);
void Forget(int slot) noexcept;

// Every signal held back for the moment a file is created and remembered, so that no handler runs in
// between and misses it.
class SignalsHeld {
public:
    explicit SignalsHeld(ResultFileCalls& calls) : calls_(calls) {
        sigset_t all;
        sigfillset(&all);
        calls_.SignalMask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsHeld() { calls_.SignalMask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    ResultFileCalls& calls_;
    sigset_t old_;
};

}  // namespace vantrel::result_file
