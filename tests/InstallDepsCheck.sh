#!/usr/bin/env bash
# Checks tools/install-deps.sh: what each command installs (the demo nothing but what building and the
# demo need: no arm64 package, no cross compiler, no Mono, no packaging or test tools; package the
# cross build and the packaging tools but not the test tools), and that with a command's packages
# installed it neither calls apt-get nor changes dpkg's architectures, the arm64 packages of a multiarch
# installation included. apt-get, apt, sudo and dpkg --add-architecture are replaced by stand-ins that
# record the call and fail.
#   InstallDepsCheck.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail

source=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/bin"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

list() { bash "$source/tools/install-deps.sh" --list "$1"; }
for command in demo test package bench; do
  list "$command" >"$scratch/$command.list" || fail "install-deps.sh --list $command failed"
done
# What each set must hold, and what it must not: a regular expression over its lines.
while read -r command must must_not; do
  for package in ${must//,/ }; do
    grep -qx -- "$package" "$scratch/$command.list" || fail "$command does not install $package"
  done
  if grep -E -- "$must_not" "$scratch/$command.list" >"$scratch/unwanted"; then
    fail "$command installs $(tr '\n' ' ' <"$scratch/unwanted")"
  fi
done <<'SETS'
demo    g++,cmake,ninja-build,libssl-dev,zlib1g-dev,libboost-dev,python3                           (:arm64|aarch64|mono|qemu|rpm|lintian|gtest|clang-format)
package g++,libssl-dev,g++-aarch64-linux-gnu,libssl-dev:arm64,libc6-dev:arm64,libstdc++-12-dev:arm64,libstdc++6:arm64,rpm,dpkg-dev,git,gnupg,reprepro,createrepo-c  (mono|qemu|lintian|rpmlint|gtest|clang-format)
test    libgtest-dev,clang-format-14,lintian,rpmlint,qemu-user-static,mono-devel,libstdc++6:arm64      ^$
bench   libbenchmark-dev,hyperfine,curl                                                              (:arm64|mono|qemu)
SETS
bash "$source/tools/install-deps.sh" nonsense 2>/dev/null && fail "install-deps.sh accepts an unknown command"

# Stand-ins that record a call and fail; dpkg itself answers everything but --add-architecture.
for tool in apt-get apt sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$scratch" >"$scratch/bin/$tool"
done
printf '#!/bin/sh\ncase " $* " in *" --add-architecture "*) echo "dpkg $*" >>"%s/calls"; exit 1 ;; esac\nexec %s "$@"\n' \
  "$scratch" "$(command -v dpkg)" >"$scratch/bin/dpkg"
chmod +x "$scratch/bin"/*

native=$(dpkg --print-architecture)
installed() {  # name[:arch]: whether dpkg has it installed, asked on its own for each
  local spelling status
  for spelling in "$1" "$1:$native" "$1:all"; do
    [[ $1 == *:* && $spelling != "$1" ]] && continue
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$spelling" 2>/dev/null) || continue
    [[ $status == ii* ]] && return 0
  done
  return 1
}
for command in demo package test; do
  missing=()
  while read -r package; do installed "$package" || missing+=("$package"); done <"$scratch/$command.list"
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$command: not all installed here (${missing[*]}); the check without apt-get is left out"
    continue
  fi
  : >"$scratch/calls"
  PATH="$scratch/bin:$PATH" bash "$source/tools/install-deps.sh" "$command" </dev/null >"$scratch/out" 2>&1 ||
    fail "install-deps.sh $command with everything installed failed: $(cat "$scratch/out")"
  [ ! -s "$scratch/calls" ] || fail "install-deps.sh $command with everything installed ran: $(cat "$scratch/calls")"
done

[ "$failures" -eq 0 ] || exit 1
echo "install-deps.sh: the sets of demo, test, package and bench hold what they should"
