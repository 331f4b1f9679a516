#pragma once
// The three fixed patterns that pick values out of a reply, matched exactly the way a classic
// leftmost-first backtracking engine matches them, without being one: such engines are quadratic on
// the one-line replies real services send.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

enum class ReplyPattern {
    kLeaf,     // <(\S{1,})( xmlns=.*){0,1}>([^<>]{1,})</\1>
    kVerdict,  // <([^:]{1,})>([^<>]{1,})</\1>
    kPair,     // <InfoName>([^<>]{1,})</InfoName>\s*<InfoValue>([^<>]{1,})</InfoValue>
};

// How the leaf and verdict searches are run. All give the same matches; the choice is for tests and
// benchmarks.
enum class MatchStrategy {
    kAdaptive,    // indexed candidates, switching to suffix sorting if the reply makes that too slow
    kIndexed,     // indexed candidates only (quadratic on hostile replies)
    kSuffixSort,  // suffix sorting from the start (near-linear on any reply, at most some 13 bytes of memory a byte)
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
    bool operator==(const MatchGroup&) const = default;
};

struct PatternMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::array<MatchGroup, 3> groups;  // leaf: name, xmlns part, text; verdict and pair: name, text
    bool operator==(const PatternMatch&) const = default;
};

class OfflineSearch;

// Successive matches of one pattern: each search resumes where the previous match ended.
class ReplyMatcher {
public:
    // Offsets are kept in 32 bits, and the suffix sort needs one more index than the text has bytes.
    static constexpr std::size_t kMaxTextSize = std::size_t{INT32_MAX} - 1;

    // text must be well-formed UTF-8 (see SanitizeUtf8) and outlive the matcher. Throws
    // std::length_error if text is longer than kMaxTextSize.
    ReplyMatcher(ReplyPattern pattern, std::string_view text, MatchStrategy strategy = MatchStrategy::kAdaptive);
    ~ReplyMatcher();
    ReplyMatcher(const ReplyMatcher&) = delete;
    ReplyMatcher& operator=(const ReplyMatcher&) = delete;

    std::optional<PatternMatch> Next();

    // True once the search has switched to suffix sorting.
    bool UsesSuffixSort() const { return offline_ != nullptr; }

private:
    // The first position at or after a start that holds a wanted character; successive calls with
    // nondecreasing starts cost one pass over the text in all.
    struct Finder {
        std::size_t from = 1;
        std::size_t found = 0;
    };
    enum class Outcome { kMatch, kNoMatch, kGaveUp };

    void IndexCandidates();
    void IndexNamespaceCandidates();
    bool OverBudget(std::size_t start) const;
    Outcome MatchIndexed(std::size_t start, PatternMatch& match);
    Outcome MatchNamespaceIndexed(std::size_t start, std::size_t name_end, PatternMatch& match);
    bool MatchPairAt(std::size_t start, PatternMatch& match) const;
    std::size_t FindSpace(std::size_t from);
    std::size_t FindByte(Finder& finder, std::size_t from, char wanted);

    ReplyPattern pattern_;
    std::string_view text_;
    MatchStrategy strategy_;
    std::size_t position_ = 0;
    bool indexed_ = false;
    // Closing tags by a hash of their first two '>'-terminated pieces, and by a hash of their first one
    // (for namespace queries): (hash, position of the '>' that ends the start tag), sorted.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> closers_, namespace_closers_;
    bool namespaces_indexed_ = false;
    std::size_t work_ = 0;  // text bytes, look-ups and candidates examined beyond one pass
    Finder space_, colon_, newline_, first_gt_, second_gt_;
    std::unique_ptr<OfflineSearch> offline_;
};

}  // namespace vantrel
