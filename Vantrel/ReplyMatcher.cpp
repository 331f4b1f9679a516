#include "ReplyMatcher.h"

#include "Text.h"

namespace vantrel {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Byte length of the white-space code point at pos in well-formed text, or 0.
std::size_t WhiteSpaceLength(std::string_view text, std::size_t pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D) ? 1 : 0;
    if (b != 0xC2 && (b < 0xE1 || b > 0xE3)) return 0;
    return WhiteSpaceAt(text, pos);
}

std::size_t FindWhiteSpace(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (WhiteSpaceLength(text, i)) return i;
    }
    return text.size();
}

// The part every pattern ends with, after the '>' that closes the start tag at q:
// ([^<>]{1,})</NAME> where NAME is text[name_begin, name_end). The text group can only end at the
// next '<' or '>', so the whole tail is determined by q. Returns the match's end, or npos.
std::size_t MatchTail(std::string_view text, std::size_t q, std::size_t name_begin, std::size_t name_end,
                      std::size_t& text_end) {
    const std::size_t r = text.find_first_of("<>", q);
    if (r == npos || r == q || text[r] != '<' || r + 1 >= text.size() || text[r + 1] != '/') return npos;
    const std::size_t length = name_end - name_begin;
    const std::size_t close = r + 2;
    if (close + length >= text.size() || text[close + length] != '>') return npos;
    if (text.compare(close, length, text.substr(name_begin, length)) != 0) return npos;
    text_end = r;
    return close + length + 1;
}

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const DecodedRune r = DecodeRune(text, pos);
        if (!r.valid) return false;
        pos += r.length;
    }
    return true;
}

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

ReplyMatcher::ReplyMatcher(ReplyPattern pattern, std::string_view text) : pattern_(pattern), text_(text) {}

std::optional<PatternMatch> ReplyMatcher::Next() {
    const std::string_view opening = pattern_ == ReplyPattern::kPair ? "<InfoName>" : "<";
    for (std::size_t start = text_.find(opening, position_); start != npos; start = text_.find(opening, start + 1)) {
        std::optional<PatternMatch> match;
        switch (pattern_) {
            case ReplyPattern::kLeaf: match = MatchLeafAt(start); break;
            case ReplyPattern::kVerdict: match = MatchVerdictAt(start); break;
            case ReplyPattern::kPair: match = MatchPairAt(start); break;
        }
        if (match) {
            position_ = match->end;
            return match;
        }
    }
    position_ = text_.size();
    return std::nullopt;
}

std::optional<PatternMatch> ReplyMatcher::MatchLeafAt(std::size_t s) const {
    const std::size_t name_end = FindWhiteSpace(text_, s + 1);
    if (name_end == s + 1) return std::nullopt;
    std::size_t text_end = 0;
    // The longest name first, with the namespace part, whose '.*' tries the rightmost '>' on the line first.
    if (text_.substr(name_end, 7) == " xmlns=") {
        std::size_t line_end = text_.find('\n', name_end + 7);
        if (line_end == npos) line_end = text_.size();
        for (std::size_t p = line_end; p-- > name_end + 7;) {
            if (text_[p] != '>') continue;
            const std::size_t end = MatchTail(text_, p + 1, s + 1, name_end, text_end);
            if (end != npos) return PatternMatch{s, end, {{{s + 1, name_end}, {name_end, p}, {p + 1, text_end}}}};
        }
    }
    // Then shorter names: a name that stops before white space must be followed by '>'.
    for (std::size_t e = name_end; e-- > s + 2;) {
        if (text_[e] != '>') continue;
        const std::size_t end = MatchTail(text_, e + 1, s + 1, e, text_end);
        if (end != npos) return PatternMatch{s, end, {{{s + 1, e}, {}, {e + 1, text_end}}}};
    }
    return std::nullopt;
}

std::optional<PatternMatch> ReplyMatcher::MatchVerdictAt(std::size_t s) const {
    std::size_t colon = text_.find(':', s + 1);
    if (colon == npos) colon = text_.size();
    std::size_t text_end = 0;
    for (std::size_t e = colon; e-- > s + 2;) {
        if (text_[e] != '>') continue;
        const std::size_t end = MatchTail(text_, e + 1, s + 1, e, text_end);
        if (end != npos) return PatternMatch{s, end, {{{s + 1, e}, {e + 1, text_end}, {}}}};
    }
    return std::nullopt;
}

std::optional<PatternMatch> ReplyMatcher::MatchPairAt(std::size_t s) const {
    constexpr std::string_view kNameOpen = "<InfoName>", kNameClose = "</InfoName>";
    constexpr std::string_view kValueOpen = "<InfoValue>", kValueClose = "</InfoValue>";
    const std::size_t name_begin = s + kNameOpen.size();
    const std::size_t name_end = text_.find_first_of("<>", name_begin);
    if (name_end == npos || name_end == name_begin || text_.substr(name_end, kNameClose.size()) != kNameClose) {
        return std::nullopt;
    }
    std::size_t pos = name_end + kNameClose.size();
    // White space then '<': the greedy run can only end where the white space ends.
    while (pos < text_.size()) {
        const std::size_t n = WhiteSpaceLength(text_, pos);
        if (!n) break;
        pos += n;
    }
    if (text_.substr(pos, kValueOpen.size()) != kValueOpen) return std::nullopt;
    const std::size_t value_begin = pos + kValueOpen.size();
    const std::size_t value_end = text_.find_first_of("<>", value_begin);
    if (value_end == npos || value_end == value_begin ||
        text_.substr(value_end, kValueClose.size()) != kValueClose) {
        return std::nullopt;
    }
    return PatternMatch{s, value_end + kValueClose.size(), {{{name_begin, name_end}, {value_begin, value_end}, {}}}};
}

}  // namespace vantrel
