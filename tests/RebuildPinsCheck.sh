#!/usr/bin/env bash
# Checks the rebuild block of doc/RELEASES.md, tools/install-sbom-packages.sh, against the SBOMs of a release: it
# fails loudly without an SBOM or with a file that is not one; it pins every package the SBOMs record,
# the packaging tools' libraries among them; and when apt-get leaves a package at another version than the
# recorded one, it fails rather than report success. apt-get is a stand-in that records its arguments
# and succeeds without installing anything.
#   RebuildPinsCheck.sh SCRATCH_DIR SBOM...
set -euo pipefail

scratch=$1
shift
source=$(cd "$(dirname "$0")/.." && pwd)
install=$source/tools/install-sbom-packages.sh
rm -rf "$scratch"
mkdir -p "$scratch/bin"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Without its SBOM, or with something else, the block stops with a message, before apt-get.
echo '{"spdxVersion": "SPDX-2.3", "packages": []}' >"$scratch/empty.spdx.json"
echo 'not json' >"$scratch/broken.spdx.json"
while read -r case arguments; do
  if bash "$install" $arguments >"$scratch/out" 2>&1; then
    fail "$case: install-sbom-packages.sh succeeded: $(cat "$scratch/out")"
  elif ! grep -q "install-sbom-packages.sh\|sbom-packages.py\|usage" "$scratch/out"; then
    fail "$case: install-sbom-packages.sh failed without saying why: $(cat "$scratch/out")"
  fi
done <<CASES
no-argument
missing-file      $scratch/vantrel-9.9.9-1-linux-x86_64.spdx.json
not-an-sbom       $scratch/empty.spdx.json
not-json          $scratch/broken.spdx.json
one-good-one-gone $1 $scratch/gone.spdx.json
CASES

# The pins: every package the SBOMs record, with the packaging tools' libraries.
bash "$install" --dry-run "$@" >"$scratch/pins" || fail "install-sbom-packages.sh --dry-run failed"
for package in libarchive13 liblzma5 librpmio9 libmagic-mgc cmake-data libssl-dev zlib1g-dev libc6-dev; do
  grep -qE "^$package(:[a-z0-9]+)?=" "$scratch/pins" || fail "the rebuild does not pin $package"
done

# An apt-get that installs nothing: the pins are what is installed, so that passes; one version changed in
# an SBOM is then not what is installed, and that must fail.
printf '#!/bin/sh\necho "apt-get $*" >>"%s/calls"\nexit 0\n' "$scratch" >"$scratch/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$scratch/bin/sudo"
chmod +x "$scratch/bin"/*
PATH="$scratch/bin:$PATH" bash "$install" "$@" >"$scratch/out" 2>&1 ||
  fail "with the recorded versions installed, install-sbom-packages.sh failed: $(cat "$scratch/out")"
grep -q -- "--allow-downgrades" "$scratch/calls" || fail "apt-get was not asked to install the pins: $(cat "$scratch/calls")"
python3 - "$1" "$scratch/changed.spdx.json" <<'EOF'
import json, sys
document = json.load(open(sys.argv[1]))
for package in document["packages"]:
    for ref in package.get("externalRefs", []):
        if ref["referenceLocator"].startswith("pkg:deb/debian/liblzma5@"):
            ref["referenceLocator"] = ref["referenceLocator"].replace("@", "@0.0.1-", 1)
json.dump(document, open(sys.argv[2], "w"))
EOF
if PATH="$scratch/bin:$PATH" bash "$install" "$scratch/changed.spdx.json" >"$scratch/out" 2>&1; then
  fail "install-sbom-packages.sh reported success with liblzma5 at another version than recorded"
elif ! grep -q "not the recorded version: liblzma5" "$scratch/out"; then
  fail "install-sbom-packages.sh failed without naming liblzma5: $(cat "$scratch/out")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "install-sbom-packages.sh: fails without its SBOMs, pins $(wc -l <"$scratch/pins") packages, checks what apt-get left"
