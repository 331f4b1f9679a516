#!/usr/bin/env bash
# Makes the release artifacts of one configured build tree (amd64 or, cross-compiled, arm64) and puts
# them into OUT_DIR, beside those of the other architecture:
#   vantrel_VERSION_DEBARCH.deb             the Debian package (cpack)
#   vantrel-VERSION-1.PROCESSOR.rpm         the RPM package (cpack, rpmbuild)
#   vantrel-VERSION-linux-PROCESSOR.tar.gz  bin/, share/man/man1/, share/doc/vantrel/ for unpacking by hand
#   vantrel-VERSION-PROCESSOR.spdx.json     the SBOM on its own
# and writes OUT_DIR/SHA256SUMS anew over every file there.
#   tools/make-release.sh BUILD_DIR OUT_DIR
# Reproducible: every time in the artifacts is SOURCE_DATE_EPOCH (by default the last commit's), tar
# members are sorted and owned by root, gzip writes no name or time. Same commit, same Debian packages:
# same bytes, wherever the source and the build tree lie.
set -euo pipefail

build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$source" ] || { echo "make-release.sh: $build is no configured build tree" >&2; exit 1; }

if [ -z "${SOURCE_DATE_EPOCH:-}" ] || [ -z "${VANTREL_SOURCE_COMMIT:-}" ]; then
  git -C "$source" rev-parse --verify -q HEAD >/dev/null ||
    { echo "make-release.sh: $source is no git checkout: set SOURCE_DATE_EPOCH and VANTREL_SOURCE_COMMIT" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct)}
export VANTREL_SOURCE_COMMIT=${VANTREL_SOURCE_COMMIT:-$(git -C "$source" rev-parse HEAD)}
export TZ=UTC LC_ALL=C
umask 022

# version, Debian architecture, processor: written by CMake.
read -r version deb_arch processor <"$build/vantrel-release.txt"

# The SBOM made again for this commit and time, then everything that depends on it.
rm -f "$build/vantrel.spdx.json"
cmake --build "$build" --target Vantrel vantrel_sbom >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- The packages ------------------------------------------------------------------------------------
(cd "$work" && cpack -G 'DEB;RPM' --config "$build/CPackConfig.cmake" -B "$work/cpack") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "make-release.sh: cpack failed" >&2; exit 1; }
for artifact in "vantrel_${version}_${deb_arch}.deb" "vantrel-${version}-1.${processor}.rpm"; do
  [ -f "$work/cpack/$artifact" ] || { cat "$work/cpack.log" >&2; echo "make-release.sh: cpack made no $artifact" >&2; exit 1; }
  cp "$work/cpack/$artifact" "$out/$artifact"
done

# ---- The tarball: the installation tree, stripped as in the packages -----------------------------------
name=vantrel-${version}-linux-${processor}
cmake --install "$build" --prefix "$work/tar/$name" --strip >/dev/null
find "$work/tar" -type d -exec chmod 0755 {} +
find "$work/tar" -type f -exec chmod 0644 {} +
chmod 0755 "$work/tar/$name/bin/Vantrel"
find "$work/tar" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime --directory="$work/tar" "$name" | gzip -9n >"$out/$name.tar.gz"

# ---- The SBOM on its own ------------------------------------------------------------------------------
cp "$build/vantrel.spdx.json" "$out/vantrel-${version}-${processor}.spdx.json"

(cd "$out" && find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%f\n' | sort | xargs -r sha256sum >SHA256SUMS.new &&
  mv SHA256SUMS.new SHA256SUMS)
