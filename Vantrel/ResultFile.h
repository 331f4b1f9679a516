#pragma once
// The result file: the result set out as sorted INI text.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

#include "Error.h"
#include "Text.h"

namespace vantrel {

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
