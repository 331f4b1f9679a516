#!/usr/bin/env bash
# The two things a newcomer runs:
#   ./build.sh demo   install what is missing, build, and make a real call against the demo service
#   ./build.sh test   install what is missing, build with sanitizers, and run every test
#   ./build.sh package  install what is missing, build the release for amd64 and arm64, and write the
#                       packages, tarballs, SBOMs and SHA256SUMS into dist/
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)

configure_and_build() {  # build-dir, cmake options...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

release_build() {  # build-dir, cmake options...: only the binary and its SBOM
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target Vantrel vantrel_sbom
}

case "${1:-}" in
  demo)
    bash tools/install-deps.sh
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF
    bash tools/demo.sh build/release/Vantrel build/release/tools/DemoService build/demo
    ;;
  test)
    bash tools/install-deps.sh
    configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=ON \
      -DVANTREL_WERROR=ON -DVANTREL_RELEASE_CHECKS=ON
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
    ;;
  package)
    bash tools/install-deps.sh
    if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
      echo "warning: the working tree has uncommitted changes; the artifacts are named after commit" \
        "$(git rev-parse --short HEAD) but do not match it" >&2
    fi
    release_build build/package-amd64
    release_build build/package-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
    rm -rf dist
    bash tools/make-release.sh build/package-amd64 dist
    bash tools/make-release.sh build/package-arm64 dist
    ls -l dist
    cat dist/SHA256SUMS
    ;;
  *)
    echo "usage: $0 demo|test|package" >&2
    exit 2
    ;;
esac
