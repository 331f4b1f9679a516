#pragma once
// Segment trees over blocks of items, for the suffix-sorting search's range questions. The items stay
// where they are (read through a function); a tree keeps one value a block, so that it costs a small
// fraction of the items it serves, and a question reads a logarithmic path of nodes and the items of at
// most two blocks.
//
// BlockMinTree: the last item at or before an index (or the first at or after it) whose value is at most
// a bound. BlockMaxTree: the largest value over a range of items whose values only ever grow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vantrel::match {

// Values lie in [-1, 2^31 - 1): offsets in a text.
template <std::size_t kBlock>
class BlockMinTree {
public:
    // Builds the tree over count items; value_of(i) is item i's value. O(count).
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

    // The last index at or before last (< count) whose value is at most bound, or -1.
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
    std::vector<std::int32_t> nodes_;
};

// Items start at -1 and are only raised; values lie in [-1, 2^31 - 1).
class BlockMaxTree {
public:
    static constexpr std::size_t kBlock = 64;

    explicit BlockMaxTree(std::size_t count) {
        while (size_ * kBlock < count) size_ <<= 1;
        nodes_.assign(2 * size_, -1);
    }
    // Records that the item at index now has value: a logarithmic path at most.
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

}  // namespace vantrel::match
