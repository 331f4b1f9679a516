#!/usr/bin/env bash
# The main job, end to end: starts the demo service on a free loopback port, calls Complete and then
# GetKeyInfoFromView through Vantrel in debug mode with the sample argument file, shows each result
# file, and stops the service again. The service logs what it receives on the same terminal, so the
# call shows from both ends.
#
#   tools/demo.sh [VANTREL [DEMO_SERVICE [WORK_DIR]]]
#   defaults: build/release/Vantrel, build/release/tools/DemoService, build/demo
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
vantrel=$(realpath "${1:-$root/build/release/Vantrel}")
service=$(realpath "${2:-$root/build/release/tools/DemoService}")
work=${3:-$root/build/demo}
mkdir -p "$work"
work=$(cd "$work" && pwd)
rm -f "$work/port" "$work/VantrelResult.ini"

service_pid=""
stop_service() {
  [ -n "$service_pid" ] || return 0
  kill -TERM "$service_pid" 2>/dev/null || true
  for _ in $(seq 50); do  # at most 5 s
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  echo "DemoService (pid $service_pid) stopped."
  service_pid=""
}
trap stop_service EXIT
trap 'exit 130' INT TERM

# --lifetime: should this script be killed outright, the service still ends by itself.
"$service" --port-file "$work/port" --lifetime 300 &
service_pid=$!
for _ in $(seq 100); do  # at most 10 s
  [ -s "$work/port" ] && break
  kill -0 "$service_pid" 2>/dev/null || { echo "demo: DemoService did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/port" ] || { echo "demo: DemoService did not listen within 10 s" >&2; exit 1; }
port=$(cat "$work/port")

cd "$work"
cp "$root/examples/Vantrel.ini" Vantrel.ini
echo
echo "\$ Vantrel -v"
"$vantrel" -v
echo
echo "The station writes its argument file (a copy of examples/Vantrel.ini):"
echo "\$ cat Vantrel.ini"
cat Vantrel.ini

for function in Complete GetKeyInfoFromView; do
  echo
  echo "\$ Vantrel -d -p $port -f $function"
  "$vantrel" -d -p "$port" -f "$function"
  echo "Vantrel ended with exit status 0; the station reads the result file:"
  echo "\$ cat VantrelResult.ini"
  cat VantrelResult.ini
done
echo
