#!/usr/bin/env bash
# Load on the headless host, loopback only.
#   bench/http-host/run.sh [baseline-host-binary]   (QB_BENCH_JOBS caps the build's jobs)
# Builds build-bench (release, with benchmarks), then for the baseline (when given, e.g. a
# quillberg-http-host built from an earlier commit) and for this tree's host:
#  1. 50 keep-alive clients x 200 system_info calls: throughput, p50, p99;
#  2. the same clients x 20 calls while 200 event streams are held open;
#  3. the same clients x 20 calls while 70 unauthenticated sockets send a byte every 2 s;
#  4. one client, 2000 calls in a row (the host's figure beside the bridge benchmark), and the
#     same against the HTTP library's own server answering as many bytes at once (the floor),
#     with the ratio of the two medians.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-bench"
jobs=${QB_BENCH_JOBS:-$(nproc)}
case "$jobs" in '' | *[!0-9]* | 0) echo "QB_BENCH_JOBS must be a positive number of build jobs, not '$jobs'" >&2; exit 2 ;; esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF \
  -DQB_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target quillberg-http-host qb-bench-http-load >/dev/null
load="$build/qb-bench-http-load"

work=$(mktemp -d)
host_pid=""
cleanup() { [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share"
export QUILLBERG_QB_BIN="$work/no-qb" QUILLBERG_DAEMON_URL="http://127.0.0.1:9"
token=bench-$RANDOM$RANDOM

start_host() {  # binary [args]; sets host_pid and port (args replace the host's own)
  : >"$work/out"
  if [ $# -gt 1 ]; then
    "$@" >"$work/out" 2>/dev/null &
  else
    "$1" --listen 127.0.0.1:0 --token "$token" >"$work/out" 2>/dev/null &
  fi
  host_pid=$!
  for _ in $(seq 100); do grep -q "^listening on" "$work/out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/out" | head -1)
  [ -n "$port" ] || { echo "the host did not start"; exit 1; }
}
stop_host() {
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  host_pid=""
}

run_one() {  # label binary; a fresh host for each phase
  local label=$1 bin=$2 phase args
  echo "== $label"
  for phase in "load|--clients 50 --calls 200" "streams|--clients 50 --calls 20 --streams 200" \
               "slow|--clients 50 --calls 20 --slow 70" "one client|--clients 1 --calls 2000"; do
    args=${phase#*|}
    start_host "$bin"
    # shellcheck disable=SC2086
    printf '%-11s %s\n' "${phase%%|*}:" "$("$load" --port "$port" --token "$token" $args || true)"
    stop_host
  done
}

one_client() {  # binary [args]; the p50 of one client's 2000 calls
  start_host "$@"
  "$load" --port "$port" --token "$token" --clients 1 --calls 2000 | sed -n 's/.*p50 \([0-9.]*\) ms.*/\1/p' || true
  stop_host
}

if [ $# -ge 1 ]; then run_one "baseline ($1)" "$1"; fi
run_one "this tree" "$build/quillberg-http-host"

# The library's floor: the size of the host's answer, from a call of its own.
start_host "$build/quillberg-http-host"
bytes=$(curl -s -X POST -H "X-Quillberg-Token: $token" -H 'Content-Type: application/json' \
  -d '{}' "http://127.0.0.1:$port/api/cmd/system_info" | wc -c)
stop_host
bare=$(one_client "$load" --bare-server "$bytes")
echo "== one client against the HTTP library's own server ($bytes bytes an answer): p50 $bare ms"
for label_bin in ${1:+"baseline|$1"} "this tree|$build/quillberg-http-host"; do
  p50=$(one_client "${label_bin#*|}")
  awk -v l="${label_bin%%|*}" -v h="$p50" -v b="$bare" \
    'BEGIN { printf "%-10s one client p50 %s ms = %.2f x the library'"'"'s own\n", l ":", h, h / b }'
done
