#!/usr/bin/env bash
# Makes the release artifacts of one configured build tree and puts them into OUT_DIR, beside those of
# the other trees (VERSION-REVISION is the package's version, 2.0.3-1):
#   from a build with VANTREL_LINKING=shared, for Debian and Ubuntu:
#     vantrel_VERSION-REVISION_DEBARCH.deb              the Debian package (cpack)
#     vantrel_VERSION-REVISION_DEBARCH.spdx.json        the SBOM of its binary
#     vantrel-dbgsym_VERSION-REVISION_DEBARCH.deb       its debug symbols, in Debian's layout
#                                                       (/usr/lib/debug/.build-id/XX/YYYY.debug)
#   from a build with VANTREL_LINKING=static-pie, for any Linux:
#     vantrel-VERSION-REVISION.PROCESSOR.rpm            the RPM package (cpack, rpmbuild)
#     vantrel-VERSION-REVISION-linux-PROCESSOR.tar.gz   bin/, share/man/man1/, share/doc/vantrel/ for unpacking by hand
#     vantrel-VERSION-REVISION-linux-PROCESSOR.spdx.json  the SBOM of its binary
#     vantrel-VERSION-REVISION-linux-PROCESSOR.debug    its debug symbols (objcopy --only-keep-debug)
#   and for arm64, beside each SBOM, ...openvex.json: the VEX statement for CVE-2023-4039 of the cross compiler
#   and from any:
#     vantrel-VERSION-REVISION-source.tar.gz            the source of the commit, which the notices name
# and writes OUT_DIR/SHA256SUMS anew over every file there.
#   tools/make-release.sh BUILD_DIR OUT_DIR
# Reproducible: every time in the artifacts is SOURCE_DATE_EPOCH (by default the last commit's), tar
# members are sorted and owned by root, gzip writes no name or time. Same commit, same Debian packages:
# same bytes, wherever the source and the build tree lie. The source archive is made with git from the
# commit (VANTREL_SOURCE_COMMIT, by default HEAD) of the source tree's repository, or of the one that
# VANTREL_SOURCE_GIT names.
set -euo pipefail

build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$source" ] || { echo "make-release.sh: $build is no configured build tree" >&2; exit 1; }
repository=${VANTREL_SOURCE_GIT:-$source}

if [ -z "${SOURCE_DATE_EPOCH:-}" ] || [ -z "${VANTREL_SOURCE_COMMIT:-}" ]; then
  git -C "$repository" rev-parse --verify -q HEAD >/dev/null ||
    { echo "make-release.sh: $repository is no git checkout: set SOURCE_DATE_EPOCH and VANTREL_SOURCE_COMMIT" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$repository" log -1 --format=%ct)}
export VANTREL_SOURCE_COMMIT=${VANTREL_SOURCE_COMMIT:-$(git -C "$repository" rev-parse HEAD)}
export TZ=UTC LC_ALL=C
umask 022

# version, package revision, Debian architecture, processor, linking: written by CMake.
read -r version revision deb_arch processor linking <"$build/vantrel-release.txt"
release=$version-$revision
case $linking in
  shared | static-pie) ;;
  *)
    echo "make-release.sh: $build is linked $linking; the Debian package comes from a build with" \
      "VANTREL_LINKING=shared, the RPM and the tarball from one with static-pie" >&2
    exit 1
    ;;
esac

# The SBOM and the notices made again for this commit and time, then everything that depends on them.
rm -f "$build/vantrel.spdx.json"
cmake --build "$build" --target Vantrel vantrel_sbom >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One package made by cpack with GENERATOR, which must be called ARTIFACT, copied into OUT_DIR.
package() {  # generator, artifact
  (cd "$work" && cpack -G "$1" --config "$build/CPackConfig.cmake" -B "$work/cpack") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "make-release.sh: cpack failed" >&2; exit 1; }
  [ -f "$work/cpack/$2" ] || { cat "$work/cpack.log" >&2; echo "make-release.sh: cpack made no $2" >&2; exit 1; }
  cp "$work/cpack/$2" "$out/$2"
}

# The debug symbols of the binary as linked (the packages ship it stripped, with the same build-id).
objcopy=$(sed -n 's/^CMAKE_OBJCOPY:FILEPATH=//p' "$build/CMakeCache.txt")
build_id=$(readelf -nW "$build/Vantrel" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
[ -n "$build_id" ] || { echo "make-release.sh: $build/Vantrel has no build-id" >&2; exit 1; }
"${objcopy:-objcopy}" --only-keep-debug --compress-debug-sections=zlib "$build/Vantrel" "$work/Vantrel.debug"
chmod 0644 "$work/Vantrel.debug"
touch -d "@$SOURCE_DATE_EPOCH" "$work/Vantrel.debug"

if [ "$linking" = shared ]; then
  # ---- The Debian package -------------------------------------------------------------------------------
  package DEB "vantrel_${release}_${deb_arch}.deb"
  cp "$build/vantrel.spdx.json" "$out/vantrel_${release}_${deb_arch}.spdx.json"
  [ ! -f "$build/package-texts/vex.json" ] || cp "$build/package-texts/vex.json" "$out/vantrel_${release}_${deb_arch}.openvex.json"

  # ---- Its debug symbols, as Debian's own -dbgsym packages hold them ----------------------------------------
  dbg=$work/dbgsym
  mkdir -p "$dbg/DEBIAN" "$dbg/usr/lib/debug/.build-id/${build_id:0:2}" "$dbg/usr/share/doc"
  cp "$work/Vantrel.debug" "$dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  ln -s vantrel "$dbg/usr/share/doc/vantrel-dbgsym"
  maintainer=$(dpkg-deb -f "$out/vantrel_${release}_${deb_arch}.deb" Maintainer)
  cat >"$dbg/DEBIAN/control" <<CONTROL
Package: vantrel-dbgsym
Source: vantrel
Version: $release
Architecture: $deb_arch
Maintainer: $maintainer
Installed-Size: $(($(stat -c %s "$work/Vantrel.debug") / 1024 + 1))
Depends: vantrel (= $release)
Section: debug
Priority: optional
Multi-Arch: same
Auto-Built-Package: debug-symbols
Build-Ids: $build_id
Description: debug symbols for vantrel
CONTROL
  find "$dbg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  find "$dbg" -type d -exec chmod 0755 {} +
  dpkg-deb --root-owner-group -Zxz --build "$dbg" "$out/vantrel-dbgsym_${release}_${deb_arch}.deb" >/dev/null
else
  # ---- The RPM package ----------------------------------------------------------------------------------
  package RPM "vantrel-${release}.${processor}.rpm"

  # ---- The tarball: the installation tree, stripped as in the packages ----------------------------------
  # Files only, no folder members: unpacked over /usr/local, tar then creates the folders that are missing
  # and leaves the modes and owners of those that exist alone.
  name=vantrel-${release}-linux-${processor}
  cmake --install "$build" --prefix "$work/tar/$name" --strip >/dev/null
  find "$work/tar" -type f -exec chmod 0644 {} +
  chmod 0755 "$work/tar/$name/bin/Vantrel"
  (cd "$work/tar" && find "$name" -type f | sort) >"$work/members"
  tar --create --format=gnu --no-recursion --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --directory="$work/tar" --files-from="$work/members" | gzip -9n >"$out/$name.tar.gz"
  cp "$build/vantrel.spdx.json" "$out/$name.spdx.json"
  [ ! -f "$build/package-texts/vex.json" ] || cp "$build/package-texts/vex.json" "$out/$name.openvex.json"
  cp -p "$work/Vantrel.debug" "$out/$name.debug"
fi

# ---- The source of the commit, which the notices name ------------------------------------------------------
# git writes the commit's time into the archive; gzip -n adds no name or time of its own.
if ! git -C "$repository" archive --format=tar --prefix="vantrel-$version/" "$VANTREL_SOURCE_COMMIT" >"$work/source.tar"; then
  echo "make-release.sh: no source archive: commit $VANTREL_SOURCE_COMMIT is not in $repository" >&2
  exit 1
fi
gzip -9n <"$work/source.tar" >"$out/vantrel-$release-source.tar.gz"

(cd "$out" && find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%f\n' | sort | xargs -r sha256sum >SHA256SUMS.new &&
  mv SHA256SUMS.new SHA256SUMS)
