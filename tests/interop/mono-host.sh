#!/usr/bin/env bash
# Mono serving the interop service on loopback. STACK asmx, the default, is the ASMX page under Mono's
# ASP.NET host (xsp4); wcf is the WCF service (wcf/WebService.cs) self-hosted with ServiceHost.
#
#   mono-host.sh [STACK] prepare DIR        build the host and the service into DIR
#   mono-host.sh [STACK] run DIR [PORT]     serve in the foreground until stopped (PORT 0, the default,
#                                           lets the system choose; the host prints "Listening on port: N")
#   mono-host.sh [STACK] start DIR [PORT]   serve in the background; prints the service URL once it serves
#   mono-host.sh stop DIR                   stop what start started
#
# What the service's methods received is appended to DIR/received.log, one line per call.
# Debian 12's xsp4 refers to TLS types that Mono 6.8 removed, so the ASMX host is a copy of it whose
# references point at stand-ins (host/XspTlsStubs.cs, host/PatchXsp.cs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
xsp=/usr/lib/mono/4.5/xsp4.exe

usage() {
  sed -n '4,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

prepare() {  # DIR
  local dir=$1 cecil
  cecil=$(ls /usr/lib/mono/gac/Mono.Cecil/*/Mono.Cecil.dll 2>/dev/null | sort -V | tail -n 1)
  for need in mono mcs; do
    command -v $need >/dev/null || { echo "mono-host.sh: $need is missing (run tools/install-deps.sh)" >&2; exit 1; }
  done
  [ -f "$xsp" ] || { echo "mono-host.sh: $xsp is missing (run tools/install-deps.sh)" >&2; exit 1; }
  [ -n "$cecil" ] || { echo "mono-host.sh: Mono.Cecil is missing (run tools/install-deps.sh)" >&2; exit 1; }
  mkdir -p "$dir/bin" "$dir/tmp"
  mcs -nologo -target:library -out:"$dir/bin/XspTlsStubs.dll" "$here/host/XspTlsStubs.cs"
  mcs -nologo -r:"$cecil" -out:"$dir/bin/PatchXsp.exe" "$here/host/PatchXsp.cs"
  MONO_PATH=$(dirname "$cecil") mono "$dir/bin/PatchXsp.exe" "$xsp" "$dir/bin/xsp4.exe"
  rm -rf "$dir/site"
  cp -R "$here/site" "$dir/site"
}

prepare_wcf() {  # DIR
  local dir=$1
  command -v mcs >/dev/null || { echo "mono-host.sh: mcs is missing (run tools/install-deps.sh)" >&2; exit 1; }
  mkdir -p "$dir/bin" "$dir/tmp"
  mcs -nologo -r:System.ServiceModel -r:System.Runtime.Serialization -out:"$dir/bin/WebService.exe" \
    "$here/wcf/WebService.cs"
}

run_wcf() {  # DIR PORT
  local dir=$1 port=$2
  [ -f "$dir/bin/WebService.exe" ] || { echo "mono-host.sh: run 'wcf prepare $dir' first" >&2; exit 1; }
  export TMPDIR="$dir/tmp" INTEROP_RECEIVED_LOG="$dir/received.log"
  export HOME=${HOME:-$dir/tmp}
  exec mono "$dir/bin/WebService.exe" "$port"
}

run() {  # DIR PORT
  local dir=$1 port=$2
  [ -f "$dir/bin/xsp4.exe" ] || { echo "mono-host.sh: run 'prepare $dir' first" >&2; exit 1; }
  # The host maps "/" to its working directory. The application domain it creates finds the patched
  # host and the stand-ins through MONO_PATH; compiled pages go to DIR/tmp, not the shared /tmp.
  cd "$dir/site"
  export MONO_PATH="$dir/bin" TMPDIR="$dir/tmp" INTEROP_RECEIVED_LOG="$dir/received.log"
  export HOME=${HOME:-$dir/tmp}
  # --nonstop: without it the host stops at the end of standard input, at once when there is none.
  exec mono "$dir/bin/xsp4.exe" --address 127.0.0.1 --port "$port" --nonstop
}

start() {  # DIR PORT
  local dir=$1 port=$2 listening=""
  if [ -f "$dir/host.pid" ] && kill -0 "$(cat "$dir/host.pid")" 2>/dev/null; then
    echo "mono-host.sh: already running (pid $(cat "$dir/host.pid"))" >&2
    exit 1
  fi
  : > "$dir/host.log"
  setsid bash "$0" "$stack" run "$dir" "$port" >"$dir/host.log" 2>&1 </dev/null &
  echo $! > "$dir/host.pid"
  for _ in $(seq 600); do  # at most 60 s
    listening=$(sed -n 's/^Listening on port: \([0-9]*\).*/\1/p' "$dir/host.log")
    [ -n "$listening" ] && break
    kill -0 "$(cat "$dir/host.pid")" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$listening" ]; then
    echo "mono-host.sh: the host did not start:" >&2
    cat "$dir/host.log" >&2
    stop "$dir"
    exit 1
  fi
  local url="http://127.0.0.1:$listening/Ostrand.WebService/WebService.asmx"
  # The first request compiles the ASMX page; make it now, not in the first call that is looked at.
  [ "$stack" = wcf ] || curl -sS -m 60 -o /dev/null "$url?wsdl"
  echo "$url"
}

stop() {  # DIR
  local dir=$1 pid
  [ -f "$dir/host.pid" ] || return 0
  pid=$(cat "$dir/host.pid")
  # setsid made the host the leader of its own process group: stop the group, compilers included.
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 100); do  # at most 10 s
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  rm -f "$dir/host.pid"
}

stack=asmx
case "${1:-}" in asmx | wcf) stack=$1 && shift ;; esac
[ $# -ge 2 ] || usage
command=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
port=${3:-0}
case "$stack $command" in
  "asmx prepare") prepare "$dir" ;;
  "wcf prepare") prepare_wcf "$dir" ;;
  "asmx run") run "$dir" "$port" ;;
  "wcf run") run_wcf "$dir" "$port" ;;
  *" start") start "$dir" "$port" ;;
  *" stop") stop "$dir" ;;
  *) usage ;;
esac
