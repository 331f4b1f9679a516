#!/usr/bin/env bash
# Installs the Debian packages that one of the project's commands needs, and only those that are
# missing: a second run finds nothing to do and calls no apt-get. Runs apt-get as root, or through sudo.
#   tools/install-deps.sh demo|test|package|bench          install what that command needs
#   tools/install-deps.sh --list demo|test|package|bench   print those packages, one a line
# demo builds the release binary and the demo service; package builds the release of both
# architectures; test builds and runs every test, the release checks among them; bench runs the
# benchmarks. Only package and test add the arm64 architecture to dpkg (for the libraries that the arm64
# binary links), and only test installs Mono (the interop tests).
set -euo pipefail

# The release binary, its SBOM, and the demo service.
build=(g++ cmake ninja-build pkg-config libboost-dev libssl-dev zlib1g-dev ca-certificates python3)
# The release artifacts: the arm64 binary cross-compiled against Debian's arm64 OpenSSL and zlib, with
# the C library of libc6-dev:arm64 and the C++ runtime of libstdc++-12-dev:arm64 (which also brings the
# libstdc++6:arm64 that dpkg-shlibdeps reads); the Debian package's dependency scan (dpkg-dev, file), the RPM and its signing (rpm),
# the source archive (git); signing and the apt and dnf repositories (gnupg, reprepro, createrepo-c).
release=(g++-aarch64-linux-gnu libssl-dev:arm64 zlib1g-dev:arm64 libc6-dev:arm64 libstdc++-12-dev:arm64 libstdc++6:arm64
  dpkg-dev file rpm git gnupg reprepro createrepo-c)
# The tests: GoogleTest and PCRE2 (the reply matcher's oracle); the formatting check's clang-format and
# the static analysis's clang-tidy;
# the manual page and package checks; qemu's user-mode emulator for the arm64 binary; rpmlint; the
# interop tests against Mono's ASMX and WCF stacks: the ASP.NET host, the C# compiler and Mono.Cecil that
# the host's patched copy and the service page are built with, and WCF's ServiceModel (about 280 MB); the
# TLS client that verifies the demo service's https.
tests=(libgtest-dev libpcre2-dev clang-format-14 clang-tidy-16 binutils groff-base man-db lintian cpio qemu-user-static rpmlint
  mono-xsp4 mono-devel libmono-system-servicemodel4.0a-cil openssl)
# The benchmarks: Google Benchmark, and the whole-call measurement beside curl.
bench=(libbenchmark-dev hyperfine curl time)

list=false
if [ "${1:-}" = --list ]; then
  list=true
  shift
fi
case "${1:-}" in
  demo) packages=("${build[@]}") ;;
  package) packages=("${build[@]}" "${release[@]}") ;;
  test) packages=("${build[@]}" "${release[@]}" "${tests[@]}") ;;
  bench) packages=("${build[@]}" "${bench[@]}") ;;
  *)
    echo "usage: $0 [--list] demo|test|package|bench" >&2
    exit 2
    ;;
esac
if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# What is installed, as NAME:ARCH, from one reading of dpkg's database. A package installed for two
# architectures (libssl-dev and libssl-dev:arm64) is two entries; a name without architecture means
# the machine's own, or "all".
native=$(dpkg --print-architecture)
missing_packages() {
  local -A installed=()
  local name arch status p
  while read -r name arch status; do
    [ "$status" = ii ] && installed["$name:$arch"]=1
  done < <(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Abbrev}\n' 2>/dev/null)
  for p in "${packages[@]}"; do
    case $p in
      *:*) [ -n "${installed[$p]:-}" ] || echo "$p" ;;
      *) [ -n "${installed[$p:$native]:-}" ] || [ -n "${installed[$p:all]:-}" ] || echo "$p" ;;
    esac
  done
}

mapfile -t missing < <(missing_packages)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# The arm64 libraries come from Debian's multiarch archive, which apt offers once the architecture is
# added; the package lists are read again below.
for p in "${missing[@]}"; do
  if [[ $p == *:arm64 ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "Adding the arm64 architecture to dpkg" >&2
    "${sudo[@]}" dpkg --add-architecture arm64
    break
  fi
done

echo "Installing: ${missing[*]}" >&2
# --error-on=any: a list that cannot be fetched (no network) is an error, not a warning.
"${sudo[@]}" apt-get update -qq --error-on=any
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2

mapfile -t missing < <(missing_packages)
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps.sh: still not installed: ${missing[*]}" >&2
  exit 1
fi
