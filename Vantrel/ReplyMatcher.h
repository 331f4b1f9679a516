#pragma once
// The three fixed patterns that pick values out of a reply, matched the way a classic leftmost-first
// backtracking engine matches them, without being one: such engines are quadratic on one-line replies.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

enum class ReplyPattern {
    kLeaf,     // <(\S{1,})( xmlns=.*){0,1}>([^<>]{1,})</\1>
    kVerdict,  // <([^:]{1,})>([^<>]{1,})</\1>
    kPair,     // <InfoName>([^<>]{1,})</InfoName>\s*<InfoValue>([^<>]{1,})</InfoValue>
};

// True when every byte of text belongs to a well-formed UTF-8 sequence.
bool IsWellFormedUtf8(std::string_view text);

// The text with each byte that starts no well-formed UTF-8 sequence replaced by U+FFFD, so that byte
// offsets and code-point boundaries agree for matching.
std::string SanitizeUtf8(std::string_view text);

// Byte offsets into the matched text; a group that took no part is {npos, npos}.
struct MatchGroup {
    std::size_t begin = std::string_view::npos;
    std::size_t end = std::string_view::npos;
};

struct PatternMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::array<MatchGroup, 3> groups;  // leaf: name, xmlns part, text; verdict and pair: name, text
};

// Successive matches of one pattern: each search resumes where the previous match ended.
class ReplyMatcher {
public:
    // text must be well-formed UTF-8 (see SanitizeUtf8) and outlive the matcher.
    ReplyMatcher(ReplyPattern pattern, std::string_view text);

    std::optional<PatternMatch> Next();

private:
    std::optional<PatternMatch> MatchLeafAt(std::size_t start) const;
    std::optional<PatternMatch> MatchVerdictAt(std::size_t start) const;
    std::optional<PatternMatch> MatchPairAt(std::size_t start) const;

    ReplyPattern pattern_;
    std::string_view text_;
    std::size_t position_ = 0;
};

}  // namespace vantrel
