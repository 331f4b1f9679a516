#!/usr/bin/env bash
# The two things a newcomer runs:
#   ./build.sh demo   install what is missing, build, and make a real call against the demo service
#   ./build.sh test   install what is missing, build with sanitizers (and the unit tests once more with
#                     ThreadSanitizer), and run every test
# and the release:
#   ./build.sh package [--revision N] [--maintainer "NAME <ADDRESS>"] [--sign KEYID]
#                     install what is missing, build the release for amd64 and arm64, and write the
#                     packages, tarballs, SBOMs, the source archive and SHA256SUMS into dist/; N is the
#                     packages' revision (1, giving 2.0.3-1, unless given), raised for a rebuild of the
#                     same version, such as after a security update of a library linked into the binary;
#                     the maintainer goes into the packages in place of the placeholder; with --sign, the
#                     RPM packages and SHA256SUMS are signed with that key of the caller's GnuPG keyring
#                     (tools/sign-release.sh)
#   ./build.sh repo DIR [--sign KEYID]
#                     add the packages in dist/ to the apt and dnf repositories in DIR, signed with that
#                     key (tools/make-repo.sh)
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)

usage_exit() {
  echo "usage: $0 demo|test|package [--revision N] [--maintainer \"NAME <ADDRESS>\"] [--sign KEYID]|repo DIR [--sign KEYID]" >&2
  echo "       N: a whole number from 1; KEYID: a key of the caller's GnuPG keyring" >&2
  exit 2
}

configure_and_build() {  # build-dir, cmake options...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

release_build() {  # build-dir, cmake options...: only the binary, its SBOM and notices
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target Vantrel vantrel_sbom
}

case "${1:-}" in
  demo)
    bash tools/install-deps.sh demo
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF
    bash tools/demo.sh build/release/Vantrel build/release/tools/DemoService build/demo
    ;;
  test)
    bash tools/install-deps.sh test
    configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=ON \
      -DVANTREL_WERROR=ON -DVANTREL_RELEASE_CHECKS=ON -DVANTREL_TSAN_CHECKS=ON
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
    ;;
  package)
    revision=1
    maintainer=()
    key=
    shift
    while [ $# -gt 0 ]; do
      case "$1" in
        --revision) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage_exit; revision=$2 ;;
        --maintainer) [[ ${2:-} =~ ^[^\<\>]+\ \<[^\<\>\ ]+@[^\<\>\ ]+\>$ ]] || usage_exit; maintainer=(-DVANTREL_PACKAGE_MAINTAINER="$2") ;;
        --sign) [ -n "${2:-}" ] || usage_exit; key=$2 ;;
        *) usage_exit ;;
      esac
      shift 2
    done
    bash tools/install-deps.sh package
    if [ -n "$key" ] && ! gpg --batch --list-secret-keys -- "$key" >/dev/null 2>&1; then
      echo "build.sh: no secret key '$key' in the GnuPG keyring ${GNUPGHOME:-~/.gnupg}" >&2
      exit 2
    fi
    if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
      echo "warning: the working tree has uncommitted changes; the artifacts are named after commit" \
        "$(git rev-parse --short HEAD) but do not match it" >&2
    fi
    # The Debian package links Debian's shared libraries, so that their updates reach it through apt;
    # the RPM package and the tarball carry them, linked static-pie, to run on any Linux.
    for arch in amd64 arm64; do
      toolchain=()
      [ "$arch" = arm64 ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
      release_build "build/package-$arch" -DVANTREL_LINKING=static-pie -DVANTREL_PACKAGE_REVISION="$revision" \
        "${maintainer[@]}" "${toolchain[@]}"
      release_build "build/package-$arch-deb" -DVANTREL_LINKING=shared -DVANTREL_PACKAGE_REVISION="$revision" \
        "${maintainer[@]}" "${toolchain[@]}"
    done
    rm -rf dist
    for tree in build/package-amd64 build/package-amd64-deb build/package-arm64 build/package-arm64-deb; do
      bash tools/make-release.sh "$tree" dist
    done
    if [ -n "$key" ]; then
      bash tools/sign-release.sh dist "$key"
    else
      echo "unsigned: no --sign KEYID given; SHA256SUMS and the RPM packages carry no signature" >&2
    fi
    ls -l dist
    cat dist/SHA256SUMS
    ;;
  repo)
    [ -n "${2:-}" ] || usage_exit
    dir=$2
    key=
    if [ $# -eq 4 ] && [ "$3" = --sign ] && [ -n "$4" ]; then
      key=$4
    elif [ $# -ne 2 ]; then
      usage_exit
    fi
    bash tools/install-deps.sh package
    [ -f dist/SHA256SUMS ] || { echo "build.sh: no release in dist/: run ./build.sh package first" >&2; exit 2; }
    bash tools/make-repo.sh dist "$dir" ${key:+"$key"}
    ;;
  *)
    usage_exit
    ;;
esac
