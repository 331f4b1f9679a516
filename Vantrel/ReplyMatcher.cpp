#include "ReplyMatcher.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>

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
static_assert(ReplyMatcher::kMaxTextSize <= kMaxSuffixSortSize);

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::uint32_t kNone = UINT32_MAX;

// The indexed search's work, in text bytes: a look-up and a candidate each cost a few cache misses. It may
// spend kWorkRate units a byte of text passed (plus kWorkBurst) and kWorkShare a byte of the whole text.
constexpr std::size_t kLookupWork = 8, kVisitWork = 16;
constexpr std::size_t kWorkRate = 16, kWorkShare = 6, kWorkBurst = std::size_t{1} << 16;

// Frees a vector's memory ("v = {}" would pick the initializer-list assignment, which keeps it).
template <typename T>
void Release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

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

std::uint32_t HashBytes(std::string_view bytes, std::string_view more = {}) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    for (const char c : more) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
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

// Searches for the last (or first) item at most a bound, over items given by a function: a segment tree
// keeps only the minimum of each block of kBlock items, so that it costs a fraction of the items it
// serves, and a search scans the items of at most two blocks.
template <std::size_t kBlock>
class BlockMinTree {
public:
    template <typename ValueOf>
    void Build(std::size_t count, ValueOf value_of) {
        count_ = count;
        size_ = 1;
        while (size_ * kBlock < count) size_ <<= 1;
        nodes_.assign(2 * size_, kEmpty);
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t& node = nodes_[size_ + i / kBlock];
            node = static_cast<std::int32_t>(std::min<std::int64_t>(node, value_of(i)));
        }
        for (std::size_t i = size_ - 1; i > 0; --i) nodes_[i] = std::min(nodes_[2 * i], nodes_[2 * i + 1]);
    }

    // The last index at or before last whose value is at most bound, or -1.
    template <typename ValueOf>
    std::int64_t Rightmost(std::size_t last, std::int64_t bound, ValueOf value_of) const {
        const std::size_t block = last / kBlock;
        for (std::size_t i = last + 1; i-- > block * kBlock;) {
            if (value_of(i) <= bound) return static_cast<std::int64_t>(i);
        }
        for (std::size_t node = size_ + block; node > 1; node /= 2) {
            if ((node & 1) && nodes_[node - 1] <= bound) {
                for (--node; node < size_;) node = nodes_[2 * node + 1] <= bound ? 2 * node + 1 : 2 * node;
                std::size_t i = (node - size_ + 1) * kBlock;  // a full block: only the last one can be short
                while (value_of(--i) > bound) {
                }
                return static_cast<std::int64_t>(i);
            }
        }
        return -1;
    }

    // The first index at or after first whose value is at most bound, or -1.
    template <typename ValueOf>
    std::int64_t Leftmost(std::size_t first, std::int64_t bound, ValueOf value_of) const {
        if (first >= count_) return -1;
        const std::size_t block = first / kBlock;
        for (std::size_t i = first; i < std::min((block + 1) * kBlock, count_); ++i) {
            if (value_of(i) <= bound) return static_cast<std::int64_t>(i);
        }
        for (std::size_t node = size_ + block; node > 1; node /= 2) {
            if (!(node & 1) && nodes_[node + 1] <= bound) {
                for (++node; node < size_;) node = nodes_[2 * node] <= bound ? 2 * node : 2 * node + 1;
                std::size_t i = (node - size_) * kBlock;
                while (value_of(i) > bound) ++i;
                return static_cast<std::int64_t>(i);
            }
        }
        return -1;
    }

private:
    static constexpr std::int32_t kEmpty = std::numeric_limits<std::int32_t>::max();
    std::size_t count_ = 0, size_ = 1;
    std::vector<std::int32_t> nodes_;  // values lie in [-1, 2^31 - 1): offsets in the text
};

// The largest value over a range of items that only ever grow, block by block like BlockMinTree.
class BlockMaxTree {
public:
    static constexpr std::size_t kBlock = 64;

    explicit BlockMaxTree(std::size_t count) {
        while (size_ * kBlock < count) size_ <<= 1;
        nodes_.assign(2 * size_, -1);
    }
    void Raise(std::size_t index, std::int64_t value) {
        for (std::size_t node = size_ + index / kBlock; node > 0 && nodes_[node] < value; node /= 2) {
            nodes_[node] = static_cast<std::int32_t>(value);
        }
    }
    // The largest value of the items in [first, end), read through value_of, or -1.
    template <typename ValueOf>
    std::int64_t Max(std::size_t first, std::size_t end, ValueOf value_of) const {
        std::int64_t found = -1;
        std::size_t lo = (first + kBlock - 1) / kBlock, hi = end / kBlock;  // whole blocks [lo, hi)
        if (lo >= hi) {
            for (std::size_t i = first; i < end; ++i) found = std::max(found, value_of(i));
            return found;
        }
        for (std::size_t i = first; i < lo * kBlock; ++i) found = std::max(found, value_of(i));
        for (std::size_t i = hi * kBlock; i < end; ++i) found = std::max(found, value_of(i));
        for (lo += size_, hi += size_; lo < hi; lo /= 2, hi /= 2) {
            if (lo & 1) found = std::max<std::int64_t>(found, nodes_[lo++]);
            if (hi & 1) found = std::max<std::int64_t>(found, nodes_[--hi]);
        }
        return found;
    }

private:
    std::size_t size_ = 1;
    std::vector<std::int32_t> nodes_;
};

// A set of text positions with constant-time rank (how many members lie before a position).
class PositionSet {
public:
    PositionSet() = default;
    explicit PositionSet(std::size_t size) : words_(size / 64 + 1) {}
    void Add(std::size_t pos) { words_[pos / 64] |= std::uint64_t{1} << (pos % 64); }
    // Prepares Rank, once every member is in.
    void Count() {
        before_.resize(words_.size());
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
    void Remove(std::size_t pos) { words_[pos / 64] &= ~(std::uint64_t{1} << (pos % 64)); }
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (std::size_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t bits = words_[w]; bits; bits &= bits - 1)
                visit(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        }
    }
    template <typename Visit>
    void ForEachBackwards(Visit visit) const {
        for (std::size_t w = words_.size(); w-- > 0;) {
            for (std::uint64_t bits = words_[w]; bits; bits &= ~(std::uint64_t{1} << (63 - std::countl_zero(bits)))) {
                visit(w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(bits)));
            }
        }
    }

private:
    std::vector<std::uint64_t> words_;
    std::vector<std::uint32_t> before_;
};

// The first position at or after a given one that holds a wanted character, in constant time: a bit a
// byte, and for each group of 512 positions the first wanted one beyond it.
class NextPosition {
public:
    template <typename IsWanted>
    NextPosition(std::size_t size, IsWanted is_wanted)
        : size_(size), words_((size / 512 + 1) * 8), beyond_(words_.size() / 8) {
        for (std::size_t pos = 0; pos < size; ++pos) {
            if (is_wanted(pos)) words_[pos / 64] |= std::uint64_t{1} << (pos % 64);
        }
        std::size_t next = size;
        for (std::size_t g = beyond_.size(); g-- > 0;) {
            beyond_[g] = static_cast<std::uint32_t>(next);
            for (std::size_t w = std::min(8 * g + 8, words_.size()); w-- > 8 * g;) {
                if (words_[w]) next = w * 64 + static_cast<std::size_t>(std::countr_zero(words_[w]));
            }
        }
    }
    // Whether each of the 64 positions from pos on is wanted, as bits from the lowest.
    std::uint64_t Bits(std::size_t pos) const {
        const std::size_t w = pos / 64, shift = pos % 64;
        const std::uint64_t low = w < words_.size() ? words_[w] >> shift : 0;
        const std::uint64_t high = shift && w + 1 < words_.size() ? words_[w + 1] << (64 - shift) : 0;
        return low | high;
    }
    // The first wanted position at or after pos, or the size.
    std::size_t From(std::size_t pos) const {
        if (pos >= size_) return size_;
        std::size_t w = pos / 64;
        std::uint64_t bits = words_[w] & (~std::uint64_t{0} << (pos % 64));
        while (!bits && ++w % 8 != 0) bits = words_[w];  // words_ fills its last group
        return bits ? w * 64 + static_cast<std::size_t>(std::countr_zero(bits)) : beyond_[w / 8 - 1];
    }

private:
    std::size_t size_;
    std::vector<std::uint64_t> words_;
    std::vector<std::uint32_t> beyond_;  // by group of 8 words
};

constexpr std::uint32_t kNamespace = std::uint32_t{1} << 31;  // marks an answer that takes the namespace part
constexpr std::uint32_t kNoNames = UINT32_MAX - 1;            // a namespace query with no name ending at a '>'
constexpr std::uint32_t kCloser = std::uint32_t{1} << 31;     // marks an entry that is a closer

}  // namespace

// Answers for every start from a given one on, computed together from the suffix order of the text.
//
// Starts and closers become entries, ordered by the suffix after the '<' (starts) or after the "</"
// (closers); an entry keeps the start's '<' or the closer's '>'. Between neighbouring entries the common
// prefix is kept, clipped to where either suffix reaches a character that no name holds (white space,
// or ':' for the verdict pattern): a name ends before that, and both suffixes of a longer common prefix
// reach it at the same offset, so the common prefix of any two entries, clipped the same way, is still
// the smallest of those between them, and a start's limit needs no room of its own. Starts that cannot
// need the divide and conquer leave it before it begins, and every phase frees what the next does not
// use: the working memory stays at about 13 bytes a byte of text at most, whatever the text.
class OfflineSearch {
public:
    OfflineSearch(ReplyPattern pattern, std::string_view text, std::size_t first_start);
    bool MatchAt(std::size_t start, PatternMatch& match) const;

private:
    struct Sorted {
        std::uint32_t e;
        std::uint32_t id;  // the closer's place among the closers in suffix order
    };
    struct Counts {
        std::size_t closers = 0, starts = 0;
    };

    // Where a name or closing name limited from pos ends: the first white space (or ':') at or after it.
    std::size_t Limit(std::size_t pos) const { return delimiters_->From(pos); }
    bool IsCloser(std::size_t rank) const { return entries_[rank] & kCloser; }
    std::size_t Entry(std::size_t rank) const { return entries_[rank] & ~kCloser; }
    // For the '>' at e: where the closing name starts if ([^<>]{1,})</ follows, else npos.
    std::size_t ClosingName(std::size_t e) const {
        const std::size_t r = less_->From(e + 1);
        if (r == e + 1 || r + 1 >= text_.size() || text_[r + 1] != '/' || greater_->From(e + 1) < r) return npos;
        return r + 2;
    }
    // The same for a known closer, looking at the bytes nearby first.
    std::size_t ClosingNameOf(std::size_t e) const {
        const std::size_t end = std::min(text_.size(), e + 64);
        if (const void* hit = memchr(text_.data() + e + 2, '<', end - e - 2))
            return static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data()) + 2;
        return less_->From(end) + 2;
    }
    // For a suffix starting at j: the closer's '>' if j starts a closing name, else npos.
    std::size_t CloserBefore(std::size_t j, std::size_t first_start) const;
    bool IsNamespaceQuery(std::size_t limit) const {
        return pattern_ == ReplyPattern::kLeaf && text_.substr(limit, 7) == " xmlns=" && limit + 7 < text_.size() &&
               text_[limit + 7] != '\n';
    }

    void Mark(std::size_t first_start);
    void AnswerShortStarts(std::size_t first_start);
    void SortEntries(std::size_t first_start);
    void DropNeedlessStarts();
    // Keeps the entries (at rank r, to be at rank out) for which keep(r, out) holds, in order; the common
    // prefix of two kept neighbours is the least over the entries dropped between them.
    template <typename Keep>
    void KeepEntries(Keep keep);
    std::uint32_t MatchShortName(std::size_t s, std::size_t last_e, const NextPosition& closers) const;
    void SolveNamespaces(std::size_t first_start);
    void KeepNameSearches();
    Counts SolveNames(std::size_t lo, std::size_t hi, std::size_t first_id);
    void CrossNames(std::size_t lo, std::size_t mid, std::size_t hi, std::size_t first_id, Counts left, Counts right);
    template <typename Starts>
    void AnswerStarts(const Sorted* closers, std::size_t count, Starts for_each_start);
    void KeepAnswers();

    ReplyPattern pattern_;
    std::string_view text_;
    std::size_t start_count_ = 0, closer_count_ = 0, query_count_ = 0, long_count_ = 0;
    PositionSet starts_;                  // the '<' of every start; its rank numbers the answers
    PositionSet queries_;                 // starts with a namespace part (no rank needed)
    PositionSet long_;                    // starts that may share more than a few bytes with a closing name
    std::vector<std::uint32_t> answers_;  // by start: e, e | kNamespace, or kNone
    std::vector<std::uint32_t> entries_;  // in suffix order: a start's '<' or a closer's '>'
    std::vector<std::uint32_t> lcp_;      // clipped common prefix with the previous entry
    std::optional<NextPosition> delimiters_, less_, greater_;
    std::vector<Sorted> sorted_, spare_;  // per solved range: its closers by e
    std::vector<std::int32_t> values_;    // by closer id: e less the common prefix with the boundary
    BlockMinTree<8> tree_;                // over one side's closers in a cross step
};

OfflineSearch::OfflineSearch(ReplyPattern pattern, std::string_view text, std::size_t first_start)
    : pattern_(pattern), text_(text) {
    Mark(first_start);
    if (start_count_ == 0 || closer_count_ == 0) {
        starts_ = {}, queries_ = {}, delimiters_.reset();
        return;
    }
    const auto find_greater = [&] { greater_.emplace(text.size(), [&](std::size_t pos) { return text[pos] == '>'; }); };
    const auto find_less = [&] { less_.emplace(text.size(), [&](std::size_t pos) { return text[pos] == '<'; }); };
    find_greater();
    find_less();
    AnswerShortStarts(first_start);
    less_.reset(), greater_.reset();
    if (long_count_ == 0) {
        queries_ = {}, long_ = {}, delimiters_.reset();
        KeepAnswers();
        return;
    }
    // While the suffix array is there, the answers so far wait in a list of those that found a match.
    std::vector<std::uint64_t> found;
    found.reserve(static_cast<std::size_t>(
        std::count_if(answers_.begin(), answers_.end(), [](std::uint32_t a) { return a != kNone; })));
    std::size_t index = 0;
    starts_.ForEach([&](std::size_t s) {
        if (const std::uint32_t answer = answers_[index++]; answer != kNone)
            found.push_back(std::uint64_t{s} << 32 | answer);
    });
    Release(answers_);
    SortEntries(first_start);
    answers_.assign(start_count_, kNone);
    for (const std::uint64_t item : found) answers_[starts_.Rank(item >> 32)] = static_cast<std::uint32_t>(item);
    Release(found);
    find_greater();
    find_less();
    DropNeedlessStarts();
    long_ = {};
    greater_.reset();
    if (query_count_) SolveNamespaces(first_start);
    less_.reset();
    queries_ = {};
    KeepNameSearches();
    sorted_.resize(closer_count_);
    spare_.resize(closer_count_ / 2 + 1);
    values_.resize(closer_count_);
    SolveNames(0, entries_.size(), 0);  // the closers are all still there
    Release(sorted_), Release(spare_), Release(values_), Release(entries_), Release(lcp_);
    tree_ = {};
    KeepAnswers();
}

void OfflineSearch::Mark(std::size_t first_start) {
    const std::size_t n = text_.size();
    delimiters_.emplace(n, [&](std::size_t pos) {
        return pattern_ == ReplyPattern::kLeaf ? WhiteSpaceLength(text_, pos) != 0 : text_[pos] == ':';
    });
    starts_ = PositionSet(n);
    queries_ = PositionSet(n);
    for (std::size_t s = text_.find('<', first_start); s != npos && s + 1 < n; s = text_.find('<', s + 1)) {
        const std::size_t limit = Limit(s + 1);
        if (limit == s + 1) continue;
        const bool query = IsNamespaceQuery(limit);
        if (limit <= s + 2 && !query) continue;
        starts_.Add(s);
        ++start_count_;
        if (query) {
            queries_.Add(s);
            ++query_count_;
        }
    }
    starts_.Count();
    for (std::size_t e = text_.find('>', first_start); e != npos; e = text_.find('>', e + 1)) {
        const std::size_t j = CloserAfter(text_, e);
        if (j != npos && j + 1 < n) ++closer_count_;
    }
}

std::size_t OfflineSearch::CloserBefore(std::size_t j, std::size_t first_start) const {
    if (j < first_start + 4 || j + 1 >= text_.size() || text_[j - 1] != '/' || text_[j - 2] != '<') return npos;
    std::size_t e = j - 3;
    while (e > first_start && text_[e] != '<' && text_[e] != '>') --e;
    return e + 3 < j && text_[e] == '>' ? e : npos;
}

// Polynomial hashes modulo the prime 2^61 - 1, with a base drawn for each search, so that text cannot be
// built to collide (as it can for any fixed base modulo 2^64). A check that relies on a hash either
// verifies what it finds or, on a collision, only does work it could have saved.
class PolyHash {
public:
    static constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;

    PolyHash() {
        std::uint64_t seed;
        try {
            std::random_device device;
            seed = std::uint64_t{device()} << 32 ^ device();
        } catch (const std::exception&) {
            seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        base_ = (seed * 0x9E3779B97F4A7C15ULL >> 4) % (kModulus - 65536) + 65536;
    }
    std::uint64_t Base() const { return base_; }
    // The base's inverse (Fermat: base^(p - 2)).
    std::uint64_t InverseBase() const {
        std::uint64_t result = 1, power = base_;
        for (std::uint64_t exponent = kModulus - 2; exponent; exponent >>= 1, power = Mul(power, power)) {
            if (exponent & 1) result = Mul(result, power);
        }
        return result;
    }
    // The hash of a string with c appended or prepended (power: the base to the string's length).
    std::uint64_t Append(std::uint64_t hash, unsigned char c) const { return Add(Mul(hash, base_), c + 1u); }
    static std::uint64_t Prepend(std::uint64_t hash, unsigned char c, std::uint64_t power) {
        return Add(hash, Mul(c + 1u, power));
    }
    // The hash without the first character c of a string of length + 1 characters (power: base^length).
    static std::uint64_t DropFirst(std::uint64_t hash, unsigned char c, std::uint64_t power) {
        const std::uint64_t part = Mul(c + 1u, power);
        return hash >= part ? hash - part : hash + kModulus - part;
    }
    // The hash of a string a followed by a string b (power: the base to b's length).
    static std::uint64_t Combine(std::uint64_t a, std::uint64_t b, std::uint64_t power) {
        return Add(Mul(a, power), b);
    }
    static std::uint64_t Mul(std::uint64_t a, std::uint64_t b) {
        __extension__ using Wide = unsigned __int128;
        const Wide product = static_cast<Wide>(a) * b;
        const std::uint64_t sum =
            (static_cast<std::uint64_t>(product) & kModulus) + static_cast<std::uint64_t>(product >> 61);
        return sum >= kModulus ? sum - kModulus : sum;
    }

private:
    static std::uint64_t Add(std::uint64_t a, std::uint64_t b) {
        const std::uint64_t sum = a + b;
        return sum >= kModulus ? sum - kModulus : sum;
    }
    std::uint64_t base_;
};

// Closers by a hash of some of their bytes, for checks before the suffix sort. The closers of one hash
// form a group, sorted by e, found through a directory by the hash's top bits (a hash with a drawn base
// spreads them) so that a look-up touches a few cache lines however many closers share the hash.
class ClosersByHash {
public:
    explicit ClosersByHash(std::size_t most) { items_.reserve(most); }
    void Add(std::uint64_t hash, std::size_t e) { items_.push_back({hash, static_cast<std::uint32_t>(e)}); }
    // LastBefore's bounds will only fall (the cursors start at the end) or only rise.
    void Seal(bool falling) {
        std::sort(items_.begin(), items_.end());
        std::size_t distinct = 0;
        for (std::size_t i = 0; i < items_.size(); ++i) distinct += i == 0 || items_[i].hash != items_[i - 1].hash;
        groups_.reserve(distinct + 1);
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const auto at = static_cast<std::uint32_t>(i);
            if (i == 0 || items_[i].hash != items_[i - 1].hash) groups_.push_back({items_[i].hash, at, at, 0});
            if (falling) groups_.back().cursor = at + 1;
            groups_.back().last = items_[i].e;
        }
        groups_.push_back({0, static_cast<std::uint32_t>(items_.size()), 0, 0});  // ends the last group
        // About one group a bucket.
        shift_ = 61 - std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(distinct)), 1, 30);
        const std::size_t buckets = std::size_t{1} << (61 - shift_);
        directory_.assign(buckets + 1, 0);
        for (std::size_t g = 0; g < distinct; ++g) ++directory_[(groups_[g].hash >> shift_) + 1];
        for (std::size_t b = 0; b < buckets; ++b) directory_[b + 1] += directory_[b];
        // A filter of some eight bits a group, two of them set in one word for each: most hashes without a
        // group are turned away there, in one cache line of something that stays in the cache.
        filter_.assign(std::bit_ceil(distinct / 8 + 1), 0);
        for (std::size_t g = 0; g < distinct; ++g) filter_[FilterWord(groups_[g].hash)] |= FilterBits(groups_[g].hash);
    }
    // Whether a closer with this hash lies at or after from.
    bool AnyFrom(std::uint64_t hash, std::size_t from) const {
        const std::size_t g = Find(hash);
        return g != npos && groups_[g].last >= from;
    }
    // The last e before bound with this hash, or npos; with bounds that only fall or only rise, each
    // group's cursor moves one way and all calls together pass each closer once.
    std::size_t LastBefore(std::uint64_t hash, std::size_t bound) {
        const std::size_t g = Find(hash);
        if (g == npos) return npos;
        const std::uint32_t begin = groups_[g].begin, end = groups_[g + 1].begin;
        std::uint32_t& cursor = groups_[g].cursor;  // the group's first item at or after the bound
        while (cursor > begin && items_[cursor - 1].e >= bound) --cursor;
        while (cursor < end && items_[cursor].e < bound) ++cursor;
        return cursor > begin ? std::size_t{items_[cursor - 1].e} : npos;
    }

private:
    struct Item {
        std::uint64_t hash;
        std::uint32_t e;
        auto operator<=>(const Item&) const = default;
    };
    struct Group {
        std::uint64_t hash;
        std::uint32_t begin, cursor;  // cursor: the group's first item at or after LastBefore's bound
        std::uint32_t last;           // the group's largest e
    };
    std::size_t FilterWord(std::uint64_t hash) const { return hash & (filter_.size() - 1); }
    static std::uint64_t FilterBits(std::uint64_t hash) {
        return std::uint64_t{1} << (hash >> 32 & 63) | std::uint64_t{1} << (hash >> 40 & 63);
    }
    std::size_t Find(std::uint64_t hash) const {
        const std::uint64_t bits = FilterBits(hash);
        if ((filter_[FilterWord(hash)] & bits) != bits) return npos;
        const std::size_t bucket = hash >> shift_;
        for (std::size_t g = directory_[bucket]; g < directory_[bucket + 1]; ++g) {
            if (groups_[g].hash == hash) return g;
        }
        return npos;
    }
    std::vector<Item> items_;    // by hash and e
    std::vector<Group> groups_;  // by hash
    unsigned shift_ = 60;
    std::vector<std::uint32_t> directory_;  // by bucket: where its groups begin
    std::vector<std::uint64_t> filter_;
};

// Most starts can be answered without the suffix order. A name runs at least to the first '>' after its
// first character, so a closing name that fits it starts with the same bytes up to that '>', its own
// first '>' after its first byte: a start whose "piece" begins no closing name of a closer after it has
// no name, and one whose first two pieces begin none can only have the name up to its first '>', which
// is checked directly (by hashes of the pieces). A namespace query whose name holds at most one '>' is
// answered by the hash of its name and '>' alone: the last closer on its line with that hash. Of the
// other starts, one whose next kWindow bytes begin no closing name after it, or with no closer beyond
// them before its limit, has a short name and is answered directly. Only the rest, and the namespace
// queries left, need the suffix order; a text without them needs no suffix sorting at all.
void OfflineSearch::AnswerShortStarts(std::size_t first_start) {
    constexpr std::size_t kWindow = 33;
    constexpr std::uint32_t kPending = UINT32_MAX - 2;  // the first piece begins a closing name
    const PolyHash hasher;
    const std::size_t n = text_.size();
    const auto byte = [&](std::size_t pos) { return static_cast<unsigned char>(text_[pos]); };
    const auto hash_of = [&](std::size_t from, std::size_t to) {
        std::uint64_t hash = 0;
        for (std::size_t pos = from; pos < to; ++pos) hash = hasher.Append(hash, byte(pos));
        return hash;
    };
    // Each set is made when it is needed: they are the largest things here.
    const auto closing_names = [&](bool falling, auto add) {
        ClosersByHash set(closer_count_);
        for (std::size_t e = greater_->From(first_start); e < n; e = greater_->From(e + 1)) {
            if (const std::size_t j = ClosingName(e); j != npos) add(set, e, j);
        }
        set.Seal(falling);
        return set;
    };
    answers_.assign(start_count_, kNone);
    long_ = PositionSet(n);

    // From the last start back, by the first piece: the piece of the start at s is text[s + 1, end) and a
    // '>', where end is the first '>' after s + 1 or the name's limit, whichever comes first; it only
    // grows to the left until end moves, so its hash is kept by prepending bytes. A namespace part needs
    // its closer on its line, whose end, the first line feed after the part's start, only moves to the
    // left as well. Namespace queries whose names hold a '>' wait for the second pass.
    {
        ClosersByHash pieces = closing_names(true, [&](ClosersByHash& set, std::size_t e, std::size_t j) {
            if (const std::size_t g = greater_->From(j + 1); g < n) set.Add(hash_of(j, g + 1), e);
        });
        std::size_t piece_begin = n, piece_end = n, index = start_count_, newline = n, scanned = n;
        std::uint64_t piece_hash = 0, power = 1;
        starts_.ForEachBackwards([&](std::size_t s) {
            std::uint32_t& answer = answers_[--index];
            const std::size_t first_gt = greater_->From(s + 2), limit = Limit(s + 1);
            const std::size_t end = std::min(first_gt, limit);
            if (end != piece_end) piece_begin = piece_end = end, piece_hash = 0, power = 1;
            for (; piece_begin > s + 1; power = PolyHash::Mul(power, hasher.Base()))
                piece_hash = PolyHash::Prepend(piece_hash, byte(--piece_begin), power);
            const std::uint64_t piece = hasher.Append(piece_hash, '>');
            if (first_gt >= limit) {
                if (!queries_.Has(s)) return;  // no name ends at a '>' before the limit
                while (scanned > limit + 7) {
                    if (text_[--scanned] == '\n') newline = scanned;
                }
                // The piece is the whole name and its '>': the closer found is the answer, unless the
                // hashes collided, which is checked when the answer is asked for.
                if (const std::size_t e = pieces.LastBefore(piece, newline); e != npos && e >= limit + 7)
                    answer = static_cast<std::uint32_t>(e) | kNamespace;
                queries_.Remove(s);
                --query_count_;
                return;
            }
            if (pieces.AnyFrom(piece, s + 2)) answer = kPending;
        });
    }

    // From the first start on, by the window and the first two pieces. A name that runs past its first
    // '>' needs a closing name with the same first two pieces, and one longer than kWindow - 1 bytes
    // needs one with the same first kWindow bytes. The hash of the first piece is kept by dropping bytes
    // from its front until its end moves; the second piece, text[first_gt, end) where end is the second
    // '>' or the limit, is hashed once for all the starts before it.
    const NextPosition closers(n, [&](std::size_t pos) { return text_[pos] == '>' && ClosingName(pos) != npos; });
    ClosersByHash two_pieces = closing_names(false, [&](ClosersByHash& set, std::size_t e, std::size_t j) {
        const std::size_t g = greater_->From(j + 1), second = g < n ? greater_->From(g + 1) : n;
        if (second < n) set.Add(hash_of(j, second + 1), e);
    });
    const ClosersByHash windows = closing_names(false, [&](ClosersByHash& set, std::size_t e, std::size_t j) {
        if (j + kWindow <= n) set.Add(hash_of(j, j + kWindow), e);
    });
    const std::uint64_t inverse = hasher.InverseBase();
    std::size_t piece_begin = 0, piece_end = 0;   // piece_hash covers text[piece_begin, piece_end)
    std::uint64_t piece_hash = 0, piece_top = 1;  // piece_top: the base to the length less one
    std::size_t rest_begin = npos, rest_end = npos;
    std::uint64_t rest_hash = 0, rest_power = 1;
    const auto two_pieces_of = [&](std::size_t s, std::size_t first_gt, std::size_t limit) {
        if (piece_end != first_gt || piece_begin > s + 1) {
            piece_begin = s + 1, piece_end = first_gt, piece_hash = 0, piece_top = 1;
            for (std::size_t pos = piece_begin; pos < piece_end; ++pos) {
                if (pos > piece_begin) piece_top = PolyHash::Mul(piece_top, hasher.Base());
                piece_hash = hasher.Append(piece_hash, byte(pos));
            }
        }
        for (; piece_begin < s + 1; ++piece_begin, piece_top = PolyHash::Mul(piece_top, inverse))
            piece_hash = PolyHash::DropFirst(piece_hash, byte(piece_begin), piece_top);
        const std::size_t second_gt = greater_->From(first_gt + 1), end = std::min(second_gt, limit);
        if (rest_begin != first_gt || rest_end != end) {
            rest_begin = first_gt, rest_end = end, rest_hash = 0, rest_power = 1;
            for (std::size_t pos = first_gt; pos < end; ++pos) {
                rest_hash = hasher.Append(rest_hash, byte(pos));
                rest_power = PolyHash::Mul(rest_power, hasher.Base());
            }
        }
        return std::pair{hasher.Append(PolyHash::Combine(piece_hash, rest_hash, rest_power), '>'), second_gt};
    };
    std::size_t hashed = npos;  // where the window of window_hash starts
    std::uint64_t window_hash = 0, top = 1;
    for (std::size_t i = 1; i < kWindow; ++i) top = PolyHash::Mul(top, hasher.Base());
    const auto window_at = [&](std::size_t pos) {
        if (hashed > pos || pos >= hashed + kWindow) hashed = pos, window_hash = hash_of(pos, pos + kWindow);
        for (; hashed < pos; ++hashed) {
            window_hash = hasher.Append(PolyHash::DropFirst(window_hash, byte(hashed), top), byte(hashed + kWindow));
        }
        return window_hash;
    };
    std::size_t newline_from = npos, newline = npos;
    std::size_t index = 0;
    starts_.ForEach([&](std::size_t s) {
        std::uint32_t& answer = answers_[index++];
        if (answer != kPending && !queries_.Has(s)) return;
        const std::size_t first_gt = greater_->From(s + 2), limit = Limit(s + 1);
        const auto make_long = [&] {
            long_.Add(s);
            ++long_count_;
            answer = kNone;
        };
        if (queries_.Has(s)) {  // its name holds a '>'
            if (newline_from == npos || limit + 7 > newline)
                newline_from = limit + 7, newline = text_.find('\n', limit + 7);
            const auto [two, second_gt] = two_pieces_of(s, first_gt, limit);
            if (const std::size_t e = two_pieces.LastBefore(two, std::min(newline, n)); e != npos && e >= limit + 7) {
                if (second_gt < limit) return make_long();
                answer = static_cast<std::uint32_t>(e) | kNamespace;  // checked when asked for, as above
                queries_.Remove(s);
                --query_count_;
                return;
            }
            queries_.Remove(s);
            --query_count_;
            if (answer != kPending) return;
        }
        if (closers.From(s + kWindow) >= limit) {
            answer = MatchShortName(s, std::min(s + kWindow - 1, limit - 1), closers);
        } else if (!windows.AnyFrom(window_at(s + 1), s + 2)) {
            answer = MatchShortName(s, s + kWindow - 1, closers);
        } else if (const auto [two, second_gt] = two_pieces_of(s, first_gt, limit);
                   second_gt < limit && two_pieces.AnyFrom(two, s + 2)) {
            make_long();
        } else {
            answer = MatchShortName(s, first_gt, closers);
        }
    });
}

// The entries in suffix order with their clipped common prefixes, in place of the suffix array. Two
// neighbouring entries are compared directly first: most differ within a few bytes, and the common
// prefixes of all the suffixes between them are only needed when they do not.
void OfflineSearch::SortEntries(std::size_t first_start) {
    constexpr std::size_t kDirect = 64;
    const std::string_view sub = text_.substr(first_start);
    std::vector<std::uint32_t> order = BuildSuffixArray(sub);
    const std::size_t m = order.size();
    lcp_.reserve(long_count_ + closer_count_);
    {
        const AdjacentLcp adjacent(sub, order);
        std::size_t count = 0, previous_rank = 0, previous_suffix = 0, previous_width = 0;
        for (std::size_t r = 0; r < m; ++r) {
            const std::size_t suffix = order[r], p = first_start + suffix;
            std::uint32_t entry;
            if (p > first_start && long_.Has(p - 1)) {
                entry = static_cast<std::uint32_t>(p - 1);
            } else if (const std::size_t e = CloserBefore(p, first_start); e != npos) {
                entry = static_cast<std::uint32_t>(e) | kCloser;
            } else {
                continue;
            }
            // Up to and with the first byte of the white space (or ':'): no name's '>' can lie there, and
            // the suffixes that share a name and go on with white space keep sharing more than the name.
            const std::size_t width = Limit(p) - p + 1;
            std::size_t common = 0;
            if (count > 0) {
                const std::size_t cap = std::min(previous_width, width);
                const std::size_t direct = std::min({cap, kDirect, m - suffix, m - previous_suffix});
                common = CommonPrefix(sub.data() + suffix, sub.data() + previous_suffix, direct);
                if (common == kDirect && cap > kDirect) {
                    common = cap;
                    for (std::size_t q = previous_rank + 1, before = previous_suffix; q <= r && common > kDirect; ++q) {
                        common = std::min<std::size_t>(common, adjacent.Between(order[q], before));
                        before = order[q];
                    }
                }
            }
            lcp_.push_back(static_cast<std::uint32_t>(common));
            previous_rank = r, previous_suffix = suffix, previous_width = width;
            order[count++] = entry;
        }
        order.resize(count);
    }
    delimiters_.reset();
    // Copying the entries out pays once they take at most half of the suffix array.
    if (order.size() <= m / 2) order.shrink_to_fit();
    entries_ = std::move(order);
}

// A start's name can only end at a closer within its reach, the longest prefix its suffix shares with any
// closer's (the nearest closer on either side in suffix order shares the most). A start with no closer
// within reach needs no search, one with a few is checked at each of them directly (in text order, where
// the checks stay in the cache), and only the rest go on to the divide and conquer. Namespace queries
// stay for their own search, each with its rank in the answer's place and whether a name may follow.
void OfflineSearch::DropNeedlessStarts() {
    constexpr std::size_t kDirect = 8;  // closers within reach that are checked directly
    const std::size_t k = entries_.size(), n = text_.size();
    // The reach of each start, kept in its answer: the nearest closer after it, then before it.
    std::uint32_t running = 0;
    for (std::size_t r = k; r-- > 0;) {
        if (IsCloser(r)) {
            running = kNone;
        } else {
            answers_[starts_.Rank(Entry(r))] = running;
        }
        running = std::min(running, lcp_[r]);
    }
    running = 0;
    for (std::size_t r = 0; r < k; ++r) {
        running = std::min(running, lcp_[r]);
        if (IsCloser(r)) {
            running = kNone;
        } else {
            std::uint32_t& reach = answers_[starts_.Rank(Entry(r))];
            reach = std::max(reach, running);
        }
    }
    {
        const NextPosition closers(n, [&](std::size_t pos) { return text_[pos] == '>' && ClosingName(pos) != npos; });
        long_.ForEach([&](std::size_t s) {
            std::uint32_t& answer = answers_[starts_.Rank(s)];
            const std::size_t last = std::min(n - 1, s + answer);  // names end at or before it
            std::size_t count = 0;
            for (std::size_t e = closers.From(greater_->From(s + 2)); e <= last && count <= kDirect;
                 e = closers.From(e + 1)) {
                ++count;
            }
            if (query_count_ && queries_.Has(s)) {
                answer = count > 0;
            } else if (count <= kDirect) {
                answer = count == 0 ? kNone : MatchShortName(s, last, closers);
                long_.Remove(s);
            }
        });
    }
    KeepEntries([&](std::size_t r, std::size_t out) {
        if (IsCloser(r)) return true;
        const std::size_t s = Entry(r);
        if (!long_.Has(s)) return false;
        std::uint32_t& answer = answers_[starts_.Rank(s)];
        if (query_count_ && queries_.Has(s)) {
            answer = static_cast<std::uint32_t>(out) | (answer ? kNamespace : 0);
        } else {
            answer = kNone;
        }
        return true;
    });
}

template <typename Keep>
void OfflineSearch::KeepEntries(Keep keep) {
    std::size_t out = 0;
    std::uint32_t joined = kNone;
    for (std::size_t r = 0; r < entries_.size(); ++r) {
        joined = std::min(joined, lcp_[r]);
        if (!keep(r, out)) continue;
        entries_[out] = entries_[r];
        lcp_[out] = out == 0 ? 0 : joined;
        joined = kNone;
        ++out;
    }
    entries_.resize(out);
    lcp_.resize(out);
}

// The longest name of the start at s that ends at or before last_e, checked directly at each closer from
// the last one back (closers: the '>' of every closer). A closing name that fits has its first '>' where
// the name has it, which turns most candidates away before their bytes are compared.
std::uint32_t OfflineSearch::MatchShortName(std::size_t s, std::size_t last_e, const NextPosition& closers) const {
    const std::size_t first_gt = greater_->From(s + 2);
    const auto fits = [&](std::size_t e) {
        const std::size_t j = ClosingNameOf(e);
        return greater_->From(j + 1) == j + (first_gt - s - 1) && j + (e - s) <= text_.size() &&
               SameBytes(text_, s + 1, j, e - s);
    };
    if (last_e == first_gt)
        return closers.Bits(first_gt) & 1 && fits(first_gt) ? static_cast<std::uint32_t>(first_gt) : kNone;
    for (std::size_t end = std::min(text_.size(), last_e + 1); end > s + 2;) {
        const std::size_t from = std::max(s + 2, end >= 64 ? end - 64 : 0);
        const std::size_t count = end - from;
        for (std::uint64_t bits =
                 closers.Bits(from) & (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1);
             bits; bits &= ~(std::uint64_t{1} << (63 - std::countl_zero(bits)))) {
            const std::size_t e = from + 63 - static_cast<std::size_t>(std::countl_zero(bits));
            if (fits(e)) return static_cast<std::uint32_t>(e);
        }
        end = from;
    }
    return kNone;
}

// With " xmlns=", the name is fixed (up to the white space) and must be followed by '>' at j(e): the
// entries whose suffix starts with the name and '>' form one run of the suffix order. Queries come in
// text order, and so by their line's end: closers join in order of e, and each run asks for the largest.
void OfflineSearch::SolveNamespaces(std::size_t first_start) {
    const std::size_t k = entries_.size(), n = text_.size();
    BlockMinTree<32> tree;
    tree.Build(k, [&](std::size_t i) { return lcp_[i]; });
    const auto lcp_at = [&](std::size_t i) { return std::int64_t{lcp_[i]}; };
    // The closers' ranks in text order.
    std::vector<std::uint64_t> closer_ranks;
    closer_ranks.reserve(closer_count_);
    for (std::size_t r = 0; r < k; ++r) {
        if (IsCloser(r)) closer_ranks.push_back(std::uint64_t{Entry(r)} << 32 | r);
    }
    std::sort(closer_ranks.begin(), closer_ranks.end());
    BlockMaxTree joined(k);
    std::size_t next_closer = 0, next_e = text_.find('>', first_start);
    std::size_t limit = 0, line_end = 0;
    queries_.ForEach([&](std::size_t s) {
        if (limit <= s) {
            limit = s + 1;
            while (!WhiteSpaceLength(text_, limit)) ++limit;  // a query's name ends at white space
        }
        if (line_end < limit + 7) {
            line_end = text_.find('\n', limit + 7);
            if (line_end == npos) line_end = n;
        }
        std::uint32_t& answer = answers_[starts_.Rank(s)];
        const std::size_t rank = answer & ~kNamespace;
        const bool names = answer & kNamespace;
        // The entries that share the name follow one another, in runs by the byte after it: a run ends
        // where the common prefix is the name's length, and the run of the query's own suffix, on white
        // space, comes before the run sought, on '>'. Runs are walked by their ends, a few at most.
        const std::size_t length = limit - s - 1;
        const auto next_byte = [&](std::size_t r) {
            const std::size_t pos = (IsCloser(r) ? ClosingNameOf(Entry(r)) : Entry(r) + 1) + length;
            return pos < n ? static_cast<int>(static_cast<unsigned char>(text_[pos])) : -1;
        };
        const auto run_end = [&](std::size_t r) {
            const std::int64_t end = tree.Leftmost(r, static_cast<std::int64_t>(length), lcp_at);
            return end < 0 ? k : static_cast<std::size_t>(end);
        };
        std::size_t a = k, c = k;
        for (std::size_t r = run_end(rank + 1); r < k && lcp_[r] == length; r = run_end(r + 1)) {
            const int next = next_byte(r);
            if (next < '>') continue;
            if (next == '>') a = r, c = run_end(r + 1);
            break;
        }
        for (; next_e < line_end; next_e = text_.find('>', next_e + 1)) {
            const std::size_t j = CloserAfter(text_, next_e);
            if (j != npos && j + 1 < n)
                joined.Raise(closer_ranks[next_closer++] & UINT32_MAX, static_cast<std::int64_t>(next_e));
        }
        const std::int64_t found = joined.Max(a, c, [&](std::size_t r) {
            return IsCloser(r) && Entry(r) < line_end ? static_cast<std::int64_t>(Entry(r)) : -1;
        });
        if (found >= static_cast<std::int64_t>(limit + 7)) {
            answer = static_cast<std::uint32_t>(found) | kNamespace;
        } else {
            answer = names ? kNone : kNoNames;
        }
    });
}

// Only starts still without an answer that may have a name go on to the divide and conquer.
void OfflineSearch::KeepNameSearches() {
    std::size_t closers = 0;
    KeepEntries([&](std::size_t r, std::size_t) {
        if (IsCloser(r)) {
            ++closers;
            return true;
        }
        std::uint32_t& answer = answers_[starts_.Rank(Entry(r))];
        if (answer == kNone) return true;
        if (answer == kNoNames) answer = kNone;
        return false;
    });
    closer_count_ = closers;
}

OfflineSearch::Counts OfflineSearch::SolveNames(std::size_t lo, std::size_t hi, std::size_t first_id) {
    if (hi - lo == 1) {
        if (!IsCloser(lo)) return {0, 1};
        sorted_[first_id] = {static_cast<std::uint32_t>(Entry(lo)), static_cast<std::uint32_t>(first_id)};
        return {1, 0};
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    const Counts left = SolveNames(lo, mid, first_id);
    const Counts right = SolveNames(mid, hi, first_id + left.closers);
    CrossNames(lo, mid, hi, first_id, left, right);
    // Merge the two runs by e, with the shorter one moved aside: from the front if it is the left one,
    // else from the back.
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
    return {left.closers + right.closers, left.starts + right.starts};
}

// Pairs of a start on one side of mid and a closer on the other. Their common prefix is the smaller of
// each one's common prefix with the boundary, so "the name and its '>' occur at j(e)", that is
// e - s <= lcp, splits into e <= s + depth(start) and e - depth(closer) <= s.
void OfflineSearch::CrossNames(std::size_t lo, std::size_t mid, std::size_t hi, std::size_t first_id, Counts left,
                               Counts right) {
    const auto value = [](std::size_t e, std::uint32_t depth) {
        return static_cast<std::int32_t>(std::max<std::int64_t>(static_cast<std::int64_t>(e) - depth, -1));
    };
    if (left.starts && right.closers) {
        std::uint32_t depth = kNone;
        for (std::size_t r = mid, id = first_id + left.closers; r < hi; ++r) {
            if (r > mid) depth = std::min(depth, lcp_[r]);
            if (IsCloser(r)) values_[id++] = value(Entry(r), depth);
        }
        AnswerStarts(sorted_.data() + first_id + left.closers, right.closers, [&](auto answer) {
            std::uint32_t start_depth = kNone;
            for (std::size_t r = mid; r-- > lo;) {
                start_depth = std::min(start_depth, lcp_[r + 1]);
                if (!IsCloser(r)) answer(Entry(r), start_depth);
            }
        });
    }
    if (right.starts && left.closers) {
        std::uint32_t depth = kNone;
        for (std::size_t r = mid, id = first_id + left.closers; r-- > lo;) {
            depth = std::min(depth, lcp_[r + 1]);
            if (IsCloser(r)) values_[--id] = value(Entry(r), depth);
        }
        AnswerStarts(sorted_.data() + first_id, left.closers, [&](auto answer) {
            std::uint32_t start_depth = kNone;
            for (std::size_t r = mid; r < hi; ++r) {
                if (r > mid) start_depth = std::min(start_depth, lcp_[r]);
                if (!IsCloser(r)) answer(Entry(r), start_depth);
            }
        });
    }
}

// For each start and its common prefix with the boundary: the largest e among the closers on the other
// side (sorted by e) with e <= s + depth and e - depth(closer) <= s.
template <typename Starts>
void OfflineSearch::AnswerStarts(const Sorted* closers, std::size_t count, Starts for_each_start) {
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
        std::uint32_t& best = answers_[starts_.Rank(s)];
        if (e >= s + 2 && (best == kNone || e > best)) best = e;
    });
}

// Only the starts with a match outlive the construction.
void OfflineSearch::KeepAnswers() {
    PositionSet found(text_.size());
    std::size_t out = 0, index = 0;
    starts_.ForEach([&](std::size_t s) {
        const std::uint32_t answer = answers_[index++];
        if (answer == kNone) return;
        found.Add(s);
        answers_[out++] = answer;
    });
    found.Count();
    answers_.resize(out);
    answers_.shrink_to_fit();
    starts_ = std::move(found);
}

bool OfflineSearch::MatchAt(std::size_t start, PatternMatch& match) const {
    if (answers_.empty() || !starts_.Has(start)) return false;
    const std::uint32_t answer = answers_[starts_.Rank(start)];
    const std::size_t e = answer & ~kNamespace;
    const std::size_t j = text_.find('<', e + 1) + 2;
    if (!(answer & kNamespace)) {
        match = NameMatch(pattern_, start, e, j);
        return true;
    }
    std::size_t name_end = start + 1;
    while (!WhiteSpaceLength(text_, name_end)) ++name_end;
    const std::size_t length = name_end - start - 1;
    // An answer found by a hash is checked here, where a match pays for the check.
    if (j + length < text_.size() && text_[j + length] == '>' && SameBytes(text_, start + 1, j, length)) {
        match = NamespaceMatch(start, name_end, e, j);
        return true;
    }
    // The hashes collided (hardly ever): the exact answer, the slow way. First a namespace part, with its
    // closer on the line, then the names up to a '>', longest first.
    const auto fits = [&](std::size_t end, std::size_t name_length, std::size_t& closing) {
        closing = CloserAfter(text_, end);
        return closing != npos && closing + name_length < text_.size() && text_[closing + name_length] == '>' &&
               SameBytes(text_, start + 1, closing, name_length);
    };
    const auto last_greater = [&](std::size_t from, std::size_t to) {
        const void* hit = from < to ? memrchr(text_.data() + from, '>', to - from) : nullptr;
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data()) : npos;
    };
    const std::size_t line_end = std::min(text_.find('\n', name_end + 7), text_.size());
    std::size_t closing;
    for (std::size_t p = last_greater(name_end + 7, line_end); p != npos; p = last_greater(name_end + 7, p)) {
        if (fits(p, length, closing)) {
            match = NamespaceMatch(start, name_end, p, closing);
            return true;
        }
    }
    for (std::size_t p = last_greater(start + 2, name_end); p != npos; p = last_greater(start + 2, p)) {
        if (fits(p, p - start - 1, closing)) {
            match = NameMatch(pattern_, start, p, closing);
            return true;
        }
    }
    return false;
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
    if (text_.size() > kMaxTextSize) throw std::length_error("text too long for the reply matcher");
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

void ReplyMatcher::IndexNamespaceCandidates() {
    namespaces_indexed_ = true;
    for (std::size_t e = text_.find('>'); e != npos; e = text_.find('>', e + 1)) {
        const std::size_t j = CloserAfter(text_, e);
        const std::size_t first = j == npos ? npos : text_.find('>', j);
        if (first != npos) namespace_closers_.emplace_back(HashBytes(text_.substr(j, first + 1 - j)), e);
    }
    std::sort(namespace_closers_.begin(), namespace_closers_.end());
}

// The closers on the line whose closing names begin with the name's first piece, from the last one back.
ReplyMatcher::Outcome ReplyMatcher::MatchNamespaceIndexed(std::size_t s, std::size_t name_end, PatternMatch& match) {
    if (!namespaces_indexed_) IndexNamespaceCandidates();
    const std::size_t lo = name_end + 7;
    const std::size_t line_end = FindByte(newline_, lo, '\n');
    const std::size_t length = name_end - s - 1;
    const std::size_t first = FindByte(first_gt_, s + 1, '>');
    const std::uint32_t key =
        first < name_end ? HashBytes(text_.substr(s + 1, first - s)) : HashBytes(text_.substr(s + 1, length), ">");
    work_ += kLookupWork + std::min(first, name_end) - s;
    const auto lower = std::lower_bound(namespace_closers_.begin(), namespace_closers_.end(),
                                        std::pair{key, static_cast<std::uint32_t>(lo)});
    auto upper =
        std::lower_bound(lower, namespace_closers_.end(), std::pair{key, static_cast<std::uint32_t>(line_end)});
    while (upper != lower) {
        const std::size_t e = (--upper)->second;
        const std::size_t j = CloserAfter(text_, e);
        if (j + length < text_.size() && text_[j + length] == '>') {
            const std::size_t common = CommonLength(text_, s + 1, j, length);
            work_ += kVisitWork + (j - e) + common;
            if (common == length) {
                match = NamespaceMatch(s, name_end, e, j);
                return Outcome::kMatch;
            }
        }
        if (OverBudget(s)) return Outcome::kGaveUp;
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
    if (second < limit) {
        if (!indexed_) IndexCandidates();
        work_ += kLookupWork + second - s;
        const std::uint32_t key = HashBytes(text_.substr(s + 1, second - s));
        const auto lower =
            std::lower_bound(closers_.begin(), closers_.end(), std::pair{key, static_cast<std::uint32_t>(second)});
        auto upper = std::lower_bound(lower, closers_.end(), std::pair{key, static_cast<std::uint32_t>(limit)});
        while (upper != lower) {
            const std::size_t e = (--upper)->second;
            const std::size_t j = CloserAfter(text_, e);
            const std::size_t length = e - s;
            if (j + length > n) continue;
            const std::size_t common = CommonLength(text_, s + 1, j, length);
            work_ += kVisitWork + (j - e) + common;
            if (common == length) {
                match = NameMatch(pattern_, s, e, j);
                return Outcome::kMatch;
            }
            if (OverBudget(s)) return Outcome::kGaveUp;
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
    return Outcome::kNoMatch;
}

// The indexed search stays while its work keeps within a rate over the text it has passed, with room for
// a burst such as the whole-line search of a reply's namespaced outer element, and within a share of the
// whole text, so that hostile text after a long harmless part costs no more than a fraction of a second.
bool ReplyMatcher::OverBudget(std::size_t start) const {
    if (strategy_ != MatchStrategy::kAdaptive) return false;
    return work_ > std::min(kWorkRate * start, kWorkShare * text_.size()) + kWorkBurst;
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
        if (!offline_ && strategy_ == MatchStrategy::kSuffixSort)
            offline_ = std::make_unique<OfflineSearch>(pattern_, text_, s);
        if (offline_) {
            found = offline_->MatchAt(s, match);
        } else {
            Outcome outcome = MatchIndexed(s, match);
            if (outcome == Outcome::kNoMatch && OverBudget(s)) outcome = Outcome::kGaveUp;
            if (outcome == Outcome::kGaveUp) {
                Release(closers_), Release(namespace_closers_);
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
