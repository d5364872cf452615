#!/usr/bin/env bash
# Bridge round trip, memory and first paint of the desktop program, under Xvfb.
#   bench/bridge/run.sh [calls]        (default 2000 calls; QB_BENCH_JOBS caps the build's jobs,
#                                       QB_BENCH_NO_BUILD=1 measures the binaries built last time,
#                                       QB_BENCH_PAINTS the launches of each for first paint, 5)
# Builds the page and build-bench (release, with benchmarks), then:
#  1. a bare WebKitGTK window showing an empty page (the baseline): launch to its first frame
#     painted, and the RSS of its process tree once settled;
#  2. quillberg-desktop-e2e, whose bridge test page makes N system_info calls through the real
#     web view and reports the median and p99 round trip; after the page settles, the RSS of
#     the program and its web processes (idle, bridge page);
#  3. quillberg-desktop-walk, the program with the shipped page and walk.js, in a fresh home with
#     qb-sim's daemon and demo models: launch to the Models list painted (first paint: the
#     median of QB_BENCH_PAINTS launches, in turns with the bare view's), the RSS at start of
#     the last launch, then after the page opened Models, Chat (one reply from the demo engine),
#     Console, Apps, Logs and Settings once each;
#  4. idle CPU (QB_BENCH_IDLE_S seconds each, 60 by default): the program's process tree after the
#     walk, back on Models with the demo model still running, with the window shown and then
#     closed (hidden to the tray), against the bare web view's tree shown and hidden in the same run,
#     and against the floor of the page's polls: the bare web view fetching a small answer at the
#     polls' periods (QB_BARE_POLL_URL), so the web engine's own cost of those requests;
#  5. the same N calls against the headless host (quillberg-http-host) from one keep-alive
#     client: the back end's own cost without the web view.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
calls=${1:-2000}
idle_s=${QB_BENCH_IDLE_S:-60}
jobs=${QB_BENCH_JOBS:-$(nproc)}
case "$jobs" in '' | *[!0-9]* | 0) echo "QB_BENCH_JOBS must be a positive number of build jobs, not '$jobs'" >&2; exit 2 ;; esac
build="$root/build-bench"
if [ "${QB_BENCH_NO_BUILD:-}" != 1 ]; then
  (cd "$root/ui" && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; } &&
    npm run build >/dev/null 2>&1)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF \
    -DQB_BUILD_BENCH=ON -DQB_BUILD_DESKTOP=ON -DQB_UI_DIST="$root/ui/dist" >/dev/null
  cmake --build "$build" -j"$jobs" --target quillberg-desktop-e2e quillberg-desktop-walk \
    qb-bench-bare-webview quillberg-http-host qb-bench-http-load qbsim_qb >/dev/null
fi

work=$(mktemp -d)
# Every process this run started, wherever it went since: a daemon a launch spawned outlives the
# launch's program, but keeps its environment, which names a home of this run. With a home given,
# those of that home only.
run_pids() {
  local homes=(-e "HOME=$work" -e "HOME=$work/walk")
  [ -n "${1:-}" ] && homes=(-e "HOME=$1")
  grep -lzxF "${homes[@]}" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | grep -vx -e "$$" -e "$BASHPID" || true
}
end_pids() {  # TERM, then KILL what is left after two seconds
  local pids=("$@") p
  [ ${#pids[@]} -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 40); do
    mapfile -t pids < <(for p in "${pids[@]}"; do [ ! -d "/proc/$p" ] || echo "$p"; done)
    [ ${#pids[@]} -gt 0 ] || return 0
    sleep 0.05
  done
  kill -9 "${pids[@]}" 2>/dev/null || true
}
cleanup() {
  local pids
  # shellcheck disable=SC2046 # one pid a word
  kill $(jobs -p) 2>/dev/null || true
  [ -s "$work/bus.pid" ] && kill "$(head -1 "$work/bus.pid")" 2>/dev/null || true
  mapfile -t pids < <(run_pids)
  end_pids "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share"
export XDG_CACHE_HOME="$work/.cache" XDG_RUNTIME_DIR="$work/run" QB_SOFTWARE_RENDERING=1 NO_AT_BRIDGE=1
export QUILLBERG_QB_BIN="$work/no-qb" QUILLBERG_DAEMON_URL="http://127.0.0.1:9"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/quillberg/sessions" && chmod 700 "$XDG_RUNTIME_DIR"
printf '{"calls":%d,"idleSeconds":%d}' "$calls" "$idle_s" > "$XDG_CONFIG_HOME/quillberg/sessions/benchcfg.json"
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
DISPLAY=":$(head -1 "$work/display")"
export DISPLAY
# One session bus for every launch, as on a desktop: the keyring and the accessibility bus it
# starts on demand then start once, not anew inside each launch being measured.
dbus-daemon --session --fork --nopidfile --print-address=5 --print-pid=6 5>"$work/bus" 6>"$work/bus.pid"
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS

tree_pids() {  # the process and all its descendants
  local pids=("$1") p
  while [ ${#pids[@]} -gt 0 ]; do
    p=${pids[0]}; pids=("${pids[@]:1}"); echo "$p"
    # shellcheck disable=SC2013 # each file is one line of pids
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do pids+=("$c"); done
  done
}
tree_rss_kib() {
  local sum=0 p
  for p in $(tree_pids "$1"); do
    sum=$((sum + $(awk '/^VmRSS:/{print $2}' /proc/"$p"/status 2>/dev/null || echo 0)))
  done
  echo "$sum"
}
web_private_kib() {  # private memory of the tree's web content process
  local p
  for p in $(tree_pids "$1"); do
    # The kernel keeps 15 bytes of a name: WebKitWebProces(s).
    if [ "$(cat /proc/"$p"/comm 2>/dev/null)" = WebKitWebProces ]; then
      awk '/^Private_(Clean|Dirty):/{s+=$2} END{print s+0}' /proc/"$p"/smaps_rollup 2>/dev/null
      return
    fi
  done
  echo 0
}
# Ends a launch whole: the program and its web processes, and waits until they
# are gone, so nothing of one measurement is left running into the next.
end_tree() {
  local pids
  mapfile -t pids < <(tree_pids "$1")
  kill "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 100); do
    local alive=0 p
    for p in "${pids[@]}"; do [ -d /proc/"$p" ] && alive=1; done
    [ "$alive" = 0 ] && return
    sleep 0.05
  done
  kill -9 "${pids[@]}" 2>/dev/null || true
}
# Each process of the tree with its CPU ticks: "name ticks" lines.
tree_ticks_each() {
  local p
  for p in $(tree_pids "$1"); do
    sed 's/^[0-9]* (\(.*\)) /\1\t/' /proc/"$p"/stat 2>/dev/null | awk -F'\t' '{split($2, f, " "); print $1 "\t" f[12] + f[13]}'
  done
}
# Percent of one core the tree used over the next $idle_s seconds, then each kind of process's
# share in parentheses (program, web, network processes).
idle_cpu_pct() {
  local t0 c0 t1 c1
  t0=$(date +%s%N) c0=$(tree_ticks_each "$1")
  sleep "$idle_s"
  t1=$(date +%s%N) c1=$(tree_ticks_each "$1")
  python3 - "$((t1 - t0))" "$(getconf CLK_TCK)" "$c0" "$c1" <<'PY'
import collections, sys
ns, hz = int(sys.argv[1]), int(sys.argv[2])
def read(text):
    out = collections.Counter()
    for line in text.splitlines():
        name, _, ticks = line.rpartition("\t")
        out[name] += int(ticks)
    return out
before, after = read(sys.argv[3]), read(sys.argv[4])
pct = lambda d: d / hz / (ns / 1e9) * 100
each = {k: pct(after[k] - before.get(k, 0)) for k in after}
print(f"{sum(each.values()):.2f} (" + ", ".join(f"{k} {v:.2f}" for k, v in sorted(each.items(), key=lambda kv: -kv[1])) + ")")
PY
}
# A bare view's idle CPU shown, then hidden (SIGUSR1, told on its output): "shown|hidden".
shown_then_hidden() {
  local shown
  shown=$(idle_cpu_pct "$1")
  kill -USR1 "$1"
  for _ in $(seq 100); do grep -q '^hidden' "$2" && break; sleep 0.1; done
  sleep 3
  echo "$shown|$(idle_cpu_pct "$1")"
}
now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# 1. the baseline, after one launch unmeasured: the first launch in a fresh home also fills the
# font and shader caches, which the program's launch then finds warm too
bare_launch() {
  local launch out=$1
  launch=$(now_ms)
  QB_PAINT_REPORT=1 "$build/qb-bench-bare-webview" >"$out" 2>/dev/null &
  bare=$!
  for _ in $(seq 600); do grep -q '^painted' "$out" 2>/dev/null && break; sleep 0.05; done
  bare_paint=$(( $(sed -n 's/^painted \([0-9]*\).*/\1/p' "$out" | head -1) - launch ))
}
bare_launch "$work/warm.out"
end_tree "$bare"
wait "$bare" 2>/dev/null || true
bare_launch "$work/bare.out"
sleep 6
bare_rss=$(tree_rss_kib "$bare")
bare_web=$(web_private_kib "$bare")
pair=$(shown_then_hidden "$bare" "$work/bare.out")
bare_idle=${pair%|*} bare_idle_hidden=${pair#*|}
end_tree "$bare"

# 1b. the web engine's own floor for the page's polls: the bare view again, its empty page fetching
# a small JSON answer (from a server outside the measured tree, keep-alive) at the polls' periods
poll_port=$(free_port)
python3 - "$poll_port" <<'PY' &
import http.server, sys
class Answer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        body = b'{"status":"ok","throughput":{"decode_tps":0},"requests":{"completed":1}}'
        self.send_response(200)
        for k, v in (("Content-Type", "application/json"), ("Content-Length", str(len(body))),
                     ("Access-Control-Allow-Origin", "*")):
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Answer).serve_forever()
PY
poll_server=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$poll_port/" >/dev/null && break; sleep 0.1; done
QB_BARE_POLL_URL="http://127.0.0.1:$poll_port/poll" "$build/qb-bench-bare-webview" >"$work/floor.out" 2>/dev/null &
floor=$!
sleep 6
pair=$(shown_then_hidden "$floor" "$work/floor.out")
floor_idle=${pair%|*} floor_idle_hidden=${pair#*|}
end_tree "$floor"
kill "$poll_server" 2>/dev/null || true

# 2. the bridge test page. Neither it nor the headless host below has a daemon, and neither may
# start one on the default daemon port, where a user's own daemon runs: theirs is a free one.
printf '{"version":2,"daemon_port":%d,"onboardingDone":true}' "$(free_port)" > "$XDG_CONFIG_HOME/quillberg/desktop.json"
result="$XDG_CONFIG_HOME/quillberg/sessions/e2eresult.json"
"$build/quillberg-desktop-e2e" >"$work/app.log" 2>&1 &
session=$!
for _ in $(seq 600); do [ -s "$result" ] && break; sleep 0.1; done
[ -s "$result" ] || { echo "the page did not report"; tail "$work/app.log"; exit 1; }
sleep 3
app_rss=$(tree_rss_kib "$session")
end_tree "$session"

# 3. the shipped page, walked
wh="$work/walk"
wcfg="$wh/.config/quillberg"
mkdir -p "$wcfg/sessions" "$wh/run" && chmod 700 "$wh/run"
# The walk reads its idle length from its own home.
cp "$XDG_CONFIG_HOME/quillberg/sessions/benchcfg.json" "$wcfg/sessions/"
"$build/tools/qb-sim/qb" sim seed-models "$wh/models" >/dev/null
engine_port=$(free_port)
daemon_port=$(free_port)
printf '{"version":2,"lang":"en","enginePort":%d,"daemon_port":%d,"onboardingDone":true}' \
  "$engine_port" "$daemon_port" > "$wcfg/desktop.json"
walk_env=(HOME="$wh" XDG_CONFIG_HOME="$wh/.config" XDG_DATA_HOME="$wh/.local/share"
  XDG_CACHE_HOME="$XDG_CACHE_HOME" XDG_RUNTIME_DIR="$wh/run" QUILLBERG_MODELS_DIR="$wh/models"
  QUILLBERG_QB_BIN="$build/tools/qb-sim/qb" QUILLBERG_DAEMON_URL="http://127.0.0.1:$daemon_port"
  QUILLBERG_NO_KERNEL_WARMUP=1 QBSIM_TIME_SCALE=0.2 QBSIM_TOKEN_MS=1 QBSIM_LOAD_MS=500)
env "${walk_env[@]}" "$build/tools/qb-sim/qb" daemon --host 127.0.0.1 --port "$daemon_port" \
  --state-dir "$wh/daemon-state" >/dev/null 2>&1 &
daemon=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$daemon_port/health" >/dev/null && break; sleep 0.1; done
walked="$wcfg/sessions/walkresult.json"
# What a launch left behind in the walk's home once its program has ended (a daemon it spawned,
# an engine), but the benchmark's own daemon: ended before the next measurement.
end_walk_strays() {
  local own p strays=()
  own=" $(tree_pids "$daemon" | tr '\n' ' ') "
  for p in $(run_pids "$wh"); do [[ "$own" == *" $p "* ]] || strays+=("$p"); done
  end_pids "${strays[@]}"
}
# Read with sed, not a Python interpreter: a process started ten times a second beside the launch
# being timed slowed it by a third and more.
phase() { sed -n 's/.*"phase": *"\([a-z]*\)".*/\1/p' "$walked" 2>/dev/null | head -1; }
walk_launch() {  # the program to its first paint, in the walk's home; then it waits for "walkgo"
  rm -f "$walked" "$wcfg/sessions/walkgo.json"
  launch=$(now_ms)
  env "${walk_env[@]}" "$build/quillberg-desktop-walk" >"$work/walk.log" 2>&1 &
  walker=$!
  for _ in $(seq 600); do [ "$(phase)" = start ] && break; sleep 0.1; done
  [ "$(phase)" = start ] || { echo "the shipped page did not report its first paint"; tail "$work/walk.log"; exit 1; }
  app_paint=$(( $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["firstPaintAt"])' "$walked") - launch ))
  app_paints+=("$app_paint")
}
# First paint takes the median of several launches of each, in turns: one launch swings by a
# tenth either way with what else the machine is doing.
paints=${QB_BENCH_PAINTS:-5}
bare_paints=("$bare_paint")
app_paints=()
for _ in $(seq $((paints - 1))); do
  walk_launch
  end_tree "$walker"
  end_walk_strays
  bare_launch "$work/bare.out"
  bare_paints+=("$bare_paint")
  end_tree "$bare"
done
walk_launch
marks=$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1]))["marks"]; print(", ".join(f"{k} {(v-int(sys.argv[2]))/1000:.2f} s" for k,v in m.items()))' "$walked" "$launch")
timeline=$(python3 - "$walked" <<'PY'
import json, sys
t = json.load(open(sys.argv[1])).get("timeline") or {}
d = t.get("document") or []
parts = []
if len(d) == 4:
    parts.append(f"document answered {d[0]} read {d[1]} parsed {d[2]} scripts run {d[3]}")
parts += [f"{n} asked {a} answered {b} read {c}" for n, a, b, c in t.get("fetches", [])]
parts += [f"mark {n} {v}" for n, v in t.get("marks", [])]
print("; ".join(parts))
PY
)
sleep 3
start_rss=$(tree_rss_kib "$walker")
start_web=$(web_private_kib "$walker")
echo '{}' > "$wcfg/sessions/walkgo.json"
for _ in $(seq 1800); do case "$(phase)" in walked|idle|hidden|failed) break;; esac; sleep 0.1; done
[ "$(phase)" = walked ] || { echo "the walk did not finish: $(cat "$walked")"; tail "$work/walk.log"; exit 1; }
sleep 3
walk_rss=$(tree_rss_kib "$walker")
walk_web=$(web_private_kib "$walker")
# Idle: the page is left alone on Models, then hidden to the tray; it keeps its own time.
for _ in $(seq 300); do case "$(phase)" in idle|failed) break;; esac; sleep 0.1; done
[ "$(phase)" = idle ] || { echo "the page did not go idle: $(cat "$walked")"; exit 1; }
sleep 4
app_idle=$(idle_cpu_pct "$walker")
[ "$(phase)" = idle ] || echo "  (the window was hidden before the shown idle count ended: the machine is too slow for its margin)"
for _ in $(seq 300); do case "$(phase)" in hidden|failed) break;; esac; sleep 0.1; done
[ "$(phase)" = hidden ] || { echo "the page did not hide its window: $(cat "$walked")"; exit 1; }
visibility=$(sed -n 's/.*"visibility": *"\([a-z]*\)".*/\1/p' "$walked" | head -1)
sleep 3
app_idle_hidden=$(idle_cpu_pct "$walker")
end_tree "$walker"
end_walk_strays
curl -sf -X POST -H 'content-type: application/json' -d '{}' "http://127.0.0.1:$daemon_port/shutdown" >/dev/null || true
mapfile -t left < <(run_pids "$wh")
end_pids "${left[@]}"

python3 - "$result" "$app_rss" "$bare_rss" "$bare_web" "$start_rss" "$start_web" "$walk_rss" "$walk_web" \
  "${bare_paints[*]}" "${app_paints[*]}" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["bench"]
app, bare, bare_web, start, start_web, walk, walk_web = map(int, sys.argv[2:9])
bare_paints, app_paints = ([int(v) for v in a.split()] for a in sys.argv[9:11])
bare_paint, app_paint = statistics.median(bare_paints), statistics.median(app_paints)
spread = lambda v: f"{min(v)/1000:.2f}-{max(v)/1000:.2f}"
mib = lambda k: k / 1024
print(f"bridge round trip over {r['n']} system_info calls (timed in groups of 20): "
      f"mean {r['meanMs']:.3f} ms, median {r['medianMs']:.3f} ms, p99 {r['p99Ms']:.3f} ms")
print(f"bare web view: process tree {mib(bare):.1f} MiB RSS, web process {mib(bare_web):.1f} MiB private")
print(f"idle memory, bridge test page: program {mib(app):.1f} MiB, ratio {app/max(bare,1):.2f}")
print(f"memory at start, shipped page: program {mib(start):.1f} MiB (web process {mib(start_web):.1f} MiB private), ratio {start/max(bare,1):.2f}")
print(f"memory after every screen once: program {mib(walk):.1f} MiB (web process {mib(walk_web):.1f} MiB private), ratio {walk/max(bare,1):.2f}")
print(f"first paint, median of {len(app_paints)} launches each in turns: program to the Models list {app_paint/1000:.2f} s "
      f"({spread(app_paints)}), bare web view to its page {bare_paint/1000:.2f} s ({spread(bare_paints)}), ratio {app_paint/max(bare_paint,1):.2f}")
PY
echo "  program's last launch: $marks"
echo "  its web engine's timings, ms from the page's start: $timeline"
echo "idle CPU over ${idle_s} s, % of one core: program on Models with a model running ${app_idle} shown," \
  "${app_idle_hidden} hidden to the tray (page visibility ${visibility:-unknown});" \
  "bare web view ${bare_idle} shown, ${bare_idle_hidden} hidden"
echo "  the web engine's floor for the polls (the bare web view fetching at the polls' periods, 3.2 requests/s):" \
  "${floor_idle} shown, ${floor_idle_hidden} hidden"

token=bench-$RANDOM$RANDOM
"$build/quillberg-http-host" --listen 127.0.0.1:0 --token "$token" >"$work/host.out" 2>/dev/null &
host=$!
for _ in $(seq 100); do grep -q "^listening on" "$work/host.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/host.out" | head -1)
echo "headless host, one keep-alive client: $("$build/qb-bench-http-load" --port "$port" --token "$token" --clients 1 --calls "$calls" || true)"
kill "$host" 2>/dev/null || true

# Nothing of this run may listen on the default daemon port, nor stay after it (the exit's clean-up
# ends what is left).
for p in $(ss -ltnpH 'sport = :19000' 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
  if run_pids | grep -qx "$p"; then
    echo "a process of this run listened on the default daemon port 19000: $(tr '\0' ' ' <"/proc/$p/cmdline")"
  fi
done
