#!/usr/bin/env bash
# Checks the signed release and its repositories as a station receives them, with a key made for the
# check alone (in a scratch GnuPG home, without passphrase, never kept): tools/sign-release.sh on a copy
# of a release, gpgv on SHA256SUMS (detached and clear-signed) and its refusal of a changed list, rpm -K
# on the RPM packages and its refusal of a changed one; tools/make-repo.sh, gpgv on the apt and the dnf
# repositories' signed files; and apt, with a configuration of its own in a scratch root (its own
# sources, keys, lists, and a dpkg database copied from this machine's, so that the libraries the package
# depends on count as installed), installing the package from the repository with signed-by, upgrading
# it to the next revision, and refusing a repository whose Release was changed, one that is not signed,
# and a package that was changed.
#   SignedReleaseCheck.sh SCRATCH_DIR DIST NEXT_REVISION_DIST
set -euo pipefail

scratch=$1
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
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
cp -r "$2" "$scratch/dist"
cp -r "$3" "$scratch/next"
export GNUPGHOME=$scratch/gnupg
mkdir -m 0700 "$GNUPGHOME"
trap 'gpgconf --kill all >/dev/null 2>&1 || true' EXIT
gpg --batch --passphrase '' --quick-gen-key 'Vantrel release check <release-check@vantrel.invalid>' rsa3072 sign never \
  >"$scratch/keygen.log" 2>&1 || die "gpg made no key: $(cat "$scratch/keygen.log")"
key=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" {print $10; exit}')
gpg --batch --export "$key" >"$scratch/keyring.gpg"

# ---- The release, signed ------------------------------------------------------------------------------------
for dist in "$scratch/dist" "$scratch/next"; do
  bash "$source/tools/sign-release.sh" "$dist" "$key" >"$scratch/sign.log" 2>&1 ||
    die "sign-release.sh failed: $(cat "$scratch/sign.log")"
done
dist=$scratch/dist
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "after signing, sha256sum -c SHA256SUMS fails"
grep -q ' signing-key.asc$' "$dist/SHA256SUMS" || fail "SHA256SUMS does not list signing-key.asc"
gpgv --keyring "$scratch/keyring.gpg" "$dist/SHA256SUMS.sig" "$dist/SHA256SUMS" 2>/dev/null ||
  fail "gpgv refuses SHA256SUMS.sig"
gpgv --keyring "$scratch/keyring.gpg" --output - "$dist/SHA256SUMS.asc" 2>/dev/null | cmp -s - "$dist/SHA256SUMS" ||
  fail "SHA256SUMS.asc does not verify to SHA256SUMS"
# A hash's first digit changed (to 1 where it is 0, else to 0), so that the list differs whatever it holds.
sed '1{s/^0/1/;t;s/^./0/}' "$dist/SHA256SUMS" >"$scratch/SHA256SUMS.changed"
! gpgv --keyring "$scratch/keyring.gpg" "$dist/SHA256SUMS.sig" "$scratch/SHA256SUMS.changed" 2>/dev/null ||
  fail "gpgv accepts a changed SHA256SUMS"
sed '/^[0-9a-f]\{64\} /{s/^0/1/;t;s/^./0/}' "$dist/SHA256SUMS.asc" >"$scratch/SHA256SUMS.asc.changed"
! gpgv --keyring "$scratch/keyring.gpg" "$scratch/SHA256SUMS.asc.changed" 2>/dev/null ||
  fail "gpgv accepts a changed SHA256SUMS.asc"

rpmdb=$scratch/rpmdb
mkdir -p "$rpmdb"
rpm --dbpath "$rpmdb" --import "$dist/signing-key.asc" || fail "rpm does not import signing-key.asc"
shopt -s nullglob
rpms=("$dist"/*.rpm)
[ ${#rpms[@]} -eq 2 ] || fail "the release holds ${#rpms[@]} RPM packages, not 2"
for rpm in "${rpms[@]}"; do
  checked=$(rpm --dbpath "$rpmdb" -K "$rpm" 2>&1) && [[ $checked == *": digests signatures OK" ]] ||
    fail "rpm -K: $checked"
done
changed=$scratch/changed.rpm
cp "${rpms[0]}" "$changed"
size=$(stat -c %s "$changed")
# One byte near the end made another, whatever it was.
byte=$(od -An -tu1 -j $((size - 100)) -N1 "$changed" | tr -d ' ')
printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$changed" bs=1 seek=$((size - 100)) conv=notrunc status=none
! rpm --dbpath "$rpmdb" -K "$changed" >/dev/null 2>&1 || fail "rpm -K accepts a changed RPM package"

# ---- The repositories ---------------------------------------------------------------------------------------
repo=$scratch/repo
bash "$source/tools/make-repo.sh" "$dist" "$repo" "$key" >"$scratch/repo.log" 2>&1 ||
  die "make-repo.sh failed: $(cat "$scratch/repo.log")"
release=$repo/apt/dists/bookworm
gpgv --keyring "$scratch/keyring.gpg" "$release/Release.gpg" "$release/Release" 2>/dev/null || fail "gpgv refuses Release.gpg"
gpgv --keyring "$scratch/keyring.gpg" --output - "$release/InRelease" 2>/dev/null | cmp -s - "$release/Release" ||
  fail "InRelease does not verify to Release"
for arch in amd64 arm64; do
  grep -q "^Filename: pool/main/v/vantrel/vantrel_.*_$arch.deb$" "$release/main/binary-$arch/Packages" ||
    fail "the apt repository has no package for $arch"
done
gpgv --keyring "$scratch/keyring.gpg" "$repo/rpm/repodata/repomd.xml.asc" "$repo/rpm/repodata/repomd.xml" 2>/dev/null ||
  fail "gpgv refuses repomd.xml.asc"
primary=$(sed -n 's/.*href="\(repodata\/[^"]*-primary\.xml\.gz\)".*/\1/p' "$repo/rpm/repodata/repomd.xml")
for arch in x86_64 aarch64; do
  gzip -dc "$repo/rpm/$primary" | grep -q "<arch>$arch</arch>" || fail "the dnf repository has no package for $arch"
done
cmp -s "$repo/signing-key.asc" "$dist/signing-key.asc" || fail "the repositories' signing-key.asc is not the release's"

# ---- apt, with a configuration of its own -----------------------------------------------------------------
# apt_root ROOT REPO_APT_DIR [KEY_FILE]: a scratch root whose apt reads only REPO_APT_DIR, signed by the key
# in KEY_FILE (none: signed-by a file that holds no key of the repository's).
apt_root() {
  local root=$1
  rm -rf "$root"
  mkdir -p "$root"/etc/apt/{apt.conf.d,sources.list.d,preferences.d,trusted.gpg.d,keyrings} \
    "$root"/var/lib/dpkg/{info,updates,triggers} "$root"/var/lib/apt/lists/partial "$root"/var/cache/apt/archives/partial \
    "$root"/var/log/apt
  cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
  cp "$3" "$root/etc/apt/keyrings/vantrel.asc"
  cat >"$root/apt.conf" <<CONF
Dir "$root/";
Dir::State::status "$root/var/lib/dpkg/status";
Dir::Bin::dpkg "$(command -v dpkg)";
Dir::Bin::Methods "/usr/lib/apt/methods/";
Debug::NoLocking "true";
APT::Sandbox::User "root";
Acquire::Languages "none";
DPkg::Options { "--root=$root"; "--admindir=$root/var/lib/dpkg"; "--force-script-chrootless"; "--log=$root/var/log/dpkg.log"; };
CONF
  printf 'Types: deb\nURIs: file:%s\nSuites: bookworm\nComponents: main\nSigned-By: %s\n' "$2" \
    "$root/etc/apt/keyrings/vantrel.asc" >"$root/etc/apt/sources.list.d/vantrel.sources"
}
# The lines that dpkg writes for each package of the copied database whose file list the scratch root lacks.
apt_in() {  # root, apt-get arguments...
  local root=$1 status=0
  shift
  APT_CONFIG=$root/apt.conf apt-get -q -y "$@" >"$root/apt.out" 2>&1 || status=$?
  grep -v "^dpkg: warning: files list file for package" "$root/apt.out" || true
  return "$status"
}
installed_version() { dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${Version}' vantrel 2>/dev/null || true; }
arch=$(dpkg --print-architecture)
version=$(dpkg-deb -f "$dist/vantrel_"*"_$arch.deb" Version)
next=$(dpkg-deb -f "$scratch/next/vantrel_"*"_$arch.deb" Version)

root=$scratch/root
apt_root "$root" "$repo/apt" "$repo/signing-key.asc"
apt_in "$root" update --error-on=any >"$scratch/apt-update.log" || fail "apt-get update refuses the repository: $(cat "$scratch/apt-update.log")"
apt_in "$root" install --no-install-recommends vantrel >"$scratch/apt-install.log" ||
  fail "apt-get install vantrel failed: $(cat "$scratch/apt-install.log")"
[ "$(installed_version "$root")" = "$version" ] || fail "apt installed vantrel '$(installed_version "$root")', not $version"
[ -x "$root/usr/bin/Vantrel" ] || fail "apt's installation has no usr/bin/Vantrel"

# The next revision, added to the repository, is an upgrade.
bash "$source/tools/make-repo.sh" "$scratch/next" "$repo" "$key" >"$scratch/repo.log" 2>&1 ||
  die "make-repo.sh with the next revision failed: $(cat "$scratch/repo.log")"
apt_in "$root" update --error-on=any >"$scratch/apt-update.log" || fail "apt-get update after the next revision: $(cat "$scratch/apt-update.log")"
apt_in "$root" upgrade >"$scratch/apt-upgrade.log" || fail "apt-get upgrade failed: $(cat "$scratch/apt-upgrade.log")"
[ "$(installed_version "$root")" = "$next" ] || fail "apt upgraded vantrel to '$(installed_version "$root")', not $next"
"$root/usr/bin/Vantrel" -v -d | grep -q "Release:"$'\t'"$next" || fail "the upgraded Vantrel does not name $next"

# Refused: a Release that was changed (InRelease and Release alike), a repository signed by another key,
# and a package whose bytes are not those that the signed lists name.
cp -r "$repo/apt" "$scratch/apt-changed-release"
for file in InRelease Release; do
  sed -i 's/^Label: Vantrel$/Label: Vantrel changed/' "$scratch/apt-changed-release/dists/bookworm/$file"
done
apt_root "$scratch/root-changed-release" "$scratch/apt-changed-release" "$repo/signing-key.asc"
! apt_in "$scratch/root-changed-release" update --error-on=any >"$scratch/apt-changed-release.log" ||
  fail "apt-get update accepts a changed Release"
mkdir -m 0700 "$scratch/other-gnupg"
GNUPGHOME=$scratch/other-gnupg gpg --batch --passphrase '' --quick-gen-key 'Someone else <other@vantrel.invalid>' rsa3072 sign never \
  >/dev/null 2>&1 || die "gpg made no second key"
GNUPGHOME=$scratch/other-gnupg gpg --batch --armor --export >"$scratch/other-key.asc" 2>/dev/null
GNUPGHOME=$scratch/other-gnupg gpgconf --kill all >/dev/null 2>&1 || true
apt_root "$scratch/root-other-key" "$repo/apt" "$scratch/other-key.asc"
! apt_in "$scratch/root-other-key" update --error-on=any >"$scratch/apt-other-key.log" ||
  fail "apt-get update accepts a repository that no key it trusts signed"

cp -r "$repo/apt" "$scratch/apt-changed-deb"
deb=$(ls "$scratch/apt-changed-deb/pool/main/v/vantrel/vantrel_"*"_$arch.deb")
size=$(stat -c %s "$deb")
printf '\xff' | dd of="$deb" bs=1 seek=$((size - 100)) conv=notrunc status=none
apt_root "$scratch/root-changed-deb" "$scratch/apt-changed-deb" "$repo/signing-key.asc"
apt_in "$scratch/root-changed-deb" update --error-on=any >"$scratch/apt-changed-deb.log" || fail "apt-get update: $(cat "$scratch/apt-changed-deb.log")"
! apt_in "$scratch/root-changed-deb" install --no-install-recommends vantrel >>"$scratch/apt-changed-deb.log" ||
  fail "apt-get installs a changed package"
grep -q "Hash Sum mismatch\|hash sum mismatch\|File has unexpected size" "$scratch/apt-changed-deb.log" ||
  fail "apt-get refuses the changed package without a checksum mismatch: $(cat "$scratch/apt-changed-deb.log")"
[ -z "$(installed_version "$scratch/root-changed-deb")" ] || fail "a changed package got installed"

# ---- Unsigned, and saying so ----------------------------------------------------------------------------
bash "$source/tools/make-repo.sh" "$2" "$scratch/repo-unsigned" >"$scratch/repo-unsigned.log" 2>&1 ||
  fail "make-repo.sh without a key failed: $(cat "$scratch/repo-unsigned.log")"
grep -q "NOT signed" "$scratch/repo-unsigned.log" || fail "make-repo.sh without a key does not say that it signed nothing"
[ ! -e "$scratch/repo-unsigned/apt/dists/bookworm/InRelease" ] && [ ! -e "$scratch/repo-unsigned/rpm/repodata/repomd.xml.asc" ] ||
  fail "make-repo.sh without a key wrote signatures"

[ "$failures" -eq 0 ] || exit 1
echo "signed with a throwaway key: SHA256SUMS, $(basename -a "${rpms[@]}" | tr '\n' ' ')and the apt and dnf repositories;" \
  "apt installed $version, upgraded to $next, refused a changed Release, another key and a changed package"
