#pragma once
// The first position at or after a given one that holds a wanted character, in constant time whatever
// the gap: a bit a position, and for each group of 512 positions the first wanted one beyond it (1.06
// bits a position, made in one pass). Also the wanted positions among the next 64, as one word.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::match {

class NextPosition {
public:
    // Over no positions: a place to keep one before it is made, or after its memory is given back.
    NextPosition() = default;
    // Over the positions [0, size); is_wanted(pos) says whether pos is wanted.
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
    std::size_t size_ = 0;
    std::vector<std::uint64_t> words_;
    std::vector<std::uint32_t> beyond_;  // by group of 8 words
};

}  // namespace vantrel::match
