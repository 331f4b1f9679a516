#!/usr/bin/env bash
# clang-tidy over the program's own code (not the generated tables), with the checks of .clang-tidy, from
# the build's compile commands. Clang 16 reads GCC 12's <expected> only as C++2b and with the concepts
# level that GCC 12 reports.
#   TidyCheck.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
tidy=$(command -v clang-tidy-16 || true)
[ -n "$tidy" ] || { echo "FAIL: clang-tidy-16 is not installed (tools/install-deps.sh test installs it)"; exit 1; }
mapfile -t files < <(cd "$source_dir" && ls Vantrel/*.cpp Vantrel/*/*.cpp 2>/dev/null |
  grep -v -e '^Vantrel/NamedReferences.cpp$' -e '^Vantrel/PrintableRanges.cpp$')
status=0
for f in "${files[@]}"; do
  if ! out=$("$tidy" --quiet -p "$build_dir" --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
      "$source_dir/$f" 2>&1); then
    status=1
  fi
  # Only the findings: clang-tidy also counts the warnings it suppressed in headers of other projects.
  grep -E 'warning:|error:' -A3 <<<"$out" || true
done
if [ $status -ne 0 ]; then
  echo "FAIL: clang-tidy has findings"
  exit 1
fi
echo "clang-tidy: ${#files[@]} files, no findings"
