#pragma once
// The argument file (INI dialect in) and the result file (sorted INI out).

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "Text.h"

namespace vantrel {

// Parses the whole argument file and takes the argument set from its [SFC] section. A file without
// that section, or with an empty one, gives an empty set, which is no error here.
std::expected<ArgumentSet, Error> ReadArgumentFile(const std::string& path);

// The same for a file's whole content already in memory: byte-order mark, parsing and the resolution
// of value references. Every error of ReadArgumentFile but the open and read errors comes from here.
std::expected<ArgumentSet, Error> ParseArgumentText(std::string_view text);

// A value may not grow beyond this many bytes while its value references are resolved: a few lines
// that refer to each other twice over would otherwise double a value 99 times.
inline constexpr std::size_t kMaxResolvedValueSize = std::size_t{1} << 20;

// Writes the result set as the result file: "[SFC]" and one name=value line per entry, sorted, CR LF.
std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path);

// The whole text of the result file. A line break inside a name or a value (CR LF, lone CR, lone LF)
// is written as one blank, so that no reply text can add a line of its own, such as a forged verdict.
std::string FormatResultFile(const ResultSet& results);

// The system calls the result file is written with. The default forwards to the system; tests derive
// from it to provoke failures a real disk does not give on demand. Failures report -1 and set errno.
class ResultFileCalls {
public:
    virtual ~ResultFileCalls() = default;
    virtual int Open(const char* path, int flags, mode_t mode);
    virtual ssize_t Write(int fd, const void* data, std::size_t size);
    virtual int Sync(int fd);
    virtual int Close(int fd);
};

std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path, ResultFileCalls& calls);

}  // namespace vantrel
