#pragma once
// What the suffix-sorting search knows of a text while it works, shared with the solvers that answer
// some of its starts: the hashed-piece solver before the suffix order is made, the namespace solver from
// it. It holds the starts and their slots, the entries of the suffix order, and indexes of where names
// end and of the text's brackets; each is made when a phase needs it and freed when no later one does.
//
// A start is a '<' that may begin a name (its rank in starts numbers its slot); a closer is a '>' that
// ([^<>]{1,})</ follows, e, whose closing name starts at j(e), just after the "</". A start's Answer is
// the closer whose '>' ends its name, with or without the leaf pattern's namespace part, or none. Which
// phase fills which field, and what a slot holds when, SuffixSortSearch.cpp lists.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "Markup.h"
#include "NextPosition.h"
#include "Patterns.h"
#include "PositionSet.h"

namespace vantrel::match {

// A start's answer. Three are final: none, a name ending at the closer's '>' e, and the same name with
// the namespace part. Two are marks that one phase leaves for the next: Pending (the hashed pieces' first
// pass: the first piece begins a closing name) and NoNames (the namespace solver: no match, and no name
// to search for). The closer of a final answer is below 2^31, as every position is.
class Answer {
public:
    Answer() = default;
    static constexpr Answer None() { return Answer(kNoneBits); }
    static constexpr Answer Name(std::size_t e) { return Answer(static_cast<std::uint32_t>(e)); }
    static constexpr Answer Namespace(std::size_t e) { return Answer(static_cast<std::uint32_t>(e) | kNamespaceBit); }
    static constexpr Answer Pending() { return Answer(kNoneBits - 2); }
    static constexpr Answer NoNames() { return Answer(kNoneBits - 1); }

    bool IsNone() const { return bits_ == kNoneBits; }
    // For a name or namespace answer: its closer, and whether it takes the namespace part.
    std::size_t Closer() const { return bits_ & ~kNamespaceBit; }
    bool TakesNamespace() const { return (bits_ & kNamespaceBit) != 0; }
    bool operator==(const Answer&) const = default;

private:
    static constexpr std::uint32_t kNoneBits = UINT32_MAX;
    static constexpr std::uint32_t kNamespaceBit = std::uint32_t{1} << 31;
    explicit constexpr Answer(std::uint32_t bits) : bits_(bits) {}
    std::uint32_t bits_;
};

// A namespace query on its way to the namespace solver: its entry's rank in the suffix order (known
// once the entries are thinned) and whether a name up to a '>' may still follow it.
class QueryEntry {
public:
    QueryEntry() = default;
    static constexpr QueryEntry Unranked(bool names_may_follow) { return Ranked(0, names_may_follow); }
    static constexpr QueryEntry Ranked(std::size_t rank, bool names_may_follow) {
        return QueryEntry(static_cast<std::uint32_t>(rank) | (names_may_follow ? kNamesBit : 0));
    }
    std::size_t Rank() const { return bits_ & ~kNamesBit; }
    bool NamesMayFollow() const { return (bits_ & kNamesBit) != 0; }

private:
    static constexpr std::uint32_t kNamesBit = std::uint32_t{1} << 31;
    explicit constexpr QueryEntry(std::uint32_t bits) : bits_(bits) {}
    std::uint32_t bits_;
};

// What the search knows of a start, one slot a start by its rank, four bytes: the phases over the suffix
// order run where the memory peaks, and a long start's slot is free for them while its answer waits.
// From the hashed pieces on a slot holds the start's answer; a long start's slot holds its reach from
// MeasureReach to AnswerFewCloserStarts, and a namespace query's its QueryEntry from there to the
// namespace solver, which gives it its answer again.
union StartSlot {
    Answer answer;
    std::uint32_t reach;  // the longest common prefix of the start's suffix with any closer's
    QueryEntry query;
};
static_assert(sizeof(StartSlot) == 4);

struct OfflineState {
    // An entry of the suffix order is the position of a start's '<', or of a closer's '>' with this bit.
    static constexpr std::uint32_t kCloserBit = std::uint32_t{1} << 31;
    static std::uint32_t CloserEntry(std::size_t e) { return static_cast<std::uint32_t>(e) | kCloserBit; }

    OfflineState(ReplyPattern matched, std::string_view searched) : pattern(matched), text(searched) {}

    ReplyPattern pattern;
    std::string_view text;
    std::size_t start_count = 0, closer_count = 0, query_count = 0, long_count = 0;
    PositionSet starts;                      // the '<' of every start
    PositionSet queries;                     // starts with a namespace part (no rank needed)
    PositionSet long_starts;                 // starts that may share more than a few bytes with a closing name
    std::vector<StartSlot> slots;            // by start's rank
    std::vector<std::uint32_t> entries;      // in suffix order: a start's '<', or CloserEntry(a closer's '>')
    std::vector<std::uint32_t> lcp;          // clipped common prefix with the previous entry
    NextPosition delimiters, less, greater;  // made when needed, and emptied once no longer needed

    // Where a name or closing name limited from pos ends: the first white space (or ':') at or after it.
    std::size_t Limit(std::size_t pos) const { return delimiters.From(pos); }
    bool IsCloser(std::size_t rank) const { return (entries[rank] & kCloserBit) != 0; }
    std::size_t Entry(std::size_t rank) const { return entries[rank] & ~kCloserBit; }
    StartSlot& SlotOf(std::size_t s) { return slots[starts.Rank(s)]; }
    // For the '>' at e: where the closing name starts if ([^<>]{1,})</ follows, else npos.
    std::size_t ClosingName(std::size_t e) const {
        const std::size_t r = less.From(e + 1);
        if (r == e + 1 || r + 1 >= text.size() || text[r + 1] != '/' || greater.From(e + 1) < r) return npos;
        return r + 2;
    }
    // The same for a known closer, looking at the bytes nearby first.
    std::size_t ClosingNameOf(std::size_t e) const {
        const std::size_t end = std::min(text.size(), e + 64);
        if (const void* hit = std::memchr(text.data() + e + 2, '<', end - e - 2))
            return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + 2;
        return less.From(end) + 2;
    }
    // Whether a start whose name is limited there has a namespace part to try.
    bool IsNamespaceQuery(std::size_t limit) const {
        return pattern == ReplyPattern::kLeaf && text.substr(limit, 7) == " xmlns=" && limit + 7 < text.size() &&
               text[limit + 7] != '\n';
    }

    // Makes less and greater, the indexes of '<' and '>'.
    void FindBrackets();
    // The '>' of every closer (needs less and greater).
    NextPosition Closers() const;
    // The longest name of the start at s that ends at or before last_e, checked directly at each closer
    // from the last one back (closers: as Closers() gives them).
    Answer MatchShortName(std::size_t s, std::size_t last_e, const NextPosition& closers) const;
    // Keeps the entries (at rank r, to be at rank out) for which keep(r, out) holds, in order; the common
    // prefix of two kept neighbours is the least over the entries dropped between them.
    template <typename Keep>
    void KeepEntries(Keep keep) {
        std::size_t out = 0;
        std::uint32_t joined = kNone;
        for (std::size_t r = 0; r < entries.size(); ++r) {
            joined = std::min(joined, lcp[r]);
            if (!keep(r, out)) continue;
            entries[out] = entries[r];
            lcp[out] = out == 0 ? 0 : joined;
            joined = kNone;
            ++out;
        }
        entries.resize(out);
        lcp.resize(out);
    }
};

}  // namespace vantrel::match
