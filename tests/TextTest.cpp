#include "Text.h"

#include <gtest/gtest.h>

#include <regex>

namespace vantrel {
namespace {

TEST(QuoteTest, EscapesLikeTheMessagesShowThem) {
    const struct {
        std::string in;
        std::string expected;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\r\n\t\a\b\f\v", R"("\r\n\t\a\b\f\v")"},
        {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"Grüße €", "\"Grüße €\""},                                       // printable non-ASCII unchanged
        {"\xC2\x85|\xC2\xA0|\xE2\x80\xA8", R"("\u0085|\u00a0|\u2028")"},  // C1 control and non-ASCII spaces
        {"\xEF\xBB\xBF", R"("\ufeff")"},                                  // a format character
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                          // a format character beyond the BMP
        {"\xFF|\xE2\x82|\xC0\xAF", R"("\xff|\xe2\x82|\xc0\xaf")"},        // ill-formed bytes one by one
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                             // a real U+FFFD is printable
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.expected) << c.in;
}

TEST(TrimTest, RemovesExactlyTheWhiteSpaceSet) {
    const struct {
        std::string in;
        std::string expected;
    } cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\v\fx\x0b", "x"},
        {"\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\x8A", "x"},          // U+0085, U+00A0, U+3000, U+200A
        {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},              // U+1680, U+202F, U+205F
        {"\xEF\xBB\xBFx\xE1\xA0\x8E", "\xEF\xBB\xBFx\xE1\xA0\x8E"},  // U+FEFF and U+180E are not white space
        {"\x1c x \x1f", "\x1c x \x1f"},                              // nor U+001C..U+001F
        {"\xA0x\xA0", "\xA0x\xA0"},                                  // a stray byte is never white space
        {" \xE2\x80", "\xE2\x80"},                                   // a truncated sequence at the end stays
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.expected) << Quote(c.in);
    EXPECT_EQ(TrimLeft("  a  "), "a  ");
    EXPECT_EQ(TrimRight("  a  "), "  a");
}

TEST(DecodeRuneTest, IllFormedSequencesGiveOneReplacementPerByte) {
    const struct {
        std::string in;
        char32_t cp;
        std::size_t length;
        bool valid;
    } cases[] = {
        {"A", 'A', 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xE2\x82"
         "A",
         0xFFFD, 1, false},                      // truncated
        {"\x80", 0xFFFD, 1, false},              // stray continuation byte
        {"\xC0\x80", 0xFFFD, 1, false},          // overlong
        {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong
        {"\xED\xA0\x80", 0xFFFD, 1, false},      // encoded surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        const DecodedRune r = DecodeRune(c.in, 0);
        EXPECT_EQ(r.cp, c.cp) << Quote(c.in);
        EXPECT_EQ(r.length, c.length) << Quote(c.in);
        EXPECT_EQ(r.valid, c.valid) << Quote(c.in);
    }
    std::string round_trip;
    for (char32_t cp : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}})
        AppendUtf8(round_trip, cp);
    EXPECT_EQ(round_trip, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// Sanitising gives each ill-formed byte its own U+FFFD and leaves well-formed sequences as they are,
// so that the text it makes is always well-formed.
TEST(SanitizeUtf8Test, ReplacesEachIllFormedByte) {
    const struct {
        std::string in;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"a<b>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a<b>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // a real U+FFFD stays
        {"x\xFF", "x\xEF\xBF\xBD"},                                // a stray byte
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated at the end
        {"\xC0\xAF>", "\xEF\xBF\xBD\xEF\xBF\xBD>"},                // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
        {std::string("\0\x7F", 2), std::string("\0\x7F", 2)},      // ASCII controls are well-formed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SanitizeUtf8(c.in), c.expected) << Quote(c.in);
        EXPECT_EQ(IsWellFormedUtf8(c.in), c.in == c.expected) << Quote(c.in);
        EXPECT_TRUE(IsWellFormedUtf8(c.expected)) << Quote(c.in);
    }
    // ASCII is checked eight bytes at a time: an ill-formed byte, a sequence and a truncated one at each
    // offset around those steps.
    for (std::size_t at = 0; at <= 20; ++at) {
        const std::string ascii(24, 'a');
        EXPECT_FALSE(IsWellFormedUtf8(std::string(ascii).insert(at, "\xFF"))) << at;
        EXPECT_TRUE(IsWellFormedUtf8(std::string(ascii).insert(at, "\xE2\x82\xAC"))) << at;
        EXPECT_FALSE(IsWellFormedUtf8(ascii.substr(0, at) + "\xE2\x82")) << at;
    }
}

}  // namespace
}  // namespace vantrel
