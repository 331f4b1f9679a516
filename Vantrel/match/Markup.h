#pragma once
// What both name searches read in a reply, shared by them: white space as the leaf pattern knows it,
// the closing name that may follow a '>', byte comparisons, and the matches made from a start, the '>'
// that ends its name and the closing name. All in constant time but the scans, which cost what they pass.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "Patterns.h"

namespace vantrel::match {

inline constexpr std::size_t npos = std::string_view::npos;
inline constexpr std::uint32_t kNone = UINT32_MAX;  // no answer, no position

// Frees a vector's memory ("v = {}" would pick the initializer-list assignment, which keeps it).
template <typename T>
void Release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

// Byte length of the white-space code point at pos, or 0. The white space the leaf pattern knows:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. ASCII and the bytes that start no white space are settled here, the rest out of line.
std::size_t MultiByteWhiteSpaceLength(std::string_view text, std::size_t pos);
inline std::size_t WhiteSpaceLength(std::string_view text, std::size_t pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D) ? 1 : 0;
    if (b != 0xC2 && (b < 0xE1 || b > 0xE3)) return 0;
    return MultiByteWhiteSpaceLength(text, pos);
}

// The first '<' or '>' at or after pos, or the text's size.
inline std::size_t FindDelimiter(std::string_view text, std::size_t pos) {
    while (pos < text.size() && text[pos] != '<' && text[pos] != '>') ++pos;
    return pos;
}

// For a '>' at e: where the closing name starts if ([^<>]{1,})</ follows, else npos.
inline std::size_t CloserAfter(std::string_view text, std::size_t e) {
    const std::size_t r = FindDelimiter(text, e + 1);
    if (r == e + 1 || r + 1 >= text.size() || text[r] != '<' || text[r + 1] != '/') return npos;
    return r + 2;
}

// The second '>' at or after from, or npos.
inline std::size_t SecondGreater(std::string_view text, std::size_t from) {
    const std::size_t first = text.find('>', from);
    return first == npos ? npos : text.find('>', first + 1);
}

inline bool SameBytes(std::string_view text, std::size_t a, std::size_t b, std::size_t length) {
    return std::memcmp(text.data() + a, text.data() + b, length) == 0;
}

// How many of the length bytes at a and at b agree before the first difference.
inline std::size_t CommonLength(std::string_view text, std::size_t a, std::size_t b, std::size_t length) {
    std::size_t i = 0;
    while (i < length && text[a + i] == text[b + i]) ++i;
    return i;
}

// The match of the start at s whose name ends at the '>' at e, with its closing name at j.
inline PatternMatch NameMatch(ReplyPattern pattern, std::size_t s, std::size_t e, std::size_t j) {
    PatternMatch match{s, j + (e - s), {}};
    match.groups[0] = {s + 1, e};
    match.groups[pattern == ReplyPattern::kLeaf ? 2 : 1] = {e + 1, j - 2};
    return match;
}

// The same with a namespace part, from the white space at name_end to the '>' at e.
inline PatternMatch NamespaceMatch(std::size_t s, std::size_t name_end, std::size_t e, std::size_t j) {
    const std::size_t length = name_end - s - 1;
    return PatternMatch{s, j + length + 1, {{{s + 1, name_end}, {name_end, e}, {e + 1, j - 2}}}};
}

}  // namespace vantrel::match
