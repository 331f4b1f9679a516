#!/usr/bin/env bash
# The whole call, as a station makes it: CPU time per run of `Vantrel -f Complete` against the loopback
# test server, beside curl sending the same POST to the same server and a minimal raw-socket C client
# (bench/RawPostClient.c), the floor: once for the exchange alone, once also writing and flushing a
# result file as every successful run must. CPU time is user + system time of the process, from hyperfine.
#
#   bench/whole_call.sh [RUNS]          default 500 runs of each
#
# Builds the release binary and the test server in build/release (or $VANTREL_BENCH_BUILD) first, linked
# as VANTREL_LINKING says when it is set in the environment (static, static-pie, static-runtime or shared), else as
# that build directory is configured.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-500}
build=${VANTREL_BENCH_BUILD:-build/release}

for tool in hyperfine curl cc python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run tools/install-deps.sh bench" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF \
  ${VANTREL_LINKING:+-DVANTREL_LINKING=$VANTREL_LINKING} >/dev/null
cmake --build "$build" --target Vantrel TestServer >/dev/null

source bench/complete_call.sh
cc -O2 -o "$work/RawPostClient" bench/RawPostClient.c

start_test_server "$build/tools/TestServer" 3600

vantrel=("$build/Vantrel" -f Complete -p "$port" -i "$work/Vantrel.ini" -o "$work/VantrelResult.ini")
# One call first: it must succeed, and what it sends is what the other two clients send.
timeout 20 "${vantrel[@]}" || { echo "Vantrel failed; no benchmark" >&2; exit 1; }
cp "$work/record/request-1" "$work/request"
take_envelope "$work/request"
curl_call=(curl -q -s --max-time 10 -o /dev/null -H 'User-Agent: VantrelClient-TE' -H 'Content-Type: text/xml; charset=utf-8'
           -H "Soapaction: $action" -H 'Accept-Encoding: gzip' -H 'Accept:' --data-binary "@$work/envelope" "$url")
timeout 20 "${curl_call[@]}"
raw_call=("$work/RawPostClient" "$port" "$work/request")
timeout 20 "${raw_call[@]}"
raw_file_call=("$work/RawPostClient" "$port" "$work/request" "$work/RawResult.ini")

quote() { printf '%q ' "$@"; }
hyperfine -N --style none --warmup 20 --runs "$runs" --export-json "$work/times.json" \
  -n Vantrel "$(quote "${vantrel[@]}")" -n curl "$(quote "${curl_call[@]}")" \
  -n raw-socket "$(quote "${raw_call[@]}")" -n raw+file "$(quote "${raw_file_call[@]}")" >/dev/null

echo "Vantrel linked: $(grep '^VANTREL_LINKING:' "$build/CMakeCache.txt" | cut -d= -f2);" \
  "shared libraries: $(objdump -p "$build/Vantrel" | awk '$1 == "NEEDED" {printf "%s ", $2}')"
python3 - "$work/times.json" <<'EOF'
import json, sys
results = {r['command']: r for r in json.load(open(sys.argv[1]))['results']}
cpu = {name: (r['user'] + r['system']) * 1000 for name, r in results.items()}
print(f"{'client':<12}{'CPU ms/call':>12}{'user':>8}{'system':>8}{'wall ms':>9}")
for name, r in results.items():
    print(f"{name:<12}{cpu[name]:>12.2f}{r['user']*1000:>8.2f}{r['system']*1000:>8.2f}{r['mean']*1000:>9.2f}")
print(f"Vantrel / curl       = {cpu['Vantrel'] / cpu['curl']:.2f}  (goal: at most 0.33)")
print(f"Vantrel / raw-socket = {cpu['Vantrel'] / cpu['raw-socket']:.2f}  (goal: at most 1.5)")
print(f"Vantrel / raw+file   = {cpu['Vantrel'] / cpu['raw+file']:.2f}  (the same work, result file included)")
EOF
