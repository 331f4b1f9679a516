#pragma once
// The reply matcher: the three fixed patterns that pick values out of a reply, matched exactly the way a
// classic leftmost-first backtracking engine matches them, without being one: such engines are
// quadratic on the one-line replies real services send. This is the matcher's public face; the rest of
// this folder is how it works (ReplyMatcher.cpp says how the pieces fit), its searches sharing the
// lower layer Patterns.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "Patterns.h"

namespace vantrel {

// How the leaf and verdict searches are run. All give the same matches; the choice is for tests and
// benchmarks.
enum class MatchStrategy {
    kAdaptive,    // indexed candidates, switching to suffix sorting if the reply makes that too slow
    kIndexed,     // indexed candidates only (quadratic on hostile replies)
    kSuffixSort,  // suffix sorting from the start (near-linear on any reply, at most some 13 bytes of memory a byte)
};

namespace match {
class IndexedSearch;
class SuffixSortSearch;
}  // namespace match

// Successive matches of one pattern: each search resumes where the previous match ended.
class ReplyMatcher {
public:
    // Offsets are kept in 32 bits, and the suffix sort needs one more index than the text has bytes.
    static constexpr std::size_t kMaxTextSize = std::size_t{INT32_MAX} - 1;

    // text must be well-formed UTF-8 (see SanitizeUtf8 in Text.h) and outlive the matcher. Throws
    // std::length_error if text is longer than kMaxTextSize.
    ReplyMatcher(ReplyPattern pattern, std::string_view text, MatchStrategy strategy = MatchStrategy::kAdaptive);
    ~ReplyMatcher();
    ReplyMatcher(const ReplyMatcher&) = delete;
    ReplyMatcher& operator=(const ReplyMatcher&) = delete;

    std::optional<PatternMatch> Next();

    // True once the search has switched to suffix sorting.
    bool UsesSuffixSort() const { return offline_ != nullptr; }

private:
    PatternMatch Found(const PatternMatch& match);
    bool MatchPairAt(std::size_t start, PatternMatch& match) const;
    bool MatchNameAt(std::size_t start, PatternMatch& match);
    void SwitchToSuffixSort(std::size_t start);

    ReplyPattern pattern_;
    std::string_view text_;
    std::size_t position_ = 0;
    std::unique_ptr<match::IndexedSearch> indexed_;
    std::unique_ptr<match::SuffixSortSearch> offline_;
};

}  // namespace vantrel
