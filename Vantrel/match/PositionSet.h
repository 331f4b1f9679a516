#pragma once
// A set of positions in a text, a bit a position: membership, adding and removing in constant time, and,
// once counted, the rank of a position (how many members lie before it) in constant time, for 1.5 bits a
// position. The suffix-sorting search numbers its answers by the rank of their start.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::match {

class PositionSet {
public:
    PositionSet() = default;
    // An empty set of positions in [0, size).
    explicit PositionSet(std::size_t size) : words_(size / 64 + 1) {}
    void Add(std::size_t pos) { words_[pos / 64] |= std::uint64_t{1} << (pos % 64); }
    void Remove(std::size_t pos) { words_[pos / 64] &= ~(std::uint64_t{1} << (pos % 64)); }
    bool Has(std::size_t pos) const { return words_[pos / 64] >> (pos % 64) & 1; }
    // Prepares Rank, once every member is in; a set that is ranked loses no member after that.
    void Count() {
        before_.resize(words_.size());
        std::uint32_t count = 0;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            before_[i] = count;
            count += static_cast<std::uint32_t>(std::popcount(words_[i]));
        }
    }
    // How many members lie before pos, as counted by Count.
    std::uint32_t Rank(std::size_t pos) const {
        const std::uint64_t below = words_[pos / 64] & ((std::uint64_t{1} << (pos % 64)) - 1);
        return before_[pos / 64] + static_cast<std::uint32_t>(std::popcount(below));
    }
    // Calls visit(pos) for each member, in ascending order.
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (std::size_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t bits = words_[w]; bits; bits &= bits - 1)
                visit(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        }
    }
    // The same in descending order.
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

}  // namespace vantrel::match
