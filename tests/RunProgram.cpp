/*
 * Launches a program for tests in a forked child with a chosen environment, descriptors, resource
 * limits and user, and collects its output and how it ended. RunProgram builds the environment and
 * argument vector before fork, using BinaryFor to swap in a VANTREL_TEST_BINARY replacement,
 * CommandFor to put a launcher or wrapper in front, and CopyForEveryone when a switched user needs
 * a copy it can run. The parent polls the stdout and stderr pipes until both close or the time
 * limit passes, can send a signal once the caller's predicate holds, and then reaps the child.
 * ScopedEnvironmentVariable changes one variable of this process and restores it when destroyed.
 */
#include "RunProgram.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

extern char** environ;

namespace vantrel::testing {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char* name, const std::optional<std::string>& value)
    : name_(name) {
    // The previous value is saved only if the variable was set, even if it was empty, so the
    // destructor can tell whether to restore it or unset it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

namespace {

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one set to an empty string both count as absent.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The binary that runs for program: the one VANTREL_TEST_BINARY puts in place of this build's, if any.
std::string BinaryFor(const std::string& program) {
    const auto replacement = Environment("VANTREL_TEST_BINARY");
    // Only the two build binaries are replaced; any other program runs as given.
    if (replacement && (program == VANTREL_BINARY || program == VANTREL_RELEASE_BINARY)) return *replacement;
    return program;
}

// The program to execute and its argument vector: path (the binary for program, or a copy of it), through
// the launcher and the wrapper if any.
std::pair<std::string, std::vector<std::string>> CommandFor(const std::string& program, const std::string& path,
                                                            const std::vector<std::string>& argv,
                                                            const ProgramOptions& options) {
    std::vector<std::string> command;
    // The launcher applies only when the binary was replaced, and it receives "-0", the caller's
    // argv[0] (or path if argv is empty), and then path.
    if (BinaryFor(program) != program) {
        if (const auto launcher = Environment("VANTREL_TEST_LAUNCHER"))
            command = {*launcher, "-0", argv.empty() ? path : argv[0], path};
    }
    // Only in this case does the caller's argv[0] reach the program unchanged; in every other case
    // it is dropped and path takes its place.
    if (command.empty() && options.wrapper.empty() && path == program) return {path, argv};
    if (command.empty()) command = {path};
    if (!argv.empty()) command.insert(command.end(), argv.begin() + 1, argv.end());
    // Example: with wrapper {"w","-q"}, path "/b/Vantrel" and argv {"Vantrel","--x"}, this gives
    // executable "w" and command {"w","-q","/b/Vantrel","--x"}.
    command.insert(command.begin(), options.wrapper.begin(), options.wrapper.end());
    return {command[0], command};
}

// A copy of binary in folder that every user may run.
std::optional<std::string> CopyForEveryone(const std::string& binary, const std::string& folder) {
    const std::filesystem::path copy = std::filesystem::path(folder) / std::filesystem::path(binary).filename();
    std::error_code error;
    // The copy keeps the binary's file name and overwrites any earlier copy; a copy or chmod error
    // gives nullopt.
    std::filesystem::copy_file(binary, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return std::nullopt;
    std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
    if (error) return std::nullopt;
    return copy.string();
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& argv, const ProgramOptions& options) {
    ProgramRun run;
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the parent's read ends out of the exec'd program; dup2 in the child clears
    // the flag on the copies placed at 1 and 2.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return run;

    // The environment is built before fork: only async-signal-safe calls are allowed in the child.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // The map sorts the variables by name, and if a name appears twice the later entry wins;
        // an entry with no '=' is dropped.
        if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [name, value] : options.environment) {
        // A nullopt value removes the variable from the child's environment.
        if (value) env[name] = *value;
        else env.erase(name);
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    // envp and args point into env_strings and command, which must stay alive and unchanged until
    // execve.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = BinaryFor(program);
    // The switched user may be unable to run the build's binary in place, so a 0755 copy in
    // binary_folder runs instead.
    if (options.user && !options.binary_folder.empty()) {
        const auto copy = CopyForEveryone(path, options.binary_folder);
        if (!copy) return run;
        path = *copy;
    }
    auto [executable, command] = CommandFor(program, path, argv, options);
    for (auto& s : command) args.push_back(s.data());
    args.push_back(nullptr);

    int appended = -1;
    if (!options.stdout_appends_to.empty()) {
        // The append target is opened before fork so that a failure returns an empty run without
        // starting a child.
        appended = open(options.stdout_appends_to.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (appended < 0) return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(appended >= 0 ? appended : out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0) dup2(null_in, STDIN_FILENO);
        // The child's exit codes tell its setup failures apart: 126 chdir, 124 descriptor, 125
        // resource limit, 123 identity change, 127 execve.
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(126);
        // Descriptors are closed before the requested ones are opened, so a requested descriptor
        // may reuse a number that was just closed.
        for (const int fd : options.closed_descriptors) close(fd);
        for (const auto& descriptor : options.descriptors) {
            const int opened = open(descriptor.path.c_str(), descriptor.flags, 0644);
            if (opened < 0 || dup2(opened, descriptor.number) < 0) _exit(124);
            if (opened != descriptor.number) close(opened);
        }
        if (options.address_space_limit) {
            const rlimit limit{*options.address_space_limit, *options.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
        }
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        }
        // A program that a test stops with SIGQUIT leaves no core file behind.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (options.user) {
            const auto& user = *options.user;
            // Groups and gid are set before uid, because after setuid drops privilege the process
            // can no longer change them.
            if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 ||
                setuid(user.uid) != 0)
                _exit(123);
        }
        execve(executable.c_str(), args.data(), envp.data());
        _exit(127);
    }
    if (appended >= 0) close(appended);
    // The parent closes its write ends so that reads see end of file once the child and anything
    // it started have closed theirs.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // With stdout_reader_gone the child writes into a pipe that has no reader.
    if (options.stdout_reader_gone) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    // With no signal requested the run counts as already signalled, so the poll just waits for the
    // time left.
    bool signalled = !options.signal;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // With stdout_unread, stdout is left out of polling and is read only after the child has
    // exited.
    const int unread = options.stdout_unread ? std::exchange(out_pipe[0], -1) : -1;
    fds[0].fd = out_pipe[0];
    // poll skips negative descriptors, so a stdout that is closed or unread only leaves stderr to
    // wait for.
    int open_count = out_pipe[0] < 0 ? 1 : 2;
    while (open_count > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (!signalled && options.signal->when()) {
            kill(pid, options.signal->number);
            signalled = true;
        }
        // Before signalling, poll waits at most 10 ms, so when() is checked at least that often.
        const int ready = poll(fds, 2, signalled ? static_cast<int>(left.count()) : 10);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    // After a timeout this reaps the child killed by SIGKILL.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (unread >= 0) {
        (void)fcntl(unread, F_SETFL, O_NONBLOCK);
        char buffer[65536];
        for (ssize_t n; (n = read(unread, buffer, sizeof buffer)) > 0;)
            run.out.append(buffer, static_cast<std::size_t>(n));
        close(unread);
    }
    // A run that timed out leaves exit_status and signal unset; otherwise exit(3) gives
    // exit_status 3, and death by SIGQUIT sets signal to SIGQUIT.
    if (!run.timed_out && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    if (!run.timed_out && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

ProgramRun RunVantrelBinary(const std::vector<std::string>& args, const ProgramOptions& options) {
    // "Vantrel" is argv[0] only when CommandFor passes argv through unchanged.
    std::vector<std::string> argv{"Vantrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(VANTREL_BINARY, argv, options);
}

ProgramRun RunReleaseBinary(const std::vector<std::string>& args, const ProgramOptions& options) {
    std::vector<std::string> argv{"Vantrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(VANTREL_RELEASE_BINARY, argv, options);
}

}  // namespace vantrel::testing
