// Feeds arbitrary bytes to the argument file parser, and what it yields to the result file formatter.
// Besides memory and undefined-behaviour faults it checks what every argument set must hold: names
// never empty and both names and values trimmed; and that the result file has one line per entry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ArgumentFile.h"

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
    // Exactly one CR LF per line and no other line break.
    const std::string file = FormatResultFile(results);
    std::size_t feeds = 0, returns = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '\r') ++returns;
        if (file[i] == '\n') {
            if (i == 0 || file[i - 1] != '\r') std::abort();
            ++feeds;
        }
    }
    if (feeds != results.size() + 1 || returns != feeds) std::abort();
    return 0;
}
