#pragma once
// Suffix sorting for the reply matcher's worst-case path: the order of all suffixes of a text and the
// longest common prefix of each suffix with its predecessor in that order.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel {

// The starting positions of all suffixes of text in ascending byte order (a suffix that is a prefix of
// another comes first). Linear time (induced sorting); text must be shorter than 2^31 bytes.
std::vector<std::uint32_t> BuildSuffixArray(std::string_view text);

// Indexed by text position: the length of the common prefix of the suffix starting there and the suffix
// just before it in suffix order (0 for the first). Linear time; suffixes must come from BuildSuffixArray.
std::vector<std::uint32_t> BuildPermutedLcp(std::string_view text, const std::vector<std::uint32_t>& suffixes);

}  // namespace vantrel
