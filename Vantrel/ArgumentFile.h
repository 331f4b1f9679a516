#pragma once
// The argument file: the station's INI dialect in, the argument set of its [SFC] section out.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "Error.h"
#include "Sets.h"

namespace vantrel {

// Parses the whole argument file and takes the argument set from its [SFC] section. A file without
// that section, or with an empty one, gives an empty set, which is no error here. A FIFO or a device is
// waited for until deadline; what has not come by then fails the read as "resource temporarily
// unavailable".
[[nodiscard]] std::expected<ArgumentSet, Error> ReadArgumentFile(
    const std::string& path,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The same for a file's whole content already in memory: byte-order mark, parsing and the resolution
// of value references. Every error of ReadArgumentFile but the open and read errors comes from here.
[[nodiscard]] std::expected<ArgumentSet, Error> ParseArgumentText(std::string_view text);

// A value may not grow beyond this many bytes while its value references are resolved: a few lines
// that refer to each other twice over would otherwise double a value 99 times.
inline constexpr std::size_t kMaxResolvedValueSize = std::size_t{1} << 20;

// Bounds that keep a run's memory small whatever the file holds: a station writes a few kilobytes.
inline constexpr std::size_t kMaxArgumentFileSize = std::size_t{4} << 20;
inline constexpr std::size_t kMaxArgumentsSize = std::size_t{16} << 20;  // all values, once resolved

}  // namespace vantrel
