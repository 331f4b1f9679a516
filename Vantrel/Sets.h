#pragma once
// The two mappings a run carries: the arguments read from the argument file and the results picked out of
// the reply, with the detailed forms (%#v) the debug lines show them in.

#include <map>
#include <string>
#include <unordered_map>

namespace vantrel {

// Names and values from the argument file's [SFC] section. A hash map on purpose: nothing may rely on
// the order of the arguments.
using ArgumentSet = std::unordered_map<std::string, std::string>;

// Names and values picked out of the reply; kept sorted by byte order, the order it is shown and written in.
using ResultSet = std::map<std::string, std::string>;

// The detailed forms (%#v) of the two mappings: label, then entries sorted by name, quoted.
[[nodiscard]] std::string DetailedForm(const ArgumentSet& arguments);
[[nodiscard]] std::string DetailedForm(const ResultSet& results);

}  // namespace vantrel
