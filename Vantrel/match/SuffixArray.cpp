#include "SuffixArray.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace vantrel::match {
namespace {

using Index = std::int32_t;

// The text's bytes shifted up by one, followed by a 0 that sorts before everything.
struct ByteString {
    const unsigned char* bytes;
    Index size;
    Index operator[](Index i) const { return i < size ? bytes[i] + 1 : 0; }
};

struct IndexString {
    const Index* values;
    Index operator[](Index i) const { return values[i]; }
};

// One bit a symbol: S-type (the suffix is smaller than the next one) or not.
class TypeBits {
public:
    explicit TypeBits(Index n) : words_(static_cast<std::size_t>(n) / 64 + 1) {}
    bool operator[](Index i) const { return words_[Word(i)] >> Bit(i) & 1; }
    void Set(Index i) { words_[Word(i)] |= std::uint64_t{1} << Bit(i); }

private:
    static std::size_t Word(Index i) { return static_cast<std::size_t>(i) / 64; }
    static unsigned Bit(Index i) { return static_cast<unsigned>(i) % 64; }
    std::vector<std::uint64_t> words_;
};

// Induced sorting (SA-IS: Nong, Zhang and Chan) of s[0, n), whose last symbol is a unique smallest 0;
// symbols lie in [0, k). A textbook routine, kept whole so that it reads as the papers give it: classify
// each suffix, sort the leftmost S-type substrings by induction, name them, sort their sequence (by
// recursion when names repeat), and induce the order of every suffix from theirs. The buckets go before
// the recursion, where the reduced alphabet can make them as large as the text.
template <typename String>
void InducedSort(const String& s, Index* sa, Index n, Index k) {
    TypeBits small(n);
    small.Set(n - 1);
    for (Index i = n - 2; i >= 0; --i) {
        if (s[i] < s[i + 1] || (s[i] == s[i + 1] && small[i + 1])) small.Set(i);
    }
    const auto leftmost_small = [&](Index i) { return i > 0 && small[i] && !small[i - 1]; };

    std::vector<Index> bucket;
    const auto set_buckets = [&](bool ends) {
        bucket.assign(static_cast<std::size_t>(k), 0);
        for (Index i = 0; i < n; ++i) ++bucket[static_cast<std::size_t>(s[i])];
        Index sum = 0;
        for (Index& b : bucket) {
            sum += b;
            b = ends ? sum : sum - b;
        }
    };
    const auto at = [&](Index symbol) -> Index& { return bucket[static_cast<std::size_t>(symbol)]; };
    const auto induce = [&] {
        set_buckets(false);
        for (Index i = 0; i < n; ++i) {
            const Index j = sa[i] - 1;
            if (sa[i] > 0 && !small[j]) sa[at(s[j])++] = j;
        }
        set_buckets(true);
        for (Index i = n - 1; i >= 0; --i) {
            const Index j = sa[i] - 1;
            if (sa[i] > 0 && small[j]) sa[--at(s[j])] = j;
        }
    };

    // Sort the LMS substrings.
    set_buckets(true);
    std::fill(sa, sa + n, -1);
    for (Index i = 1; i < n; ++i) {
        if (leftmost_small(i)) sa[--at(s[i])] = i;
    }
    induce();
    std::vector<Index>().swap(bucket);  // freed, not just emptied

    // Name them by rank and sort their sequence recursively when names repeat.
    Index count = 0;
    for (Index i = 0; i < n; ++i) {
        if (leftmost_small(sa[i])) sa[count++] = sa[i];
    }
    std::fill(sa + count, sa + n, -1);
    Index names = 0, previous = -1;
    for (Index i = 0; i < count; ++i) {
        const Index pos = sa[i];
        bool differs = previous < 0;
        for (Index d = 0; !differs; ++d) {
            if (s[pos + d] != s[previous + d] || small[pos + d] != small[previous + d]) {
                differs = true;
            } else if (d > 0 && (leftmost_small(pos + d) || leftmost_small(previous + d))) {
                break;
            }
        }
        if (differs) {
            ++names;
            previous = pos;
        }
        sa[count + pos / 2] = names - 1;
    }
    for (Index i = n - 1, j = n - 1; i >= count; --i) {
        if (sa[i] >= 0) sa[j--] = sa[i];
    }
    Index* reduced = sa + n - count;
    if (names < count) {
        InducedSort(IndexString{reduced}, sa, count, names);
    } else {
        for (Index i = 0; i < count; ++i) sa[reduced[i]] = i;
    }

    // Place the sorted LMS suffixes and induce the rest from them.
    set_buckets(true);
    for (Index i = 1, j = 0; i < n; ++i) {
        if (leftmost_small(i)) reduced[j++] = i;
    }
    for (Index i = 0; i < count; ++i) sa[i] = reduced[sa[i]];
    std::fill(sa + count, sa + n, -1);
    for (Index i = count - 1; i >= 0; --i) {
        const Index j = sa[i];
        sa[i] = -1;
        sa[--at(s[j])] = j;
    }
    induce();
}

}  // namespace

std::size_t CommonPrefix(const char* a, const char* b, std::size_t limit) {
    std::size_t i = 0;
    for (; i + 8 <= limit; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            const int bits =
                std::endian::native == std::endian::little ? std::countr_zero(x ^ y) : std::countl_zero(x ^ y);
            return i + static_cast<std::size_t>(bits) / 8;
        }
    }
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

std::vector<std::uint32_t> BuildSuffixArray(std::string_view text) {
    assert(text.size() <= kMaxSuffixSortSize);
    const auto n = static_cast<Index>(text.size());
    std::vector<std::uint32_t> sa(text.size() + 1);
    InducedSort(ByteString{reinterpret_cast<const unsigned char*>(text.data()), n}, reinterpret_cast<Index*>(sa.data()),
                n + 1, 257);
    sa.erase(sa.begin());  // the terminator's own suffix
    return sa;
}

AdjacentLcp::AdjacentLcp(std::string_view text, const std::vector<std::uint32_t>& suffixes) : text_(text) {
    constexpr std::uint32_t kNone = UINT32_MAX;
    const std::size_t n = text.size();
    // First the predecessor of each sampled suffix, then, in place and in text order, the common prefix
    // with it: from one sample to the next it shrinks by at most kStep.
    sample_.assign((n + kStep - 1) / kStep, kNone);
    for (std::size_t r = 1; r < n; ++r) {
        if (suffixes[r] % kStep == 0) sample_[suffixes[r] / kStep] = suffixes[r - 1];
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < sample_.size(); ++i) {
        const std::uint32_t previous = sample_[i];
        if (previous == kNone) {
            sample_[i] = 0;
            length = 0;
            continue;
        }
        length = Extend(i * kStep, previous, length);
        sample_[i] = static_cast<std::uint32_t>(length);
        length = length > kStep ? length - kStep : 0;
    }
}

std::size_t AdjacentLcp::Extend(std::size_t a, std::size_t b, std::size_t length) const {
    const std::size_t n = text_.size(), limit = n - std::max(a, b);
    return length >= limit
               ? limit
               : length + CommonPrefix(text_.data() + a + length, text_.data() + b + length, limit - length);
}

std::uint32_t AdjacentLcp::Between(std::size_t pos, std::size_t previous) const {
    // The sample at or before pos bounds the answer from below: one step to the right loses at most one.
    const std::size_t offset = pos % kStep, known = sample_[pos / kStep];
    return static_cast<std::uint32_t>(Extend(pos, previous, known > offset ? known - offset : 0));
}

}  // namespace vantrel::match
