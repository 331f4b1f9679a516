#pragma once
// Text helpers: UTF-8 decoding and sanitising, the
// white-space set, ASCII case, the system's error reasons, and the quoted (%q) and detailed (%#v) forms
// used in messages.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// One decoded code point. An ill-formed or truncated sequence decodes as U+FFFD of length 1, so that
// decoding resumes at the next byte.
struct DecodedRune {
    char32_t cp;
    std::size_t length;
    bool valid;
};
[[nodiscard]] DecodedRune DecodeRune(std::string_view text, std::size_t pos);

void AppendUtf8(std::string& out, char32_t cp);

// True when every byte of text belongs to a well-formed UTF-8 sequence.
[[nodiscard]] bool IsWellFormedUtf8(std::string_view text);

// The text with each byte that starts no well-formed UTF-8 sequence replaced by U+FFFD, so that byte
// offsets and code-point boundaries agree for matching.
[[nodiscard]] std::string SanitizeUtf8(std::string_view text);

// The white-space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, and no others.
[[nodiscard]] bool IsWhiteSpace(char32_t cp);

// Byte length of the white-space code point at pos, or 0 when there is none (ill-formed UTF-8 is never
// white space).
[[nodiscard]] std::size_t WhiteSpaceAt(std::string_view text, std::size_t pos);

// ASCII letters only: the protocol words and number prefixes it serves are ASCII by definition.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

[[nodiscard]] std::string_view TrimLeft(std::string_view text);
[[nodiscard]] std::string_view TrimRight(std::string_view text);
[[nodiscard]] std::string_view Trim(std::string_view text);

// Blanks and tabs only, as HTTP header values and comma lists are trimmed.
[[nodiscard]] std::string_view TrimBlanks(std::string_view text);

// ASCII letters compared without case: protocol words such as header names and encodings.
[[nodiscard]] bool EqualsIgnoringCase(std::string_view a, std::string_view b);
[[nodiscard]] std::string AsciiLower(std::string_view text);

// Joins texts by appending: g++ 12 warns falsely about some chains of operator+ (GCC bug 105329).
[[nodiscard]] std::string Concat(std::initializer_list<std::string_view> parts);

// The system's description of an error number, in lower case ("no such file or directory").
[[nodiscard]] std::string SystemReason(int error_number);

// The %q form: double quotes; \" and \\; \a \b \f \n \r \t \v; other non-printable code points as \xHH,
// \uHHHH or \UHHHHHHHH; bytes that are not valid UTF-8 as \xHH; printable code points unchanged.
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace vantrel
