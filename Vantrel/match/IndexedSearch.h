#pragma once
// The indexed search: each start is answered on its own, from the candidates an index gives it. The end
// of a name that runs past its first '>' is looked up among the closers by a hash of the closing name's
// first two '>'-terminated pieces, which on real replies leaves a candidate or two per start; a namespace
// query among the closers by a hash of the first piece alone. Near-linear on what services send, but
// quadratic on text built to defeat the index (long periodic runs of tags): it counts its work, and the
// adaptive strategy gives up on it when the work outgrows a budget. 8 bytes a closer in each index.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "Patterns.h"

namespace vantrel::match {

class IndexedSearch {
public:
    enum class Outcome { kMatch, kNoMatch, kGaveUp };

    // text must outlive the search; pattern is kLeaf or kVerdict. may_give_up: whether it gives up when its
    // work outgrows the budget.
    IndexedSearch(ReplyPattern pattern, std::string_view text, bool may_give_up);

    // The match at start, if any. Starts must come in ascending order (the searches of the next byte
    // resume where the previous ones stopped).
    Outcome MatchAt(std::size_t start, PatternMatch& match);

private:
    // The first position at or after a start that holds a wanted character; successive calls with
    // nondecreasing starts cost one pass over the text in all.
    struct Finder {
        std::size_t from = 1;
        std::size_t found = 0;
    };

    Outcome MatchNamespace(std::size_t start, std::size_t name_end, PatternMatch& match);
    inline Outcome MatchLongName(std::size_t start, std::size_t second, std::size_t limit, PatternMatch& match);
    bool Fits(std::size_t start, std::size_t e, std::size_t j, std::size_t length);
    Outcome NoMatch(std::size_t start) const;
    void IndexCandidates();
    void IndexNamespaceCandidates();
    bool OverBudget(std::size_t start) const;
    std::size_t FindSpace(std::size_t from);
    std::size_t FindByte(Finder& finder, std::size_t from, char wanted);

    ReplyPattern pattern_;
    std::string_view text_;
    bool may_give_up_;
    bool indexed_ = false;
    // Closing tags by a hash of their first two '>'-terminated pieces, and by a hash of their first one
    // (for namespace queries): (hash, e), sorted.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> closers_, namespace_closers_;
    bool namespaces_indexed_ = false;
    std::size_t work_ = 0;  // text bytes, look-ups and candidates examined beyond one pass
    Finder space_, colon_, newline_, first_gt_, second_gt_;
};

}  // namespace vantrel::match
