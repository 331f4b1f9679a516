#pragma once
// Closers (by the '>' that ends their start tag, e) grouped by a hash of some bytes of their closing
// names, for the checks the suffix-sorting search makes before it sorts. The closers of one hash form a
// group, sorted by e, found through a directory by the hash's top bits (a hash with a drawn base spreads
// them) behind a small filter, so that a look-up touches a few cache lines however many closers share
// the hash, and most hashes without a group are turned away in one. 16 bytes a closer and about 30 a
// distinct hash.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::match {

class ClosersByHash {
public:
    static constexpr std::size_t npos = std::string_view::npos;

    // Room for most closers.
    explicit ClosersByHash(std::size_t most) { items_.reserve(most); }
    // hash must be below 2^61 (a PolyHash).
    void Add(std::uint64_t hash, std::size_t e) { items_.push_back({hash, static_cast<std::uint32_t>(e)}); }
    // Sorts and indexes what was added; no Add after this. falling: LastBefore's bounds will only fall
    // (the cursors start at the end), else they will only rise.
    void Seal(bool falling);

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

}  // namespace vantrel::match
