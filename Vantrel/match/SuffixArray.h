#pragma once
// Suffix sorting for the suffix-sorting search: the order of all suffixes of a text (linear time, at most
// about 6.3 bytes a byte with the result) and the longest common prefix of each suffix with its
// predecessor in that order (half a byte a byte, a few byte comparisons a query).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::match {

// The longest text that can be suffix-sorted: the sort works on signed 32-bit indices over the text and
// one terminator, so n + 1 must fit.
inline constexpr std::size_t kMaxSuffixSortSize = std::size_t{INT32_MAX} - 1;

// How many bytes from a and from b agree, up to limit: eight at a time.
std::size_t CommonPrefix(const char* a, const char* b, std::size_t limit);

// The starting positions of all suffixes of text in ascending byte order (a suffix that is a prefix of
// another comes first). Linear time (induced sorting); text must be at most kMaxSuffixSortSize bytes.
// Besides the result (4 bytes a byte) it needs at most about 2.3 bytes a byte while it works.
std::vector<std::uint32_t> BuildSuffixArray(std::string_view text);

// The common prefix of each suffix with the one before it in suffix order, computed on demand from a
// sample of the permuted LCP array (Kärkkäinen, Manzini and Puglisi's Φ method) that keeps every
// kStep-th text position: half a byte a byte instead of four, for at most kStep times the byte
// comparisons of the full array.
class AdjacentLcp {
public:
    static constexpr std::size_t kStep = 8;

    // suffixes must be BuildSuffixArray(text); text must outlive this.
    AdjacentLcp(std::string_view text, const std::vector<std::uint32_t>& suffixes);

    // The common prefix of the suffix at pos and the suffix just before it in suffix order, at previous.
    std::uint32_t Between(std::size_t pos, std::size_t previous) const;

private:
    std::size_t Extend(std::size_t a, std::size_t b, std::size_t length) const;

    std::string_view text_;
    std::vector<std::uint32_t> sample_;  // by position / kStep: the common prefix with the predecessor
};

}  // namespace vantrel::match
