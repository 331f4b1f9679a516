#!/usr/bin/env bash
# The tree is formatted as .clang-format says: every C and C++ source of the project but the generated
# tables, checked with clang-format 14 (Debian 12's), whose layout the tree follows.
#   FormatCheck.sh SOURCE_DIR
set -euo pipefail
cd "$1"
format=$(command -v clang-format-14 || command -v clang-format) || { echo "FAIL: clang-format is not installed" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c' ':!Vantrel/NamedReferences.cpp' ':!Vantrel/PrintableRanges.cpp')
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no sources found" >&2; exit 1; }
"$format" --style=file --dry-run -Werror "${files[@]}" 2>&1 | head -n 40 >&2 && [ "${PIPESTATUS[0]}" -eq 0 ] ||
  { echo "FAIL: run: $format -i --style=file on the files above" >&2; exit 1; }
echo "${#files[@]} files formatted"
