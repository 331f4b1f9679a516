#!/usr/bin/env bash
# clang-tidy over the program's own code (not the generated tables), with the checks of .clang-tidy, from
# the build's compile commands: one clang-tidy per file, JOBS at a time (the test run gives it the
# processors it reserves for this test). Clang 16 reads GCC 12's <expected> only as C++2b and with the
# concepts level that GCC 12 reports.
#   TidyCheck.sh SOURCE_DIR BUILD_DIR [JOBS]
set -euo pipefail
source_dir=$1
build_dir=$2
jobs=${3:-$(nproc 2>/dev/null || echo 2)}
tidy=$(command -v clang-tidy-16 || true)
[ -n "$tidy" ] || { echo "FAIL: clang-tidy-16 is not installed (tools/install-deps.sh test installs it)"; exit 1; }
mapfile -t files < <(cd "$source_dir" && ls Vantrel/*.cpp Vantrel/*/*.cpp 2>/dev/null |
  grep -v -e '^Vantrel/NamedReferences.cpp$' -e '^Vantrel/PrintableRanges.cpp$')
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Each file's findings go to a file of its own, so that parallel runs do not interleave them; a file that
# has findings leaves a mark beside them.
export tidy source_dir build_dir out
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} bash -c '
  f={}
  name=${f//\//_}
  if ! "$tidy" --quiet -p "$build_dir" --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts \
      --extra-arg=-D__cpp_concepts=202002L "$source_dir/$f" >"$out/$name.log" 2>&1; then
    touch "$out/$name.failed"
  fi'
status=0
for f in "${files[@]}"; do
  name=${f//\//_}
  [ -e "$out/$name.failed" ] && status=1
  # Only the findings: clang-tidy also counts the warnings it suppressed in headers of other projects.
  grep -E 'warning:|error:' -A3 "$out/$name.log" || true
done
if [ $status -ne 0 ]; then
  echo "FAIL: clang-tidy has findings"
  exit 1
fi
echo "clang-tidy: ${#files[@]} files, no findings"
