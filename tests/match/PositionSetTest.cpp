/*
 * Tests PositionSet against a sorted list of its members. For each size it adds the members, calls
 * Count, and then compares Has and Rank at every position with lower_bound on the list. It also
 * compares ForEach and ForEachBackwards with the list read in both directions. It then removes
 * every odd-indexed member and checks that ForEach and Has report only the rest. The members lie
 * on both sides of multiples of 64 and 512.
 */
#include "match/PositionSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantrel::match {
namespace {

TEST(PositionSetTest, AnswersMembershipRankAndOrderLikeAList) {
    const struct {
        std::size_t size;
        std::vector<std::size_t> members;  // ascending
    } cases[] = {
        {1, {}},
        {1, {0}},
        {64, {63}},
        {65, {0, 64}},
        {200, {0, 1, 62, 63, 64, 65, 127, 128, 199}},
        {1000, {5, 300, 301, 511, 512, 999}},
    };
    for (const auto& c : cases) {
        PositionSet set(c.size);
        for (const std::size_t p : c.members) set.Add(p);
        // Count's result goes unchecked; it is called once after the adds and before any Rank.
        set.Count();
        for (std::size_t pos = 0; pos < c.size; ++pos) {
            const auto before = std::lower_bound(c.members.begin(), c.members.end(), pos);
            EXPECT_EQ(set.Has(pos), before != c.members.end() && *before == pos)
                << ::testing::PrintToString(c.members) << " at " << pos;
            // Rank counts the members strictly below pos: with members {0, 64}, Rank(64) is 1 and
            // Rank(65) is 2.
            EXPECT_EQ(set.Rank(pos), before - c.members.begin())
                << ::testing::PrintToString(c.members) << " at " << pos;
        }
        std::vector<std::size_t> forwards, backwards;
        set.ForEach([&](std::size_t p) { forwards.push_back(p); });
        set.ForEachBackwards([&](std::size_t p) { backwards.push_back(p); });
        EXPECT_EQ(forwards, c.members);
        EXPECT_EQ(backwards, std::vector<std::size_t>(c.members.rbegin(), c.members.rend()));

        // Every other member leaves: the visits see only those that stay.
        std::vector<std::size_t> staying;
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            if (i % 2) {
                // Rank is not checked again after removals, only membership and forward order.
                set.Remove(c.members[i]);
            } else {
                staying.push_back(c.members[i]);
            }
        }
        forwards.clear();
        set.ForEach([&](std::size_t p) { forwards.push_back(p); });
        EXPECT_EQ(forwards, staying) << ::testing::PrintToString(c.members);
        for (const std::size_t p : c.members) {
            EXPECT_EQ(set.Has(p), std::find(staying.begin(), staying.end(), p) != staying.end()) << p;
        }
    }
}

}  // namespace
}  // namespace vantrel::match
