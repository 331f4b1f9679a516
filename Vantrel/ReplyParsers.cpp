#include "ReplyParsers.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "NamedReferences.h"
#include "Text.h"
#include "match/ReplyMatcher.h"

namespace vantrel {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlphanumeric(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexDigitValue(char c) {
    if (IsAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What HTML puts in place of the numbers 0x80 to 0x9F (Windows-1252); 0 where the number stays itself.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 0x88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 0x98
};

// A numeric reference at text[amp] ("&#..."): appends its code point and returns its length, or 0.
std::size_t DecodeNumericReference(std::string_view text, std::size_t amp, std::string& out) {
    std::size_t pos = amp + 2;
    const bool hex = pos < text.size() && (text[pos] == 'x' || text[pos] == 'X');
    if (hex) ++pos;
    const std::size_t digits_begin = pos;
    // Saturates just above the code-point range, so that no count of digits can overflow.
    constexpr char32_t kTooLarge = 0x110000;
    char32_t number = 0;
    for (; pos < text.size(); ++pos) {
        const int digit = hex ? HexDigitValue(text[pos]) : IsAsciiDigit(text[pos]) ? text[pos] - '0' : -1;
        if (digit < 0) break;
        number = std::min<char32_t>(number * (hex ? 16 : 10) + static_cast<char32_t>(digit), kTooLarge);
    }
    if (pos == digits_begin) return 0;
    if (pos < text.size() && text[pos] == ';') ++pos;
    if (number == 0 || number >= kTooLarge || (number >= 0xD800 && number <= 0xDFFF)) {
        number = 0xFFFD;
    } else if (number >= 0x80 && number <= 0x9F && kWindows1252[number - 0x80]) {
        number = kWindows1252[number - 0x80];
    }
    AppendUtf8(out, number);
    return pos - amp;
}

// A named reference at text[amp]: the longest table entry spelled from there. Appends its code points
// and returns its length, or 0.
std::size_t DecodeNamedReference(std::string_view text, std::size_t amp, std::string& out) {
    const std::size_t begin = amp + 1;
    std::size_t end = begin;
    while (end < text.size() && end - begin < kLongestReferenceName && IsAsciiAlphanumeric(text[end])) ++end;
    const std::size_t run = end - begin;
    if (run == 0) return 0;
    const NamedReference* found = nullptr;
    std::size_t length = 0;
    // A name with ';' can only be the whole run of letters and digits followed by ';'; anything shorter
    // can only be a legacy name, written without ';'.
    if (end < text.size() && text[end] == ';') {
        found = FindNamedReference(text.substr(begin, run + 1));
        length = run + 1;
    }
    for (std::size_t k = std::min(run, kLongestLegacyReferenceName); !found && k > 0; --k) {
        found = FindNamedReference(text.substr(begin, k));
        length = k;
    }
    if (!found) return 0;
    AppendUtf8(out, found->first);
    if (found->second) AppendUtf8(out, found->second);
    return length + 1;
}

bool IsVerdictName(std::string_view name, std::string_view function_name) {
    if (name == "Result" || name == "result" || name == "faultstring") return true;
    return name.size() == function_name.size() + 6 && name.starts_with(function_name) && name.ends_with("Result");
}

// The reply as well-formed UTF-8: the reply itself when it already is, else a repaired copy. The view
// may point into the object itself, so it stays where it was made.
class MatchableText {
public:
    explicit MatchableText(std::string_view reply) : view_(reply) {
        if (!IsWellFormedUtf8(reply)) {
            repaired_ = SanitizeUtf8(reply);
            view_ = repaired_;
        }
    }
    MatchableText(const MatchableText&) = delete;
    MatchableText& operator=(const MatchableText&) = delete;
    MatchableText(MatchableText&&) = delete;
    MatchableText& operator=(MatchableText&&) = delete;
    std::string_view view() const { return view_; }
    std::string_view Group(const PatternMatch& match, std::size_t index) const {
        const MatchGroup& g = match.groups[index];
        return view_.substr(g.begin, g.end - g.begin);
    }

private:
    std::string repaired_;
    std::string_view view_;
};

// Also for a reply longer than the matcher's offsets reach (std::length_error), which no memory of a
// station's size could hold with its working space anyway.
Error OutOfMemory() { return MakeError("not enough memory to interpret the reply", ErrorKind::kMemory); }

}  // namespace

std::string DecodeCharacterReferences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t amp = text.find('&', pos);
        out.append(text.substr(pos, amp == npos ? npos : amp - pos));
        if (amp == npos) return out;
        std::size_t length = 0;
        if (amp + 1 < text.size() && text[amp + 1] == '#') {
            length = DecodeNumericReference(text, amp, out);
        } else {
            length = DecodeNamedReference(text, amp, out);
        }
        if (length == 0) {
            out += '&';
            length = 1;
        }
        pos = amp + length;
    }
}

std::expected<ResultSet, Error> ParseWebServiceResult(std::string_view reply_text, std::string_view function_name) {
    try {
        ResultSet results;
        const MatchableText text(reply_text);
        ReplyMatcher matcher(ReplyPattern::kLeaf, text.view());
        for (;;) {
            const std::optional<PatternMatch> match = matcher.Next();
            if (!match) break;
            std::string name = DecodeCharacterReferences(text.Group(*match, 0));
            std::string value = DecodeCharacterReferences(text.Group(*match, 2));
            if (IsVerdictName(name, function_name)) name = "RESULT";
            results.insert_or_assign(std::move(name), std::move(value));
        }
        return results;
    } catch (const std::bad_alloc&) {
        return std::unexpected(OutOfMemory());
    } catch (const std::length_error&) {
        return std::unexpected(OutOfMemory());
    }
}

std::expected<ResultSet, Error> ParseInfoNameValues(std::string_view reply_text, std::string_view function_name) {
    try {
        ResultSet results;
        const MatchableText text(reply_text);
        {
            // The verdict is kept exactly as the reply writes it; other elements are passed over.
            ReplyMatcher verdicts(ReplyPattern::kVerdict, text.view());
            for (;;) {
                const std::optional<PatternMatch> match = verdicts.Next();
                if (!match) break;
                if (IsVerdictName(text.Group(*match, 0), function_name)) {
                    results.insert_or_assign("RESULT", std::string(text.Group(*match, 1)));
                }
            }
        }
        ReplyMatcher pairs(ReplyPattern::kPair, text.view());
        for (;;) {
            const std::optional<PatternMatch> match = pairs.Next();
            if (!match) break;
            std::string name = DecodeCharacterReferences(text.Group(*match, 0));
            if (Trim(name).empty()) continue;
            results.insert_or_assign(std::move(name), DecodeCharacterReferences(text.Group(*match, 1)));
        }
        return results;
    } catch (const std::bad_alloc&) {
        return std::unexpected(OutOfMemory());
    } catch (const std::length_error&) {
        return std::unexpected(OutOfMemory());
    }
}

}  // namespace vantrel
