#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking and the demo need: only those that
# are missing, so that a second run does nothing. Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build make pkg-config
  libboost-dev libssl-dev zlib1g-dev ca-certificates
  # tests and benchmarks
  libgtest-dev libbenchmark-dev libpcre2-dev python3 curl hyperfine time
  # the formatting check: the clang-format the tree is formatted with
  clang-format-14
  # the Debian package and its manual page: cpack's dependency scan, unpacking, checking
  dpkg-dev file binutils groff-base man-db lintian
  # release artifacts: the arm64 binary cross-compiled against Debian's arm64 OpenSSL and zlib, run by
  # qemu's user-mode emulator in the tests; the RPM package and its check
  g++-aarch64-linux-gnu libssl-dev:arm64 zlib1g-dev:arm64 qemu-user-static rpm rpmlint
  # interop tests against Mono's ASMX stack: the ASP.NET host, and the C# compiler and Mono.Cecil
  # that the host's patched copy and the service page are built with (about 280 MB)
  mono-xsp4 mono-devel
)

# The arm64 libraries come from Debian's multiarch archive, which apt only offers once the architecture
# is added (the package lists are then read again below).
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "Adding the arm64 architecture to dpkg" >&2
  "${sudo[@]}" dpkg --add-architecture arm64
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
