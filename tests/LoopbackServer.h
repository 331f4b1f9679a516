#pragma once
// Runs tools/TestServer for one test: a scripted HTTP server (and proxy) on a free loopback port that
// records every request byte for byte. The server ends when this object goes; every wait is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

class LoopbackServer {
public:
    // script: the server's script text (see tools/TestServer.cpp).
    explicit LoopbackServer(const std::string& script, bool ipv6 = false) {
        char pattern[] = "/tmp/vantrel-server-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        std::ofstream(dir_ / "script", std::ios::binary) << script;
        std::filesystem::create_directory(dir_ / "record");

        const std::string program = VANTREL_TEST_SERVER;
        std::vector<std::string> args = {
            program,      "--script", (dir_ / "script").string(), "--record", (dir_ / "record").string(),
            "--lifetime", "120"};
        if (ipv6) args.push_back("--ipv6");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int in_pipe[2], out_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
        if (pipe2(out_pipe, O_CLOEXEC) != 0) {
            close(in_pipe[0]);
            close(in_pipe[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in_pipe[0], STDIN_FILENO);
            dup2(out_pipe[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in_pipe[0]);
        close(out_pipe[1]);
        stdin_fd_ = in_pipe[1];

        // The first line says the port.
        std::string line;
        // Bounded, but generous: a script that builds a large body takes a while on a busy machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out_pipe[0], POLLIN, 0};
            if (poll(&fd, 1, 200) <= 0) continue;
            char buffer[64];
            const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        close(out_pipe[0]);
        if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    ~LoopbackServer() {
        if (stdin_fd_ >= 0) close(stdin_fd_);
        if (pid_ > 0) {
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (or the ::1 form), without a path.
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The bytes of request k (from 1) as the server received them, or nothing if it got no such request.
    std::optional<std::string> Request(int k) const {
        std::ifstream in(dir_ / "record" / ("request-" + std::to_string(k)), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    int Count(std::string_view prefix) const {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "record"))
            if (entry.path().filename().string().starts_with(prefix) && entry.path().extension() != ".part") ++n;
        return n;
    }
    int RequestCount() const { return Count("request-"); }
    int ConnectionCount() const { return Count("connection-"); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

// A TCP socket bound to a free port of 127.0.0.1, listening with the given backlog unless it is negative.
// Gives the descriptor and sets port.
inline int BoundLoopbackSocket(int backlog, int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    if (backlog >= 0) listen(fd, backlog);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback port that refuses connections: bound, then released.
inline int ClosedLoopbackPort() {
    int port = 0;
    close(BoundLoopbackSocket(-1, port));
    return port;
}

}  // namespace vantrel::testing
