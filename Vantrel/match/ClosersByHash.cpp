#include "ClosersByHash.h"

#include <algorithm>
#include <bit>

namespace vantrel::match {

void ClosersByHash::Seal(bool falling) {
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

}  // namespace vantrel::match
