#include "ArgumentFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Text.h"
#include "UniqueFd.h"

namespace vantrel {

namespace {

// ---- Parsing ---------------------------------------------------------------------------------------

// Hands out the file's lines, each with its line feed when it has one.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    std::optional<std::string_view> Next() {
        if (pos_ >= text_.size()) return std::nullopt;
        const std::size_t feed = text_.find('\n', pos_);
        const std::size_t end = feed == std::string_view::npos ? text_.size() : feed + 1;
        const std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = end;
        return line;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// One section's keys in the order they first appeared; a repeated key replaces its value in place.
class Section {
public:
    void Set(std::string name, std::string value) {
        const auto [it, added] = index_.try_emplace(name, keys_.size());
        if (added) keys_.emplace_back(std::move(name), std::move(value));
        else keys_[it->second].second = std::move(value);
    }

    const std::string* Find(const std::string& name) const {
        const auto it = index_.find(name);
        return it == index_.end() ? nullptr : &keys_[it->second].second;
    }

    const std::vector<std::pair<std::string, std::string>>& Keys() const { return keys_; }

private:
    std::vector<std::pair<std::string, std::string>> keys_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Only the default section and [SFC] are used afterwards; other sections are parsed for their errors
// and line structure, and their keys dropped.
struct ParsedFile {
    Section defaults;
    Section sfc;
};

// A line that is not INI.
std::unexpected<Error> Fail(std::initializer_list<std::string_view> parts) {
    return std::unexpected(MakeError(Concat(parts), ErrorKind::kArgumentSyntax));
}

// A value, or the arguments in all, that resolving value references would take beyond its bound.
std::unexpected<Error> Outgrown(std::initializer_list<std::string_view> parts) {
    return std::unexpected(MakeError(Concat(parts), ErrorKind::kArgumentReference));
}

// Removes one pair of the quote character around the value, if it has exactly those two.
bool RemoveQuotePair(std::string& value, char quote) {
    if (value.size() < 2 || value.front() != quote || value.back() != quote) return false;
    if (std::count(value.begin(), value.end(), quote) != 2) return false;
    value = value.substr(1, value.size() - 2);
    return true;
}

// The stored value of a key line, from the value text on: block values and continuations take in the
// lines that follow, which are then no lines of their own.
std::expected<std::string, Error> ReadValue(std::string_view key_line, std::string_view rest, LineReader& lines) {
    const std::string_view text = TrimLeft(rest);
    if (text.empty()) return std::string();

    std::string_view quote;
    if (text.starts_with("\"\"\"") && text.size() > 3) quote = "\"\"\"";
    else if (text[0] == '`') quote = "`";
    if (!quote.empty()) {
        const std::string_view inner = text.substr(quote.size());
        if (const std::size_t close = inner.rfind(quote); close != std::string_view::npos)
            return std::string(inner.substr(0, close));
        std::string value(inner);
        std::string_view last_line = key_line;
        for (;;) {
            const auto line = lines.Next();
            if (!line) return Fail({"missing closing key quote from ", Quote(text), " to ", Quote(last_line)});
            if (const std::size_t close = line->rfind(quote); close != std::string_view::npos) {
                value.append(line->substr(0, close));
                return value;
            }
            value.append(*line);
            last_line = *line;
        }
    }

    std::string value(Trim(text));
    if (value.back() == '\\') {
        // A final backslash joins the next line; an empty line or the end of the file ends the joining.
        value.pop_back();
        while (const auto line = lines.Next()) {
            const std::string_view joined = Trim(*line);
            if (joined.empty()) break;
            value.append(joined);
            if (value.back() != '\\') break;
            value.pop_back();
        }
        return value;
    }

    if (const std::size_t cut = value.find_first_of("#;"); cut != std::string::npos) {
        value.resize(cut);
        value = std::string(Trim(value));
    }
    if (!RemoveQuotePair(value, '\'')) RemoveQuotePair(value, '"');
    return value;
}

// The whole file, line by line: each line is skipped, a section header, or a key line, whose value may
// take in the lines that follow.
class FileParser {
public:
    explicit FileParser(std::string_view text) : lines_(SkipByteOrderMark(text)) {}

    std::expected<ParsedFile, Error> Run() && {
        for (;;) {
            const std::optional<std::string_view> raw = lines_.Next();
            if (!raw) break;
            const std::string_view line = TrimLeft(*raw);
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            auto parsed = line[0] == '[' ? SectionHeader(line) : KeyLine(*raw, line);
            if (!parsed) return std::unexpected(std::move(parsed.error()));
        }
        return std::move(file_);
    }

private:
    // A name and the rest of its line after the key-value delimiter.
    using NameAndRest = std::pair<std::string, std::string_view>;

    static std::string_view SkipByteOrderMark(std::string_view text) {
        if (text.starts_with("\xEF\xBB\xBF")) return text.substr(3);
        if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE")) return text.substr(2);
        return text;
    }

    std::expected<void, Error> SectionHeader(std::string_view line) {
        const std::size_t close = line.rfind(']');
        if (close == std::string_view::npos) return Fail({"unclosed section: ", line});
        const std::string_view name = line.substr(1, close - 1);
        if (name.empty()) return Fail({"empty section name"});
        section_ = name == "DEFAULT" ? &file_.defaults : name == "SFC" ? &file_.sfc : nullptr;
        counter_ = 1;
        return {};
    }

    // A name between quotes may hold "=", ":", "#" and ";"; the delimiter is the first "=" or ":" after them.
    static std::expected<NameAndRest, Error> QuotedName(std::string_view line) {
        const std::string_view quote = line[0] == '`'                                  ? "`"
                                       : line.starts_with("\"\"\"") && line.size() > 6 ? "\"\"\""
                                                                                       : "\"";
        const std::size_t close = line.find(quote, quote.size());
        if (close == std::string_view::npos) return Fail({"missing closing key quote: ", line});
        std::string name(Trim(line.substr(quote.size(), close - quote.size())));
        const std::string_view after = line.substr(close + quote.size());
        const std::size_t delimiter = after.find_first_of("=:");
        if (delimiter == std::string_view::npos) return Fail({"key-value delimiter not found: ", line});
        if (name.empty()) return Fail({"error creating new key: empty key name"});
        return NameAndRest{std::move(name), after.substr(delimiter + 1)};
    }

    static std::expected<NameAndRest, Error> PlainName(std::string_view line) {
        const std::size_t delimiter = line.find_first_of("=:");
        if (delimiter == std::string_view::npos) return Fail({"key-value delimiter not found: ", line});
        if (delimiter == 0) return Fail({"empty key name: ", line});
        return NameAndRest{std::string(Trim(line.substr(0, delimiter))), line.substr(delimiter + 1)};
    }

    std::expected<void, Error> KeyLine(std::string_view raw, std::string_view line) {
        auto name_and_rest = line[0] == '"' || line[0] == '`' ? QuotedName(line) : PlainName(line);
        if (!name_and_rest) return std::unexpected(std::move(name_and_rest.error()));
        auto& [name, rest] = *name_and_rest;
        if (name == "-") name = Concat({"#", std::to_string(counter_++)});
        auto value = ReadValue(raw, rest, lines_);
        if (!value) return std::unexpected(std::move(value.error()));
        if (section_) section_->Set(std::move(name), std::move(*value));
        return {};
    }

    LineReader lines_;
    ParsedFile file_;
    Section* section_ = &file_.defaults;  // nullptr: a section whose keys are not kept
    unsigned long long counter_ = 1;      // numbers the keys named "-"
};

std::expected<ParsedFile, Error> Parse(std::string_view text) { return FileParser(text).Run(); }

// ---- Value references ------------------------------------------------------------------------------

// The leftmost "%(name)s" in text, name one or more characters other than ")": position and length.
std::optional<std::pair<std::size_t, std::size_t>> FindReference(std::string_view text) {
    std::size_t close = std::string_view::npos;  // the first ")" after the current "%("
    for (std::size_t open = text.find("%("); open != std::string_view::npos; open = text.find("%(", open + 1)) {
        // The first ")" after an opening stays the first one for every later opening before it.
        if (close == std::string_view::npos || close < open + 2) {
            close = text.find(')', open + 2);
            if (close == std::string_view::npos) return std::nullopt;
        }
        if (close > open + 2 && close + 1 < text.size() && text[close + 1] == 's')
            return std::pair{open, close + 2 - open};
    }
    return std::nullopt;
}

std::expected<std::string, Error> Resolve(const ParsedFile& file, const std::string& key, std::string value) {
    for (int round = 0; round < 99; ++round) {
        const auto found = FindReference(value);
        if (!found) break;
        const auto [pos, length] = *found;
        const std::string token = value.substr(pos, length);
        const std::string name = token.substr(2, length - 4);
        const std::string* replacement = name == key ? nullptr : file.sfc.Find(name);
        if (!replacement) replacement = file.defaults.Find(name);
        if (!replacement) break;

        // The size first, so that a value that would outgrow the bound is never built.
        std::size_t count = 0;
        for (std::size_t at = pos; at != std::string::npos; at = value.find(token, at + length)) ++count;
        if (replacement->size() > length) {
            const std::size_t growth = replacement->size() - length;
            const std::size_t room = value.size() < kMaxResolvedValueSize ? kMaxResolvedValueSize - value.size() : 0;
            if (count > room / growth)
                return Outgrown(
                    {"value of key ", Quote(key), " grows beyond 1 MiB while its value references are resolved"});
        }

        std::string next;
        next.reserve(value.size() - count * length + count * replacement->size());
        std::size_t from = 0;
        for (std::size_t at = pos; at != std::string::npos; at = value.find(token, from)) {
            next.append(value, from, at - from).append(*replacement);
            from = at + length;
        }
        next.append(value, from);
        value = std::move(next);
    }
    return value;
}

}  // namespace

std::expected<ArgumentSet, Error> ParseArgumentText(std::string_view text) {
    auto file = Parse(text);
    if (!file) return std::unexpected(std::move(file.error()));
    ArgumentSet arguments;
    std::size_t total = 0;
    for (const auto& [name, stored] : file->sfc.Keys()) {
        auto value = Resolve(*file, name, stored);
        if (!value) return std::unexpected(std::move(value.error()));
        const std::string_view trimmed = Trim(*value);
        total += trimmed.size();
        if (total > kMaxArgumentsSize)
            return Outgrown({"value of key ", Quote(name),
                             " takes the arguments beyond 16 MiB in all while value references are resolved"});
        arguments.emplace(name, trimmed);
    }
    return arguments;
}

namespace {

// The read error of errno, as the byte-order mark's when fewer than its three bytes were in.
std::unexpected<Error> ReadFailure(const std::string& path, std::size_t read_so_far) {
    Error error = SystemError(ErrorKind::kArgumentRead, "read", path, errno);
    if (read_so_far < 3) error = MakeError(Concat({"BOM: ", error.message}), ErrorKind::kArgumentRead);
    return std::unexpected(std::move(error));
}

}  // namespace

std::expected<ArgumentSet, Error> ReadArgumentFile(const std::string& path,
                                                   std::chrono::steady_clock::time_point deadline) {
    // Not waiting in the open: a FIFO without a writer would hold it without bound.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(SystemError(ErrorKind::kArgumentOpen, "open", path, errno));

    const auto too_large = [&] {
        return std::unexpected(
            MakeError(Concat({"read ", path, ": file too large (over 4 MiB)"}), ErrorKind::kArgumentTooLarge));
    };
    std::string text;
    struct stat status {};
    const bool stat_ok = ::fstat(fd.get(), &status) == 0;
    if (stat_ok && S_ISREG(status.st_mode) && status.st_size > 0) {
        // A file that says it is too large is not read at all (a sparse one could be any size).
        if (static_cast<std::uint64_t>(status.st_size) > kMaxArgumentFileSize) return too_large();
        text.reserve(static_cast<std::size_t>(status.st_size));
    }
    // A FIFO reads as ended until its first writer has come: it is first waited for, as is a device.
    const bool waits = stat_ok && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
    char buffer[65536];
    for (;;) {
        if (waits) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{fd.get(), POLLIN, 0};
            const int polled =
                left.count() <= 0 ? 0 : ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (polled < 0 && errno == EINTR) continue;
            if (polled == 0 && std::chrono::steady_clock::now() < deadline) continue;
            if (polled == 0) errno = EAGAIN;
            if (polled <= 0) return ReadFailure(path, text.size());
        }
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            // A device or a file that grows gives no size beforehand.
            if (static_cast<std::size_t>(n) > kMaxArgumentFileSize - text.size()) return too_large();
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR || (waits && errno == EAGAIN)) continue;
        return ReadFailure(path, text.size());
    }
    return ParseArgumentText(text);
}

}  // namespace vantrel
