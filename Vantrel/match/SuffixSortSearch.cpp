#include "SuffixSortSearch.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "HashedPieceSolver.h"
#include "NamespaceSolver.h"
#include "SuffixArray.h"

namespace vantrel::match {

// The phases in order, with the OfflineState fields each reads and writes (besides pattern and text,
// which all read), and what each leaves in the slots. A field is freed after the last phase that reads it.
//
// Mark                  writes delimiters, starts, queries, start_count, query_count, closer_count.
// FindBrackets          writes less, greater.
// AnswerFromHashedPieces  reads starts, queries, delimiters, less, greater, start_count, closer_count;
//                       writes slots (every start's Answer: None for a long start), long_starts,
//                       long_count; removes the queries it settles from queries and query_count.
//                       Without long starts, KeepAnswers follows at once.
// SortKeepingAnswers    reads starts, long_starts, delimiters, long_count, closer_count; sets the found
//                       answers aside while the suffix array is there, then puts them back in slots;
//                       writes entries, lcp.
// FindBrackets          again: less, greater.
// MeasureReach          reads entries, lcp, starts; writes slots (a long start's reach).
// AnswerFewCloserStarts reads long_starts, queries, query_count, less, greater, slots (reach); writes slots
//                       (an Answer, or a query's unranked QueryEntry); removes what it answers from
//                       long_starts.
// DropNeedlessStarts    (its thinning) reads long_starts, queries, query_count, slots (QueryEntry); writes
//                       entries, lcp (the answered starts go), slots (a query's ranked QueryEntry, None for
//                       the other starts left).
// SolveNamespaces       reads queries, entries, lcp, starts, closer_count, less, slots (QueryEntry); writes
//                       slots (an Answer, or NoNames).
// KeepNameSearches      reads entries, slots; writes entries, lcp (only closers and starts still None
//                       stay), closer_count, slots (NoNames becomes None).
// SolveAllNames         reads entries, lcp, starts, closer_count; writes slots (the Answer of each start
//                       left).
// KeepAnswers           reads starts, slots; writes starts and slots, keeping only the starts that match.
SuffixSortSearch::SuffixSortSearch(ReplyPattern pattern, std::string_view text, std::size_t first_start)
    : state_(pattern, text) {
    Mark(first_start);
    if (state_.start_count == 0 || state_.closer_count == 0) {
        state_.starts = {}, state_.queries = {}, state_.delimiters = NextPosition();
        return;
    }
    state_.FindBrackets();
    AnswerFromHashedPieces(state_, first_start);
    state_.less = NextPosition(), state_.greater = NextPosition();
    if (state_.long_count == 0) {
        state_.queries = {}, state_.long_starts = {}, state_.delimiters = NextPosition();
        KeepAnswers();
        return;
    }
    SortKeepingAnswers(first_start);
    state_.FindBrackets();
    DropNeedlessStarts();
    state_.long_starts = {};
    state_.greater = NextPosition();
    if (state_.query_count) SolveNamespaces(state_, first_start);
    state_.less = NextPosition();
    state_.queries = {};
    KeepNameSearches();
    SolveAllNames();
    KeepAnswers();
}

// The starts, the namespace queries among them, and how many closers there are.
void SuffixSortSearch::Mark(std::size_t first_start) {
    const std::string_view text = state_.text;
    const std::size_t n = text.size();
    state_.delimiters = NextPosition(n, [&](std::size_t pos) {
        return state_.pattern == ReplyPattern::kLeaf ? WhiteSpaceLength(text, pos) != 0 : text[pos] == ':';
    });
    state_.starts = PositionSet(n);
    state_.queries = PositionSet(n);
    for (std::size_t s = text.find('<', first_start); s != npos && s + 1 < n; s = text.find('<', s + 1)) {
        const std::size_t limit = state_.Limit(s + 1);
        if (limit == s + 1) continue;
        const bool query = state_.IsNamespaceQuery(limit);
        if (limit <= s + 2 && !query) continue;
        state_.starts.Add(s);
        ++state_.start_count;
        if (query) {
            state_.queries.Add(s);
            ++state_.query_count;
        }
    }
    state_.starts.Count();
    for (std::size_t e = text.find('>', first_start); e != npos; e = text.find('>', e + 1)) {
        const std::size_t j = CloserAfter(text, e);
        if (j != npos && j + 1 < n) ++state_.closer_count;
    }
}

// While the suffix array is there, the answers so far wait in a list of those that found a match.
void SuffixSortSearch::SortKeepingAnswers(std::size_t first_start) {
    struct Found {
        std::uint32_t start;
        Answer answer;
    };
    std::vector<StartSlot>& slots = state_.slots;
    std::vector<Found> found;
    found.reserve(static_cast<std::size_t>(
        std::count_if(slots.begin(), slots.end(), [](const StartSlot& slot) { return !slot.answer.IsNone(); })));
    std::size_t index = 0;
    state_.starts.ForEach([&](std::size_t s) {
        if (const Answer answer = slots[index++].answer; !answer.IsNone())
            found.push_back({static_cast<std::uint32_t>(s), answer});
    });
    Release(slots);
    SortEntries(first_start);
    slots.assign(state_.start_count, StartSlot{.answer = Answer::None()});
    for (const Found& item : found) state_.SlotOf(item.start).answer = item.answer;
}

// The entries in suffix order with their clipped common prefixes, in place of the suffix array. Two
// neighbouring entries are compared directly first: most differ within a few bytes, and the common
// prefixes of all the suffixes between them are only needed when they do not.
void SuffixSortSearch::SortEntries(std::size_t first_start) {
    // Bytes of two neighbouring entries compared directly, before the common prefixes of the suffixes
    // between them are asked for.
    constexpr std::size_t kDirectBytes = 64;
    const std::string_view sub = state_.text.substr(first_start);
    std::vector<std::uint32_t> order = BuildSuffixArray(sub);
    const std::size_t m = order.size();
    state_.lcp.reserve(state_.long_count + state_.closer_count);
    {
        const AdjacentLcp adjacent(sub, order);
        std::size_t count = 0, previous_rank = 0, previous_suffix = 0, previous_width = 0;
        for (std::size_t r = 0; r < m; ++r) {
            const std::size_t suffix = order[r], p = first_start + suffix;
            std::uint32_t entry;
            if (p > first_start && state_.long_starts.Has(p - 1)) {
                entry = static_cast<std::uint32_t>(p - 1);
            } else if (const std::size_t e = CloserBefore(p, first_start); e != npos) {
                entry = OfflineState::CloserEntry(e);
            } else {
                continue;
            }
            // Up to and with the first byte of the white space (or ':'): no name's '>' can lie there, and
            // the suffixes that share a name and go on with white space keep sharing more than the name.
            const std::size_t width = state_.Limit(p) - p + 1;
            std::size_t common = 0;
            if (count > 0) {
                const std::size_t cap = std::min(previous_width, width);
                const std::size_t direct = std::min({cap, kDirectBytes, m - suffix, m - previous_suffix});
                common = CommonPrefix(sub.data() + suffix, sub.data() + previous_suffix, direct);
                if (common == kDirectBytes && cap > kDirectBytes) {
                    common = cap;
                    for (std::size_t q = previous_rank + 1, before = previous_suffix; q <= r && common > kDirectBytes;
                         ++q) {
                        common = std::min<std::size_t>(common, adjacent.Between(order[q], before));
                        before = order[q];
                    }
                }
            }
            state_.lcp.push_back(static_cast<std::uint32_t>(common));
            previous_rank = r, previous_suffix = suffix, previous_width = width;
            order[count++] = entry;
        }
        order.resize(count);
    }
    state_.delimiters = NextPosition();
    // Copying the entries out pays once they take at most half of the suffix array.
    if (order.size() <= m / 2) order.shrink_to_fit();
    state_.entries = std::move(order);
}

// For a suffix starting at j: the closer's '>' if j starts a closing name, else npos.
std::size_t SuffixSortSearch::CloserBefore(std::size_t j, std::size_t first_start) const {
    const std::string_view text = state_.text;
    if (j < first_start + 4 || j + 1 >= text.size() || text[j - 1] != '/' || text[j - 2] != '<') return npos;
    std::size_t e = j - 3;
    while (e > first_start && text[e] != '<' && text[e] != '>') --e;
    return e + 3 < j && text[e] == '>' ? e : npos;
}

// A start's name can only end at a closer within its reach, the longest prefix its suffix shares with any
// closer's (the nearest closer on either side in suffix order shares the most). A start with no closer
// within reach needs no search, one with a few is checked at each of them directly (in text order, where
// the checks stay in the cache), and only the rest go on to the divide and conquer. Namespace queries
// stay for their own search, each with its QueryEntry: its rank and whether a name may follow.
void SuffixSortSearch::DropNeedlessStarts() {
    MeasureReach();
    AnswerFewCloserStarts();
    state_.KeepEntries([&](std::size_t r, std::size_t out) {
        if (state_.IsCloser(r)) return true;
        const std::size_t s = state_.Entry(r);
        if (!state_.long_starts.Has(s)) return false;
        StartSlot& slot = state_.SlotOf(s);
        if (state_.query_count && state_.queries.Has(s)) {
            slot.query = QueryEntry::Ranked(out, slot.query.NamesMayFollow());
        } else {
            slot.answer = Answer::None();
        }
        return true;
    });
}

// The reach of each start, kept in its slot: the nearest closer after it, then before it.
void SuffixSortSearch::MeasureReach() {
    const std::size_t k = state_.entries.size();
    std::uint32_t running = 0;
    for (std::size_t r = k; r-- > 0;) {
        if (state_.IsCloser(r)) {
            running = kNone;
        } else {
            state_.SlotOf(state_.Entry(r)).reach = running;
        }
        running = std::min(running, state_.lcp[r]);
    }
    running = 0;
    for (std::size_t r = 0; r < k; ++r) {
        running = std::min(running, state_.lcp[r]);
        if (state_.IsCloser(r)) {
            running = kNone;
        } else {
            std::uint32_t& reach = state_.SlotOf(state_.Entry(r)).reach;
            reach = std::max(reach, running);
        }
    }
}

// The starts with at most kFewClosers closers within reach are answered here and leave long_starts; the
// namespace queries learn whether any closer is within reach.
void SuffixSortSearch::AnswerFewCloserStarts() {
    constexpr std::size_t kFewClosers = 8;  // checked one by one rather than left to the divide and conquer
    const std::size_t n = state_.text.size();
    const NextPosition closers = state_.Closers();
    state_.long_starts.ForEach([&](std::size_t s) {
        StartSlot& slot = state_.SlotOf(s);
        const std::size_t last = std::min<std::size_t>(n - 1, s + slot.reach);  // names end at or before it
        std::size_t count = 0;
        for (std::size_t e = closers.From(state_.greater.From(s + 2)); e <= last && count <= kFewClosers;
             e = closers.From(e + 1)) {
            ++count;
        }
        if (state_.query_count && state_.queries.Has(s)) {
            slot.query = QueryEntry::Unranked(count > 0);
        } else if (count <= kFewClosers) {
            slot.answer = count == 0 ? Answer::None() : state_.MatchShortName(s, last, closers);
            state_.long_starts.Remove(s);
        }
    });
}

// Only starts still without an answer that may have a name go on to the divide and conquer.
void SuffixSortSearch::KeepNameSearches() {
    std::size_t closers = 0;
    state_.KeepEntries([&](std::size_t r, std::size_t) {
        if (state_.IsCloser(r)) {
            ++closers;
            return true;
        }
        Answer& answer = state_.SlotOf(state_.Entry(r)).answer;
        if (answer.IsNone()) return true;
        if (answer == Answer::NoNames()) answer = Answer::None();
        return false;
    });
    state_.closer_count = closers;
}

void SuffixSortSearch::SolveAllNames() {
    sorted_.resize(state_.closer_count);
    spare_.resize(state_.closer_count / 2 + 1);
    values_.resize(state_.closer_count);
    SolveNames(0, state_.entries.size(), 0);  // the closers are all still there
    Release(sorted_), Release(spare_), Release(values_), Release(state_.entries), Release(state_.lcp);
    tree_ = {};
}

// The divide and conquer over the entries [lo, hi), whose closers are numbered from first_id on: the
// pairs within each half, then the pairs across, and the closers of the range sorted by e.
SuffixSortSearch::Counts SuffixSortSearch::SolveNames(std::size_t lo, std::size_t hi, std::size_t first_id) {
    if (hi - lo == 1) {
        if (!state_.IsCloser(lo)) return {0, 1};
        sorted_[first_id] = {static_cast<std::uint32_t>(state_.Entry(lo)), static_cast<std::uint32_t>(first_id)};
        return {1, 0};
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    const Counts left = SolveNames(lo, mid, first_id);
    const Counts right = SolveNames(mid, hi, first_id + left.closers);
    if (left.starts && right.closers) AnswerLeftStarts(lo, mid, hi, first_id, left, right);
    if (right.starts && left.closers) AnswerRightStarts(lo, mid, hi, first_id, left);
    MergeByE(first_id, left, right);
    return {left.closers + right.closers, left.starts + right.starts};
}

// Merges the two runs by e, with the shorter one moved aside: from the front if it is the left one, else
// from the back.
void SuffixSortSearch::MergeByE(std::size_t first_id, Counts left, Counts right) {
    Sorted* const run = sorted_.data() + first_id;
    Sorted* const middle = run + left.closers;
    Sorted* const run_end = middle + right.closers;
    if (left.closers <= right.closers) {
        const auto spare_end = std::copy(run, middle, spare_.begin());
        std::merge(spare_.begin(), spare_end, middle, run_end, run,
                   [](const Sorted& a, const Sorted& b) { return a.e < b.e; });
    } else {
        const auto spare_end = std::copy(middle, run_end, spare_.begin());
        std::merge(std::make_reverse_iterator(middle), std::make_reverse_iterator(run),
                   std::make_reverse_iterator(spare_end), std::make_reverse_iterator(spare_.begin()),
                   std::make_reverse_iterator(run_end), [](const Sorted& a, const Sorted& b) { return a.e > b.e; });
    }
}

namespace {

// A closer's value in a cross step: e less its common prefix with the boundary, at least -1.
std::int32_t CrossValue(std::size_t e, std::uint32_t depth) {
    return static_cast<std::int32_t>(std::max<std::int64_t>(static_cast<std::int64_t>(e) - depth, -1));
}

}  // namespace

// Pairs of a start on one side of mid and a closer on the other. Their common prefix is the smaller of
// each one's common prefix with the boundary, so "the name and its '>' occur at j(e)", that is
// e - s <= lcp, splits into e <= s + depth(start) and e - depth(closer) <= s. Here: the starts on the
// left, the closers on the right.
void SuffixSortSearch::AnswerLeftStarts(std::size_t lo, std::size_t mid, std::size_t hi, std::size_t first_id,
                                        Counts left, Counts right) {
    std::uint32_t depth = kNone;
    for (std::size_t r = mid, id = first_id + left.closers; r < hi; ++r) {
        if (r > mid) depth = std::min(depth, state_.lcp[r]);
        if (state_.IsCloser(r)) values_[id++] = CrossValue(state_.Entry(r), depth);
    }
    AnswerStarts(sorted_.data() + first_id + left.closers, right.closers, [&](auto answer) {
        std::uint32_t start_depth = kNone;
        for (std::size_t r = mid; r-- > lo;) {
            start_depth = std::min(start_depth, state_.lcp[r + 1]);
            if (!state_.IsCloser(r)) answer(state_.Entry(r), start_depth);
        }
    });
}

// The same with the starts on the right and the closers on the left.
void SuffixSortSearch::AnswerRightStarts(std::size_t lo, std::size_t mid, std::size_t hi, std::size_t first_id,
                                         Counts left) {
    std::uint32_t depth = kNone;
    for (std::size_t r = mid, id = first_id + left.closers; r-- > lo;) {
        depth = std::min(depth, state_.lcp[r + 1]);
        if (state_.IsCloser(r)) values_[--id] = CrossValue(state_.Entry(r), depth);
    }
    AnswerStarts(sorted_.data() + first_id, left.closers, [&](auto answer) {
        std::uint32_t start_depth = kNone;
        for (std::size_t r = mid; r < hi; ++r) {
            if (r > mid) start_depth = std::min(start_depth, state_.lcp[r]);
            if (!state_.IsCloser(r)) answer(state_.Entry(r), start_depth);
        }
    });
}

// For each start and its common prefix with the boundary: the largest e among the closers on the other
// side (sorted by e) with e <= s + depth and e - depth(closer) <= s.
template <typename Starts>
void SuffixSortSearch::AnswerStarts(const Sorted* closers, std::size_t count, Starts for_each_start) {
    const auto value_of = [&](std::size_t t) { return std::int64_t{values_[closers[t].id]}; };
    tree_.Build(count, value_of);
    // The answers are read only for a candidate: they lie in text order, far apart in suffix order.
    for_each_start([&](std::size_t s, std::uint32_t depth) {
        const std::int64_t last_e = static_cast<std::int64_t>(s) + depth;
        if (last_e < static_cast<std::int64_t>(s + 2)) return;
        // The closers with e <= last_e, by a binary search without branches to mispredict.
        const Sorted* end = closers;
        for (std::size_t left = count; left > 1;) {
            const std::size_t half = left / 2;
            end = end[half].e <= last_e ? end + half : end;
            left -= half;
        }
        end += end->e <= last_e;
        if (end == closers) return;
        const std::int64_t t =
            tree_.Rightmost(static_cast<std::size_t>(end - closers - 1), static_cast<std::int64_t>(s), value_of);
        if (t < 0) return;
        const std::uint32_t e = closers[t].e;
        Answer& best = state_.SlotOf(s).answer;
        if (e >= s + 2 && (best.IsNone() || e > best.Closer())) best = Answer::Name(e);
    });
}

// Only the starts with a match outlive the construction.
void SuffixSortSearch::KeepAnswers() {
    PositionSet found(state_.text.size());
    std::size_t out = 0, index = 0;
    state_.starts.ForEach([&](std::size_t s) {
        const Answer answer = state_.slots[index++].answer;
        if (answer.IsNone()) return;
        found.Add(s);
        state_.slots[out++].answer = answer;
    });
    found.Count();
    state_.slots.resize(out);
    state_.slots.shrink_to_fit();
    state_.starts = std::move(found);
}

bool SuffixSortSearch::MatchAt(std::size_t start, PatternMatch& match) const {
    const std::string_view text = state_.text;
    if (state_.slots.empty() || !state_.starts.Has(start)) return false;
    const Answer answer = state_.slots[state_.starts.Rank(start)].answer;
    const std::size_t e = answer.Closer();
    const std::size_t j = text.find('<', e + 1) + 2;
    if (!answer.TakesNamespace()) {
        match = NameMatch(state_.pattern, start, e, j);
        return true;
    }
    std::size_t name_end = start + 1;
    while (!WhiteSpaceLength(text, name_end)) ++name_end;
    const std::size_t length = name_end - start - 1;
    // An answer found by a hash is checked here, where a match pays for the check.
    if (j + length < text.size() && text[j + length] == '>' && SameBytes(text, start + 1, j, length)) {
        match = NamespaceMatch(start, name_end, e, j);
        return true;
    }
    return MatchAfterCollision(start, name_end, match);
}

// The hashes collided (hardly ever): the exact answer, the slow way. First a namespace part, with its
// closer on the line, then the names up to a '>', longest first.
bool SuffixSortSearch::MatchAfterCollision(std::size_t start, std::size_t name_end, PatternMatch& match) const {
    const std::string_view text = state_.text;
    const std::size_t length = name_end - start - 1;
    const auto fits = [&](std::size_t end, std::size_t name_length, std::size_t& closing) {
        closing = CloserAfter(text, end);
        return closing != npos && closing + name_length < text.size() && text[closing + name_length] == '>' &&
               SameBytes(text, start + 1, closing, name_length);
    };
    const auto last_greater = [&](std::size_t from, std::size_t to) {
        const void* hit = from < to ? memrchr(text.data() + from, '>', to - from) : nullptr;
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : npos;
    };
    const std::size_t line_end = std::min(text.find('\n', name_end + 7), text.size());
    std::size_t closing;
    for (std::size_t p = last_greater(name_end + 7, line_end); p != npos; p = last_greater(name_end + 7, p)) {
        if (fits(p, length, closing)) {
            match = NamespaceMatch(start, name_end, p, closing);
            return true;
        }
    }
    for (std::size_t p = last_greater(start + 2, name_end); p != npos; p = last_greater(start + 2, p)) {
        if (fits(p, p - start - 1, closing)) {
            match = NameMatch(state_.pattern, start, p, closing);
            return true;
        }
    }
    return false;
}

}  // namespace vantrel::match
