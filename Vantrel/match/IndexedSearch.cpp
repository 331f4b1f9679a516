#include "IndexedSearch.h"

#include <algorithm>
#include <cstring>

#include "Markup.h"

namespace vantrel::match {
namespace {

// The search's work, in text bytes: a look-up and a candidate each cost a few cache misses. It may spend
// kWorkRate units a byte of text passed (plus kWorkBurst) and kWorkShare a byte of the whole text.
constexpr std::size_t kLookupWork = 8, kVisitWork = 16;
constexpr std::size_t kWorkRate = 16, kWorkShare = 6, kWorkBurst = std::size_t{1} << 16;

// FNV-1a of bytes and then more, folded to 32 bits: the index's key, verified byte by byte at each hit.
std::uint32_t HashBytes(std::string_view bytes, std::string_view more = {}) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    for (const char c : more) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

IndexedSearch::IndexedSearch(ReplyPattern pattern, std::string_view text, bool may_give_up)
    : pattern_(pattern), text_(text), may_give_up_(may_give_up) {}

std::size_t IndexedSearch::FindByte(Finder& finder, std::size_t from, char wanted) {
    if (from >= finder.from && from <= finder.found) return finder.found;
    finder.from = from;
    const void* hit = from < text_.size() ? std::memchr(text_.data() + from, wanted, text_.size() - from) : nullptr;
    finder.found = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data()) : text_.size();
    return finder.found;
}

std::size_t IndexedSearch::FindSpace(std::size_t from) {
    if (from >= space_.from && from <= space_.found) return space_.found;
    space_.from = from;
    while (from < text_.size() && !WhiteSpaceLength(text_, from)) ++from;
    space_.found = from;
    return from;
}

void IndexedSearch::IndexCandidates() {
    indexed_ = true;
    const auto for_each_closer = [&](auto visit) {
        for (std::size_t e = text_.find('>'); e != npos; e = text_.find('>', e + 1)) {
            const std::size_t j = CloserAfter(text_, e);
            if (j == npos) continue;
            const std::size_t second = SecondGreater(text_, j);
            if (second != npos) visit(e, j, second);
        }
    };
    std::size_t count = 0;
    for_each_closer([&](std::size_t, std::size_t, std::size_t) { ++count; });
    closers_.reserve(count);
    for_each_closer([&](std::size_t e, std::size_t j, std::size_t second) {
        closers_.emplace_back(HashBytes(text_.substr(j, second + 1 - j)), static_cast<std::uint32_t>(e));
    });
    std::sort(closers_.begin(), closers_.end());
}

void IndexedSearch::IndexNamespaceCandidates() {
    namespaces_indexed_ = true;
    for (std::size_t e = text_.find('>'); e != npos; e = text_.find('>', e + 1)) {
        const std::size_t j = CloserAfter(text_, e);
        const std::size_t first = j == npos ? npos : text_.find('>', j);
        if (first != npos) namespace_closers_.emplace_back(HashBytes(text_.substr(j, first + 1 - j)), e);
    }
    std::sort(namespace_closers_.begin(), namespace_closers_.end());
}

// One function for the path every start takes, so that it costs no calls: the limit of the name, the
// namespace part, a name across a '>', and the shortest name, up to the first '>'.
IndexedSearch::Outcome IndexedSearch::MatchAt(std::size_t s, PatternMatch& match) {
    const std::size_t n = text_.size();
    std::size_t limit;  // names end at a '>' before this
    if (pattern_ == ReplyPattern::kLeaf) {
        limit = FindSpace(s + 1);
        if (limit == s + 1) return NoMatch(s);
        if (text_.substr(limit, 7) == " xmlns=") {
            const Outcome outcome = MatchNamespace(s, limit, match);
            if (outcome != Outcome::kNoMatch) return outcome;
        }
    } else {
        limit = FindByte(colon_, s + 1, ':');
    }
    if (limit < s + 3) return NoMatch(s);
    const std::size_t first = FindByte(first_gt_, s + 1, '>');
    if (first >= limit) return NoMatch(s);
    const std::size_t second = first + 1 < n ? FindByte(second_gt_, first + 1, '>') : n;
    if (second < limit) {
        const Outcome outcome = MatchLongName(s, second, limit, match);
        if (outcome != Outcome::kNoMatch) return outcome;
    }
    if (first < s + 2) return NoMatch(s);
    const std::size_t j = CloserAfter(text_, first), length = first - s;
    if (j == npos || j + length > n) return NoMatch(s);
    const std::size_t common = CommonLength(text_, s + 1, j, length);
    work_ += (j - first) + common;
    if (common != length) return NoMatch(s);
    match = NameMatch(pattern_, s, first, j);
    return Outcome::kMatch;
}

// The closers on the line whose closing names begin with the name's first piece, from the last one back.
IndexedSearch::Outcome IndexedSearch::MatchNamespace(std::size_t s, std::size_t name_end, PatternMatch& match) {
    if (!namespaces_indexed_) IndexNamespaceCandidates();
    const std::size_t lo = name_end + 7;
    const std::size_t line_end = FindByte(newline_, lo, '\n');
    const std::size_t length = name_end - s - 1;
    const std::size_t first = FindByte(first_gt_, s + 1, '>');
    const std::uint32_t key =
        first < name_end ? HashBytes(text_.substr(s + 1, first - s)) : HashBytes(text_.substr(s + 1, length), ">");
    work_ += kLookupWork + std::min(first, name_end) - s;
    const auto lower = std::lower_bound(namespace_closers_.begin(), namespace_closers_.end(),
                                        std::pair{key, static_cast<std::uint32_t>(lo)});
    auto upper =
        std::lower_bound(lower, namespace_closers_.end(), std::pair{key, static_cast<std::uint32_t>(line_end)});
    while (upper != lower) {
        const std::size_t e = (--upper)->second, j = CloserAfter(text_, e);
        if (j + length < text_.size() && text_[j + length] == '>' && Fits(s, e, j, length)) {
            match = NamespaceMatch(s, name_end, e, j);
            return Outcome::kMatch;
        }
        if (OverBudget(s)) return Outcome::kGaveUp;
    }
    return Outcome::kNoMatch;
}

// A name that runs across a '>' (second: the second '>' after the start): the closing name must start
// with the same two pieces. The candidates from the last one back, so that the longest name wins. Most
// starts of a reply come here: inline, it costs them no call.
inline IndexedSearch::Outcome IndexedSearch::MatchLongName(std::size_t s, std::size_t second, std::size_t limit,
                                                           PatternMatch& match) {
    if (!indexed_) IndexCandidates();
    const std::size_t n = text_.size();
    work_ += kLookupWork + second - s;
    const std::uint32_t key = HashBytes(text_.substr(s + 1, second - s));
    const auto lower =
        std::lower_bound(closers_.begin(), closers_.end(), std::pair{key, static_cast<std::uint32_t>(second)});
    auto upper = std::lower_bound(lower, closers_.end(), std::pair{key, static_cast<std::uint32_t>(limit)});
    while (upper != lower) {
        const std::size_t e = (--upper)->second, j = CloserAfter(text_, e);
        if (j + (e - s) > n) continue;
        if (Fits(s, e, j, e - s)) {
            match = NameMatch(pattern_, s, e, j);
            return Outcome::kMatch;
        }
        if (OverBudget(s)) return Outcome::kGaveUp;
    }
    return Outcome::kNoMatch;
}

// Whether the name of length bytes at s + 1 stands at j, the closing name of the closer at e; the
// candidate and the bytes compared count as work.
bool IndexedSearch::Fits(std::size_t s, std::size_t e, std::size_t j, std::size_t length) {
    const std::size_t common = CommonLength(text_, s + 1, j, length);
    work_ += kVisitWork + (j - e) + common;
    return common == length;
}

// The search stays while its work keeps within a rate over the text it has passed, with room for a
// burst such as the whole-line search of a reply's namespaced outer element, and within a share of the
// whole text, so that hostile text after a long harmless part costs no more than a fraction of a second.
bool IndexedSearch::OverBudget(std::size_t start) const {
    if (!may_give_up_) return false;
    return work_ > std::min(kWorkRate * start, kWorkShare * text_.size()) + kWorkBurst;
}

IndexedSearch::Outcome IndexedSearch::NoMatch(std::size_t start) const {
    return OverBudget(start) ? Outcome::kGaveUp : Outcome::kNoMatch;
}

}  // namespace vantrel::match
