#include "match/Markup.h"

#include <gtest/gtest.h>

#include <string>

#include "Text.h"

namespace vantrel::match {
namespace {

// The matcher reads white space from the bytes; the program decodes it. Both must agree on every
// sequence, well-formed, ill-formed or cut short by the end of the text.
TEST(MarkupTest, WhiteSpaceAgreesWithTheDecoder) {
    constexpr unsigned char kThirdBytes[] = {0x00, 0x20, 0x7F, 0x80, 0x81, 0x85, 0x8A, 0x8B, 0x9F,
                                             0xA0, 0xA7, 0xA8, 0xA9, 0xAA, 0xAF, 0xB0, 0xBF, 0xC0};
    for (unsigned b0 = 0; b0 < 256; ++b0) {
        const std::string one(1, static_cast<char>(b0));
        ASSERT_EQ(WhiteSpaceLength(one, 0), WhiteSpaceAt(one, 0)) << b0;
        for (unsigned b1 = 0; b1 < 256; ++b1) {
            const std::string two = one + static_cast<char>(b1);
            ASSERT_EQ(WhiteSpaceLength(two, 0), WhiteSpaceAt(two, 0)) << b0 << " " << b1;
            for (const unsigned char b2 : kThirdBytes) {
                const std::string three = two + static_cast<char>(b2);
                ASSERT_EQ(WhiteSpaceLength(three, 0), WhiteSpaceAt(three, 0)) << b0 << " " << b1 << " " << +b2;
            }
        }
    }
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string text = "a";
        AppendUtf8(text, cp);
        ASSERT_EQ(WhiteSpaceLength(text, 1), WhiteSpaceAt(text, 1)) << static_cast<unsigned long>(cp);
    }
}

}  // namespace
}  // namespace vantrel::match
