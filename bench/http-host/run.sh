#!/usr/bin/env bash
# Load on the headless host, loopback only.
#   bench/http-host/run.sh [baseline-host-binary]
# Builds build-bench (release, with benchmarks), then for the baseline (when given, e.g. a
# quillberg-http-host built from an earlier commit) and for this tree's host:
#  1. 50 keep-alive clients x 200 system_info calls: throughput, p50, p99;
#  2. the same clients x 20 calls while 200 event streams are held open;
#  3. the same clients x 20 calls while 70 unauthenticated sockets send a byte every 2 s;
#  4. one client, 2000 calls in a row (the host's figure beside the bridge benchmark).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF \
  -DQB_BUILD_BENCH=ON -DQB_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target quillberg-http-host qb-bench-http-load >/dev/null
load="$build/qb-bench-http-load"

work=$(mktemp -d)
host_pid=""
cleanup() { [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share"
export QUILLBERG_QB_BIN="$work/no-qb" QUILLBERG_DAEMON_URL="http://127.0.0.1:9"
token=bench-$RANDOM$RANDOM

run_one() {  # label binary
  local label=$1 bin=$2 port
  "$bin" --listen 127.0.0.1:0 --token "$token" >"$work/out" 2>/dev/null &
  host_pid=$!
  for _ in $(seq 100); do grep -q "^listening on" "$work/out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/out" | head -1)
  [ -n "$port" ] || { echo "$label: the host did not start"; return 1; }
  echo "== $label"
  echo "load:       $("$load" --port "$port" --token "$token" --clients 50 --calls 200 || true)"
  echo "streams:    $("$load" --port "$port" --token "$token" --clients 50 --calls 20 --streams 200 || true)"
  echo "slow:       $("$load" --port "$port" --token "$token" --clients 50 --calls 20 --slow 70 || true)"
  echo "one client: $("$load" --port "$port" --token "$token" --clients 1 --calls 2000 || true)"
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  host_pid=""
}

if [ $# -ge 1 ]; then run_one "baseline ($1)" "$1"; fi
run_one "this tree" "$build/quillberg-http-host"
