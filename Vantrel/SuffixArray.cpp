#include "SuffixArray.h"

#include <algorithm>

namespace vantrel {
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

// Induced sorting (SA-IS) of s[0, n), whose last symbol is a unique smallest 0; symbols lie in [0, k).
template <typename String>
void InducedSort(const String& s, Index* sa, Index n, Index k) {
    std::vector<std::uint8_t> small(n);  // S-type: the suffix is smaller than the next one
    small[n - 1] = 1;
    for (Index i = n - 2; i >= 0; --i) small[i] = s[i] < s[i + 1] || (s[i] == s[i + 1] && small[i + 1]);
    const auto leftmost_small = [&](Index i) { return i > 0 && small[i] && !small[i - 1]; };

    std::vector<Index> bucket(k);
    const auto set_buckets = [&](bool ends) {
        std::fill(bucket.begin(), bucket.end(), 0);
        for (Index i = 0; i < n; ++i) ++bucket[s[i]];
        Index sum = 0;
        for (Index c = 0; c < k; ++c) {
            sum += bucket[c];
            bucket[c] = ends ? sum : sum - bucket[c];
        }
    };
    const auto induce = [&] {
        set_buckets(false);
        for (Index i = 0; i < n; ++i) {
            const Index j = sa[i] - 1;
            if (sa[i] > 0 && !small[j]) sa[bucket[s[j]]++] = j;
        }
        set_buckets(true);
        for (Index i = n - 1; i >= 0; --i) {
            const Index j = sa[i] - 1;
            if (sa[i] > 0 && small[j]) sa[--bucket[s[j]]] = j;
        }
    };

    // Sort the LMS substrings.
    set_buckets(true);
    std::fill(sa, sa + n, -1);
    for (Index i = 1; i < n; ++i) {
        if (leftmost_small(i)) sa[--bucket[s[i]]] = i;
    }
    induce();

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
        sa[--bucket[s[j]]] = j;
    }
    induce();
}

}  // namespace

std::vector<std::uint32_t> BuildSuffixArray(std::string_view text) {
    const auto n = static_cast<Index>(text.size());
    std::vector<std::uint32_t> sa(text.size() + 1);
    InducedSort(ByteString{reinterpret_cast<const unsigned char*>(text.data()), n}, reinterpret_cast<Index*>(sa.data()),
                n + 1, 257);
    sa.erase(sa.begin());  // the terminator's own suffix
    return sa;
}

std::vector<std::uint32_t> BuildPermutedLcp(std::string_view text, const std::vector<std::uint32_t>& suffixes) {
    constexpr std::uint32_t kNone = UINT32_MAX;
    const std::size_t n = text.size();
    // First the predecessor of each suffix, then, in place and in text order, the common prefix with it:
    // it shrinks by at most one from one position to the next.
    std::vector<std::uint32_t> plcp(n, kNone);
    for (std::size_t r = 1; r < n; ++r) plcp[suffixes[r]] = suffixes[r - 1];
    std::size_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t previous = plcp[i];
        if (previous == kNone) {
            plcp[i] = 0;
            length = 0;
            continue;
        }
        while (i + length < n && previous + length < n && text[i + length] == text[previous + length]) ++length;
        plcp[i] = static_cast<std::uint32_t>(length);
        if (length) --length;
    }
    return plcp;
}

}  // namespace vantrel
