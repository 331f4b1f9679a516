#!/usr/bin/env bash
# The two things a newcomer runs:
#   ./build.sh demo   install what is missing, build, and make a real call against the demo service
#   ./build.sh test   install what is missing, build with sanitizers, and run every test
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)

configure_and_build() {  # build-dir, cmake options...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "${1:-}" in
  demo)
    bash tools/install-deps.sh
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF
    bash tools/demo.sh build/release/Vantrel build/release/tools/DemoService build/demo
    ;;
  test)
    bash tools/install-deps.sh
    configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=ON -DVANTREL_WERROR=ON
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
