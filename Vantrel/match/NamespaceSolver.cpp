#include "NamespaceSolver.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "BlockTrees.h"

namespace vantrel::match {
namespace {

class NamespaceSolver {
public:
    NamespaceSolver(OfflineState& state, std::size_t first_start)
        : state_(state), k_(state.entries.size()), n_(state.text.size()), joined_(k_) {
        tree_.Build(k_, [&](std::size_t i) { return state.lcp[i]; });
        // The closers' ranks in text order.
        closer_ranks_.reserve(state.closer_count);
        for (std::size_t r = 0; r < k_; ++r) {
            if (state.IsCloser(r)) closer_ranks_.push_back(std::uint64_t{state.Entry(r)} << 32 | r);
        }
        std::sort(closer_ranks_.begin(), closer_ranks_.end());
        next_e_ = state.text.find('>', first_start);
    }

    void Run() {
        state_.queries.ForEach([&](std::size_t s) { Solve(s); });
    }

private:
    void Solve(std::size_t s) {
        if (limit_ <= s) {
            limit_ = s + 1;
            while (!WhiteSpaceLength(state_.text, limit_)) ++limit_;  // a query's name ends at white space
        }
        if (line_end_ < limit_ + 7) {
            line_end_ = state_.text.find('\n', limit_ + 7);
            if (line_end_ == npos) line_end_ = n_;
        }
        StartSlot& slot = state_.SlotOf(s);
        const QueryEntry query = slot.query;
        const auto [a, c] = RunOfName(query.Rank(), limit_ - s - 1);
        JoinClosersBefore(line_end_);
        const std::int64_t found = joined_.Max(a, c, [&](std::size_t r) {
            return state_.IsCloser(r) && state_.Entry(r) < line_end_ ? static_cast<std::int64_t>(state_.Entry(r)) : -1;
        });
        if (found >= static_cast<std::int64_t>(limit_ + 7)) {
            slot.answer = Answer::Namespace(static_cast<std::size_t>(found));
        } else {
            slot.answer = query.NamesMayFollow() ? Answer::None() : Answer::NoNames();
        }
    }

    // The entries that share the name (of length bytes, with the query's own at rank) follow one another,
    // in runs by the byte after it: a run ends where the common prefix is the name's length, and the run
    // of the query's own suffix, on white space, comes before the run sought, on '>'. Runs are walked by
    // their ends. The run on '>' as [a, c), or an empty range.
    std::pair<std::size_t, std::size_t> RunOfName(std::size_t rank, std::size_t length) const {
        for (std::size_t r = RunEnd(rank + 1, length); r < k_ && state_.lcp[r] == length; r = RunEnd(r + 1, length)) {
            const int next = NextByte(r, length);
            if (next < '>') continue;
            if (next == '>') return {r, RunEnd(r + 1, length)};
            break;
        }
        return {k_, k_};
    }

    // The first rank at or after r whose common prefix with its predecessor is at most length, or k.
    std::size_t RunEnd(std::size_t r, std::size_t length) const {
        const std::int64_t end = tree_.Leftmost(r, static_cast<std::int64_t>(length),
                                                [&](std::size_t i) { return std::int64_t{state_.lcp[i]}; });
        return end < 0 ? k_ : static_cast<std::size_t>(end);
    }

    // The byte after the first length bytes of the entry's name or closing name, or -1 at the text's end.
    int NextByte(std::size_t r, std::size_t length) const {
        const std::size_t pos =
            (state_.IsCloser(r) ? state_.ClosingNameOf(state_.Entry(r)) : state_.Entry(r) + 1) + length;
        return pos < n_ ? static_cast<int>(static_cast<unsigned char>(state_.text[pos])) : -1;
    }

    // The closers before end join the max-tree, by the rank of their entry, with their e as value.
    void JoinClosersBefore(std::size_t end) {
        for (; next_e_ < end; next_e_ = state_.text.find('>', next_e_ + 1)) {
            const std::size_t j = CloserAfter(state_.text, next_e_);
            if (j != npos && j + 1 < n_)
                joined_.Raise(closer_ranks_[next_closer_++] & UINT32_MAX, static_cast<std::int64_t>(next_e_));
        }
    }

    OfflineState& state_;
    std::size_t k_, n_;
    BlockMinTree<32> tree_;                    // over the common prefixes
    std::vector<std::uint64_t> closer_ranks_;  // e << 32 | rank, by e
    BlockMaxTree joined_;                      // by rank: e of the closers joined so far
    std::size_t next_closer_ = 0, next_e_ = 0;
    std::size_t limit_ = 0, line_end_ = 0;  // of the last query
};

}  // namespace

void SolveNamespaces(OfflineState& state, std::size_t first_start) { NamespaceSolver(state, first_start).Run(); }

}  // namespace vantrel::match
