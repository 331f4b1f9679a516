#include "ResultFileAttributes.h"

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::result_file {

namespace {

// Bytes the kernel gives in two calls, one for their size and one for them: read again should they grow
// in between. read(buffer, size) is the call; an error number when it fails.
template <typename Read>
std::expected<std::string, int> ReadSized(Read read) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0) return std::unexpected(errno);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t got = read(bytes.data(), bytes.size());
        if (got < 0 && errno == ERANGE) continue;  // grew in between
        if (got < 0) return std::unexpected(errno);
        bytes.resize(static_cast<std::size_t>(got));
        return bytes;
    }
    return std::unexpected(ERANGE);
}

// The names of fd's extended attributes; none where the file system has none. Nothing when they cannot
// be read.
std::optional<std::vector<std::string>> AttributeNames(ResultFileCalls& calls, int fd) {
    const auto list = ReadSized([&](char* names, std::size_t size) { return calls.ListAttributes(fd, names, size); });
    if (!list) {
        if (list.error() == ENOTSUP) return std::vector<std::string>{};
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (std::size_t start = 0; start < list->size();) {
        const std::size_t end = std::min(list->find('\0', start), list->size());
        if (end > start) names.emplace_back(list->substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The value of one attribute; nothing when fd has none of that name; an error number when it cannot be read.
std::expected<std::optional<std::string>, int> AttributeValue(ResultFileCalls& calls, int fd, const std::string& name) {
    const auto value =
        ReadSized([&](char* bytes, std::size_t size) { return calls.GetAttribute(fd, name.c_str(), bytes, size); });
    if (!value) {
        if (value.error() == ENODATA) return std::nullopt;
        return std::unexpected(value.error());
    }
    return *value;
}

}  // namespace

bool CopyAttributes(ResultFileCalls& calls, int from, int to) {
    const auto wanted = AttributeNames(calls, from);
    const auto present = AttributeNames(calls, to);
    if (!wanted || !present) return false;
    for (const std::string& name : *present) {
        if (std::find(wanted->begin(), wanted->end(), name) != wanted->end()) continue;
        if (calls.RemoveAttribute(to, name.c_str()) != 0) return false;
    }
    for (const std::string& name : *wanted) {
        const auto value = AttributeValue(calls, from, name);
        if (!value) return false;
        const std::optional<std::string>& bytes = *value;
        if (!bytes) return false;  // gone meanwhile
        const auto current = AttributeValue(calls, to, name);
        if (current && *current == bytes) continue;  // such as a security label the kernel gave it alike
        if (calls.SetAttribute(to, name.c_str(), bytes->data(), bytes->size()) != 0) return false;
    }
    return true;
}

}  // namespace vantrel::result_file
