#include "match/BlockTrees.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vantrel::match {
namespace {

// Item lists of every shape that matters to blocks of 4: empty, shorter than a block, ending on and just
// past a block's end, a value at most the bound only in the first or the last block, the values at the
// ends of the range (-1, 2^31 - 2), and random lists over a few blocks.
std::vector<std::vector<std::int64_t>> ItemLists() {
    std::vector<std::vector<std::int64_t>> lists = {
        {},
        {5},
        {-1, 3},
        {9, 9, 9, 9},
        {9, 9, 9, 9, 2},
        {1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
        {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1},
        {2147483646, -1, 2147483646, 0, 2147483646},
    };
    std::mt19937_64 random(11);
    for (int i = 0; i < 40; ++i) {
        std::vector<std::int64_t> items(random() % 70);
        for (auto& v : items) v = static_cast<std::int64_t>(random() % 12) - 1;
        lists.push_back(items);
    }
    return lists;
}

TEST(BlockTreesTest, MinTreeFindsTheNearestItemAtMostABound) {
    for (const auto& items : ItemLists()) {
        const auto value_of = [&](std::size_t i) { return items[i]; };
        BlockMinTree<4> tree;
        tree.Build(items.size(), value_of);
        for (const std::int64_t bound : {std::int64_t{-2}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{4},
                                         std::int64_t{8}, std::int64_t{2147483646}}) {
            for (std::size_t at = 0; at < items.size(); ++at) {
                std::int64_t right = -1, left = -1;
                for (std::size_t i = 0; i <= at; ++i) {
                    if (items[i] <= bound) right = static_cast<std::int64_t>(i);
                }
                for (std::size_t i = items.size(); i-- > at;) {
                    if (items[i] <= bound) left = static_cast<std::int64_t>(i);
                }
                EXPECT_EQ(tree.Rightmost(at, bound, value_of), right)
                    << ::testing::PrintToString(items) << " at " << at << " bound " << bound;
                EXPECT_EQ(tree.Leftmost(at, bound, value_of), left)
                    << ::testing::PrintToString(items) << " at " << at << " bound " << bound;
            }
            EXPECT_EQ(tree.Leftmost(items.size(), bound, value_of), -1) << ::testing::PrintToString(items);
        }
    }
}

// Items raised in random order, some raised again higher or lower (a lower value leaves the item as it
// is), with every range asked after each raise: ranges within one block of 64, across whole blocks, and
// with partial blocks at either end.
TEST(BlockTreesTest, MaxTreeFindsTheLargestRaisedValueInARange) {
    std::mt19937_64 random(5);
    for (const std::size_t count :
         {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{300}}) {
        BlockMaxTree tree(count);
        std::vector<std::int64_t> items(count, -1);
        const auto value_of = [&](std::size_t i) { return items[i]; };
        for (int step = 0; step < 40; ++step) {
            const std::size_t index = random() % count;
            const auto value = static_cast<std::int64_t>(random() % 1000);
            items[index] = std::max(items[index], value);
            tree.Raise(index, value);
            for (std::size_t first = 0; first < count; first += 1 + random() % 7) {
                for (std::size_t end = first; end <= count; end += 1 + random() % 9) {
                    std::int64_t expected = -1;
                    for (std::size_t i = first; i < end; ++i) expected = std::max(expected, items[i]);
                    ASSERT_EQ(tree.Max(first, end, value_of), expected)
                        << "count " << count << " range [" << first << ", " << end << ")";
                }
            }
        }
    }
}

}  // namespace
}  // namespace vantrel::match
