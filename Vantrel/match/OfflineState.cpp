/*
 * Builds the bracket indexes, the closer index made from them, and the direct check of a start's
 * names. MatchShortName walks closers from last_e down to s + 2, highest first, so the first one
 * that fits gives the largest e.
 */
#include "OfflineState.h"

#include <algorithm>
#include <bit>

namespace vantrel::match {

void OfflineState::FindBrackets() {
    greater = NextPosition(text.size(), [&](std::size_t pos) { return text[pos] == '>'; });
    less = NextPosition(text.size(), [&](std::size_t pos) { return text[pos] == '<'; });
}

NextPosition OfflineState::Closers() const {
    // Calls ClosingName on each '>', which reads less and greater, so FindBrackets must run first.
    return NextPosition(text.size(), [&](std::size_t pos) { return text[pos] == '>' && ClosingName(pos) != npos; });
}

// A closing name that fits has its first '>' where the name has it, which turns most candidates away
// before their bytes are compared.
Answer OfflineState::MatchShortName(std::size_t s, std::size_t last_e, const NextPosition& closers) const {
    // A fitting copy at j has its first '>' at the same offset as the name's, first_gt - s - 1:
    // for s = 0 in "<a>x</a>", first_gt = 2 and j = 6, so the copy's '>' must be at 7.
    const std::size_t first_gt = greater.From(s + 2);
    const auto fits = [&](std::size_t e) {
        const std::size_t j = ClosingNameOf(e);
        return greater.From(j + 1) == j + (first_gt - s - 1) && j + (e - s) <= text.size() &&
               SameBytes(text, s + 1, j, e - s);
    };
    if (last_e == first_gt)
        return closers.Bits(first_gt) & 1 && fits(first_gt) ? Answer::Name(first_gt) : Answer::None();
    for (std::size_t end = std::min(text.size(), last_e + 1); end > s + 2;) {
        const std::size_t from = std::max(s + 2, end >= 64 ? end - 64 : 0);
        const std::size_t count = end - from;
        for (std::uint64_t bits =
                 closers.Bits(from) & (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1);
             bits; bits &= ~(std::uint64_t{1} << (63 - std::countl_zero(bits)))) {
            const std::size_t e = from + 63 - static_cast<std::size_t>(std::countl_zero(bits));
            if (fits(e)) return Answer::Name(e);
        }
        end = from;
    }
    return Answer::None();
}

}  // namespace vantrel::match
