#!/usr/bin/env bash
# Signs the release in DIST (as tools/make-release.sh wrote it) with the key KEYID of the caller's GnuPG
# keyring (GNUPGHOME, else ~/.gnupg): the RPM packages with rpmsign (a signature header is added; the
# payload stays the bytes built), then SHA256SUMS written anew over every file and signed twice:
#   SHA256SUMS.sig   detached:     gpgv --keyring KEYRING SHA256SUMS.sig SHA256SUMS
#   SHA256SUMS.asc   clear-signed: gpgv --keyring KEYRING SHA256SUMS.asc
# and the key's public part beside them, signing-key.asc, for stations and repositories to trust (the
# plant publishes its fingerprint on its own channel too). No key and no passphrase is stored anywhere
# by this script: gpg asks its agent, which asks the user when the key has a passphrase.
#   tools/sign-release.sh DIST KEYID
set -euo pipefail

dist=$(cd "$1" && pwd)
key=$2
fingerprint=$(gpg --batch --with-colons --list-secret-keys -- "$key" 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}')
[ -n "$fingerprint" ] || { echo "sign-release.sh: no secret key '$key' in the keyring ${GNUPGHOME:-~/.gnupg}" >&2; exit 1; }

shopt -s nullglob
for rpm in "$dist"/*.rpm; do
  # Debian's rpm looks for gpg as gpg2, which Debian 12 does not have.
  rpmsign --addsign --define "__gpg $(command -v gpg)" --define "_gpg_name $fingerprint" "$rpm" >/dev/null 2>"$dist/.rpmsign.log" ||
    { cat "$dist/.rpmsign.log" >&2; rm -f "$dist/.rpmsign.log"; echo "sign-release.sh: rpmsign failed on $rpm" >&2; exit 1; }
  rm -f "$dist/.rpmsign.log"
done
gpg --batch --yes --armor --export "$fingerprint" >"$dist/signing-key.asc"

cd "$dist"
rm -f SHA256SUMS SHA256SUMS.sig SHA256SUMS.asc
find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%f\n' | sort | xargs -r sha256sum >SHA256SUMS
gpg --batch --yes --local-user "$fingerprint" --detach-sign --output SHA256SUMS.sig SHA256SUMS
gpg --batch --yes --local-user "$fingerprint" --clearsign --output SHA256SUMS.asc SHA256SUMS
echo "signed with $fingerprint: $(find . -maxdepth 1 -name '*.rpm' -printf '%f ' | sort)SHA256SUMS (SHA256SUMS.sig, SHA256SUMS.asc)"
