#!/usr/bin/env bash
# Checks the delivery from this build tree as a station's installer meets it: `cmake --install`, then the
# Debian package built by cpack: its control fields, its Depends against what the binary really links,
# its files, its manual page, lintian's verdict, and the binary run from the unpacked package.
#   DebianPackageCheck.sh BUILD_DIR SCRATCH_DIR VERSION
set -euo pipefail

build=$1
scratch=$2
version=$3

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
mkdir -p "$scratch"

# ---- A plain installation: binary in bin/, manual page as written in share/man/man1/ -------------------
cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; die "cmake --install failed"; }
[ -x "$scratch/prefix/bin/Vantrel" ] || fail "cmake --install put no executable bin/Vantrel"
[ -f "$scratch/prefix/share/man/man1/Vantrel.1" ] || fail "cmake --install put no share/man/man1/Vantrel.1"

# ---- The package ------------------------------------------------------------------------------------------
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; die "cpack failed"; }
shopt -s nullglob
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || die "expected one .deb, found: ${debs[*]:-none}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "vantrel_${version}_${arch}.deb" ] || fail "package file named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vantrel ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Section)" ] || fail "no Section"
[ -z "$(field Homepage)" ] || fail "unexpected Homepage '$(field Homepage)'"

dpkg-deb -c "$deb" | awk '{print $NF}' | sort >"$scratch/contents"
for path in ./usr/bin/Vantrel ./usr/share/man/man1/Vantrel.1.gz ./usr/share/doc/vantrel/copyright \
  ./usr/share/doc/vantrel/changelog.gz; do
  grep -qxF "$path" "$scratch/contents" || fail "package lacks $path"
done
# Nothing but the usual tree of a command (and lintian's overrides for a static binary): no build paths,
# no headers, no static libraries.
if grep -vE '^\./(usr/?|usr/bin/?|usr/bin/Vantrel|usr/share/?|usr/share/(man|man/man1|doc|doc/vantrel)/?|usr/share/man/man1/Vantrel\.1\.gz|usr/share/doc/vantrel/(copyright|changelog\.gz)|usr/share/lintian(/overrides)?/?|usr/share/lintian/overrides/vantrel)$' \
  "$scratch/contents" >"$scratch/unexpected"; then
  fail "package holds unexpected files: $(tr '\n' ' ' <"$scratch/unexpected")"
fi

# ---- Unpacked into a scratch root, the binary runs from there ----------------------------------------
root=$scratch/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin/Vantrel
# The trailing x keeps the line end that command substitution would strip.
shown=$("$bin" -v && echo x) || true
[ "$shown" = "$bin, Version: $version"$'\r\n'"x" ] ||
  fail "Vantrel -v printed $(printf '%q' "${shown%x}")"

# ---- Depends: exactly the packages that own the libraries the binary links ---------------------------------
# Library -> owning package. dpkg knows a library by the path it was installed under, which on a merged
# /usr may be the /lib or the /usr/lib spelling of the path the loader reports.
owner() {
  local path=$1 candidate package
  for candidate in "$path" "$(readlink -f "$path")" "/usr${path#/usr}" "${path#/usr}"; do
    package=$(dpkg-query -S "$candidate" 2>/dev/null | grep -v '^diversion' | head -n1 | cut -d: -f1) || true
    [ -n "$package" ] && { echo "$package"; return 0; }
  done
  return 1
}
: >"$scratch/linked"
while read -r soname; do
  # The dynamic loader is listed by its path alone, without "=>".
  path=$(ldd "$bin" | awk -v s="$soname" '$1 == s && $2 == "=>" {print $3} $2 != "=>" && $1 ~ ("/" s "$") {print $1}')
  [ -n "$path" ] || { fail "ldd does not resolve $soname"; continue; }
  owner "$path" >>"$scratch/linked" || fail "no package owns $path ($soname)"
done < <(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}')
sort -u -o "$scratch/linked" "$scratch/linked"
field Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' -e '/^$/d' | sort -u >"$scratch/depends"
if ! cmp -s "$scratch/linked" "$scratch/depends"; then
  fail "Depends '$(field Depends)' does not match the packages of the linked libraries: $(tr '\n' ' ' <"$scratch/linked")"
fi

# ---- The manual page as packaged ---------------------------------------------------------------------------
manual=$root/usr/share/man/man1/Vantrel.1.gz
gzip -dc "$manual" | cmp -s - "$scratch/prefix/share/man/man1/Vantrel.1" ||
  fail "the packaged manual page differs from the installed one"
gzip -dc "$manual" | groff -ww -man -Tutf8 -z 2>"$scratch/groff.log" || fail "groff failed on the manual page"
[ -s "$scratch/groff.log" ] && fail "groff warns about the manual page: $(cat "$scratch/groff.log")"
MANWIDTH=80 MANPAGER=cat PAGER=cat man -l "$manual" 2>"$scratch/man.log" | sed 's/.\x08//g' >"$scratch/manual.txt" ||
  fail "man -l failed: $(cat "$scratch/man.log")"
[ -s "$scratch/man.log" ] && fail "man -l complains: $(cat "$scratch/man.log")"

# Rendered text on one line: white space squeezed, words hyphenated at a line end (U+2010) mended.
joined() { tr -s ' \n' '  ' | sed 's/\xe2\x80\x90 //g'; }
section() {  # the rendered text of one top-level section
  awk -v name="$1" '/^[A-Z]/ {inside = ($0 == name); next} inside' "$scratch/manual.txt"
}
section OPTIONS >"$scratch/options.txt"
section "EXIT STATUS" >"$scratch/exit.txt"

# Every option of the binary's own usage text has its entry, and every default it shows is stated.
"$bin" -h 2>"$scratch/usage.txt" >/dev/null || fail "Vantrel -h failed"
letters=$(grep -oE '^  -[a-z]' "$scratch/usage.txt" | tr -d ' -')
[ -n "$letters" ] || fail "no option found in the usage text"
for letter in $letters; do
  grep -qE "^       -$letter( |$)" "$scratch/options.txt" || fail "the manual has no entry for -$letter"
done
while read -r letter rest; do
  default=$(sed -E 's/.*\(default "?([^")]*)"?\)$/\1/' <<<"$rest")
  entry=$(awk -v l="-$letter" '/^       -/ {inside = ($1 == l)} inside' "$scratch/options.txt" | joined)
  grep -qF -e "Default: $default." -e "Default: $default," <<<"$entry" ||
    fail "the manual's entry for -$letter does not give the default $default"
done < <(awk '/^  -[a-z]/ {letter = substr($1, 2)} /\(default / {print letter, $0}' "$scratch/usage.txt")
for status in 0 1 2; do
  grep -qE "^       $status( |$)" "$scratch/exit.txt" || fail "the manual does not explain exit status $status"
done
tail -n1 "$scratch/manual.txt" | grep -qF "Vantrel $version" || fail "the manual's footer does not name version $version"
joined <"$scratch/options.txt" | grep -qF "Vantrel, Version: $version" ||
  fail "the manual's -v entry does not show version $version"

# ---- lintian: no error; its other findings are shown --------------------------------------------------
lintian --tag-display-limit 0 --display-info --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 ||
  fail "lintian finds errors"
grep -vE '^running with root privileges' "$scratch/lintian.log" || true

[ "$failures" -eq 0 ] || exit 1
echo "package $(basename "$deb") checked; Depends: $(field Depends)"
