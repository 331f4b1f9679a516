#!/usr/bin/env bash
# Checks the release artifacts as tools/make-release.sh makes them from release build trees (static-pie
# ones for the RPM packages and tarballs, shared ones for the Debian packages, of each architecture), as
# a plant receives them: the checksum list over all of them; for each binary, that it is linked as
# promised, for the right processor, and runs (under qemu for arm64); the Debian package (control
# fields, Depends, files, its copyright file and changelog, lintian); the RPM package (rpm -qpi, its
# files and licence files, its requirements, rpmlint); the tarball (members, owners, times, and unpacked
# over a /usr/local whose folders are 0755 or 2775, that it changes none of them); the SBOM, the same file in
# every artifact, with its fields; the notices, copyright file and RPM licence tag against the link map;
# every claim of the hardening table in doc/RELEASES.md; the source archive; its rebuild block with these
# SBOMs; a second revision of the packages; and the release signed and served from apt and dnf
# repositories (tests/SignedReleaseCheck.sh).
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
commit=${VANTREL_SOURCE_COMMIT:-$(git -C "$source" rev-parse HEAD 2>/dev/null || echo unknown)}

# ---- The checksum list: every artifact, and nothing else --------------------------------------------------
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS fails"
listed=$(awk '{print $2}' "$dist/SHA256SUMS" | sort | tr '\n' ' ')
present=$(cd "$dist" && ls | grep -vx SHA256SUMS | sort | tr '\n' ' ')
[ "$listed" = "$present" ] || fail "SHA256SUMS lists '$listed', dist holds '$present'"

hardening=()
for build in "$@"; do
  read -r _ revision deb_arch processor linking <"$build/vantrel-release.txt"
  release=$version-$revision
  echo "---- $deb_arch ($processor), linked $linking"
  work=$scratch/$deb_arch-$linking
  mkdir -p "$work"
  case $processor in
    x86_64) machine="x86-64"; launcher=(); shown_as="" ;;
    aarch64) machine="ARM aarch64"; launcher=(qemu-aarch64-static -0 Vantrel); shown_as=Vantrel ;;
    *) die "no check for the processor $processor" ;;
  esac
  texts=$build/package-texts

  if [ "$linking" = shared ]; then
    # ---- The Debian package -------------------------------------------------------------------------------
    deb=$dist/vantrel_${release}_${deb_arch}.deb
    sbom=$dist/vantrel_${release}_${deb_arch}.spdx.json
    for artifact in "$deb" "$sbom"; do [ -f "$artifact" ] || die "make-release.sh made no $(basename "$artifact")"; done
    dpkg-deb -x "$deb" "$work/root"
    bin=$work/root/usr/bin/Vantrel
    copies=("$work/root/usr/share/vantrel/vantrel.spdx.json")
    expected_link="dynamically linked"
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = vantrel ] || fail "$deb_arch: .deb Package is $(field Package)"
    [ "$(field Version)" = "$release" ] || fail "$deb_arch: .deb Version is $(field Version), not $release"
    [ "$(field Architecture)" = "$deb_arch" ] || fail "$deb_arch: .deb Architecture is $(field Architecture)"
    # Debian's own libraries, as dpkg-shlibdeps found them: the packages that their updates come in.
    # Each asked at least in the version built against, the SBOM's minimum, so that an installation on a
    # station with an older library brings the newer one.
    for package in libc6 libssl3 zlib1g libstdc++6 libgcc-s1; do
      built=$(dpkg-query -W -f='${Version}' "$package:$deb_arch")
      field Depends | tr ',' '\n' | sed -e 's/^ *//' | grep -qxF "$package (>= $built)" ||
        fail "$deb_arch: Depends '$(field Depends)' does not ask $package (>= $built)"
      grep -qF "\"versionInfo\": \">= $built\"" "$sbom" || fail "$deb_arch: the SBOM does not give $package the range >= $built"
    done
    dpkg-deb -c "$deb" | awk '{print $NF}' | grep -v '/$' | sort >"$work/deb.files"
    printf '%s\n' ./usr/bin/Vantrel ./usr/share/doc/vantrel/THIRD-PARTY-NOTICES.gz ./usr/share/doc/vantrel/changelog.Debian.gz \
      ./usr/share/doc/vantrel/copyright ./usr/share/vantrel/vantrel.spdx.json ./usr/share/man/man1/Vantrel.1.gz |
      sort >"$work/deb.expected"
    diff "$work/deb.expected" "$work/deb.files" >"$work/deb.diff" || fail "$deb_arch: .deb files differ: $(cat "$work/deb.diff")"
    dpkg-deb -c "$deb" | awk '$2 != "root/root" {print}' >"$work/deb.owners"
    [ ! -s "$work/deb.owners" ] || fail "$deb_arch: .deb members not owned by root: $(cat "$work/deb.owners")"
    cmp -s "$work/root/usr/share/doc/vantrel/copyright" "$texts/copyright" || fail "$deb_arch: the .deb's copyright file"
    gzip -dc "$work/root/usr/share/doc/vantrel/THIRD-PARTY-NOTICES.gz" | cmp -s - "$texts/THIRD-PARTY-NOTICES" ||
      fail "$deb_arch: the .deb's THIRD-PARTY-NOTICES"
    gzip -dc "$work/root/usr/share/doc/vantrel/changelog.Debian.gz" | head -n1 | grep -q "^vantrel ($release) " ||
      fail "$deb_arch: the .deb's changelog does not begin with $release"
    # Clean: no error and no warning, with no override in the package.
    lintian --tag-display-limit 0 --display-info --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
      fail "$deb_arch: lintian finds errors or warnings: $(cat "$work/lintian.log")"
    grep -vE '^running with root privileges' "$work/lintian.log" || true
    python3 "$source/tests/LinkedVersionsCheck.py" "$build" "$sbom" "$texts/THIRD-PARTY-NOTICES" --copyright "$texts/copyright" ||
      fail "$deb_arch: the versions the .deb's texts state"
    hardening+=(--artifact deb "$deb_arch" "$bin" "$build")
  else
    # ---- The RPM package ----------------------------------------------------------------------------------
    rpm=$dist/vantrel-${release}.${processor}.rpm
    name=vantrel-${release}-linux-${processor}
    tarball=$dist/$name.tar.gz
    sbom=$dist/$name.spdx.json
    for artifact in "$rpm" "$tarball" "$sbom"; do [ -f "$artifact" ] || die "make-release.sh made no $(basename "$artifact")"; done
    mkdir -p "$work/rpm" "$work/tar"
    (cd "$work/rpm" && rpm2cpio "$rpm" | cpio -idm --quiet)
    tar -xzf "$tarball" -C "$work/tar"
    bin=$work/rpm/usr/bin/Vantrel
    cmp -s "$bin" "$work/tar/$name/bin/Vantrel" || fail "$deb_arch: the .rpm and the tarball carry different binaries"
    copies=("$work/rpm/usr/share/vantrel/vantrel.spdx.json" "$work/tar/$name/share/vantrel/vantrel.spdx.json")
    expected_link="static-pie linked"
    rpm -qpi "$rpm" >"$work/rpm.info" 2>"$work/rpm.err" || fail "$deb_arch: rpm -qpi failed: $(cat "$work/rpm.err")"
    licence=$(cat "$texts/rpm-license")
    for line in "Name *: vantrel" "Version *: $version" "Release *: $revision" "Architecture: $processor" \
      "License *: ${licence//+/\\+}" "Summary *: Test-station client for the shop-floor-control SOAP service" \
      "Build Host *: reproducible"; do
      grep -qE "^$line\$" "$work/rpm.info" || fail "$deb_arch: rpm -qpi shows no '$line'"
    done
    [ -z "$epoch" ] || [ "$(rpm -qp --qf '%{BUILDTIME}' "$rpm")" = "$epoch" ] ||
      fail "$deb_arch: the RPM's build time is not the commit's"
    rpm -qpl "$rpm" | sort >"$work/rpm.files"
    printf '%s\n' /usr/bin/Vantrel /usr/share/doc/vantrel /usr/share/doc/vantrel/LICENSE \
      /usr/share/doc/vantrel/THIRD-PARTY-NOTICES /usr/share/vantrel /usr/share/vantrel/vantrel.spdx.json \
      /usr/share/man/man1/Vantrel.1.gz | sort >"$work/rpm.expected"
    diff "$work/rpm.expected" "$work/rpm.files" >"$work/rpm.diff" || fail "$deb_arch: .rpm files differ: $(cat "$work/rpm.diff")"
    # Licence files, not documentation: an installation without documentation keeps them.
    [ "$(rpm -qpL "$rpm" | sort | tr '\n' ' ')" = "/usr/share/doc/vantrel/LICENSE /usr/share/doc/vantrel/THIRD-PARTY-NOTICES " ] ||
      fail "$deb_arch: the RPM's licence files are: $(rpm -qpL "$rpm" | tr '\n' ' ')"
    # The SBOM is no documentation: an installation with nodocs keeps it.
    ! rpm -qpd "$rpm" | grep -q 'spdx' || fail "$deb_arch: the RPM marks the SBOM as documentation"
    rpm -qp --qf '[%{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEMTIMES} %{FILENAMES}\n]' "$rpm" |
      awk -v e="$epoch" '$1 != "root:root" || (e != "" && $2 != e)' >"$work/rpm.owners"
    [ ! -s "$work/rpm.owners" ] || fail "$deb_arch: .rpm files not root's or not of the commit's time: $(cat "$work/rpm.owners")"
    # A static binary needs nothing but rpm's own features.
    rpm -qpR "$rpm" | grep -v '^rpmlib(' >"$work/rpm.requires" || true
    [ ! -s "$work/rpm.requires" ] || fail "$deb_arch: the RPM requires: $(tr '\n' ' ' <"$work/rpm.requires")"
    rpm -qp --changelog "$rpm" | head -n1 | grep -q -- "- $release\$" || fail "$deb_arch: the RPM's changelog does not begin with $release"
    cmp -s "$work/rpm/usr/share/doc/vantrel/LICENSE" "$source/LICENSE" || fail "$deb_arch: the RPM's LICENSE differs"
    cmp -s "$work/rpm/usr/share/doc/vantrel/THIRD-PARTY-NOTICES" "$texts/THIRD-PARTY-NOTICES" ||
      fail "$deb_arch: the RPM's THIRD-PARTY-NOTICES differs from the build's"
    gzip -dc "$work/rpm/usr/share/man/man1/Vantrel.1.gz" | cmp -s - "$source/doc/Vantrel.1" ||
      fail "$deb_arch: the RPM's manual page differs from doc/Vantrel.1"
    rpmlint -c "$source/packaging/rpm/rpmlint.toml" "$rpm" >"$work/rpmlint.log" 2>&1 ||
      fail "$deb_arch: rpmlint finds errors: $(cat "$work/rpmlint.log")"
    grep -q ' 0 errors, 0 warnings' "$work/rpmlint.log" || fail "$deb_arch: rpmlint warns: $(cat "$work/rpmlint.log")"
    python3 "$source/tests/LinkedVersionsCheck.py" "$build" "$sbom" "$texts/THIRD-PARTY-NOTICES" --rpm-license "$licence" ||
      fail "$deb_arch: the versions the RPM's texts state"
    hardening+=(--artifact static "$deb_arch" "$bin" "$build")

    # ---- The tarball: files only, so that unpacking it changes no folder that is already there ---------------
    tar -tzf "$tarball" >"$work/tar.members"
    printf '%s\n' "$name/bin/Vantrel" "$name/share/doc/vantrel/LICENSE" "$name/share/doc/vantrel/THIRD-PARTY-NOTICES" \
      "$name/share/man/man1/Vantrel.1" "$name/share/vantrel/vantrel.spdx.json" >"$work/tar.expected"
    diff "$work/tar.expected" "$work/tar.members" >"$work/tar.diff" ||
      fail "$deb_arch: tarball members differ (or are not sorted): $(cat "$work/tar.diff")"
    tar -tzvf "$tarball" --numeric-owner --full-time --utc |
      awk -v e="$(date -u -d "@${epoch:-0}" '+%Y-%m-%d %H:%M:%S')" -v check="$epoch" \
        '$2 != "0/0" || (check != "" && $4 " " $5 != e) || ($1 !~ /^(-rw-r--r--|-rwxr-xr-x)$/)' >"$work/tar.odd"
    [ ! -s "$work/tar.odd" ] || fail "$deb_arch: tarball members not root's, of other times or modes: $(cat "$work/tar.odd")"
    [ "$(gzip -lv "$tarball" | awk 'NR == 2 {print $1}')" = defla ] || fail "$deb_arch: the tarball is not gzip"
    cmp -s "$work/tar/$name/share/man/man1/Vantrel.1" "$source/doc/Vantrel.1" || fail "$deb_arch: the tarball's manual page differs"
    # Unpacked as doc/RELEASES.md says, over a /usr/local as Debian 12 makes it (folders 0755 root:root)
    # and as older releases made it (2775, group staff).
    for mode in 0755 2775; do
      local_root=$work/usr-local-$mode
      mkdir -p "$local_root/bin" "$local_root/share/man/man1" "$local_root/share/doc" "$local_root/sbin"
      find "$local_root" -type d -exec chmod "$mode" {} +
      if [ "$mode" = 2775 ] && [ "$(id -u)" -eq 0 ] && getent group staff >/dev/null; then chgrp -R staff "$local_root"; fi
      (cd "$local_root" && find . -type d -printf '%m %g %p\n' | sort) >"$work/folders.before"
      tar -xzf "$tarball" -C "$local_root" --strip-components=1 --no-same-owner
      (cd "$local_root" && find . -type d -printf '%m %g %p\n' | sort) | grep -vE ' \./share/(doc/)?vantrel$' >"$work/folders.after"
      diff "$work/folders.before" "$work/folders.after" >"$work/folders.diff" ||
        fail "$deb_arch: unpacking the tarball over folders $mode changed them: $(cat "$work/folders.diff")"
      [ -x "$local_root/bin/Vantrel" ] && [ -f "$local_root/share/man/man1/Vantrel.1" ] &&
        [ -f "$local_root/share/doc/vantrel/THIRD-PARTY-NOTICES" ] || fail "$deb_arch: the tarball unpacked incompletely"
    done

    # The build refuses the cross compiler's own copy of the C library: the SBOM step of this tree, given a
    # link map in which libc.a and the start files are that package's, fails and says why.
    if [ "$deb_arch" = arm64 ]; then
      sed -E 's#/usr/lib/aarch64-linux-gnu/(libc\.a|rcrt1\.o|crti\.o|crtn\.o)#/usr/aarch64-linux-gnu/lib/\1#g' \
        "$build/Vantrel.map" >"$work/stale.map"
      step=$(ninja -C "$build" -t commands vantrel_sbom | tail -n1)
      step=${step//"--link-map $build/Vantrel.map"/"--link-map $work/stale.map"}
      step=${step//"--output $build/vantrel.spdx.json"/"--output $work/stale.spdx.json"}
      step=${step//"--texts-dir $build/package-texts"/"--texts-dir $work/stale-texts"}
      if bash -c "$step" >"$work/stale.log" 2>&1; then
        fail "arm64: the SBOM step accepts the cross compiler's own libc.a"
      elif ! grep -q "libc6-dev-arm64-cross.*the cross compiler's own copy" "$work/stale.log"; then
        fail "arm64: the SBOM step refuses the cross compiler's libc.a without saying so: $(cat "$work/stale.log")"
      fi
      # And a C library older than one installed: the same step, with dpkg-query saying that libc-bin
      # came from a newer glibc than the one linked.
      mkdir -p "$work/newer"
      cat >"$work/newer/dpkg-query" <<WRAPPER
#!/bin/sh
if [ \$# -eq 3 ] && [ "\$1" = -W ]; then
  $(command -v dpkg-query) "\$@" | awk -F '\t' -v OFS='\t' '\$2 == "libc-bin" { \$6 = \$6 "+newer" } { print }'
else
  exec $(command -v dpkg-query) "\$@"
fi
WRAPPER
      chmod +x "$work/newer/dpkg-query"
      step=${step//"--link-map $work/stale.map"/"--link-map $build/Vantrel.map"}
      if PATH="$work/newer:$PATH" bash -c "$step" >"$work/newer.log" 2>&1; then
        fail "arm64: the SBOM step accepts a C library older than the one installed"
      elif ! grep -q "the binary gets glibc .* older than libc-bin:.*+newer installed on this machine" "$work/newer.log"; then
        fail "arm64: the SBOM step refuses an old C library without saying so: $(cat "$work/newer.log")"
      fi
    fi

    # The named-reference table is the project's one table that would need relocating at every start.
    if readelf -SW "$build/CMakeFiles/vantrel_core.dir/Vantrel/NamedReferences.cpp.o" | grep -q '\.data\.rel\.ro'; then
      fail "$deb_arch: the named-reference table needs relocating at start (.data.rel.ro)"
    fi
  fi

  # ---- The binary -------------------------------------------------------------------------------------------
  described=$(file -b "$bin")
  [[ $described == *"ELF 64-bit LSB pie executable, $machine"*"$expected_link"*"stripped"* ]] ||
    fail "$deb_arch: file says: $described"
  shown=$("${launcher[@]}" "$bin" -v | tr -d '\r') || true
  [ "$shown" = "${shown_as:-$bin}, Version: $version" ] || fail "$deb_arch: Vantrel -v printed '$shown'"
  # With -d, the build it is: as packaged, of this commit, linked as built, and the OpenSSL and zlib the
  # SBOM names (their upstream versions, as the libraries report them).
  "${launcher[@]}" "$bin" -v -d | tr -d '\r' | tail -n +2 | cut -d' ' -f3- >"$work/build-lines" || true
  cpe_version() { python3 -c 'import json, sys
for p in json.load(open(sys.argv[1]))["packages"]:
    for r in p.get("externalRefs", []):
        if r["referenceLocator"].startswith("cpe:2.3:a:" + sys.argv[2] + ":"): print(r["referenceLocator"].split(":")[5]); sys.exit()' "$sbom" "$1"; }
  printf '[MSG]  %s:\t%s\n' Release "$release" Commit "$commit" Linking "$linking" >"$work/build-lines.expected"
  printf '[MSG]  OpenSSL:\tOpenSSL %s \n[MSG]  zlib:\t%s\n' "$(cpe_version openssl)" "$(cpe_version zlib)" >>"$work/build-lines.expected"
  # The OpenSSL line ends with the library's date, which the SBOM does not name.
  sed -i 's/^\(\[MSG\]  OpenSSL:\tOpenSSL [^ ]* \).*/\1/' "$work/build-lines"
  diff "$work/build-lines.expected" "$work/build-lines" >"$work/build-lines.diff" ||
    fail "$deb_arch ($linking): Vantrel -v -d does not name this build: $(cat "$work/build-lines.diff")"

  # ---- The debug symbols: the shipped binary's build-id, with Vantrel's own functions and line tables ----------
  build_id=$(readelf -nW "$bin" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
  if [ "$linking" = shared ]; then
    dbgsym=$dist/vantrel-dbgsym_${release}_${deb_arch}.deb
    [ -f "$dbgsym" ] || die "make-release.sh made no $(basename "$dbgsym")"
    dpkg-deb -x "$dbgsym" "$work/dbgsym"
    debug=$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
    [ "$(dpkg-deb -f "$dbgsym" Depends)" = "vantrel (= $release)" ] || fail "$deb_arch: the -dbgsym package's Depends"
    [ "$(dpkg-deb -f "$dbgsym" Build-Ids)" = "$build_id" ] || fail "$deb_arch: the -dbgsym package's Build-Ids"
    [ "$(dpkg-deb -f "$dbgsym" Architecture)" = "$deb_arch" ] || fail "$deb_arch: the -dbgsym package's Architecture"
  else
    debug=$dist/vantrel-${release}-linux-${processor}.debug
  fi
  if [ -z "$build_id" ] || [ ! -f "$debug" ]; then
    fail "$deb_arch ($linking): no debug symbols for the build-id '$build_id' of the shipped binary"
  else
    [ "$(readelf -nW "$debug" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')" = "$build_id" ] ||
      fail "$deb_arch ($linking): the debug symbols are of another build"
    # A function of Vantrel's own resolves to its source file and line.
    address=$(nm "$debug" 2>/dev/null | awk '$3 ~ /RunVantrel/ && !found {print $1; found = 1}' || true)
    where=$([ -n "$address" ] && addr2line -e "$debug" "0x$address" 2>/dev/null || true)
    [[ $where == ?(./)Vantrel/Vantrel.cpp:[0-9]* ]] ||
      fail "$deb_arch ($linking): the debug symbols do not place RunVantrel in its source: '$where'"
  fi

  # ---- arm64: the cross compiler for Vantrel's own code only, and the VEX statement that it cannot matter ------
  if [ "$deb_arch" = arm64 ]; then
    readelf -p .comment "$bin" >"$work/comment" 2>/dev/null || true
    native=$(dpkg-query -W -f='${Version}' gcc-12)
    grep -qF "GCC: (Debian $native)" "$work/comment" ||
      fail "arm64 ($linking): .comment names no library compiled by Debian's native gcc-12 $native: $(cat "$work/comment")"
    if [ "$linking" = shared ]; then vex=$dist/vantrel_${release}_${deb_arch}.openvex.json; else vex=$dist/vantrel-${release}-linux-${processor}.openvex.json; fi
    python3 - "$vex" "$(sha256sum "$bin" | cut -d' ' -f1)" <<'VEX' || fail "arm64 ($linking): the VEX statement"
import json, sys
document = json.load(open(sys.argv[1]))
statement = document["statements"][0]
assert document["@context"] == "https://openvex.dev/ns/v0.2.0", document["@context"]
assert statement["vulnerability"]["name"] == "CVE-2023-4039", statement["vulnerability"]
assert statement["status"] == "not_affected" and statement["justification"] == "vulnerable_code_not_present", statement
assert statement["products"][0]["hashes"]["sha-256"] == sys.argv[2], "the VEX statement names another binary"
VEX
    python3 - "$sbom" <<'CROSS' || fail "arm64 ($linking): the SBOM has a package of the cross toolchain linked in or loaded"
import json, sys
document = json.load(open(sys.argv[1]))
ids = {p["SPDXID"]: p for p in document["packages"]}
held = [ids[r["relatedSpdxElement"]]["name"] for r in document["relationships"]
        if r["spdxElementId"] == "SPDXRef-File-Vantrel" and r["relationshipType"] in ("STATIC_LINK", "DYNAMIC_LINK")]
cross = [name for name in held if name.endswith("-cross")]
assert not cross, cross
CROSS
  fi

  # ---- The SBOM, the same in every artifact -------------------------------------------------------------------
  for copy in "${copies[@]}"; do
    cmp -s "$copy" "$sbom" || fail "$deb_arch: $copy differs from $(basename "$sbom")"
  done
  python3 "$source/tests/SbomCheck.py" "$sbom" "$bin" "$deb_arch" "$version" "$linking" "${epoch:-}" ||
    fail "$deb_arch: the SBOM"
done

# ---- The hardening doc/RELEASES.md claims, on every binary ----------------------------------------------------------
python3 "$source/tests/HardeningCheck.py" "$source/doc/RELEASES.md" "${hardening[@]}" || fail "the hardening table of doc/RELEASES.md"

# ---- The source archive: the commit, as git gives it ----------------------------------------------------------
read -r _ revision _ <"$1/vantrel-release.txt"
archive=$dist/vantrel-$version-$revision-source.tar.gz
if [ ! -f "$archive" ]; then
  fail "make-release.sh made no $(basename "$archive")"
else
  tar -tzf "$archive" >"$scratch/source.members"
  grep -qx "vantrel-$version/CMakeLists.txt" "$scratch/source.members" || fail "the source archive lacks vantrel-$version/CMakeLists.txt"
  if commit=$(git -C "$source" rev-parse -q --verify HEAD); then
    git -C "$source" archive --format=tar --prefix="vantrel-$version/" "$commit" | gzip -9n | cmp -s - "$archive" ||
      fail "the source archive is not commit $commit"
  fi
  for build in "$@"; do
    grep -qF "vantrel-$version-$revision-source.tar.gz" "$build/package-texts/THIRD-PARTY-NOTICES" ||
      fail "the notices of $build do not name the source archive"
    # A statically linked C library: the written offer of its source, for three years, from the maintainer.
    read -r _ _ _ _ build_linking <"$build/vantrel-release.txt"
    if [ "$build_linking" != shared ]; then
      maintainer=$(sed -n 's/^VANTREL_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
      flat=$(tr -s '\n ' ' ' <"$build/package-texts/THIRD-PARTY-NOTICES")
      [[ $flat == *"Written offer. For three years from "*"maintainer of its packages ($maintainer)"* ]] ||
        fail "the notices of $build carry no written offer of the C library's source from $maintainer"
    fi
  done
fi

# ---- The rebuild block of doc/RELEASES.md, with these SBOMs ----------------------------------------------------------------
bash "$source/tests/RebuildPinsCheck.sh" "$scratch/rebuild-pins" "$dist"/*.spdx.json || fail "the rebuild block"

# ---- A second revision: the same build naming its release, packages that a repository offers as an upgrade ----------------------
# The first tree of each linking, made with revision 2, then set back.
second=()
for build in "$@"; do
  read -r _ _ deb_arch _ linking <"$build/vantrel-release.txt"
  [ "$deb_arch" = "$(dpkg --print-architecture)" ] && second+=("$build")
done
restore() { for build in "${second[@]}"; do cmake -DVANTREL_PACKAGE_REVISION=1 "$build" >/dev/null; done; }
trap restore EXIT
for build in "${second[@]}"; do
  cmake -DVANTREL_PACKAGE_REVISION=2 "$build" >/dev/null
  bash "$source/tools/make-release.sh" "$build" "$scratch/revision-2" || die "make-release.sh $build with revision 2 failed"
done
restore
trap - EXIT
arch=$(dpkg --print-architecture)
processor=$(uname -m)
for artifact in "vantrel_$version-2_$arch.deb" "vantrel-$version-2.$processor.rpm" "vantrel-$version-2-linux-$processor.tar.gz" \
  "vantrel-$version-2-source.tar.gz"; do
  [ -f "$scratch/revision-2/$artifact" ] || fail "revision 2 made no $artifact: $(ls "$scratch/revision-2" | tr '\n' ' ')"
done
if [ -f "$scratch/revision-2/vantrel_$version-2_$arch.deb" ]; then
  deb2=$scratch/revision-2/vantrel_$version-2_$arch.deb
  [ "$(dpkg-deb -f "$deb2" Version)" = "$version-2" ] || fail "revision 2: the .deb's Version is $(dpkg-deb -f "$deb2" Version)"
  dpkg --compare-versions "$version-2" gt "$(dpkg-deb -f "$dist/vantrel_$version-1_$arch.deb" Version 2>/dev/null || echo 0)" ||
    fail "revision 2 is no upgrade of revision 1"
  dpkg-deb --fsys-tarfile "$deb2" | tar -xO ./usr/share/doc/vantrel/changelog.Debian.gz | gzip -dc | head -n3 >"$scratch/changelog2"
  grep -q "^vantrel ($version-2) " "$scratch/changelog2" && grep -q "Rebuilt" "$scratch/changelog2" ||
    fail "revision 2: the .deb's changelog begins: $(cat "$scratch/changelog2")"
  # The same build but for the release it names (Vantrel -v -d shows it).
  dpkg-deb --fsys-tarfile "$deb2" | tar -xO ./usr/bin/Vantrel >"$scratch/Vantrel-2" && chmod +x "$scratch/Vantrel-2"
  "$scratch/Vantrel-2" -v -d | tr -d '\r' | tail -n +2 | cut -d' ' -f3- | sed 's/^\(\[MSG\]  OpenSSL:\tOpenSSL [^ ]* \).*/\1/' >"$scratch/build-lines-2"
  sed "s/^\(\[MSG\]  Release:\t\).*/\1$version-2/" "$scratch/$arch-shared/build-lines" | diff - "$scratch/build-lines-2" >"$scratch/build-lines-2.diff" ||
    fail "revision 2: the .deb's binary is not the same build as revision 1's, named $version-2: $(cat "$scratch/build-lines-2.diff")"
fi
if [ -f "$scratch/revision-2/vantrel-$version-2.$processor.rpm" ]; then
  rpm2=$scratch/revision-2/vantrel-$version-2.$processor.rpm
  [ "$(rpm -qp --qf '%{RELEASE}' "$rpm2")" = 2 ] || fail "revision 2: the RPM's Release is $(rpm -qp --qf '%{RELEASE}' "$rpm2")"
  rpm -qp --changelog "$rpm2" | head -n2 | tr '\n' ' ' | grep -q -- "- $version-2 - Rebuilt" ||
    fail "revision 2: the RPM's changelog begins: $(rpm -qp --changelog "$rpm2" | head -n2)"
fi

# ---- Signed, served from repositories, upgraded to the second revision -----------------------------------------
bash "$source/tests/SignedReleaseCheck.sh" "$scratch/signed" "$dist" "$scratch/revision-2" || fail "the signed release"

[ "$failures" -eq 0 ] || exit 1
echo "checked: $(awk '{print $2}' "$dist/SHA256SUMS" | tr '\n' ' ')"
ls -l "$dist"
