#pragma once
// The namespace solver: answers the namespace queries that the hashed pieces left to the suffix order.
// With " xmlns=", the name is fixed (up to the white space) and must be followed by '>' at j(e): the
// entries whose suffix starts with the name and '>' form one run of the suffix order, found by walking
// the runs of entries that share the name (a few at most) through a block min-tree over the common
// prefixes. Queries come in text order, and so by their line's end: closers join a block max-tree in
// order of e, and each run asks it for the largest. O(log k) a query and a closer, for k entries.

#include <cstddef>

#include "OfflineState.h"

namespace vantrel::match {

// For each start still in state.queries, whose slot holds its QueryEntry: its answer, Namespace(e), or
// else None if a name may still end at a '>' (for the name search to find), else NoNames. Needs entries,
// lcp and starts, from first_start on.
void SolveNamespaces(OfflineState& state, std::size_t first_start);

}  // namespace vantrel::match
