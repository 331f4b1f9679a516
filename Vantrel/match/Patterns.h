#pragma once
// The matcher's lower layer: the patterns and the matches, the words the public face (ReplyMatcher.h)
// and every search in this folder share. The searches include this rather than the public face, which
// only drives them.

#include <array>
#include <cstddef>
#include <string_view>

namespace vantrel {

enum class ReplyPattern {
    kLeaf,     // <(\S{1,})( xmlns=.*){0,1}>([^<>]{1,})</\1>
    kVerdict,  // <([^:]{1,})>([^<>]{1,})</\1>
    kPair,     // <InfoName>([^<>]{1,})</InfoName>\s*<InfoValue>([^<>]{1,})</InfoValue>
};

// Byte offsets into the matched text; a group that took no part is {npos, npos}.
struct MatchGroup {
    std::size_t begin = std::string_view::npos;
    std::size_t end = std::string_view::npos;
    bool operator==(const MatchGroup&) const = default;
};

struct PatternMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::array<MatchGroup, 3> groups;  // leaf: name, xmlns part, text; verdict and pair: name, text
    bool operator==(const PatternMatch&) const = default;
};

}  // namespace vantrel
