#pragma once

namespace vantrel {

// True for a code point that quoting shows as itself: a letter, mark, number, punctuation or symbol, or
// the ASCII space. Generated table; see tools/gen_printable_ranges.py.
bool IsPrintable(char32_t cp);

}  // namespace vantrel
