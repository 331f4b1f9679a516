#!/usr/bin/env bash
# Builds the amd64 release a second time, from a copy of the source at another path with its build trees
# at other paths, and compares it byte for byte with the first: the linked binaries, and the .deb, the
# .rpm, the tarball, the SBOMs and the source archive that tools/make-release.sh makes of them. Both use
# the same commit and time (SOURCE_DATE_EPOCH), as two clean clones of one commit would.
#   ReproducibleBuildCheck.sh SCRATCH_DIR RELEASE_BUILD_DIR...
set -euo pipefail

scratch=$1
shift
firsts=()
for tree in "$@"; do firsts+=("$(cd "$tree" && pwd)"); done
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "${firsts[0]}/CMakeCache.txt")
started=$(date +%s)

rm -rf "$scratch"
mkdir -p "$scratch"
if git -C "$source" rev-parse --verify -q HEAD >/dev/null; then
  export SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct)
  export VANTREL_SOURCE_COMMIT=$(git -C "$source" rev-parse HEAD)
else
  export SOURCE_DATE_EPOCH=1700000000 VANTREL_SOURCE_COMMIT=unknown
fi

# The source as it is, uncommitted changes included (tracked files and new ones that are not ignored),
# at a path of another length.
copy=$scratch/somewhere/else/source
mkdir -p "$copy"
if git -C "$source" rev-parse --verify -q HEAD >/dev/null; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ ! -e "$file" ] || printf '%s\0' "$file"; done |
    xargs -0 cp -P --parents -t "$copy")
else
  (cd "$source" && find . -mindepth 1 -maxdepth 1 ! -name build ! -name dist -exec cp -a -t "$copy" {} +)
fi

# The copy holds no repository: its source archive comes from the original's, of the same commit.
export VANTREL_SOURCE_GIT=$source
failures=0
index=0
for first in "${firsts[@]}"; do
  index=$((index + 1))
  linking=$(sed -n 's/^VANTREL_LINKING:STRING=//p' "$first/CMakeCache.txt")
  revision=$(sed -n 's/^VANTREL_PACKAGE_REVISION:STRING=//p' "$first/CMakeCache.txt")
  second=$copy/out-of-the-way-build-$index
  cmake -S "$copy" -B "$second" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF \
    ${linking:+-DVANTREL_LINKING=$linking} ${revision:+-DVANTREL_PACKAGE_REVISION=$revision} >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log" >&2; echo "FAIL: configuring the second build" >&2; exit 1; }
  cmake --build "$second" -j 2 --target Vantrel vantrel_sbom >"$scratch/build.log" 2>&1 ||
    { tail -n 40 "$scratch/build.log" >&2; echo "FAIL: the second build" >&2; exit 1; }
  bash "$source/tools/make-release.sh" "$first" "$scratch/first"
  bash "$copy/tools/make-release.sh" "$second" "$scratch/second"
  if ! cmp -s "$first/Vantrel" "$second/Vantrel"; then
    echo "FAIL: the linked binaries ($linking) differ: $(cmp "$first/Vantrel" "$second/Vantrel" | head -n1)" >&2
    failures=$((failures + 1))
  fi
done

if ! diff "$scratch/first/SHA256SUMS" "$scratch/second/SHA256SUMS" >"$scratch/sums.diff"; then
  echo "FAIL: the release artifacts differ:" >&2
  cat "$scratch/sums.diff" >&2
  failures=$((failures + 1))
fi
# A .deb and its SBOM from a shared tree, an RPM, a tarball and their SBOM from a static-pie one, and
# the source archive.
[ "$(wc -l <"$scratch/first/SHA256SUMS")" -ge 6 ] ||
  { echo "FAIL: expected the artifacts of both trees: $(cat "$scratch/first/SHA256SUMS")" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] || exit 1
echo "the second build at $copy gives the same binaries and artifacts ($(($(date +%s) - started)) s):"
cat "$scratch/first/SHA256SUMS"
