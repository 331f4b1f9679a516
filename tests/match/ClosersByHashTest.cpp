#include "match/ClosersByHash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::match {
namespace {

using Items = std::vector<std::pair<std::uint64_t, std::size_t>>;  // (hash, e)

// Against a list: whether a closer of a hash lies at or after a position, and the last one before a bound,
// with bounds that only fall and bounds that only rise (the cursors move one way each).
TEST(ClosersByHashTest, FindsClosersByHashAsAListWould) {
    constexpr std::uint64_t kTop = (std::uint64_t{1} << 61) - 1;
    std::vector<Items> sets = {
        {},
        {{7, 10}},
        {{7, 10}, {7, 20}, {7, 30}, {8, 15}},
        {{0, 1}, {kTop, 2}, {kTop - 1, 3}, {std::uint64_t{1} << 60, 4}},
        // The same top bits, so the same directory bucket and filter word.
        {{std::uint64_t{5} << 50, 5}, {(std::uint64_t{5} << 50) + 1, 6}, {(std::uint64_t{5} << 50) + 2, 7}},
    };
    std::mt19937_64 random(9);
    for (int i = 0; i < 20; ++i) {
        Items items;
        const std::uint64_t hashes[] = {random() & kTop, random() & kTop, random() & kTop};
        for (std::size_t n = random() % 60; n > 0; --n) items.emplace_back(hashes[random() % 3], random() % 200);
        sets.push_back(items);
    }
    for (const Items& items : sets) {
        std::vector<std::uint64_t> asked = {3, 7, 8, 0, kTop};
        for (const auto& item : items) asked.push_back(item.first);
        const auto last_before = [&](std::uint64_t hash, std::size_t bound) {
            std::size_t last = ClosersByHash::npos;
            for (const auto& [h, e] : items) {
                if (h == hash && e < bound && (last == ClosersByHash::npos || e > last)) last = e;
            }
            return last;
        };
        for (const bool falling : {true, false}) {
            ClosersByHash set(items.size());
            for (const auto& [hash, e] : items) set.Add(hash, e);
            set.Seal(falling);
            for (const std::uint64_t hash : asked) {
                for (std::size_t from = 0; from <= 210; from += 7) {
                    bool any = false;
                    for (const auto& [h, e] : items) any |= h == hash && e >= from;
                    EXPECT_EQ(set.AnyFrom(hash, from), any)
                        << ::testing::PrintToString(items) << " hash " << hash << " from " << from;
                }
            }
            for (std::size_t step = 0; step <= 210; step += 3) {
                const std::size_t bound = falling ? 210 - step : step;
                for (const std::uint64_t hash : asked) {
                    EXPECT_EQ(set.LastBefore(hash, bound), last_before(hash, bound))
                        << ::testing::PrintToString(items) << " hash " << hash << " bound " << bound
                        << (falling ? " falling" : " rising");
                }
            }
        }
    }
}

}  // namespace
}  // namespace vantrel::match
