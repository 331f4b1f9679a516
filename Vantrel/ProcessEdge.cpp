#include "ProcessEdge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>

#include "ResultFile.h"
#include "UniqueFd.h"

namespace vantrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The header into a buffer of the caller's: the terminate handler must not allocate.
std::size_t FormatLogHeader(char* buffer, std::size_t size, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    // Floor division, so that the fraction is never negative.
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    if (fraction < 0) fraction += 1'000'000, --seconds;
    std::tm local{};
    localtime_r(&seconds, &local);
    const int length =
        std::snprintf(buffer, size, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction);
    return length < 0 ? 0 : std::min(static_cast<std::size_t>(length), size - 1);
}

// ---- Signals -----------------------------------------------------------------------------------------

// Signals whose default action ends the process and that come from outside: a station's or a person's
// stop, a timer or limit, another program's notice. Real-time signals are added at run time.
constexpr int kOutsideSignals[] = {SIGTERM, SIGINT,  SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
                                   SIGPROF, SIGXCPU, SIGPWR, SIGSYS,  SIGTRAP, SIGIO,   SIGSTKFLT};

// Faults of the process itself: the files are removed, then the handler that was there before (a
// sanitizer's report) or the default action has the last word. Never held back, as the kernel would
// not wait for them anyway.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Marks the wake-up of a bounded write, so that its signal is told from the same signal sent by another.
constexpr int kWakeMark = 0x56414e54;

// The handlers' state, the only process-wide state besides the files they remove: the real-time signal
// that wakes a bounded write (0: none could be had), whether the outside signals are held back on the
// main thread, and the handlers the faults had before.
std::atomic<int> wake_signal{0};
std::atomic<bool> holding{false};
struct sigaction previous_faults[std::size(kFaultSignals)];

// A fault from running out of stack needs a stack of its own for its handler.
alignas(16) char fault_stack[64 * 1024];

bool IsWakeUp(int signal_number, const siginfo_t* info) {
    return signal_number == wake_signal.load() && info != nullptr && info->si_code == SI_TIMER &&
           info->si_value.sival_int == kWakeMark;
}

// Ends the process by signal_number with its default action, once this handler returns.
void EndBySignal(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    // Blocked while the handler runs, so delivered, with its default action, the moment it returns.
    ::raise(signal_number);
}

// Before a regular file is changed, a signal leaves nothing behind and ends the process as the signal
// would have: the station (or the shell) sees what stopped it, and the old result file stands.
extern "C" void OnOutsideSignal(int signal_number, siginfo_t* info, void*) {
    // A bounded write's wake-up only interrupts it; a signal reaching another thread while the main one
    // holds them back is let go.
    if (IsWakeUp(signal_number, info) || holding.load()) return;
    const int saved_errno = errno;
    RemoveUncommittedFiles();
    EndBySignal(signal_number);
    errno = saved_errno;
}

extern "C" void OnFault(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    RemoveUncommittedFiles();
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
        if (kFaultSignals[i] != signal_number) continue;
        const struct sigaction& previous = previous_faults[i];
        if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal_number, info, context);
            errno = saved_errno;
            return;
        }
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal_number);
            errno = saved_errno;
            return;
        }
    }
    EndBySignal(signal_number);
    errno = saved_errno;
}

// The outside signals and the real-time ones: the set held back while a regular file is changed.
sigset_t OutsideSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kOutsideSignals) sigaddset(&set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) sigaddset(&set, signal_number);
    return set;
}

bool IgnoredFromStart(int signal_number) {
    struct sigaction current {};
    // A signal ignored from the start (a background job's SIGINT, nohup's SIGHUP) stays ignored.
    return ::sigaction(signal_number, nullptr, &current) != 0 ||
           (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN);
}

void HandleOutsideSignal(int signal_number, bool restart) {
    if (IgnoredFromStart(signal_number)) return;
    struct sigaction action {};
    action.sa_sigaction = OnOutsideSignal;
    // No other outside signal's handler runs in the middle of this one.
    action.sa_mask = OutsideSignals();
    action.sa_flags = SA_SIGINFO | (restart ? SA_RESTART : 0);
    ::sigaction(signal_number, &action, nullptr);
}

void HandleFaults() {
    stack_t current{};
    // A sanitizer sets up a stack of its own for its handlers; it stays.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t stack{};
        stack.ss_sp = fault_stack;
        stack.ss_size = sizeof fault_stack;
        ::sigaltstack(&stack, nullptr);
    }
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
        if (IgnoredFromStart(kFaultSignals[i])) continue;
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        action.sa_mask = OutsideSignals();
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(kFaultSignals[i], &action, &previous_faults[i]);
    }
}

// ---- Writes ------------------------------------------------------------------------------------------

// What the terminate handler ends the run with.
std::atomic<int> failure_exit_status{1};

// Reached when an exception cannot be caught where it arises: an allocation that fails in a noexcept
// path or on the name-lookup thread. Writes the one [ERR] line without allocating, removes the
// temporary result file, and ends the run with status 1 (with -e, 3 once the call has begun) instead of a
// signal.
[[noreturn]] void Terminate() noexcept {
    std::string_view message = kInternalError;
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            message = kOutOfMemory;
        } catch (...) {
        }
    }
    RemoveUncommittedFiles();
    char line[160];
    const std::size_t header = FormatLogHeader(line, sizeof line, std::chrono::system_clock::now());
    message.copy(line + header, sizeof line - header);
    const std::string_view text(line, header + std::min(message.size(), sizeof line - header));
    (void)WriteBy(STDOUT_FILENO, text, SteadyClock::now() + DiagnosticLog::kLineWait);
    _exit(failure_exit_status.load());
}

}  // namespace

void SetFailureExitStatus(int status) { failure_exit_status.store(status); }

int FailureExitStatus() { return failure_exit_status.load(); }

std::string LogHeader(std::chrono::system_clock::time_point when) {
    char buffer[64];
    return std::string(buffer, FormatLogHeader(buffer, sizeof buffer, when));
}

bool PrepareProcess() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    for (const int signal_number : kOutsideSignals) HandleOutsideSignal(signal_number, true);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        // The first real-time signal in use wakes bounded writes, so it must interrupt them.
        const bool wakes = wake_signal.load() == 0 && !IgnoredFromStart(signal_number);
        HandleOutsideSignal(signal_number, !wakes);
        if (wakes) wake_signal.store(signal_number);
    }
    HandleFaults();
    std::set_terminate(Terminate);

    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Opened on the lowest free number, which is fd itself as the lower ones are taken by now. Where
        // there is no /dev/null (a minimal container), a descriptor on "/" that can be neither read nor
        // written takes the number: a log line written to it fails, as one to a closed descriptor would.
        UniqueFd opened(::open("/dev/null", O_RDWR));
        if (!opened) opened = UniqueFd(::open("/", O_PATH));
        if (!opened) return false;
        if (opened.get() == fd) (void)opened.Release();
        else if (::dup2(opened.get(), fd) != fd) return false;
    }
    return true;
}

void HoldBackEndingSignals() {
    const sigset_t outside = OutsideSignals();
    ::pthread_sigmask(SIG_BLOCK, &outside, nullptr);
    holding.store(true);
}

// ---- Bounded writes ----------------------------------------------------------------------------------

WriteDeadline::WriteDeadline(SteadyClock::time_point deadline) {
    const int signal_number = wake_signal.load();
    if (signal_number == 0) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal_number;
    event.sigev_value.sival_int = kWakeMark;
    event._sigev_un._tid = ::gettid();
    // steady_clock is CLOCK_MONOTONIC, so the deadline is an absolute time of that clock as it is.
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    armed_ = true;
    const auto since = std::max(deadline.time_since_epoch(), std::chrono::nanoseconds(1));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<std::time_t>(seconds.count());
    when.it_value.tv_nsec = static_cast<long>((since - seconds).count());
    // Again and again after the deadline: a wake-up that lands just before the write begins would
    // otherwise leave it waiting.
    when.it_interval.tv_nsec = 10'000'000;
    ::timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
    sigset_t wake, old;
    sigemptyset(&wake);
    sigaddset(&wake, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, &old);
    was_blocked_ = sigismember(&old, signal_number) == 1;
}

WriteDeadline::~WriteDeadline() {
    if (!armed_) return;
    ::timer_delete(timer_);
    // A wake-up still pending is taken here, so that it interrupts nothing else; the same signal sent by
    // another is sent again, to be handled as it would have been.
    const int signal_number = wake_signal.load();
    sigset_t wake, old;
    sigemptyset(&wake);
    sigaddset(&wake, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &wake, &old);
    bool foreign = false;
    siginfo_t info{};
    const timespec now{};
    while (::sigtimedwait(&wake, &info, &now) == signal_number)
        if (!IsWakeUp(signal_number, &info)) foreign = true;
    // Held back again if it was before the write, as while a regular file is changed.
    if (!was_blocked_) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (foreign) ::raise(signal_number);
}

bool WriteBy(int fd, std::string_view text, SteadyClock::time_point deadline) {
    if (text.empty()) return true;
    const WriteDeadline wake(deadline);
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            // Cut short by the wake-up: the reader took no more by the deadline.
            if (!text.empty() && SteadyClock::now() >= deadline) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (SteadyClock::now() >= deadline) return false;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor the station made non-blocking: waited for in the same bound.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            pollfd ready{fd, POLLOUT, 0};
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000))) == 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

void DiagnosticLog::Write(std::string_view message) {
    std::string line = LogHeader(std::chrono::system_clock::now());
    line += message;
    if (line.back() != '\n') line += '\n';
    const auto now = SteadyClock::now();
    stalled_ = !WriteBy(fd_, line, stalled_ ? now : std::min(bound_, now + kLineWait));
}

}  // namespace vantrel
