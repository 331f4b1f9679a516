#pragma once
// What the suffix-sorting search knows of a text while it works, shared with the solvers that answer
// some of its starts: the hashed-piece solver before the suffix order is made, the namespace solver from
// it. It holds the starts and their answers, the entries of the suffix order, and indexes of where names
// end and of the text's brackets; each is made when a phase needs it and freed when no later one does.
//
// A start is a '<' that may begin a name (its rank in starts numbers its answer); a closer is a '>' that
// ([^<>]{1,})</ follows, e, whose closing name starts at j(e), just after the "</". An answer is the
// closer whose '>' ends the start's name, e, or e | kNamespace when the match takes the leaf pattern's
// namespace part, or kNone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "Markup.h"
#include "NextPosition.h"
#include "Patterns.h"
#include "PositionSet.h"

namespace vantrel::match {

inline constexpr std::uint32_t kNamespace = std::uint32_t{1} << 31;  // an answer that takes the namespace part
inline constexpr std::uint32_t kNoNames = UINT32_MAX - 1;            // a namespace query with no name ending at a '>'
inline constexpr std::uint32_t kCloser = std::uint32_t{1} << 31;     // an entry that is a closer

struct OfflineState {
    OfflineState(ReplyPattern matched, std::string_view searched) : pattern(matched), text(searched) {}

    ReplyPattern pattern;
    std::string_view text;
    std::size_t start_count = 0, closer_count = 0, query_count = 0, long_count = 0;
    PositionSet starts;                      // the '<' of every start
    PositionSet queries;                     // starts with a namespace part (no rank needed)
    PositionSet long_starts;                 // starts that may share more than a few bytes with a closing name
    std::vector<std::uint32_t> answers;      // by start's rank
    std::vector<std::uint32_t> entries;      // in suffix order: a start's '<' or a closer's '>' | kCloser
    std::vector<std::uint32_t> lcp;          // clipped common prefix with the previous entry
    NextPosition delimiters, less, greater;  // made when needed, and emptied once no longer needed

    // Where a name or closing name limited from pos ends: the first white space (or ':') at or after it.
    std::size_t Limit(std::size_t pos) const { return delimiters.From(pos); }
    bool IsCloser(std::size_t rank) const { return entries[rank] & kCloser; }
    std::size_t Entry(std::size_t rank) const { return entries[rank] & ~kCloser; }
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
    std::uint32_t MatchShortName(std::size_t s, std::size_t last_e, const NextPosition& closers) const;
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
