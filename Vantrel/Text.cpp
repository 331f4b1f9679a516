/*
 * UTF-8 and text helpers for reading replies and writing log lines, nearly all built on one
 * decoder, DecodeRune. Validation, repair, white-space trimming and quoting all step through text
 * with it, so an invalid byte is always consumed alone and handled the same way everywhere. Quote
 * is the form messages use to show any text, escaping what cannot be printed as it stands.
 */
#include "Text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "PrintableRanges.h"

namespace vantrel {

// Requires pos < text.size(). A bad sequence yields U+FFFD with length 1, so callers step one byte
// and try again; E2 82 AC gives 0x2, then 0x82, then 0x20AC, length 3.
DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
    constexpr DecodedRune kBad{0xFFFD, 1, false};
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t cp;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong ASCII; F5 to FF and stray
    // continuation bytes fall through to kBad.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return kBad;
    }
    // A sequence cut short by the end of text fails here, before any byte past the end is read.
    if (left < need) return kBad;
    if (byte(1) < lo || byte(1) > hi) return kBad;
    cp = (cp << 6) | (byte(1) & 0x3F);
    for (std::size_t i = 2; i < need; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return kBad;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    return {cp, need, true};
}

// Byte count follows the size of cp: 0x20AC is below 0x10000 and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Whether the eight bytes at pos are all ASCII: replies are mostly ASCII, and are checked whole.
bool EightAscii(std::string_view text, std::size_t pos) {
    std::uint64_t word;
    // memcpy allows an unaligned load, and the mask tests each byte's top bit, so the result does
    // not depend on byte order.
    std::memcpy(&word, text.data() + pos, 8);
    return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        // The eight-byte step needs eight bytes left; a shorter tail goes byte by byte.
        if (pos + 8 <= text.size() && EightAscii(text, pos)) {
            pos += 8;
        } else if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
        } else {
            const DecodedRune r = DecodeRune(text, pos);
            if (!r.valid) return false;
            pos += r.length;
        }
    }
    return true;
}

// Each invalid byte becomes its own EF BF BD, so C3 28 turns into U+FFFD followed by "(".
std::string SanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedRune r = DecodeRune(text, pos);
        if (r.valid) {
            out.append(text.substr(pos, r.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        pos += r.length;
    }
    return out;
}

bool IsWhiteSpace(char32_t cp) {
    // Of the codes up to space, only tab through carriage return and space count.
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85) return false;
    switch (cp) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The length in bytes of a white-space code point at pos, or 0 at the end, on an invalid byte or
// on anything else.
std::size_t WhiteSpaceAt(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    const DecodedRune r = DecodeRune(text, pos);
    return r.valid && IsWhiteSpace(r.cp) ? r.length : 0;
}

std::string_view TrimLeft(std::string_view text) {
    std::size_t pos = 0;
    while (std::size_t n = WhiteSpaceAt(text, pos)) pos += n;
    return text.substr(pos);
}

std::string_view TrimRight(std::string_view text) {
    // Every white-space code point is 1 to 3 bytes long; look back for one that ends exactly at the end.
    std::size_t end = text.size();
    for (;;) {
        std::size_t found = 0;
        for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
            // Cutting the view at end makes a match exactly n bytes that end at end; for text
            // ending E3 80 80, n=1 and n=2 start on continuation bytes and fail, n=3 decodes
            // U+3000.
            if (WhiteSpaceAt(text.substr(0, end), end - n) == n) {
                found = n;
                break;
            }
        }
        if (!found) return text.substr(0, end);
        end -= found;
    }
}

std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

// Only ASCII space and tab, unlike Trim.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only; any other byte must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

// Reserves the total size once, so the appends never reallocate.
std::string Concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (const auto part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (const auto part : parts) out.append(part);
    return out;
}

std::string SystemReason(int error_number) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer; unlike strerror it is
    // safe on the lookup thread too.
    return AsciiLower(std::string_view(strerror_r(error_number, buffer, sizeof buffer)));
}

std::string Quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        const DecodedRune r = DecodeRune(text, pos);
        const std::size_t start = pos;
        pos += r.length;
        if (!r.valid) {
            const auto b = static_cast<std::uint8_t>(text[start]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
            continue;
        }
        switch (r.cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (IsPrintable(r.cp)) {
            out.append(text.substr(start, r.length));
            continue;
        }
        int digits;
        if (r.cp < 0x80) {
            out += "\\x", digits = 2;
        } else if (r.cp < 0x10000) {
            out += "\\u", digits = 4;
        } else {
            out += "\\U", digits = 8;
        }
        // Four digits print from shift 12 down to 0, one nibble each.
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r.cp >> shift) & 15];
    }
    out += '"';
    return out;
}

}  // namespace vantrel
