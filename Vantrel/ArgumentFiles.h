#pragma once
// The argument file (INI dialect in) and the result file (sorted INI out).

#include <expected>
#include <string>

#include "Text.h"

namespace vantrel {

// Parses the whole argument file and takes the argument set from its [SFC] section. A file without
// that section, or with an empty one, gives an empty set, which is no error here.
std::expected<ArgumentSet, Error> ReadArgumentFile(const std::string& path);

// Writes the result set as the result file: "[SFC]" and one name=value line per entry, sorted, CR LF.
std::expected<void, Error> WriteResultFile(const ResultSet& results, const std::string& path);

}  // namespace vantrel
