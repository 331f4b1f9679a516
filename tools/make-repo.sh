#!/usr/bin/env bash
# Adds the packages of a release in DIST to the package repositories in REPO_DIR, made when missing:
#   REPO_DIR/apt/   an apt repository (reprepro): suite bookworm, component main, amd64 and arm64, with
#                   dists/bookworm/Release signed as InRelease and Release.gpg; a newer revision replaces
#                   the one before (the state reprepro keeps is REPO_DIR/.reprepro, not served)
#   REPO_DIR/rpm/   a dnf repository (createrepo_c) of every RPM package added, x86_64 and aarch64, with
#                   repodata/repomd.xml signed as repodata/repomd.xml.asc
#   REPO_DIR/signing-key.asc, REPO_DIR/vantrel.sources, REPO_DIR/vantrel.repo: the public key and the
#                   configurations a station uses (with REPO_URL in place of where REPO_DIR is served)
# signed with the key KEYID of the caller's GnuPG keyring. Without a key the repositories are written
# unsigned, which apt and dnf refuse by default; the script says so.
#   tools/make-repo.sh DIST REPO_DIR [KEYID]
set -euo pipefail

dist=$(cd "$1" && pwd)
mkdir -p "$2"
repo=$(cd "$2" && pwd)
key=${3:-}
fingerprint=
if [ -n "$key" ]; then
  fingerprint=$(gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}')
  [ -n "$fingerprint" ] || { echo "make-repo.sh: no secret key '$key' in the keyring ${GNUPGHOME:-~/.gnupg}" >&2; exit 1; }
fi
shopt -s nullglob
debs=("$dist"/*.deb)
rpms=("$dist"/*.rpm)
[ ${#debs[@]} -gt 0 ] || [ ${#rpms[@]} -gt 0 ] || { echo "make-repo.sh: no package in $dist" >&2; exit 1; }

# ---- apt ------------------------------------------------------------------------------------------------
state=$repo/.reprepro
mkdir -p "$state/conf" "$repo/apt"
{
  printf '%s\n' "Origin: Vantrel" "Label: Vantrel" "Suite: stable" "Codename: bookworm" \
    "Architectures: amd64 arm64" "Components: main" "Description: Vantrel for Debian 12 and Ubuntu stations"
  [ -z "$fingerprint" ] || echo "SignWith: $fingerprint"
} >"$state/conf/distributions"
reprepro=(reprepro --silent --confdir "$state/conf" --dbdir "$state/db" --outdir "$repo/apt" --basedir "$state")
for deb in "${debs[@]}"; do
  "${reprepro[@]}" includedeb bookworm "$deb"
done
# Signed again even when nothing was added, so that a key given later signs what is there.
"${reprepro[@]}" export bookworm

# ---- dnf ------------------------------------------------------------------------------------------------
mkdir -p "$repo/rpm/Packages"
for rpm in "${rpms[@]}"; do cp "$rpm" "$repo/rpm/Packages/"; done
createrepo_c --quiet --update "$repo/rpm" >/dev/null
rm -f "$repo/rpm/repodata/repomd.xml.asc"
if [ -n "$fingerprint" ]; then
  gpg --batch --yes --local-user "$fingerprint" --armor --detach-sign --output "$repo/rpm/repodata/repomd.xml.asc" \
    "$repo/rpm/repodata/repomd.xml"
fi

# ---- What a station needs --------------------------------------------------------------------------------
if [ -n "$fingerprint" ]; then
  gpg --batch --yes --armor --export "$fingerprint" >"$repo/signing-key.asc"
  cat >"$repo/vantrel.sources" <<SOURCES
# /etc/apt/sources.list.d/vantrel.sources; signing-key.asc as /etc/apt/keyrings/vantrel.asc
Types: deb
URIs: REPO_URL/apt
Suites: bookworm
Components: main
Signed-By: /etc/apt/keyrings/vantrel.asc
SOURCES
  cat >"$repo/vantrel.repo" <<REPO
# /etc/yum.repos.d/vantrel.repo
[vantrel]
name=Vantrel
baseurl=REPO_URL/rpm
enabled=1
gpgcheck=1
repo_gpgcheck=1
gpgkey=REPO_URL/signing-key.asc
REPO
  echo "repositories in $repo signed with $fingerprint"
else
  rm -f "$repo/signing-key.asc" "$repo/vantrel.sources" "$repo/vantrel.repo"
  echo "warning: the repositories in $repo are NOT signed (no key given); apt and dnf refuse them unless told to trust them" >&2
fi
