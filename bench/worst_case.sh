#!/usr/bin/env bash
# The worst a peer or a station file can do to one run: peak memory (maximum resident set size) and wall
# time of a whole run of the release binary, at the limits, against the loopback test server. Each case
# runs once without and once with -d (debug mode also formats the whole result set for the log). The
# peers whose framing never ends (a chunk-size line, a trailer, interim replies, a proxy's answer) run
# with -t 10, so that a client without a bound on them ends at the time limit too, and under an
# address-space limit of 1 GiB, so that one cannot take the machine's memory.
#
#   bench/worst_case.sh [CASE...]      (only the named cases, such as endless-trailer)
#
# Builds the release binary and the test server in build/release (or $VANTREL_BENCH_BUILD) first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTREL_BENCH_BUILD:-build/release}

for tool in python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run tools/install-deps.sh bench" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time: run tools/install-deps.sh bench" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF >/dev/null
cmake --build "$build" --target Vantrel TestServer >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
limit=$((16 << 20))

# The reply scripts: every body is as large as the limit allows (or, for the failing cases, larger).
python3 - "$work" "$limit" <<'EOF'
import sys
work, limit = sys.argv[1], int(sys.argv[2])

def repeat(unit, size=limit):
    return f"body-repeat {size // len(unit)} {unit}\n"

def up_to_limit(element, room=limit):  # element(i) for i = 0, 1, ... as long as the body stays within room
    lines, size, i = [], 0, 0
    while size + len(element(i)) <= room:
        lines.append(f"body {element(i)}\n")
        size += len(element(i))
        i += 1
    return "".join(lines)

scripts = {
    # Built to defeat the matcher's index: short periodic runs of tags.
    "nested-tags": "gzip\n" + repeat("<a><a>x</a>"),
    "open-tags": "gzip\n" + repeat("<a>"),
    "close-tags": "gzip\n" + repeat("<a>x</a"),
    # Every start tag with a namespace part that runs to the end of a very long line.
    "namespace-line": "gzip\n" + repeat('<a xmlns="u">x</a>'),
    # Closing names of every length of '<' up to 300, over and over: the slowest shape found for the
    # matcher's suffix-sorting search; and the same for names with a namespace part, after a sixteenth
    # that makes the indexed search give up.
    "staircase": "gzip\n" + up_to_limit(lambda i: "x</" + "<" * ((i + 1) % 300) + ">"),
    "namespace-staircase": "gzip\n" + repeat("<a><a>x</a>", limit // 16) +
        up_to_limit(lambda i: "<" * ((i + 1) % 300) + "a xmlns=>x</" + "<" * ((i + 1) * 7 % 300) + "a>",
                    limit - limit // 16 // 11 * 11),
    # Many distinct leaf elements: a result set as large as a reply can make it.
    "distinct-leaves": "gzip\n" + up_to_limit(lambda i: f"<k{i}>{i}</k{i}>"),
    # The key-information parser's patterns, with and without matches.
    "key-pairs": "gzip\n" + up_to_limit(lambda i: f"<InfoName>N{i}</InfoName><InfoValue>V</InfoValue>"),
    "key-unpaired": "gzip\n" + repeat("<InfoName>x</InfoName><a>"),
    # What ends at the limit instead of filling the memory.
    "gzip-bomb": "gzip\n" + repeat("0", 16 * limit),
    "endless-chunked": "framing chunked\n" + repeat("x", limit + 4096),
    "announced-20GB": "framing none\nheader Content-Length: 20000000000\n" + repeat("x", 1 << 20),
}
# Peers that stream one piece of the framing without end: after the start (raw), the endless text.
chunked = "raw HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
endless = {
    "endless-size-line": chunked + "1\nendless f\n",
    "endless-zeros": chunked + "0\nendless 0\n",
    "endless-extension": chunked + "1;name=\nendless v\n",
    "endless-trailer": chunked + "1\\r\\nx\\r\\n0\\r\\n\nendless X-Trailer: a\\r\\n\n",
    "long-lines-in-all": chunked + "\nendless 1;" + "e" * 4000 + "\\r\\nx\\r\\n\n",
    "tiny-chunks": chunked + "\nendless 1\\r\\nx\\r\\n\n",  # the most parser steps a byte
    "endless-interim": "raw \nendless HTTP/1.1 100 Continue\\r\\n\\r\\n\n",
    "endless-headers": "raw HTTP/1.1 200 OK\\r\\n\nendless X-Header: a\\r\\n\n",
    # A redirect to https, whose hop goes through the proxy (the same server), whose answer never ends;
    # twice, for the run with -d.
    "endless-tunnel-head": 2 * ("status 302 Found\nheader Location: https://service.invalid/\nnext\n"
        "raw HTTP/1.1 200 Connection established\\r\\n\nendless X-Header: a\\r\\n\nnext\n"),
}
for name, script in endless.items():
    with open(f"{work}/{name}.script", "w") as f:
        f.write(script)
for name, script in scripts.items():
    with open(f"{work}/{name}.script", "w") as f:
        f.write("status 200 OK\n" + script)
# Argument files: sixteen keys that each resolve to 1 MiB (all that is allowed), and three thousand.
big = "v" * (1 << 20)
for name, keys in (("args-16MiB", 16), ("args-3000MiB", 3000)):
    with open(f"{work}/{name}.ini", "w") as f:
        f.write(f"[DEFAULT]\nbig = {big}\n[SFC]\n" + "".join(f"k{i} = %(big)s\n" for i in range(keys)))
EOF
printf '[SFC]\nUnitSerialNumber = SN01\nStation = T3\n' >"$work/Vantrel.ini"

only=("$@")
run_case() {  # name script function [args...]; $limits: what to run the binary with, besides -t 0
  local name=$1 script=$2 function=$3; shift 3
  if [ ${#only[@]} -gt 0 ] && ! printf '%s\n' "${only[@]}" | grep -qxF "$name"; then return; fi
  local limits=${limits:--t 0}
  mkfifo "$work/control"
  "$build/tools/TestServer" --script "$script" --lifetime 600 <"$work/control" >"$work/port" &
  local server=$!
  exec 4>"$work/control"
  for _ in $(seq 600); do [ -s "$work/port" ] && break; sleep 0.05; done
  local port; port=$(awk '{print $2}' "$work/port")
  for debug in "" "-d"; do
    local status=0
    (
      [ -z "${address_space_kb:-}" ] || ulimit -v "$address_space_kb"
      # shellcheck disable=SC2086  # $limits and $debug are lists of words
      exec /usr/bin/time -f '%M %e' -o "$work/time" env ${proxy:+-u NO_PROXY -u no_proxy HTTPS_PROXY=127.0.0.1:$port} "$build/Vantrel" \
        $debug $limits -p "$port" -f "$function" -i "$work/Vantrel.ini" -o "$work/VantrelResult.ini" "$@"
    ) >"$work/out" 2>&1 || status=$?
    read -r kb seconds < <(tail -n 1 "$work/time")
    local verdict; verdict=$(grep -o '\[ERR\].*' "$work/out" | cut -c8-100 || true)
    printf '%-20s %-3s %6s %7d MiB %7.2f s  %s\n' "$name" "${debug:-   }" "$status" $((kb / 1024)) "$seconds" \
      "${verdict:-result file $(stat -c %s "$work/VantrelResult.ini") bytes}"
  done
  exec 4>&-
  wait "$server" 2>/dev/null || true
  rm -f "$work/control" "$work/port"
}

printf '%-20s %-3s %6s %11s %9s  %s\n' case -d status "peak RSS" time outcome
for name in nested-tags open-tags close-tags namespace-line staircase namespace-staircase distinct-leaves gzip-bomb endless-chunked announced-20GB; do
  run_case "$name" "$work/$name.script" Complete
done
for name in nested-tags staircase key-pairs key-unpaired; do
  run_case "$name (key)" "$work/$name.script" GetKeyInfoFromView
done
for name in args-16MiB args-3000MiB; do
  run_case "$name" "$work/distinct-leaves.script" Complete -i "$work/$name.ini"
done
for name in endless-size-line endless-zeros endless-extension endless-trailer long-lines-in-all tiny-chunks \
  endless-interim endless-headers; do
  limits="-t 10" address_space_kb=$((1 << 20)) run_case "$name" "$work/$name.script" Complete
done
limits="-t 10" address_space_kb=$((1 << 20)) proxy=1 run_case endless-tunnel-head "$work/endless-tunnel-head.script" \
  Complete
