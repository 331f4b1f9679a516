#!/usr/bin/env bash
# The two things a newcomer runs:
#   ./build.sh demo   install what is missing, build, and make a real call against the demo service
#   ./build.sh test   install what is missing, build with sanitizers, and run every test
# and the release:
#   ./build.sh package [--revision N]
#                     install what is missing, build the release for amd64 and arm64, and write the
#                     packages, tarballs, SBOMs, the source archive and SHA256SUMS into dist/; N is the
#                     packages' revision (1, giving 2.0.3-1, unless given), raised for a rebuild of the
#                     same version, such as after a security update of a library linked into the binary
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)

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
      -DVANTREL_WERROR=ON -DVANTREL_RELEASE_CHECKS=ON
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
    ;;
  package)
    revision=1
    if [ "${2:-}" = --revision ] && [[ ${3:-} =~ ^[1-9][0-9]*$ ]] && [ $# -eq 3 ]; then
      revision=$3
    elif [ $# -ne 1 ]; then
      echo "usage: $0 package [--revision N]    N: a whole number from 1" >&2
      exit 2
    fi
    bash tools/install-deps.sh package
    if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
      echo "warning: the working tree has uncommitted changes; the artifacts are named after commit" \
        "$(git rev-parse --short HEAD) but do not match it" >&2
    fi
    # The Debian package links Debian's shared libraries, so that their updates reach it through apt;
    # the RPM package and the tarball carry them, linked static-pie, to run on any Linux.
    for arch in amd64 arm64; do
      toolchain=()
      [ "$arch" = arm64 ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
      release_build "build/package-$arch" -DVANTREL_LINKING=static-pie -DVANTREL_PACKAGE_REVISION="$revision" "${toolchain[@]}"
      release_build "build/package-$arch-deb" -DVANTREL_LINKING=shared -DVANTREL_PACKAGE_REVISION="$revision" "${toolchain[@]}"
    done
    rm -rf dist
    for tree in build/package-amd64 build/package-amd64-deb build/package-arm64 build/package-arm64-deb; do
      bash tools/make-release.sh "$tree" dist
    done
    ls -l dist
    cat dist/SHA256SUMS
    ;;
  *)
    echo "usage: $0 demo|test|package [--revision N]" >&2
    exit 2
    ;;
esac
