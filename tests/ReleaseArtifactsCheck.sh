#!/usr/bin/env bash
# Checks the release artifacts as tools/make-release.sh makes them from release build trees (one per
# architecture), as a plant receives them: the checksum list over all of them; for each architecture the
# binary (statically linked, for the right processor, and it runs: under qemu for arm64), the Debian
# package (dpkg-deb -I and its files, lintian), the RPM package (rpm -qpi, rpm -qpl, its requirements,
# rpmlint), the tarball (members, owners, times) and the SBOM (SPDX 2.3, the binary's checksum, every
# component linked in with its Debian package, version and licence, the build tools), the same file in
# every artifact.
#   ReleaseArtifactsCheck.sh SCRATCH_DIR VERSION BUILD_DIR...
set -euo pipefail

scratch=$1
version=$2
shift 2
source=$(cd "$(dirname "$0")/.." && pwd)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch/dist"
for build in "$@"; do
  bash "$source/tools/make-release.sh" "$build" "$scratch/dist" || die "make-release.sh $build failed"
done
dist=$scratch/dist
epoch=$(git -C "$source" log -1 --format=%ct 2>/dev/null) || epoch=""

# ---- The checksum list: every artifact, and nothing else --------------------------------------------------
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS fails"
listed=$(awk '{print $2}' "$dist/SHA256SUMS" | sort | tr '\n' ' ')
present=$(cd "$dist" && ls | grep -vx SHA256SUMS | sort | tr '\n' ' ')
[ "$listed" = "$present" ] || fail "SHA256SUMS lists '$listed', dist holds '$present'"
[ "$(wc -l <"$dist/SHA256SUMS")" -eq $((4 * $#)) ] || fail "expected $((4 * $#)) artifacts: $listed"

for build in "$@"; do
  read -r _ deb_arch processor <"$build/vantrel-release.txt"
  echo "---- $deb_arch ($processor)"
  deb=$dist/vantrel_${version}_${deb_arch}.deb
  rpm=$dist/vantrel-${version}-1.${processor}.rpm
  tarball=$dist/vantrel-${version}-linux-${processor}.tar.gz
  sbom=$dist/vantrel-${version}-${processor}.spdx.json
  for artifact in "$deb" "$rpm" "$tarball" "$sbom"; do
    [ -f "$artifact" ] || die "make-release.sh made no $(basename "$artifact")"
  done
  work=$scratch/$deb_arch
  mkdir -p "$work/deb" "$work/rpm" "$work/tar"

  # ---- The binary, as each artifact carries it ------------------------------------------------------------
  dpkg-deb -x "$deb" "$work/deb"
  (cd "$work/rpm" && rpm2cpio "$rpm" | cpio -idm --quiet)
  tar -xzf "$tarball" -C "$work/tar"
  bin=$work/deb/usr/bin/Vantrel
  cmp -s "$bin" "$work/rpm/usr/bin/Vantrel" || fail "$deb_arch: the .deb and the .rpm carry different binaries"
  cmp -s "$bin" "$work/tar/vantrel-${version}-linux-${processor}/bin/Vantrel" ||
    fail "$deb_arch: the .deb and the tarball carry different binaries"
  case $processor in
    x86_64) machine="x86-64"; launcher=(); shown_as=$bin ;;
    aarch64) machine="ARM aarch64"; launcher=(qemu-aarch64-static -0 Vantrel); shown_as=Vantrel ;;
    *) die "no check for the processor $processor" ;;
  esac
  described=$(file -b "$bin")
  [[ $described == *"ELF 64-bit LSB executable, $machine"*"statically linked"*"stripped"* ]] ||
    fail "$deb_arch: file says: $described"
  shown=$("${launcher[@]}" "$bin" -v | tr -d '\r') || true
  [ "$shown" = "$shown_as, Version: $version" ] || fail "$deb_arch: Vantrel -v printed '$shown'"

  # ---- The Debian package ---------------------------------------------------------------------------------
  dpkg-deb -I "$deb" >"$work/deb.info"
  grep -qx " Package: vantrel" "$work/deb.info" || fail "$deb_arch: .deb Package"
  grep -qx " Version: $version" "$work/deb.info" || fail "$deb_arch: .deb Version"
  grep -qx " Architecture: $deb_arch" "$work/deb.info" || fail "$deb_arch: .deb Architecture: $(grep Architecture "$work/deb.info")"
  ! grep -q "^ Depends:" "$work/deb.info" || fail "$deb_arch: the static binary's package depends on: $(grep Depends "$work/deb.info")"
  dpkg-deb -c "$deb" | awk '{print $NF}' | grep -v '/$' | sort >"$work/deb.files"
  printf '%s\n' ./usr/bin/Vantrel ./usr/share/doc/vantrel/THIRD-PARTY-NOTICES.gz ./usr/share/doc/vantrel/changelog.gz \
    ./usr/share/doc/vantrel/copyright ./usr/share/doc/vantrel/vantrel.spdx.json ./usr/share/lintian/overrides/vantrel \
    ./usr/share/man/man1/Vantrel.1.gz | sort >"$work/deb.expected"
  diff "$work/deb.expected" "$work/deb.files" >"$work/deb.diff" || fail "$deb_arch: .deb files differ: $(cat "$work/deb.diff")"
  dpkg-deb -c "$deb" | awk '$2 != "root/root" {print}' >"$work/deb.owners"
  [ ! -s "$work/deb.owners" ] || fail "$deb_arch: .deb members not owned by root: $(cat "$work/deb.owners")"
  lintian --tag-display-limit 0 --display-info --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
    fail "$deb_arch: lintian finds errors: $(cat "$work/lintian.log")"
  grep -vE '^running with root privileges' "$work/lintian.log" || true

  # ---- The RPM package ------------------------------------------------------------------------------------
  rpm -qpi "$rpm" >"$work/rpm.info" 2>"$work/rpm.err" || fail "$deb_arch: rpm -qpi failed: $(cat "$work/rpm.err")"
  for line in "Name *: vantrel" "Version *: $version" "Release *: 1" "Architecture: $processor" "License *: Apache-2.0" \
    "Summary *: Test-station client for the shop-floor-control SOAP service" "Build Host *: reproducible"; do
    grep -qE "^$line\$" "$work/rpm.info" || fail "$deb_arch: rpm -qpi shows no '$line'"
  done
  [ -z "$epoch" ] || [ "$(rpm -qp --qf '%{BUILDTIME}' "$rpm")" = "$epoch" ] ||
    fail "$deb_arch: the RPM's build time is not the commit's"
  rpm -qpl "$rpm" | sort >"$work/rpm.files"
  printf '%s\n' /usr/bin/Vantrel /usr/share/doc/vantrel /usr/share/doc/vantrel/LICENSE \
    /usr/share/doc/vantrel/THIRD-PARTY-NOTICES /usr/share/doc/vantrel/vantrel.spdx.json \
    /usr/share/man/man1/Vantrel.1.gz | sort >"$work/rpm.expected"
  diff "$work/rpm.expected" "$work/rpm.files" >"$work/rpm.diff" || fail "$deb_arch: .rpm files differ: $(cat "$work/rpm.diff")"
  rpm -qp --qf '[%{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEMTIMES} %{FILENAMES}\n]' "$rpm" |
    awk -v e="$epoch" '$1 != "root:root" || (e != "" && $2 != e)' >"$work/rpm.owners"
  [ ! -s "$work/rpm.owners" ] || fail "$deb_arch: .rpm files not root's or not of the commit's time: $(cat "$work/rpm.owners")"
  # A static binary needs nothing but rpm's own features.
  rpm -qpR "$rpm" | grep -v '^rpmlib(' >"$work/rpm.requires" || true
  [ ! -s "$work/rpm.requires" ] || fail "$deb_arch: the RPM requires: $(tr '\n' ' ' <"$work/rpm.requires")"
  cmp -s "$work/rpm/usr/share/doc/vantrel/LICENSE" "$source/LICENSE" || fail "$deb_arch: the RPM's LICENSE differs"
  cmp -s "$work/rpm/usr/share/doc/vantrel/THIRD-PARTY-NOTICES" "$source/THIRD-PARTY-NOTICES" ||
    fail "$deb_arch: the RPM's THIRD-PARTY-NOTICES differs"
  gzip -dc "$work/rpm/usr/share/man/man1/Vantrel.1.gz" | cmp -s - "$source/doc/Vantrel.1" ||
    fail "$deb_arch: the RPM's manual page differs from doc/Vantrel.1"
  rpmlint -c "$source/packaging/rpm/rpmlint.toml" "$rpm" >"$work/rpmlint.log" 2>&1 ||
    fail "$deb_arch: rpmlint finds errors: $(cat "$work/rpmlint.log")"
  cat "$work/rpmlint.log"

  # ---- The tarball ----------------------------------------------------------------------------------------
  name=vantrel-${version}-linux-${processor}
  tar -tzf "$tarball" >"$work/tar.members"
  printf '%s\n' "$name/" "$name/bin/" "$name/bin/Vantrel" "$name/share/" "$name/share/doc/" "$name/share/doc/vantrel/" \
    "$name/share/doc/vantrel/LICENSE" "$name/share/doc/vantrel/THIRD-PARTY-NOTICES" \
    "$name/share/doc/vantrel/vantrel.spdx.json" "$name/share/man/" "$name/share/man/man1/" \
    "$name/share/man/man1/Vantrel.1" >"$work/tar.expected"
  diff "$work/tar.expected" "$work/tar.members" >"$work/tar.diff" ||
    fail "$deb_arch: tarball members differ (or are not sorted): $(cat "$work/tar.diff")"
  tar -tzvf "$tarball" --numeric-owner --full-time --utc |
    awk -v e="$(date -u -d "@${epoch:-0}" '+%Y-%m-%d %H:%M:%S')" -v check="$epoch" \
      '$2 != "0/0" || (check != "" && $4 " " $5 != e) || ($1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x)$/)' >"$work/tar.odd"
  [ ! -s "$work/tar.odd" ] || fail "$deb_arch: tarball members not root's, of other times or modes: $(cat "$work/tar.odd")"
  [ "$(gzip -lv "$tarball" | awk 'NR == 2 {print $1}')" = defla ] || fail "$deb_arch: the tarball is not gzip"
  cmp -s "$work/tar/$name/share/man/man1/Vantrel.1" "$source/doc/Vantrel.1" || fail "$deb_arch: the tarball's manual page differs"

  # ---- The SBOM, the same in every artifact ---------------------------------------------------------------
  for copy in "$work/deb/usr/share/doc/vantrel/vantrel.spdx.json" "$work/rpm/usr/share/doc/vantrel/vantrel.spdx.json" \
    "$work/tar/$name/share/doc/vantrel/vantrel.spdx.json"; do
    cmp -s "$copy" "$sbom" || fail "$deb_arch: $copy differs from $(basename "$sbom")"
  done
  python3 "$source/tests/SbomCheck.py" "$sbom" "$bin" "$deb_arch" "$version" "${epoch:-}" || fail "$deb_arch: the SBOM"
done

[ "$failures" -eq 0 ] || exit 1
echo "checked: $(awk '{print $2}' "$dist/SHA256SUMS" | tr '\n' ' ')"
ls -l "$dist"
