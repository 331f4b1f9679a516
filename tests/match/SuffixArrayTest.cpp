#include "match/SuffixArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../ReplySamples.h"
#include "Text.h"

namespace vantrel::match {
namespace {

// Against the naive reference: every suffix compared whole, and every common prefix counted byte by
// byte; on texts with the shapes that make the sort recurse (repeats, tiny alphabets, zero and 0xFF
// bytes, which sit at the ends of the shifted alphabet).
TEST(SuffixArrayTest, SortsSuffixesAndMeasuresTheirCommonPrefixes) {
    std::mt19937_64 random(3);
    std::vector<std::string> texts = {"",
                                      "a",
                                      "aaaa",
                                      "abab",
                                      "banana",
                                      std::string("\0\xFF\0\xFF\0", 5),
                                      samples::HostileText(samples::Hostile::kPeriodic, 300)};
    for (const std::string& alphabet :
         {std::string("a"), std::string("ab"), std::string("<>/a"), std::string("\0\x01\x80\xFF", 4)}) {
        for (int i = 0; i < 200; ++i) {
            std::string text;
            for (std::size_t n = random() % 200; n > 0; --n) text += alphabet[random() % alphabet.size()];
            texts.push_back(text);
        }
    }
    for (const std::string& text : texts) {
        std::vector<std::uint32_t> expected(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) expected[i] = static_cast<std::uint32_t>(i);
        const std::string_view view = text;
        std::sort(expected.begin(), expected.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return view.substr(a) < view.substr(b); });
        const auto suffixes = BuildSuffixArray(text);
        ASSERT_EQ(suffixes, expected) << Quote(text);
        const AdjacentLcp lcp(text, suffixes);
        for (std::size_t r = 1; r < suffixes.size(); ++r) {
            std::size_t common = 0;
            const auto a = view.substr(suffixes[r - 1]), b = view.substr(suffixes[r]);
            while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
            ASSERT_EQ(lcp.Between(suffixes[r], suffixes[r - 1]), common) << Quote(text) << " rank " << r;
        }
    }
}

}  // namespace
}  // namespace vantrel::match
