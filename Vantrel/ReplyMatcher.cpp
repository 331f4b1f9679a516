#include "ReplyMatcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "SuffixArray.h"
#include "Text.h"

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
// The indexed search finds the largest e through a hash of the name's first two '>'-terminated pieces,
// which on real replies leaves a candidate or two per start. Text built to defeat that (long periodic
// runs of tags) makes it count too much work; the search then switches to an offline one that sorts
// the suffixes and answers every remaining start at once by divide and conquer over the suffix order.

namespace vantrel {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::uint32_t kNone = UINT32_MAX;

// Byte length of the white-space code point at pos in well-formed text, or 0.
std::size_t WhiteSpaceLength(std::string_view text, std::size_t pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D) ? 1 : 0;
    if (b != 0xC2 && (b < 0xE1 || b > 0xE3)) return 0;
    return WhiteSpaceAt(text, pos);
}

std::size_t FindDelimiter(std::string_view text, std::size_t pos) {
    while (pos < text.size() && text[pos] != '<' && text[pos] != '>') ++pos;
    return pos;
}

// For a '>' at e: where the closing name starts if ([^<>]{1,})</ follows, else npos.
std::size_t CloserAfter(std::string_view text, std::size_t e) {
    const std::size_t r = FindDelimiter(text, e + 1);
    if (r == e + 1 || r + 1 >= text.size() || text[r] != '<' || text[r + 1] != '/') return npos;
    return r + 2;
}

// The second '>' at or after from, or npos.
std::size_t SecondGreater(std::string_view text, std::size_t from) {
    const std::size_t first = text.find('>', from);
    return first == npos ? npos : text.find('>', first + 1);
}

std::uint32_t HashBytes(std::string_view bytes) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const unsigned char b : bytes) h = (h ^ b) * 0x100000001B3ULL;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

bool SameBytes(std::string_view text, std::size_t a, std::size_t b, std::size_t length) {
    return std::memcmp(text.data() + a, text.data() + b, length) == 0;
}

// How many of the length bytes at a and at b agree before the first difference.
std::size_t CommonLength(std::string_view text, std::size_t a, std::size_t b, std::size_t length) {
    std::size_t i = 0;
    while (i < length && text[a + i] == text[b + i]) ++i;
    return i;
}

PatternMatch NameMatch(ReplyPattern pattern, std::size_t s, std::size_t e, std::size_t j) {
    PatternMatch match{s, j + (e - s), {}};
    match.groups[0] = {s + 1, e};
    match.groups[pattern == ReplyPattern::kLeaf ? 2 : 1] = {e + 1, j - 2};
    return match;
}

PatternMatch NamespaceMatch(std::size_t s, std::size_t name_end, std::size_t e, std::size_t j) {
    const std::size_t length = name_end - s - 1;
    return PatternMatch{s, j + length + 1, {{{s + 1, name_end}, {name_end, e}, {e + 1, j - 2}}}};
}

// Segment tree over values: the rightmost (or leftmost) index in a prefix (or suffix) whose value is at
// most a bound.
class MinTree {
public:
    static constexpr std::int32_t kEmpty = std::numeric_limits<std::int32_t>::max();

    template <typename ValueOf>
    void Build(std::size_t count, ValueOf value_of) {
        size_ = 1;
        while (size_ < count) size_ <<= 1;
        nodes_.assign(2 * size_, kEmpty);
        for (std::size_t i = 0; i < count; ++i) nodes_[size_ + i] = value_of(i);
        for (std::size_t i = size_ - 1; i > 0; --i) nodes_[i] = std::min(nodes_[2 * i], nodes_[2 * i + 1]);
    }
    std::int64_t Rightmost(std::size_t last, std::int32_t bound) const {
        std::size_t i = size_ + last;
        if (nodes_[i] <= bound) return static_cast<std::int64_t>(last);
        for (; i > 1; i /= 2) {
            if ((i & 1) && nodes_[i - 1] <= bound) {
                for (--i; i < size_;) i = nodes_[2 * i + 1] <= bound ? 2 * i + 1 : 2 * i;
                return static_cast<std::int64_t>(i - size_);
            }
        }
        return -1;
    }
    std::int64_t Leftmost(std::size_t first, std::int32_t bound) const {
        if (first >= size_) return -1;
        std::size_t i = size_ + first;
        if (nodes_[i] <= bound) return static_cast<std::int64_t>(first);
        for (; i > 1; i /= 2) {
            if (!(i & 1) && nodes_[i + 1] <= bound) {
                for (++i; i < size_;) i = nodes_[2 * i] <= bound ? 2 * i : 2 * i + 1;
                return static_cast<std::int64_t>(i - size_);
            }
        }
        return -1;
    }

private:
    std::size_t size_ = 1;
    std::vector<std::int32_t> nodes_;
};

// A set of text positions with constant-time rank (how many members lie before a position).
class PositionSet {
public:
    explicit PositionSet(std::size_t size) : words_(size / 64 + 1), before_(words_.size()) {}
    void Add(std::size_t pos) { words_[pos / 64] |= std::uint64_t{1} << (pos % 64); }
    void Count() {
        std::uint32_t count = 0;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            before_[i] = count;
            count += static_cast<std::uint32_t>(std::popcount(words_[i]));
        }
    }
    bool Has(std::size_t pos) const { return words_[pos / 64] >> (pos % 64) & 1; }
    std::uint32_t Rank(std::size_t pos) const {
        const std::uint64_t below = words_[pos / 64] & ((std::uint64_t{1} << (pos % 64)) - 1);
        return before_[pos / 64] + static_cast<std::uint32_t>(std::popcount(below));
    }

private:
    std::vector<std::uint64_t> words_;
    std::vector<std::uint32_t> before_;
};

}  // namespace

// Answers for every start from a given one on, computed together from the suffix order of the text.
class OfflineSearch {
public:
    OfflineSearch(ReplyPattern pattern, std::string_view text, std::size_t first_start);
    bool MatchAt(std::size_t start, PatternMatch& match);

private:
    struct Namespace {
        std::uint32_t query;
        std::uint32_t name_end;  // the white space before " xmlns="
        std::uint32_t line_end;  // the namespace part's '>' lies before this
    };
    struct Closer {
        std::uint32_t e;
        std::uint32_t rank;
    };
    struct Found {
        std::uint32_t start;
        std::uint32_t e;
        bool with_namespace;
    };

    void SortEntries();
    void ResolveShortNames();
    void SolveNames(std::size_t lo, std::size_t hi);
    void CrossNames(std::size_t lo, std::size_t mid, std::size_t hi);
    void SolveNamespaces();
    std::uint32_t EntryPosition(std::size_t rank) const {
        const std::int32_t id = entries_[rank];
        return id >= 0 ? starts_[id] + 1 : closer_j_[~id];
    }

    ReplyPattern pattern_;
    std::string_view text_;
    // Starts in text order; a start whose name limit is 0 needs no search for names ending at a '>'.
    std::vector<std::uint32_t> starts_, limits_, start_ranks_, best_;
    std::vector<Namespace> namespaces_;
    std::vector<std::uint32_t> best_namespace_;
    // Closers in text order: the '>' and where the closing name starts.
    std::vector<std::uint32_t> closer_e_, closer_j_, closer_ranks_;
    // Starts and closers in the order of their suffixes (after '<', and after "</").
    std::vector<std::int32_t> entries_;   // start index, or ~closer index
    std::vector<std::uint32_t> lcp_;      // common prefix with the previous entry's suffix
    std::vector<std::uint32_t> closers_before_, starts_before_;
    std::vector<Closer> sorted_, merged_;  // per solved range: its closers by e
    std::vector<std::uint32_t> depth_;
    MinTree tree_;
    std::vector<Found> found_;
    std::size_t cursor_ = 0;
};

OfflineSearch::OfflineSearch(ReplyPattern pattern, std::string_view text, std::size_t first_start)
    : pattern_(pattern), text_(text) {
    const std::size_t n = text.size();
    const auto count = [&](char c) { return static_cast<std::size_t>(std::count(text.begin() + first_start, text.end(), c)); };
    starts_.reserve(count('<'));
    limits_.reserve(starts_.capacity());
    closer_e_.reserve(count('>'));
    closer_j_.reserve(closer_e_.capacity());
    std::size_t limit = 0, line_end = 0;
    for (std::size_t s = text.find('<', first_start); s != npos && s + 1 < n; s = text.find('<', s + 1)) {
        if (pattern == ReplyPattern::kLeaf) {
            if (limit <= s) {
                limit = s + 1;
                while (limit < n && !WhiteSpaceLength(text, limit)) ++limit;
            }
            if (limit == s + 1) continue;
            if (text.substr(limit, 7) == " xmlns=") {
                if (line_end < limit + 7) {
                    line_end = text.find('\n', limit + 7);
                    if (line_end == npos) line_end = n;
                }
                if (line_end > limit + 7) {
                    namespaces_.push_back({static_cast<std::uint32_t>(starts_.size()), static_cast<std::uint32_t>(limit),
                                           static_cast<std::uint32_t>(line_end)});
                }
            }
        } else if (limit <= s) {
            limit = text.find(':', s + 1);
            if (limit == npos) limit = n;
        }
        const bool names = limit > s + 2;
        if (!names && (namespaces_.empty() || namespaces_.back().query != starts_.size())) continue;
        starts_.push_back(static_cast<std::uint32_t>(s));
        limits_.push_back(names ? static_cast<std::uint32_t>(limit) : 0);
    }
    for (std::size_t e = text.find('>', first_start); e != npos; e = text.find('>', e + 1)) {
        const std::size_t j = CloserAfter(text, e);
        if (j != npos && j + 1 < n) {
            closer_e_.push_back(static_cast<std::uint32_t>(e));
            closer_j_.push_back(static_cast<std::uint32_t>(j));
        }
    }
    best_.assign(starts_.size(), kNone);
    best_namespace_.assign(starts_.size(), kNone);
    if (!starts_.empty() && !closer_e_.empty()) {
        SortEntries();
        ResolveShortNames();
        sorted_.resize(entries_.size());
        merged_.resize(entries_.size());
        depth_.resize(entries_.size());
        SolveNames(0, entries_.size());
        sorted_ = {}, merged_ = {}, depth_ = {};
        if (!namespaces_.empty()) SolveNamespaces();
    }
    for (std::size_t i = 0; i < starts_.size(); ++i) {
        if (best_namespace_[i] != kNone) {
            found_.push_back({starts_[i], best_namespace_[i], true});
        } else if (best_[i] != kNone) {
            found_.push_back({starts_[i], best_[i], false});
        }
    }
    // Only what the search still asks for outlives the construction.
    starts_ = {}, limits_ = {}, start_ranks_ = {}, best_ = {}, namespaces_ = {}, best_namespace_ = {};
    closer_e_ = {}, closer_j_ = {}, closer_ranks_ = {}, entries_ = {}, lcp_ = {};
    closers_before_ = {}, starts_before_ = {}, tree_ = {};
}

void OfflineSearch::SortEntries() {
    const std::size_t n = text_.size();
    PositionSet start_set(n), closer_set(n);
    for (const std::uint32_t s : starts_) start_set.Add(s + 1);
    for (const std::uint32_t j : closer_j_) closer_set.Add(j);
    start_set.Count();
    closer_set.Count();
    start_ranks_.resize(starts_.size());
    closer_ranks_.resize(closer_e_.size());
    entries_.reserve(starts_.size() + closer_e_.size());
    lcp_.reserve(starts_.size() + closer_e_.size());
    const std::vector<std::uint32_t> suffixes = BuildSuffixArray(text_);
    const std::vector<std::uint32_t> plcp = BuildPermutedLcp(text_, suffixes);
    std::uint32_t running = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint32_t pos = suffixes[r];
        running = std::min(running, plcp[pos]);
        const auto rank = static_cast<std::uint32_t>(entries_.size());
        if (start_set.Has(pos)) {
            const std::uint32_t id = start_set.Rank(pos);
            start_ranks_[id] = rank;
            entries_.push_back(static_cast<std::int32_t>(id));
        } else if (closer_set.Has(pos)) {
            const std::uint32_t id = closer_set.Rank(pos);
            closer_ranks_[id] = rank;
            entries_.push_back(~static_cast<std::int32_t>(id));
        } else {
            continue;
        }
        lcp_.push_back(rank == 0 ? 0 : running);
        running = kNone;
    }
}

// A start whose suffix shares at most a few bytes with any other entry can only have a short name:
// check the few '>' in reach directly and leave the start out of the divide and conquer.
void OfflineSearch::ResolveShortNames() {
    constexpr std::uint32_t kShort = 32;
    const std::size_t k = entries_.size();
    std::vector<std::uint8_t> keep(k, 1);
    std::vector<std::uint8_t> has_namespace(starts_.size(), 0);
    for (const Namespace& ns : namespaces_) has_namespace[ns.query] = 1;
    for (std::size_t i = 0; i < starts_.size(); ++i) {
        const std::size_t rank = start_ranks_[i];
        const std::uint32_t reach = std::max(lcp_[rank], rank + 1 < k ? lcp_[rank + 1] : 0);
        if (reach > kShort || !limits_[i]) continue;
        const std::size_t s = starts_[i];
        for (std::size_t p = std::min<std::size_t>(limits_[i], s + reach + 1); p > s + 2;) {
            const void* hit = memrchr(text_.data() + s + 2, '>', p - (s + 2));
            if (!hit) break;
            const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
            p = e;
            const auto closer = std::lower_bound(closer_e_.begin(), closer_e_.end(), e);
            if (closer == closer_e_.end() || *closer != e) continue;
            const std::size_t j = closer_j_[closer - closer_e_.begin()];
            if (j + (e - s) <= text_.size() && SameBytes(text_, s + 1, j, e - s)) {
                best_[i] = static_cast<std::uint32_t>(e);
                break;
            }
        }
        limits_[i] = 0;
        keep[rank] = has_namespace[i];
    }
    // Drop the resolved starts, joining the common prefixes across them.
    std::size_t out = 0;
    std::uint32_t running = kNone;
    for (std::size_t r = 0; r < k; ++r) {
        running = std::min(running, lcp_[r]);
        if (!keep[r]) continue;
        const std::int32_t id = entries_[r];
        (id >= 0 ? start_ranks_[id] : closer_ranks_[~id]) = static_cast<std::uint32_t>(out);
        entries_[out] = id;
        lcp_[out] = out == 0 ? 0 : running;
        running = kNone;
        ++out;
    }
    entries_.resize(out);
    lcp_.resize(out);
    closers_before_.assign(out + 1, 0);
    starts_before_.assign(out + 1, 0);
    for (std::size_t i = 0; i < out; ++i) {
        const std::int32_t id = entries_[i];
        closers_before_[i + 1] = closers_before_[i] + (id < 0);
        starts_before_[i + 1] = starts_before_[i] + (id >= 0 && limits_[id] != 0);
    }
}

void OfflineSearch::SolveNames(std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) {
        if (entries_[lo] < 0) sorted_[lo] = {closer_e_[~entries_[lo]], static_cast<std::uint32_t>(lo)};
        return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    SolveNames(lo, mid);
    SolveNames(mid, hi);
    CrossNames(lo, mid, hi);
    const std::size_t left = closers_before_[mid] - closers_before_[lo];
    const std::size_t right = closers_before_[hi] - closers_before_[mid];
    const auto by_e = [](const Closer& a, const Closer& b) { return a.e < b.e; };
    std::merge(sorted_.begin() + lo, sorted_.begin() + lo + left, sorted_.begin() + mid,
               sorted_.begin() + mid + right, merged_.begin(), by_e);
    std::copy(merged_.begin(), merged_.begin() + left + right, sorted_.begin() + lo);
}

// Pairs of a start on one side of mid and a closer on the other. Their common prefix is the smaller of
// each one's common prefix with the boundary, so "the name and its '>' occur at j(e)", that is
// e - s <= lcp, splits into e <= s + depth(start) and e - depth(closer) <= s.
void OfflineSearch::CrossNames(std::size_t lo, std::size_t mid, std::size_t hi) {
    const std::size_t left = closers_before_[mid] - closers_before_[lo];
    const std::size_t right = closers_before_[hi] - closers_before_[mid];
    const std::size_t left_starts = starts_before_[mid] - starts_before_[lo];
    const std::size_t right_starts = starts_before_[hi] - starts_before_[mid];
    if (!(left_starts && right) && !(right_starts && left)) return;
    std::uint32_t running = lcp_[mid];
    for (std::size_t i = mid; i-- > lo;) {
        depth_[i] = running;
        running = std::min(running, lcp_[i]);
    }
    running = kNone;
    depth_[mid] = kNone;
    for (std::size_t i = mid + 1; i < hi; ++i) {
        running = std::min(running, lcp_[i]);
        depth_[i] = running;
    }
    const auto solve = [&](const Closer* closers, std::size_t count, std::size_t first, std::size_t last) {
        tree_.Build(count, [&](std::size_t t) {
            const std::int64_t v = std::int64_t{closers[t].e} - std::int64_t{depth_[closers[t].rank]};
            return static_cast<std::int32_t>(std::max<std::int64_t>(v, -1));
        });
        for (std::size_t i = first; i < last; ++i) {
            const std::int32_t id = entries_[i];
            if (id < 0 || !limits_[id]) continue;
            const std::int64_t s = starts_[id];
            const std::int64_t last_e = std::min<std::int64_t>(std::int64_t{limits_[id]} - 1, s + depth_[i]);
            if (last_e < s + 2 || (best_[id] != kNone && best_[id] >= last_e)) continue;
            const Closer* end = std::upper_bound(closers, closers + count, last_e,
                                                 [](std::int64_t v, const Closer& c) { return v < c.e; });
            if (end == closers) continue;
            const std::int64_t t = tree_.Rightmost(static_cast<std::size_t>(end - closers - 1), static_cast<std::int32_t>(s));
            if (t < 0) continue;
            const std::uint32_t e = closers[t].e;
            if (e >= s + 2 && (best_[id] == kNone || e > best_[id])) best_[id] = e;
        }
    };
    if (left_starts && right) solve(sorted_.data() + mid, right, lo, mid);
    if (right_starts && left) solve(sorted_.data() + lo, left, mid, hi);
}

// With " xmlns=", the name is fixed (up to the white space) and must be followed by '>' at j(e): the
// entries whose suffix starts with the name and '>' form one run of the suffix order.
void OfflineSearch::SolveNamespaces() {
    struct Range {
        std::uint32_t first, last, ns;
    };
    std::vector<Range> ranges;
    tree_.Build(lcp_.size(), [&](std::size_t i) { return static_cast<std::int32_t>(lcp_[i]); });
    const std::size_t k = entries_.size();
    for (std::size_t ni = 0; ni < namespaces_.size(); ++ni) {
        const Namespace& ns = namespaces_[ni];
        const std::size_t rank = start_ranks_[ns.query];
        const std::uint32_t length = ns.name_end - starts_[ns.query] - 1;
        const auto bound = static_cast<std::int32_t>(length - 1);
        const auto first = static_cast<std::size_t>(tree_.Rightmost(rank, bound));
        const std::int64_t after = tree_.Leftmost(rank + 1, bound);
        const std::size_t end = after < 0 ? k : static_cast<std::size_t>(after);
        const auto next_byte = [&](std::size_t r) {
            const std::size_t pos = EntryPosition(r) + std::size_t{length};
            return pos < text_.size() ? static_cast<int>(static_cast<unsigned char>(text_[pos])) : -1;
        };
        std::size_t a = first, b = end;  // the first entry whose next byte is at least '>'
        while (a < b) {
            const std::size_t m = a + (b - a) / 2;
            next_byte(m) < '>' ? a = m + 1 : b = m;
        }
        std::size_t c = a, d = end;  // the first entry whose next byte is above '>'
        while (c < d) {
            const std::size_t m = c + (d - c) / 2;
            next_byte(m) <= '>' ? c = m + 1 : d = m;
        }
        if (a < c) ranges.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(c - 1), static_cast<std::uint32_t>(ni)});
    }
    if (ranges.empty()) return;
    // Offline by line end: closers are added in order of e, and each range asks for the largest.
    std::sort(ranges.begin(), ranges.end(),
              [&](const Range& x, const Range& y) { return namespaces_[x.ns].line_end < namespaces_[y.ns].line_end; });
    std::size_t size = 1;
    while (size < k) size <<= 1;
    std::vector<std::int64_t> best(2 * size, -1);
    std::size_t next = 0;
    for (const Range& range : ranges) {
        const Namespace& ns = namespaces_[range.ns];
        for (; next < closer_e_.size() && closer_e_[next] < ns.line_end; ++next) {
            std::size_t node = size + closer_ranks_[next];
            best[node] = closer_e_[next];
            for (node /= 2; node > 0; node /= 2) best[node] = std::max(best[2 * node], best[2 * node + 1]);
        }
        std::int64_t found = -1;
        for (std::size_t l = size + range.first, r = size + range.last + 1; l < r; l /= 2, r /= 2) {
            if (l & 1) found = std::max(found, best[l++]);
            if (r & 1) found = std::max(found, best[--r]);
        }
        if (found >= std::int64_t{ns.name_end} + 7) best_namespace_[ns.query] = static_cast<std::uint32_t>(found);
    }
}

bool OfflineSearch::MatchAt(std::size_t start, PatternMatch& match) {
    while (cursor_ < found_.size() && found_[cursor_].start < start) ++cursor_;
    if (cursor_ == found_.size() || found_[cursor_].start != start) return false;
    const Found& f = found_[cursor_];
    const std::size_t j = text_.find('<', f.e + 1) + 2;
    if (f.with_namespace) {
        std::size_t name_end = start + 1;
        while (!WhiteSpaceLength(text_, name_end)) ++name_end;
        match = NamespaceMatch(start, name_end, f.e, j);
    } else {
        match = NameMatch(pattern_, start, f.e, j);
    }
    return true;
}

bool IsWellFormedUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const DecodedRune r = DecodeRune(text, pos);
        if (!r.valid) return false;
        pos += r.length;
    }
    return true;
}

std::string SanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedRune r = DecodeRune(text, pos);
        if (r.valid) {
            out.append(text.substr(pos, r.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        pos += r.length;
    }
    return out;
}

ReplyMatcher::ReplyMatcher(ReplyPattern pattern, std::string_view text, MatchStrategy strategy)
    : pattern_(pattern), text_(text), strategy_(strategy) {
    // The index and the suffix sort keep offsets in 32 bits; no reply comes near that, but one that did
    // would still be matched, only slowly.
    if (text_.size() >= (std::size_t{1} << 31)) strategy_ = MatchStrategy::kIndexed;
    work_limit_ = 16 * text_.size() + 65536;
}

ReplyMatcher::~ReplyMatcher() = default;

std::size_t ReplyMatcher::FindByte(Finder& finder, std::size_t from, char wanted) {
    if (from >= finder.from && from <= finder.found) return finder.found;
    finder.from = from;
    const void* hit = from < text_.size() ? std::memchr(text_.data() + from, wanted, text_.size() - from) : nullptr;
    finder.found = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data()) : text_.size();
    return finder.found;
}

std::size_t ReplyMatcher::FindSpace(std::size_t from) {
    if (from >= space_.from && from <= space_.found) return space_.found;
    space_.from = from;
    while (from < text_.size() && !WhiteSpaceLength(text_, from)) ++from;
    space_.found = from;
    return from;
}

void ReplyMatcher::IndexCandidates() {
    indexed_ = true;
    const auto for_each_closer = [&](auto visit) {
        for (std::size_t e = text_.find('>'); e != npos; e = text_.find('>', e + 1)) {
            const std::size_t j = CloserAfter(text_, e);
            if (j == npos) continue;
            const std::size_t second = SecondGreater(text_, j);
            if (second != npos) visit(e, j, second);
        }
    };
    std::size_t count = 0;
    for_each_closer([&](std::size_t, std::size_t, std::size_t) { ++count; });
    closers_.reserve(count);
    for_each_closer([&](std::size_t e, std::size_t j, std::size_t second) {
        closers_.emplace_back(HashBytes(text_.substr(j, second + 1 - j)), static_cast<std::uint32_t>(e));
    });
    std::sort(closers_.begin(), closers_.end());
}

ReplyMatcher::Outcome ReplyMatcher::MatchNamespaceIndexed(std::size_t s, std::size_t name_end, PatternMatch& match) {
    const std::size_t lo = name_end + 7;
    const std::size_t line_end = FindByte(newline_, lo, '\n');
    const std::size_t length = name_end - s - 1;
    for (std::size_t p = line_end; p > lo;) {
        const void* hit = memrchr(text_.data() + lo, '>', p - lo);
        if (!hit) break;
        const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
        work_ += p - e;
        p = e;
        const std::size_t j = CloserAfter(text_, e);
        if (j == npos) continue;
        work_ += j - e;
        if (j + length < text_.size() && text_[j + length] == '>') {
            const std::size_t common = CommonLength(text_, s + 1, j, length);
            work_ += common;
            if (common == length) {
                match = NamespaceMatch(s, name_end, e, j);
                return Outcome::kMatch;
            }
        }
        if (work_ > work_limit_ && strategy_ == MatchStrategy::kAdaptive) return Outcome::kGaveUp;
    }
    return Outcome::kNoMatch;
}

ReplyMatcher::Outcome ReplyMatcher::MatchIndexed(std::size_t s, PatternMatch& match) {
    const std::size_t n = text_.size();
    std::size_t limit;  // names end at a '>' before this
    if (pattern_ == ReplyPattern::kLeaf) {
        limit = FindSpace(s + 1);
        if (limit == s + 1) return Outcome::kNoMatch;
        if (text_.substr(limit, 7) == " xmlns=") {
            const Outcome outcome = MatchNamespaceIndexed(s, limit, match);
            if (outcome != Outcome::kNoMatch) return outcome;
        }
    } else {
        limit = FindByte(colon_, s + 1, ':');
    }
    if (limit < s + 3) return Outcome::kNoMatch;
    const std::size_t first = FindByte(first_gt_, s + 1, '>');
    if (first >= limit) return Outcome::kNoMatch;
    const std::size_t second = first + 1 < n ? FindByte(second_gt_, first + 1, '>') : n;
    // Names that run across a '>': the closing name must start with the same two pieces.
    if (second < limit && text_.size() > UINT32_MAX) {
        // Too long for 32-bit offsets: every '>' from the last one down.
        for (std::size_t p = limit; p > second;) {
            const std::size_t e =
                static_cast<std::size_t>(static_cast<const char*>(memrchr(text_.data() + second, '>', p - second)) - text_.data());
            p = e;
            const std::size_t j = CloserAfter(text_, e);
            if (j != npos && j + (e - s) <= n && SameBytes(text_, s + 1, j, e - s)) {
                match = NameMatch(pattern_, s, e, j);
                return Outcome::kMatch;
            }
        }
    } else if (second < limit) {
        if (!indexed_) IndexCandidates();
        work_ += second - s;
        const std::uint32_t key = HashBytes(text_.substr(s + 1, second - s));
        const auto lower = std::lower_bound(closers_.begin(), closers_.end(), std::pair{key, static_cast<std::uint32_t>(second)});
        auto upper = std::lower_bound(lower, closers_.end(), std::pair{key, static_cast<std::uint32_t>(limit)});
        while (upper != lower) {
            const std::size_t e = (--upper)->second;
            const std::size_t j = CloserAfter(text_, e);
            const std::size_t length = e - s;
            if (j + length > n) continue;
            const std::size_t common = CommonLength(text_, s + 1, j, length);
            work_ += 1 + (j - e) + common;
            if (common == length) {
                match = NameMatch(pattern_, s, e, j);
                return Outcome::kMatch;
            }
            if (work_ > work_limit_ && strategy_ == MatchStrategy::kAdaptive) return Outcome::kGaveUp;
        }
    }
    // The shortest name: up to the first '>'.
    if (first >= s + 2) {
        const std::size_t j = CloserAfter(text_, first);
        const std::size_t length = first - s;
        if (j != npos && j + length <= n) {
            const std::size_t common = CommonLength(text_, s + 1, j, length);
            work_ += (j - first) + common;
            if (common == length) {
                match = NameMatch(pattern_, s, first, j);
                return Outcome::kMatch;
            }
        }
    }
    return work_ > work_limit_ && strategy_ == MatchStrategy::kAdaptive ? Outcome::kGaveUp : Outcome::kNoMatch;
}

bool ReplyMatcher::MatchPairAt(std::size_t s, PatternMatch& match) const {
    constexpr std::string_view kNameOpen = "<InfoName>", kNameClose = "</InfoName>";
    constexpr std::string_view kValueOpen = "<InfoValue>", kValueClose = "</InfoValue>";
    const std::size_t name_begin = s + kNameOpen.size();
    const std::size_t name_end = FindDelimiter(text_, name_begin);
    if (name_end == name_begin || text_.substr(name_end, kNameClose.size()) != kNameClose) return false;
    std::size_t pos = name_end + kNameClose.size();
    // White space then '<': the greedy run can only end where the white space ends.
    while (pos < text_.size()) {
        const std::size_t n = WhiteSpaceLength(text_, pos);
        if (!n) break;
        pos += n;
    }
    if (text_.substr(pos, kValueOpen.size()) != kValueOpen) return false;
    const std::size_t value_begin = pos + kValueOpen.size();
    const std::size_t value_end = FindDelimiter(text_, value_begin);
    if (value_end == value_begin || text_.substr(value_end, kValueClose.size()) != kValueClose) return false;
    match = PatternMatch{s, value_end + kValueClose.size(), {{{name_begin, name_end}, {value_begin, value_end}, {}}}};
    return true;
}

std::optional<PatternMatch> ReplyMatcher::Next() {
    PatternMatch match;
    if (pattern_ == ReplyPattern::kPair) {
        for (std::size_t s = text_.find("<InfoName>", position_); s != npos; s = text_.find("<InfoName>", s + 1)) {
            if (MatchPairAt(s, match)) {
                position_ = match.end;
                return match;
            }
        }
        position_ = text_.size();
        return std::nullopt;
    }
    for (std::size_t s = text_.find('<', position_); s != npos; s = text_.find('<', s + 1)) {
        bool found;
        if (!offline_ && strategy_ == MatchStrategy::kSuffixSort) offline_ = std::make_unique<OfflineSearch>(pattern_, text_, s);
        if (offline_) {
            found = offline_->MatchAt(s, match);
        } else {
            const Outcome outcome = MatchIndexed(s, match);
            if (outcome == Outcome::kGaveUp) {
                closers_ = {};
                offline_ = std::make_unique<OfflineSearch>(pattern_, text_, s);
                found = offline_->MatchAt(s, match);
            } else {
                found = outcome == Outcome::kMatch;
            }
        }
        if (found) {
            position_ = match.end;
            return match;
        }
    }
    position_ = text_.size();
    return std::nullopt;
}

}  // namespace vantrel
