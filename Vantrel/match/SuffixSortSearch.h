#pragma once
// The suffix-sorting search: answers every start from a given one on at once, near-linear on any text, at
// most about 13 bytes of working memory a byte of text, whatever the text; afterwards it keeps a bit and
// a half a byte and 4 bytes a match.
//
// Starts and closers become entries, ordered by the suffix after the '<' (starts) or after the "</"
// (closers); an entry keeps the start's '<' or the closer's '>'. Between neighbouring entries the common
// prefix is kept, clipped to where either suffix reaches a character that no name holds (white space,
// or ':' for the verdict pattern): a name ends before that, and both suffixes of a longer common prefix
// reach it at the same offset, so the common prefix of any two entries, clipped the same way, is still
// the smallest of those between them, and a start's limit needs no room of its own. The start at s then
// has the name ending at e exactly when e - s is at most the common prefix of its entry and e's.
//
// Most starts are answered before the sort, from hashed pieces (HashedPieceSolver.h), and most of the
// rest from the few closers within their reach; namespace queries by NamespaceSolver.h; the starts left
// by a divide and conquer over the suffix order. Every phase frees what the next does not use; the top of
// SuffixSortSearch.cpp lists the phases with what each reads and writes, and what each leaves in a slot.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "BlockTrees.h"
#include "OfflineState.h"

namespace vantrel::match {

class SuffixSortSearch {
public:
    // text must outlive the search; pattern is kLeaf or kVerdict.
    SuffixSortSearch(ReplyPattern pattern, std::string_view text, std::size_t first_start);

    // The match at start (at or after first_start), if any.
    bool MatchAt(std::size_t start, PatternMatch& match) const;

private:
    struct Sorted {
        std::uint32_t e;
        std::uint32_t id;  // the closer's place among the closers in suffix order
    };
    struct Counts {
        std::size_t closers = 0, starts = 0;
    };

    void Mark(std::size_t first_start);
    void SortKeepingAnswers(std::size_t first_start);
    void SortEntries(std::size_t first_start);
    std::size_t CloserBefore(std::size_t j, std::size_t first_start) const;
    void DropNeedlessStarts();
    void MeasureReach();
    void AnswerFewCloserStarts();
    void KeepNameSearches();
    void SolveAllNames();
    Counts SolveNames(std::size_t lo, std::size_t hi, std::size_t first_id);
    void MergeByE(std::size_t first_id, Counts left, Counts right);
    void AnswerLeftStarts(std::size_t lo, std::size_t mid, std::size_t hi, std::size_t first_id, Counts left,
                          Counts right);
    void AnswerRightStarts(std::size_t lo, std::size_t mid, std::size_t hi, std::size_t first_id, Counts left);
    template <typename Starts>
    void AnswerStarts(const Sorted* closers, std::size_t count, Starts for_each_start);
    void KeepAnswers();
    bool MatchAfterCollision(std::size_t start, std::size_t name_end, PatternMatch& match) const;

    OfflineState state_;
    std::vector<Sorted> sorted_, spare_;  // per solved range: its closers by e
    std::vector<std::int32_t> values_;    // by closer id: e less the common prefix with the boundary
    BlockMinTree<8> tree_;                // over one side's closers in a cross step
};

}  // namespace vantrel::match
