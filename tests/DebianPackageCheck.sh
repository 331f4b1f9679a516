#!/usr/bin/env bash
# Checks the delivery from this build tree as a station's installer meets it: `cmake --install`, then the
# Debian package built by cpack: its control fields, its Depends against what the binary really links,
# its files, its copyright file and notices against what the linker's map shows linked into the binary,
# its manual page, lintian's verdict, and the binary run from the unpacked package.
#   DebianPackageCheck.sh BUILD_DIR SCRATCH_DIR VERSION
set -euo pipefail

build=$1
scratch=$2
version=$3
source=$(cd "$(dirname "$0")/.." && pwd)
read -r _ revision _ <"$build/vantrel-release.txt"
texts=$build/package-texts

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
cmp -s "$scratch/prefix/share/doc/vantrel/LICENSE" "$source/LICENSE" ||
  fail "cmake --install put no copy of LICENSE in share/doc/vantrel/"
cmp -s "$scratch/prefix/share/doc/vantrel/THIRD-PARTY-NOTICES" "$texts/THIRD-PARTY-NOTICES" ||
  fail "cmake --install put no copy of the build's THIRD-PARTY-NOTICES in share/doc/vantrel/"
python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["spdxVersion"] == "SPDX-2.3"' \
  "$scratch/prefix/share/vantrel/vantrel.spdx.json" 2>/dev/null ||
  fail "cmake --install put no SPDX 2.3 SBOM in share/vantrel/vantrel.spdx.json"

# ---- The package ------------------------------------------------------------------------------------------
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; die "cpack failed"; }
shopt -s nullglob
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || die "expected one .deb, found: ${debs[*]:-none}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "vantrel_${version}-${revision}_${arch}.deb" ] || fail "package file named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vantrel ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version-$revision" ] || fail "Version is '$(field Version)', the project's is $version-$revision"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Section)" ] || fail "no Section"
[ -z "$(field Homepage)" ] || fail "unexpected Homepage '$(field Homepage)'"

dpkg-deb -c "$deb" | awk '{print $NF}' | sort >"$scratch/contents"
for path in ./usr/bin/Vantrel ./usr/share/man/man1/Vantrel.1.gz ./usr/share/doc/vantrel/copyright \
  ./usr/share/doc/vantrel/changelog.Debian.gz ./usr/share/doc/vantrel/THIRD-PARTY-NOTICES.gz \
  ./usr/share/vantrel/vantrel.spdx.json; do
  grep -qxF "$path" "$scratch/contents" || fail "package lacks $path"
done
# Nothing but the usual tree of a command and its SBOM: no build paths, no headers, no static libraries, no
# LICENSE beside the copyright file, no overrides of lintian's findings.
if grep -vE '^\./(usr/?|usr/bin/?|usr/bin/Vantrel|usr/share/?|usr/share/(man|man/man1|doc|doc/vantrel|vantrel)/?|usr/share/man/man1/Vantrel\.1\.gz|usr/share/doc/vantrel/(copyright|changelog\.Debian\.gz|THIRD-PARTY-NOTICES\.gz)|usr/share/vantrel/vantrel\.spdx\.json)$' \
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

# ---- Licences: the copyright file and the notices as packaged ----------------------------------------------
docs=$root/usr/share/doc/vantrel
gzip -dc "$docs/THIRD-PARTY-NOTICES.gz" | cmp -s - "$texts/THIRD-PARTY-NOTICES" ||
  fail "the packaged THIRD-PARTY-NOTICES.gz differs from the build's THIRD-PARTY-NOTICES"
head -n1 "$docs/copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format 1.0"
# The paragraphs of the copyright file, one line each: "files<TAB>patterns<TAB>licence" for a Files
# paragraph, "text<TAB>licence<TAB>lines of text" for a stand-alone licence paragraph.
awk '
  function flush() {
    if (files != "") print "files\t" files "\t" license
    else if (license != "" && !header) print "text\t" license "\t" body
    files = license = field = ""; body = 0
  }
  /^[ \t]*$/ { flush(); header = 0; next }
  /^[^ \t]/ {
    field = $0; sub(/:.*/, "", field)
    value = $0; sub(/^[^:]*:[ \t]*/, "", value)
    if (field == "Format") header = 1
    if (field == "Files") files = value
    if (field == "License") license = value
    next
  }
  field == "License" { body++ }
  END { flush() }' "$docs/copyright" >"$scratch/paragraphs"
licence_of() {  # the licence of the Files paragraph that lists this pattern
  awk -F'\t' -v pattern="$1" '$1 == "files" { n = split($2, p, " "); for (i = 1; i <= n; i++) if (p[i] == pattern) print $3 }' \
    "$scratch/paragraphs"
}
# Vantrel itself, and what every binary holds, with its licence.
while read -r pattern licence; do
  [ "$(licence_of "$pattern")" = "$licence" ] ||
    fail "the copyright file gives '$pattern' the licence '$(licence_of "$pattern")', not '$licence'"
done <<'COMPONENTS'
*                            Apache-2.0
*/boost/*                    BSL-1.0
Vantrel/NamedReferences.cpp  CC-BY-4.0 and BSD-3-clause
COMPONENTS
# Every object and archive the linker's map shows linked in from outside the build tree has a paragraph
# with the licence of its Debian source package, so that a library linked in later cannot go unnamed.
while read -r file; do
  owner=$(owner "$(readlink -f "$file")") || { fail "no package owns $file, which is linked in"; continue; }
  case $(dpkg-query -W -f='${source:Package}\n' "$owner" 2>/dev/null | head -n1) in
    glibc) licence="LGPL-2.1+" ;;
    openssl) licence="Apache-2.0" ;;
    zlib) licence="Zlib" ;;
    gcc-12 | gcc-12-cross) licence="GPL-3+ with GCC-exception-3.1 exception" ;;
    *) fail "$file comes from $owner, whose licence this check does not know"; continue ;;
  esac
  [ "$(licence_of "*/$(basename "$file")")" = "$licence" ] ||
    fail "the copyright file gives */$(basename "$file") the licence '$(licence_of "*/$(basename "$file")")', not '$licence'"
done < <(sed -nE -e 's/^(\/[^( ]+\.a)\(.*/\1/p' -e 's/^LOAD (\/[^ ]+\.o)$/\1/p' "$build/Vantrel.map" | sort -u)
# Every licence that a Files paragraph names has a paragraph of its own with its text, or with a pointer
# to Debian's copy of it.
while read -r licence; do
  awk -F'\t' -v l="$licence" '$1 == "text" && $2 == l && $3 > 0 {found = 1} END {exit !found}' "$scratch/paragraphs" ||
    fail "the copyright file has no text for the licence '$licence'"
done < <(awk -F'\t' '$1 == "files" { n = split($3, l, / and | or /); for (i = 1; i <= n; i++) print l[i] }' "$scratch/paragraphs" | sort -u)

# ---- The manual page as packaged ---------------------------------------------------------------------------
manual=$root/usr/share/man/man1/Vantrel.1.gz
gzip -dc "$manual" | cmp -s - "$scratch/prefix/share/man/man1/Vantrel.1" ||
  fail "the packaged manual page differs from the installed one"
gzip -dc "$manual" | groff -t -ww -man -Tutf8 -z 2>"$scratch/groff.log" || fail "groff failed on the manual page"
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
