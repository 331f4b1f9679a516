#!/usr/bin/env bash
# Installs exactly the versions of the Debian packages that the SBOMs of a release record, so that
# ./build.sh package rebuilds its artifacts bit for bit. Fails, saying why, when an SBOM is missing or
# is not one, and when a version could not be installed: it never ends having pinned nothing.
#   tools/install-sbom-packages.sh [--dry-run] SBOM...
# --dry-run prints the packages, NAME:ARCH=VERSION, instead of installing them. Versions that Debian's
# archive no longer carries are in its snapshot archive (snapshot.debian.org); add it to apt's sources
# for the release's date first. Runs apt-get as root, or through sudo.
set -euo pipefail

dry_run=false
if [ "${1:-}" = --dry-run ]; then
  dry_run=true
  shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--dry-run] SBOM...  (the release's *.spdx.json files)" >&2; exit 2; }
for sbom in "$@"; do
  [ -f "$sbom" ] || { echo "install-sbom-packages.sh: $sbom: no such file; give the SBOMs of the release" >&2; exit 1; }
done

pins=$(python3 "$(dirname "$0")/sbom-packages.py" "$@") || exit 1
mapfile -t pins <<<"$pins"
if $dry_run; then
  printf '%s\n' "${pins[@]}"
  exit 0
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if printf '%s\n' "${pins[@]}" | grep -q '^[^=]*:arm64='; then
  dpkg --print-foreign-architectures | grep -qx arm64 || "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update -qq --error-on=any
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --allow-downgrades \
  "${pins[@]}"

# apt may succeed and still leave another version in place (a held package, say): compare each.
wrong=()
for pin in "${pins[@]}"; do
  installed=$(dpkg-query -W -f='${Version}' "${pin%%=*}" 2>/dev/null || true)
  [ "$installed" = "${pin#*=}" ] || wrong+=("${pin} (installed: ${installed:-none})")
done
if [ ${#wrong[@]} -gt 0 ]; then
  printf 'install-sbom-packages.sh: not the recorded version: %s\n' "${wrong[@]}" >&2
  exit 1
fi
echo "installed the ${#pins[@]} recorded package versions" >&2
