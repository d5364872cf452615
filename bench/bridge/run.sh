#!/usr/bin/env bash
# Bridge round trip and idle memory of the desktop program, under Xvfb.
#   bench/bridge/run.sh [calls]        (default 2000 calls)
# Builds build-bench (release, with benchmarks), then:
#  1. runs quillberg-desktop-e2e, whose page makes N system_info calls through the real web
#     view and reports the median and p99 round trip;
#  2. after the page settles, sums the RSS of the program and its web processes, and the
#     same for a bare WebKitGTK window showing an empty page (the baseline);
#  3. the same N calls against the headless host (quillberg-http-host) from one keep-alive
#     client, the second figure: the back end's own cost without the web view.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
calls=${1:-2000}
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF \
  -DQB_BUILD_BENCH=ON -DQB_BUILD_DESKTOP=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target quillberg-desktop-e2e qb-bench-bare-webview \
  quillberg-http-host qb-bench-http-load >/dev/null

work=$(mktemp -d)
cleanup() { kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share"
export XDG_RUNTIME_DIR="$work/run" QB_SOFTWARE_RENDERING=1 NO_AT_BRIDGE=1
export QUILLBERG_QB_BIN="$work/no-qb" QUILLBERG_DAEMON_URL="http://127.0.0.1:9"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/quillberg/sessions" && chmod 700 "$XDG_RUNTIME_DIR"
printf '{"calls":%d}' "$calls" > "$XDG_CONFIG_HOME/quillberg/sessions/benchcfg.json"
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"

tree_rss_kib() {  # the process and all its descendants
  local pids=("$1") all=() p
  while [ ${#pids[@]} -gt 0 ]; do
    p=${pids[0]}; pids=("${pids[@]:1}"); all+=("$p")
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do pids+=("$c"); done
  done
  local sum=0
  for p in "${all[@]}"; do
    sum=$((sum + $(awk '/^VmRSS:/{print $2}' /proc/"$p"/status 2>/dev/null || echo 0)))
  done
  echo "$sum"
}

result="$XDG_CONFIG_HOME/quillberg/sessions/e2eresult.json"
dbus-run-session -- "$build/quillberg-desktop-e2e" >"$work/app.log" 2>&1 &
session=$!
for _ in $(seq 600); do [ -s "$result" ] && break; sleep 0.1; done
[ -s "$result" ] || { echo "the page did not report"; tail "$work/app.log"; exit 1; }
sleep 3
app_rss=$(tree_rss_kib "$session")
kill "$session" 2>/dev/null || true

dbus-run-session -- "$build/qb-bench-bare-webview" >/dev/null 2>&1 &
bare=$!
sleep 6
bare_rss=$(tree_rss_kib "$bare")
kill "$bare" 2>/dev/null || true

python3 - "$result" "$app_rss" "$bare_rss" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["bench"]
app, bare = int(sys.argv[2]), int(sys.argv[3])
print(f"bridge round trip over {r['n']} system_info calls (timed in groups of 20): "
      f"mean {r['meanMs']:.3f} ms, median {r['medianMs']:.3f} ms, p99 {r['p99Ms']:.3f} ms")
print(f"idle memory (RSS of the process tree): program {app/1024:.1f} MiB, bare web view {bare/1024:.1f} MiB, ratio {app/max(bare,1):.2f}")
PY

token=bench-$RANDOM$RANDOM
"$build/quillberg-http-host" --listen 127.0.0.1:0 --token "$token" >"$work/host.out" 2>/dev/null &
host=$!
for _ in $(seq 100); do grep -q "^listening on" "$work/host.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/host.out" | head -1)
echo "headless host, one keep-alive client: $("$build/qb-bench-http-load" --port "$port" --token "$token" --clients 1 --calls "$calls" || true)"
kill "$host" 2>/dev/null || true
