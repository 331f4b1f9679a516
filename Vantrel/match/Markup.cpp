#include "Markup.h"

namespace vantrel::match {

// Read from the bytes: each of these encodings is a well-formed sequence on its own, so this needs no
// decoding and agrees with a decoder on any text, well-formed or not.
std::size_t MultiByteWhiteSpaceLength(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char b = byte(0);
    const std::size_t left = text.size() - pos;
    if (b == 0xC2) return left >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
    if (b < 0xE1 || b > 0xE3 || left < 3) return 0;
    const unsigned char b1 = byte(1), b2 = byte(2);
    if (b == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
    if (b == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
    if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;               // U+205F
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
}

}  // namespace vantrel::match
