#include "match/NextPosition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vantrel::match {
namespace {

// Texts where the wanted '>' lie nowhere, everywhere, at the ends of words of 64 and of groups of 512,
// and farther apart than a group, so that an answer comes from the word, from a later word of the group,
// or from the group's pointer beyond it.
TEST(NextPositionTest, FindsTheNextWantedPositionAndTheNext64) {
    const auto sparse = [](std::size_t size, std::size_t step, std::size_t offset) {
        std::string text(size, '.');
        for (std::size_t p = offset; p < size; p += step) text[p] = '>';
        return text;
    };
    const std::string texts[] = {
        "",
        ">",
        std::string(63, '.') + ">",
        std::string(64, '.') + ">",
        std::string(511, '.') + ">",
        std::string(512, '.') + ">" + std::string(600, '.'),
        std::string(1100, '.'),
        std::string(700, '>'),
        sparse(3000, 700, 0),
        sparse(3000, 513, 511),
        sparse(2000, 64, 63),
        sparse(1500, 7, 3),
    };
    for (const std::string& text : texts) {
        const NextPosition next(text.size(), [&](std::size_t pos) { return text[pos] == '>'; });
        for (std::size_t pos = 0; pos <= text.size() + 1; ++pos) {
            const std::size_t expected = pos < text.size() ? std::min(text.find('>', pos), text.size()) : text.size();
            ASSERT_EQ(next.From(pos), expected) << "size " << text.size() << " from " << pos;
            std::uint64_t bits = 0;
            for (std::size_t i = 0; i < 64 && pos + i < text.size(); ++i) {
                if (text[pos + i] == '>') bits |= std::uint64_t{1} << i;
            }
            ASSERT_EQ(next.Bits(pos), bits) << "size " << text.size() << " from " << pos;
        }
    }
}

}  // namespace
}  // namespace vantrel::match
