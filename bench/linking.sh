#!/usr/bin/env bash
# The price of each way to link the binary, on the whole call as a station makes it: CPU time (user +
# system) and minor page faults per run of `Vantrel -f Complete` against the loopback test server, for
# the static-pie build (the RPM package and the tarball), the static build that is not
# position-independent, and the shared build (the Debian package), beside curl sending the same POST.
# The runs are interleaved: each round runs every client once, in a shuffled order, so that whatever else
# loads the machine meets all of them alike. Medians and the ratios between them are printed, with the
# machine's load before and after.
#
#   bench/linking.sh [ROUNDS [NAME=BINARY...]]     default 2000 rounds
#
# Builds the three binaries and the test server in build/bench-linking-* first. Each NAME=BINARY adds a
# Vantrel binary built elsewhere to the rounds (another commit's, say), under that name.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-2000}
shift $(($# > 0 ? 1 : 0))
extra=("$@")

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run tools/install-deps.sh bench" >&2; exit 1; }
done
for linking in static-pie static shared; do
  cmake -S . -B "build/bench-linking-$linking" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF \
    -DVANTREL_LINKING=$linking >/dev/null
  cmake --build "build/bench-linking-$linking" --target Vantrel TestServer >/dev/null
done

source bench/complete_call.sh
start_test_server build/bench-linking-static/tools/TestServer 7200

# One call of each binary first: each must succeed; what they send is what curl sends.
for linking in static-pie static shared; do
  timeout 20 "build/bench-linking-$linking/Vantrel" -f Complete -p "$port" -i "$work/Vantrel.ini" \
    -o "$work/VantrelResult.ini" || { echo "the $linking binary failed; no benchmark" >&2; exit 1; }
done
take_envelope "$work/record/request-1"

python3 - "$rounds" "$work" "$port" "$url" "$action" "${extra[@]}" <<'EOF'
import os, random, statistics, subprocess, sys, time

rounds, work, port, url, action = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
def vantrel(binary):
    return [binary, "-f", "Complete", "-p", port, "-i", f"{work}/Vantrel.ini", "-o", f"{work}/VantrelResult.ini"]
clients = {
    "static-pie": vantrel("build/bench-linking-static-pie/Vantrel"),
    "static": vantrel("build/bench-linking-static/Vantrel"),
    "shared (.deb)": vantrel("build/bench-linking-shared/Vantrel"),
    "curl": ["curl", "-q", "-s", "--max-time", "10", "-o", "/dev/null", "-H", "User-Agent: VantrelClient-TE",
             "-H", "Content-Type: text/xml; charset=utf-8", "-H", f"Soapaction: {action}", "-H", "Accept-Encoding: gzip",
             "-H", "Accept:", "--data-binary", f"@{work}/envelope", url],
}
for name, _, binary in (argument.partition("=") for argument in sys.argv[6:]):
    clients[name] = vantrel(binary)

def run(command):
    """CPU time (ms), minor page faults and wall time (ms) of one run, from the kernel's accounting."""
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = (time.perf_counter() - started) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command[0]} failed")
    return (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_minflt, wall

def load():
    return open("/proc/loadavg").read().split()[:3]

random.seed(1)
names = list(clients)
for _ in range(20):  # warm-up: the page cache, the server
    for name in names:
        run(clients[name])
before = load()
results = {name: [] for name in names}
started = time.time()
for _ in range(rounds):
    random.shuffle(names)
    for name in names:
        results[name].append(run(clients[name]))
after = load()

print(f"{rounds} interleaved rounds in {time.time() - started:.0f} s on {os.cpu_count()} cores;"
      f" load average (1, 5, 15 min) before {' '.join(before)}, after {' '.join(after)}")
print(f"{'client':<24}{'CPU ms median':>14}{'mean':>8}{'p10':>8}{'p90':>8}{'minor faults':>14}{'wall ms':>9}")
median = {}
for name in clients:
    cpu = sorted(r[0] for r in results[name])
    median[name] = statistics.median(cpu)
    print(f"{name:<24}{median[name]:>14.2f}{statistics.mean(cpu):>8.2f}{cpu[len(cpu) // 10]:>8.2f}"
          f"{cpu[len(cpu) * 9 // 10]:>8.2f}{statistics.median(r[1] for r in results[name]):>14.0f}"
          f"{statistics.median(r[2] for r in results[name]):>9.2f}")
print(f"static-pie / static       = {median['static-pie'] / median['static']:.2f}  (target: at most 1.2)")
print(f"shared (.deb) / static    = {median['shared (.deb)'] / median['static']:.2f}")
print(f"shared (.deb) / curl      = {median['shared (.deb)'] / median['curl']:.2f}")
print(f"static-pie / curl         = {median['static-pie'] / median['curl']:.2f}")
EOF
