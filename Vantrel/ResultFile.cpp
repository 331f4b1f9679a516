#include "ResultFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel {

namespace {

// Appends text with each CR LF pair, lone CR and lone LF written as one blank.
void AppendOnOneLine(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            out += ' ';
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
}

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

int ResultFileCalls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t ResultFileCalls::Write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int ResultFileCalls::Sync(int fd) { return ::fsync(fd); }
int ResultFileCalls::Close(int fd) { return ::close(fd); }

std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path) {
    ResultFileCalls calls;
    return WriteResultFile(results, path, calls);
}

std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path, ResultFileCalls& calls) {
    // Built whole first: the file is emptied only once there is something complete to put in it.
    const std::string text = FormatResultFile(results);

    const int fd = calls.Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(SystemError("open", path, errno));

    std::string_view left = text;
    while (!left.empty()) {
        const ssize_t n = calls.Write(fd, left.data(), left.size());
        if (n > 0) {
            left.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing and reports nothing would repeat forever.
        const int error_number = n < 0 ? errno : EIO;
        calls.Close(fd);
        return std::unexpected(SystemError("write", path, error_number));
    }

    // The station reads the file as soon as the process has ended: it must be stored by then. A file
    // kind that cannot be flushed at all (pipe, terminal, /dev/null) is no failure.
    if (calls.Sync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
        const int error_number = errno;
        calls.Close(fd);
        return std::unexpected(SystemError("sync", path, error_number));
    }
    if (calls.Close(fd) != 0) return std::unexpected(SystemError("close", path, errno));
    return {};
}

}  // namespace vantrel
