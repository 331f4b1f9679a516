#!/usr/bin/env bash
# The main job, end to end: starts the demo service on a free loopback port, calls Complete and then
# GetKeyInfoFromView through Vantrel in debug mode with the sample argument file, shows each result
# file, and stops the service again. The service logs what it receives on the same terminal, so the
# call shows from both ends. With --https the service speaks https, with a certificate it makes for
# 127.0.0.1 under an authority of its own, whose certificate Vantrel is told to trust (SSL_CERT_FILE),
# and Vantrel calls it with -s https://127.0.0.1.
#
#   tools/demo.sh [--https] [VANTREL [DEMO_SERVICE [WORK_DIR]]]
#   defaults: build/release/Vantrel, build/release/tools/DemoService, build/demo
set -euo pipefail
https=false
if [ "${1:-}" = --https ]; then
  https=true
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
vantrel=$(realpath "${1:-$root/build/release/Vantrel}")
service=$(realpath "${2:-$root/build/release/tools/DemoService}")
work=${3:-$root/build/demo}
mkdir -p "$work"
work=$(cd "$work" && pwd)
rm -f "$work/port" "$work/VantrelResult.ini" "$work/demo-ca.pem"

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

# A Vantrel without the https server form would take "https" for a host name and ask the resolver for
# it. A run shows its service URL in debug mode and tries where its result file goes before it calls,
# so a run whose result file would go into a missing folder shows the URL it would call, and ends
# before anything goes over the network.
if $https; then
  rm -rf "$work/no-such-folder"
  probe=$("$vantrel" -d -s https://127.0.0.1 -p 443 -f Complete -i "$root/examples/Vantrel.ini" \
    -o "$work/no-such-folder/VantrelResult.ini" 2>&1 || true)
  if ! grep -q "WebSvcUrl:.https://127\.0\.0\.1[:/]" <<<"$probe"; then
    echo "demo: $vantrel does not call https://127.0.0.1 for -s https://127.0.0.1; it said:" >&2
    printf '%s\n' "$probe" >&2
    exit 1
  fi
fi

tls=()
if $https; then tls=(--tls-ca-file "$work/demo-ca.pem"); fi
# --lifetime: should this script be killed outright, the service still ends by itself.
"$service" --port-file "$work/port" --lifetime 300 "${tls[@]}" &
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
  if $https; then
    echo "\$ SSL_CERT_FILE=demo-ca.pem Vantrel -d -s https://127.0.0.1 -p $port -f $function"
    SSL_CERT_FILE=demo-ca.pem "$vantrel" -d -s https://127.0.0.1 -p "$port" -f "$function"
  else
    echo "\$ Vantrel -d -p $port -f $function"
    "$vantrel" -d -p "$port" -f "$function"
  fi
  echo "Vantrel ended with exit status 0; the station reads the result file:"
  echo "\$ cat VantrelResult.ini"
  cat VantrelResult.ini
done
echo
