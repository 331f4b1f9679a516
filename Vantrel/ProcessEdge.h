#pragma once
// The process edge: how the run meets its signals, its standard descriptors and its log's reader. Set up
// first thing by RunVantrel; the only process-wide state it keeps is what its handlers need.

#include <time.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// "YYYY/MM/DD hh:mm:ss.uuuuuu " in the machine's local time zone (TZ honoured).
[[nodiscard]] std::string LogHeader(std::chrono::system_clock::time_point when);

// The failures that end a run outside every stage's own reporting.
inline constexpr std::string_view kOutOfMemory = "[ERR]  not enough memory\r\n";
inline constexpr std::string_view kInternalError = "[ERR]  internal error\r\n";

// Sets up the process edge:
// - SIGPIPE and SIGXFSZ ignored, so that a reader that went away or a file-size limit makes a write fail
//   instead of ending the process;
// - every other signal whose default action ends the process (unless ignored from the start) first
//   removes what the result file's preparation created (RemoveUncommittedFiles), then ends the process
//   by the same signal; a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) goes on to the handler that
//   was there before, such as a sanitizer's;
// - a closed standard descriptor taken by /dev/null, or where that cannot be opened by a descriptor on
//   "/" that can be neither read nor written, so that no file the run opens can take its number;
// - a terminate handler that writes one [ERR] line, removes what the preparation created and ends with
//   status 1.
// False when a standard descriptor is closed and cannot be taken: the run must then end before anything
// is sent.
[[nodiscard]] bool PrepareProcess();

// From here to the exit, the signals that end the process from outside are held back: a regular file is
// being changed, and the run finishes and says what became of it. Faults are never held.
void HoldBackEndingSignals();

// The status a run ends with when it cannot report its error as a value (the terminate handler, an
// exception that escaped every stage): 1 until, with -e, the request may be on its way.
void SetFailureExitStatus(int status);
[[nodiscard]] int FailureExitStatus();

// While it lives, a write of this thread that still waits at deadline (for a pipe's, a FIFO's or a
// terminal's reader) is interrupted: it returns what it wrote, or fails with EINTR. A write that can go on
// without waiting is not cut short, whatever the time.
class WriteDeadline {
public:
    explicit WriteDeadline(std::chrono::steady_clock::time_point deadline);
    ~WriteDeadline();
    WriteDeadline(const WriteDeadline&) = delete;
    WriteDeadline& operator=(const WriteDeadline&) = delete;

private:
    timer_t timer_{};
    bool armed_ = false;
    bool was_blocked_ = false;
};

// Writes all of text to fd by deadline, continuing after short writes and interruptions; a reader that
// takes nothing more by then gets no more. True when all of it went.
bool WriteBy(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline);

// The diagnostic log: each line headed by the local time, built whole and written with one write request
// the moment it is made. A reader that does not read never holds the run up: a line waits for it at most
// kLineWait and never past the bound; once a line could not go whole, the next ones wait not at all,
// until one goes whole again. A line that cannot be written is dropped, and the run goes on as if it had
// been: errors on the standard streams have nowhere left to be reported.
class DiagnosticLog {
public:
    static constexpr std::chrono::milliseconds kLineWait{500};

    explicit DiagnosticLog(int fd) : fd_(fd) {}

    // No line waits past bound (none set: kLineWait only).
    void Bound(std::chrono::steady_clock::time_point bound) { bound_ = bound; }

    void Write(std::string_view message);

private:
    int fd_;
    std::chrono::steady_clock::time_point bound_ = std::chrono::steady_clock::time_point::max();
    bool stalled_ = false;
};

}  // namespace vantrel
