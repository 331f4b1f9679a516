// Feeds arbitrary bytes to the argument file parser, and what it yields to the result file formatter.
// Besides memory and undefined-behaviour faults it checks what every argument set must hold: names
// never empty and both names and values trimmed; and that the result file has one line per entry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ArgumentFile.h"
#include "ResultFile.h"
#include "Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantrel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto arguments = ParseArgumentText(text);
    if (!arguments) {
        if (arguments.error().message.empty()) std::abort();
        return 0;
    }
    ResultSet results;
    for (const auto& [name, value] : *arguments) {
        if (name.empty() || Trim(name) != name || Trim(value) != value) std::abort();
        results.emplace(name, value);
    }
    // Exactly one CR LF per line and no other line break, as any common reader counts them.
    const std::string file = FormatResultFile(results);
    std::size_t feeds = 0, returns = 0;
    for (const std::string_view separator : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (file.find(separator) != std::string::npos) std::abort();
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '\0' || file[i] == '\v' || file[i] == '\f' || (file[i] >= '\x1C' && file[i] <= '\x1E'))
            std::abort();
        if (file[i] == '\r') ++returns;
        if (file[i] == '\n') {
            if (i == 0 || file[i - 1] != '\r') std::abort();
            ++feeds;
        }
    }
    if (feeds != results.size() + 1 || returns != feeds) std::abort();
    return 0;
}
