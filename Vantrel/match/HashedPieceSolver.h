#pragma once
// The hashed-piece solver: answers most starts of the suffix-sorting search before any suffix is sorted,
// by hashes of the pieces names are made of. A name runs at least to the first '>' after its first
// character, so a closing name that fits it starts with the same bytes up to that '>', its own first '>'
// after its first byte: a start whose "piece" begins no closing name of a closer after it has no name,
// and one whose first two pieces begin none can only have the name up to its first '>', which is checked
// directly. A namespace query whose name holds at most one '>' is answered by the hash of its name and
// '>' alone: the last closer on its line with that hash (verified when the answer is asked for). Of the
// other starts, one whose next kWindow bytes begin no closing name after it, or with no closer beyond
// them before its limit, has a short name and is answered directly.
//
// Only the rest (long_starts) and the namespace queries left need the suffix order; a text without them
// needs no suffix sorting at all. Two passes over the starts, each with its hash sets of the closers
// (ClosersByHash), linear but for the direct checks of short names.

#include <cstddef>

#include "OfflineState.h"

namespace vantrel::match {

// Fills state.slots (an answer for each start, none for the long ones) and state.long_starts; removes the queries it
// answers. Needs starts, queries, delimiters, less and greater, from first_start on.
void AnswerFromHashedPieces(OfflineState& state, std::size_t first_start);

}  // namespace vantrel::match
