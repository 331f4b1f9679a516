#include "HashedPieceSolver.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "ClosersByHash.h"
#include "PolyHash.h"

namespace vantrel::match {
namespace {

constexpr std::size_t kWindow = 33;

// Hashes of spans of the text, all with one drawn base.
class SpanHasher {
public:
    explicit SpanHasher(std::string_view text) : text_(text) {}
    const PolyHash& Hash() const { return hash_; }
    unsigned char Byte(std::size_t pos) const { return static_cast<unsigned char>(text_[pos]); }
    std::uint64_t Of(std::size_t from, std::size_t to) const {
        std::uint64_t hash = 0;
        for (std::size_t pos = from; pos < to; ++pos) hash = hash_.Append(hash, Byte(pos));
        return hash;
    }

private:
    std::string_view text_;
    PolyHash hash_;
};

// The closers from first_start on, each added to a new set by add(set, e, j) (j: its closing name).
// Each set is made when it is needed: they are the largest things here.
template <typename Add>
ClosersByHash ClosingNames(const OfflineState& state, std::size_t first_start, bool falling, Add add) {
    const std::size_t n = state.text.size();
    ClosersByHash set(state.closer_count);
    for (std::size_t e = state.greater.From(first_start); e < n; e = state.greater.From(e + 1)) {
        if (const std::size_t j = state.ClosingName(e); j != npos) add(set, e, j);
    }
    set.Seal(falling);
    return set;
}

// From the last start back, by the first piece: the piece of the start at s is text[s + 1, end) and a
// '>', where end is the first '>' after s + 1 or the name's limit, whichever comes first; it only grows to
// the left until end moves, so its hash is kept by prepending bytes. A namespace part needs its closer on
// its line, whose end, the first line feed after the part's start, only moves to the left as well.
// Namespace queries whose names hold a '>' wait for the second pass.
class FirstPiecePass {
public:
    FirstPiecePass(OfflineState& state, const SpanHasher& hasher, std::size_t first_start)
        : state_(state),
          hasher_(hasher),
          n_(state.text.size()),
          pieces_(ClosingNames(state, first_start, true,
                               [&](ClosersByHash& set, std::size_t e, std::size_t j) {
                                   if (const std::size_t g = state.greater.From(j + 1); g < n_)
                                       set.Add(hasher.Of(j, g + 1), e);
                               })),
          piece_begin_(n_),
          piece_end_(n_),
          newline_(n_),
          scanned_(n_) {}

    void Run() {
        std::size_t index = state_.start_count;
        state_.starts.ForEachBackwards([&](std::size_t s) { Visit(s, state_.slots[--index].answer); });
    }

private:
    void Visit(std::size_t s, Answer& answer) {
        const std::size_t first_gt = state_.greater.From(s + 2), limit = state_.Limit(s + 1);
        const std::uint64_t piece = hasher_.Hash().Append(PieceHash(s, std::min(first_gt, limit)), '>');
        if (first_gt < limit) {
            if (pieces_.AnyFrom(piece, s + 2)) answer = Answer::Pending();
        } else if (state_.queries.Has(s)) {  // else no name ends at a '>' before the limit
            AnswerQuery(s, limit, piece, answer);
        }
    }

    // The hash of text[s + 1, end).
    std::uint64_t PieceHash(std::size_t s, std::size_t end) {
        if (end != piece_end_) piece_begin_ = piece_end_ = end, piece_hash_ = 0, power_ = 1;
        for (; piece_begin_ > s + 1; power_ = PolyHash::Mul(power_, hasher_.Hash().Base()))
            piece_hash_ = PolyHash::Prepend(piece_hash_, hasher_.Byte(--piece_begin_), power_);
        return piece_hash_;
    }

    // The piece is the whole name and its '>': the closer found is the answer, unless the hashes
    // collided, which is checked when the answer is asked for.
    void AnswerQuery(std::size_t s, std::size_t limit, std::uint64_t piece, Answer& answer) {
        while (scanned_ > limit + 7) {
            if (state_.text[--scanned_] == '\n') newline_ = scanned_;
        }
        if (const std::size_t e = pieces_.LastBefore(piece, newline_); e != npos && e >= limit + 7)
            answer = Answer::Namespace(e);
        state_.queries.Remove(s);
        --state_.query_count;
    }

    OfflineState& state_;
    const SpanHasher& hasher_;
    std::size_t n_;
    ClosersByHash pieces_;
    std::size_t piece_begin_, piece_end_;  // piece_hash_ covers text[piece_begin_, piece_end_)
    std::uint64_t piece_hash_ = 0, power_ = 1;
    std::size_t newline_, scanned_;  // the first line feed at or after scanned_, or the size
};

// The hash of a start's first two pieces and a '>': the first, text[s + 1, first_gt), kept by dropping
// bytes from its front until its end moves; the second, text[first_gt, end) where end is the second '>'
// or the limit, hashed once for all the starts before it.
class TwoPieceHash {
public:
    TwoPieceHash(const SpanHasher& hasher, const OfflineState& state)
        : hasher_(hasher), state_(state), inverse_(hasher.Hash().InverseBase()) {}

    // The hash, and the second '>' after s + 1.
    std::pair<std::uint64_t, std::size_t> Of(std::size_t s, std::size_t first_gt, std::size_t limit) {
        FirstPiece(s, first_gt);
        const std::size_t second_gt = state_.greater.From(first_gt + 1), end = std::min(second_gt, limit);
        if (rest_begin_ != first_gt || rest_end_ != end) {
            rest_begin_ = first_gt, rest_end_ = end, rest_hash_ = 0, rest_power_ = 1;
            for (std::size_t pos = first_gt; pos < end; ++pos) {
                rest_hash_ = hasher_.Hash().Append(rest_hash_, hasher_.Byte(pos));
                rest_power_ = PolyHash::Mul(rest_power_, hasher_.Hash().Base());
            }
        }
        return {hasher_.Hash().Append(PolyHash::Combine(piece_hash_, rest_hash_, rest_power_), '>'), second_gt};
    }

private:
    void FirstPiece(std::size_t s, std::size_t first_gt) {
        if (piece_end_ != first_gt || piece_begin_ > s + 1) {
            piece_begin_ = s + 1, piece_end_ = first_gt, piece_hash_ = 0, piece_top_ = 1;
            for (std::size_t pos = piece_begin_; pos < piece_end_; ++pos) {
                if (pos > piece_begin_) piece_top_ = PolyHash::Mul(piece_top_, hasher_.Hash().Base());
                piece_hash_ = hasher_.Hash().Append(piece_hash_, hasher_.Byte(pos));
            }
        }
        for (; piece_begin_ < s + 1; ++piece_begin_, piece_top_ = PolyHash::Mul(piece_top_, inverse_))
            piece_hash_ = PolyHash::DropFirst(piece_hash_, hasher_.Byte(piece_begin_), piece_top_);
    }

    const SpanHasher& hasher_;
    const OfflineState& state_;
    std::uint64_t inverse_;
    std::size_t piece_begin_ = 0, piece_end_ = 0;   // piece_hash_ covers text[piece_begin_, piece_end_)
    std::uint64_t piece_hash_ = 0, piece_top_ = 1;  // piece_top_: the base to the length less one
    std::size_t rest_begin_ = npos, rest_end_ = npos;
    std::uint64_t rest_hash_ = 0, rest_power_ = 1;
};

// The hash of the kWindow bytes from a position, rolled forwards.
class WindowHash {
public:
    explicit WindowHash(const SpanHasher& hasher) : hasher_(hasher) {
        for (std::size_t i = 1; i < kWindow; ++i) top_ = PolyHash::Mul(top_, hasher.Hash().Base());
    }
    std::uint64_t At(std::size_t pos) {
        if (hashed_ > pos || pos >= hashed_ + kWindow) hashed_ = pos, hash_ = hasher_.Of(pos, pos + kWindow);
        for (; hashed_ < pos; ++hashed_) {
            hash_ = hasher_.Hash().Append(PolyHash::DropFirst(hash_, hasher_.Byte(hashed_), top_),
                                          hasher_.Byte(hashed_ + kWindow));
        }
        return hash_;
    }

private:
    const SpanHasher& hasher_;
    std::size_t hashed_ = npos;  // where the window of hash_ starts
    std::uint64_t hash_ = 0, top_ = 1;
};

// From the first start on, by the window and the first two pieces. A name that runs past its first '>'
// needs a closing name with the same first two pieces, and one longer than kWindow - 1 bytes needs one
// with the same first kWindow bytes.
class SecondPiecePass {
public:
    SecondPiecePass(OfflineState& state, const SpanHasher& hasher, std::size_t first_start)
        : state_(state),
          n_(state.text.size()),
          closers_(state.Closers()),
          two_pieces_(ClosingNames(state, first_start, false,
                                   [&](ClosersByHash& set, std::size_t e, std::size_t j) {
                                       const std::size_t g = state.greater.From(j + 1),
                                                         second = g < n_ ? state.greater.From(g + 1) : n_;
                                       if (second < n_) set.Add(hasher.Of(j, second + 1), e);
                                   })),
          windows_(ClosingNames(state, first_start, false,
                                [&](ClosersByHash& set, std::size_t e, std::size_t j) {
                                    if (j + kWindow <= n_) set.Add(hasher.Of(j, j + kWindow), e);
                                })),
          two_piece_hash_(hasher, state),
          window_hash_(hasher) {}

    void Run() {
        std::size_t index = 0;
        state_.starts.ForEach([&](std::size_t s) {
            Answer& answer = state_.slots[index++].answer;
            if (answer == Answer::Pending() || state_.queries.Has(s)) Visit(s, answer);
        });
    }

private:
    void Visit(std::size_t s, Answer& answer) {
        const std::size_t first_gt = state_.greater.From(s + 2), limit = state_.Limit(s + 1);
        if (state_.queries.Has(s) && (AnswerQuery(s, first_gt, limit, answer) || answer != Answer::Pending())) return;
        if (closers_.From(s + kWindow) >= limit) {
            answer = state_.MatchShortName(s, std::min(s + kWindow - 1, limit - 1), closers_);
        } else if (!windows_.AnyFrom(window_hash_.At(s + 1), s + 2)) {
            answer = state_.MatchShortName(s, s + kWindow - 1, closers_);
        } else if (const auto [two, second_gt] = two_piece_hash_.Of(s, first_gt, limit);
                   second_gt < limit && two_pieces_.AnyFrom(two, s + 2)) {
            MakeLong(s, answer);
        } else {
            answer = state_.MatchShortName(s, first_gt, closers_);
        }
    }

    // A namespace query whose name holds a '>': whether it is settled here (answered, or left to the
    // suffix order); else it is no longer a query.
    bool AnswerQuery(std::size_t s, std::size_t first_gt, std::size_t limit, Answer& answer) {
        if (newline_from_ == npos || limit + 7 > newline_)
            newline_from_ = limit + 7, newline_ = state_.text.find('\n', limit + 7);
        const auto [two, second_gt] = two_piece_hash_.Of(s, first_gt, limit);
        const std::size_t e = two_pieces_.LastBefore(two, std::min(newline_, n_));
        const bool found = e != npos && e >= limit + 7;
        if (found && second_gt < limit) {
            MakeLong(s, answer);
            return true;
        }
        if (found) answer = Answer::Namespace(e);  // checked when asked for, as above
        state_.queries.Remove(s);
        --state_.query_count;
        return found;
    }

    void MakeLong(std::size_t s, Answer& answer) {
        state_.long_starts.Add(s);
        ++state_.long_count;
        answer = Answer::None();
    }

    OfflineState& state_;
    std::size_t n_;
    const NextPosition closers_;
    ClosersByHash two_pieces_;
    const ClosersByHash windows_;
    TwoPieceHash two_piece_hash_;
    WindowHash window_hash_;
    std::size_t newline_from_ = npos, newline_ = npos;
};

}  // namespace

void AnswerFromHashedPieces(OfflineState& state, std::size_t first_start) {
    const SpanHasher hasher(state.text);
    state.slots.assign(state.start_count, StartSlot{.answer = Answer::None()});
    state.long_starts = PositionSet(state.text.size());
    FirstPiecePass(state, hasher, first_start).Run();
    SecondPiecePass(state, hasher, first_start).Run();
}

}  // namespace vantrel::match
