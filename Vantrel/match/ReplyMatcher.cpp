#include "ReplyMatcher.h"

#include <stdexcept>

#include "IndexedSearch.h"
#include "Markup.h"
#include "SuffixArray.h"
#include "SuffixSortSearch.h"

// How the leaf and verdict patterns are matched without backtracking.
//
// Both patterns read <NAME>TEXT</NAME>, with TEXT = [^<>]{1,}. Whatever the name is, TEXT can only end
// at the first '<' or '>' after the '>' that ends the start tag, and that must be the '<' of "</". So
// each '>' of the text is either no possible end of a start tag at all, or exactly one: a "closer" e
// with its closing name starting at j(e), just after the "</". A start '<' at s then matches with the
// name ending at e exactly when text[s+1, e] (the name and its '>') occurs again at j(e). Greedy
// backtracking tries the longest name first, so the match at s uses the largest such e below the first
// white space (leaf) or ':' (verdict) after s. The leaf pattern's optional " xmlns=.*" only fits when
// the name runs up to that white space, and is tried before any shorter name; there '.*' gives back
// from the end of the line, so the rightmost closer on the line whose closing name is the name wins.
//
// Two strategies find that e. The indexed search (IndexedSearch.h) answers each start on its own from an
// index of the closers, which on real replies leaves a candidate or two per start. Text built to defeat
// that (long periodic runs of tags) makes it count too much work; the adaptive strategy then switches to
// the suffix-sorting search (SuffixSortSearch.h), which answers every remaining start at once. The pair
// pattern has fixed names and needs neither: it is matched here directly.

namespace vantrel {
static_assert(ReplyMatcher::kMaxTextSize <= match::kMaxSuffixSortSize);

using match::IndexedSearch;
using match::npos;
using match::SuffixSortSearch;

ReplyMatcher::ReplyMatcher(ReplyPattern pattern, std::string_view text, MatchStrategy strategy)
    : pattern_(pattern), text_(text) {
    if (text_.size() > kMaxTextSize) throw std::length_error("text too long for the reply matcher");
    if (pattern_ != ReplyPattern::kPair && strategy != MatchStrategy::kSuffixSort)
        indexed_ = std::make_unique<IndexedSearch>(pattern_, text_, strategy == MatchStrategy::kAdaptive);
}

ReplyMatcher::~ReplyMatcher() = default;

std::optional<PatternMatch> ReplyMatcher::Next() {
    PatternMatch match;
    if (pattern_ == ReplyPattern::kPair) {
        for (std::size_t s = text_.find("<InfoName>", position_); s != npos; s = text_.find("<InfoName>", s + 1)) {
            if (MatchPairAt(s, match)) return Found(match);
        }
    } else {
        for (std::size_t s = text_.find('<', position_); s != npos; s = text_.find('<', s + 1)) {
            if (MatchNameAt(s, match)) return Found(match);
        }
    }
    position_ = text_.size();
    return std::nullopt;
}

PatternMatch ReplyMatcher::Found(const PatternMatch& match) {
    position_ = match.end;
    return match;
}

// The indexed search while it lasts, then the suffix-sorting search from the start it gave up on.
bool ReplyMatcher::MatchNameAt(std::size_t s, PatternMatch& match) {
    if (indexed_) {
        const IndexedSearch::Outcome outcome = indexed_->MatchAt(s, match);
        if (outcome != IndexedSearch::Outcome::kGaveUp) return outcome == IndexedSearch::Outcome::kMatch;
    }
    if (!offline_) SwitchToSuffixSort(s);
    return offline_->MatchAt(s, match);
}

void ReplyMatcher::SwitchToSuffixSort(std::size_t s) {
    indexed_.reset();  // its index is freed before the suffix sort needs the memory
    offline_ = std::make_unique<SuffixSortSearch>(pattern_, text_, s);
}

bool ReplyMatcher::MatchPairAt(std::size_t s, PatternMatch& match) const {
    constexpr std::string_view kNameOpen = "<InfoName>", kNameClose = "</InfoName>";
    constexpr std::string_view kValueOpen = "<InfoValue>", kValueClose = "</InfoValue>";
    const std::size_t name_begin = s + kNameOpen.size();
    const std::size_t name_end = match::FindDelimiter(text_, name_begin);
    if (name_end == name_begin || text_.substr(name_end, kNameClose.size()) != kNameClose) return false;
    std::size_t pos = name_end + kNameClose.size();
    // White space then '<': the greedy run can only end where the white space ends.
    while (pos < text_.size()) {
        const std::size_t n = match::WhiteSpaceLength(text_, pos);
        if (!n) break;
        pos += n;
    }
    if (text_.substr(pos, kValueOpen.size()) != kValueOpen) return false;
    const std::size_t value_begin = pos + kValueOpen.size();
    const std::size_t value_end = match::FindDelimiter(text_, value_begin);
    if (value_end == value_begin || text_.substr(value_end, kValueClose.size()) != kValueClose) return false;
    match = PatternMatch{s, value_end + kValueClose.size(), {{{name_begin, name_end}, {value_begin, value_end}, {}}}};
    return true;
}

}  // namespace vantrel
