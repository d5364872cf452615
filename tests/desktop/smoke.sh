#!/usr/bin/env bash
# Desktop smoke test of the real program under Xvfb: the window appears with its title,
# the page's bridge answers, closing hides, a second launch brings the window back and ends
# with 0, and the page's storage survives a restart.
# The window: the page is never smaller than the minimum, a quick click on the title bar does
# not leave the window stuck to the pointer, and the page comes back, with its tab storage, when
# its web process dies.
# Usage: tests/desktop/smoke.sh <build dir>
set -uo pipefail
# One private session bus for everything the test starts.
if [ -z "${QB_SMOKE_IN_SESSION:-}" ]; then
  QB_SMOKE_IN_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi
build=$(cd "${1:?build dir}" && pwd)
app="$build/quillberg-desktop-e2e"
xclose="$build/qb-xclose"
work=$(mktemp -d)
trap 'kill $(jobs -p) ${relaunched:-} 2>/dev/null; [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Nothing here may reach a real engine.
export QUILLBERG_QB_BIN="$work/no-qb" QUILLBERG_DAEMON_URL="http://127.0.0.1:9"
export QB_SOFTWARE_RENDERING=1 ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1
here=$(cd "$(dirname "$0")" && pwd)
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:suppressions=$here/ubsan.supp"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

fail() { echo "smoke: FAIL: $*"; [ -f "$work/app.log" ] && tail -30 "$work/app.log"; exit 1; }
# A loaded machine is slow, never wrong: each wait may take three times its nominal seconds.
wait_for() {  # wait_for <seconds> <command...>
  local until=$((SECONDS + $1 * 3)); shift
  while [ $SECONDS -lt $until ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
DISPLAY=":$(head -1 "$work/display")"
export DISPLAY
# A window manager, so size hints and close requests behave as on a desktop.
openbox >/dev/null 2>&1 &

result="$XDG_CONFIG_HOME/quillberg/sessions/e2eresult.json"
start_app() {
  rm -f "$result"
  "$app" >>"$work/app.log" 2>&1 &
  app_pid=$!
}
# The tray item our process exports on the session bus (the AppIndicator protocol).
tray_bus_name() {
  local n p
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    p=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null |
        sed 's/.*uint32 \([0-9]*\).*/\1/')
    [ "$p" = "$app_pid" ] && { echo "$n"; return 0; }
  done
  return 1
}
menu_path=/org/ayatana/NotificationItem/quillberg_desktop_main/Menu
tray_layout() {
  gdbus call --session --dest "$bus" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout 0 -- -1 '@as []'
}
# The dbusmenu id of the item with the given label.
tray_item() {
  tray_layout | python3 -c '
import re, sys
text, want = sys.stdin.read(), sys.argv[1]
for m in re.finditer(r"\((\d+), \{[^}]*.label.: <.([^>]*).>", text):
    if m.group(2) == want:
        print(m.group(1)); break' "$1"
}
tray_click() {
  gdbus call --session --dest "$bus" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.Event "$(tray_item "$1")" "'clicked'" '<0>' 0 >/dev/null
}
main_window() { xdotool search --onlyvisible --name '^Quillberg Desktop$' 2>/dev/null | head -1; }

# --- The window and its page ---------------------------------------------------------------
page_size() { cat "$XDG_CONFIG_HOME/quillberg/sessions/e2esize.json" 2>/dev/null; }
# The page itself is never smaller than 960x640: the frame around it does not count.
page_within() {  # page_within <le|gt> : the page's last reported size against the minimum
  page_size | python3 -c 'import json,sys; d=json.load(sys.stdin); small=d["w"] <= 960 and d["h"] <= 640; sys.exit(not (small if sys.argv[1] == "le" else not small))' "$1"
}
check_page_minimum() {
  local want='{"w":960,"h":640}' got size
  # First the page must have seen a larger size: two resizes in quick succession can reach
  # a busy program as one, or as none when they cancel out.
  for size in "1440 900" "1400 880" "1440 900"; do
    xdotool windowsize "$win" "${size% *}" "${size#* }"
    wait_for 3 page_within gt && break
  done
  page_within gt || fail "the page did not report its size after growing: $(page_size)"
  rm -f "$XDG_CONFIG_HOME/quillberg/sessions/e2esize.json"
  xdotool windowsize "$win" 400 300
  wait_for 10 page_within le || fail "the page did not report its size at the minimum: $(page_size)"
  got=$(page_size)
  [ "$got" = "$want" ] || fail "the page at the minimum size is $got, not $want"
  xdotool windowsize "$win" 1440 900
}

position() { xdotool getwindowgeometry "$win" | awk '/Position:/{print $2}'; }
maximized() { xprop -id "$win" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_VERT; }
# The bridge page's heading is its drag region (at x from the window's left edge).
on_bar() { xdotool mousemove --window "$win" "${1:-300}" 44; }
# A press and release back to back on the title bar (a touchpad tap) leaves the window where
# it was while the pointer moves on; a double click still maximises and restores.
check_title_bar() {
  local before
  before=$(position)
  on_bar
  xdotool click 1
  for step in 1 2 3 4 5 6 7 8 9 10; do
    xdotool mousemove_relative -- "$((step % 2 ? 40 : -25))" 30
    sleep 0.15
    [ "$(position)" = "$before" ] || fail "a quick click on the title bar left the window following the pointer ($before, now $(position))"
  done
  maximized && fail "the window is maximised before the double click"
  on_bar
  xdotool click --repeat 2 --delay 60 1
  wait_for 5 maximized || fail "a double click on the title bar did not maximise the window"
  on_bar 600  # away from the last clicks, so these two count as a pair of their own
  xdotool click --repeat 2 --delay 60 1
  wait_for 5 sh -c "! xprop -id $win _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_VERT" ||
    fail "a second double click did not restore the window"
}

# The page's web process: a live descendant of the program.
web_process() {
  ps -e -o pid=,ppid=,stat=,comm= | awk -v root="$app_pid" '
    { parent[$1] = $2; if ($3 !~ /^Z/ && $4 ~ /^WebKitWebProces/) web[$1] = 1 }
    END { for (p in web) { q = p; while (q in parent && q != root && q > 1) q = parent[q];
                           if (q == root) { print p; exit } } }'
}
# A visible window of the program other than the main one: the recovery's message.
crash_dialog() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -vx "$win" | head -1 | grep .; }
# Killed, the web process comes back with the page working; killed again and again in a short
# time, the program stops reloading and asks, and its Reload brings the page back.
check_crash_recovery() {
  local web dialog=
  web=$(web_process)
  [ -n "$web" ] || fail "no web process under the program"
  rm -f "$result"
  kill -9 "$web"
  wait_for 10 test -s "$result" || fail "the page did not come back after its web process was killed"
  grep -q "web process crashed; loading the page again" "$work/app.log" ||
    fail "no log line about the web process's death"
  python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["tabMark"] == "kept"' "$result" ||
    fail "the page's tab storage did not survive the reload after its web process died"
  # Each death once the page is back: WebKit itself gives up on a process killed while it starts.
  for _ in 1 2 3 4 5 6; do
    web=$(web_process)
    [ -n "$web" ] || fail "no web process under the program after a reload"
    rm -f "$result"
    kill -9 "$web"
    wait_for 10 sh -c "$(declare -f crash_dialog); app_pid=$app_pid win=$win; crash_dialog || test -s '$result'" ||
      fail "neither the page nor a message came back after a death"
    dialog=$(crash_dialog) && break
  done
  [ -n "$dialog" ] || fail "repeated deaths did not bring up the message"
  dialog=$(crash_dialog)
  grep -q "asking before loading the page again" "$work/app.log" || fail "no log line for the repeated deaths"
  rm -f "$result"
  xdotool windowactivate --sync "$dialog" key Return
  wait_for 10 sh -c "! xwininfo -id $dialog 2>/dev/null | grep -q IsViewable" || fail "Reload did not close the message"
  wait_for 10 test -s "$result" || fail "Reload did not bring the page back"
}
# -------------------------------------------------------------------------------------------

start_app
wait_for 30 test -s "$result" || fail "the page did not report through the bridge"
info=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["systemInfo"])' "$result")
[ "$info" = '{"app_version":"0.2.0-beta.18","api_port":1919}' ] || fail "system_info answered $info"
python3 - "$result" <<'PY' || fail "bridge answers differ: $(cat "$result")"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["langs"] == [], r["langs"]
assert r["origin"] == "quillberg://localhost", r["origin"]
assert r["unknown"] == {"ok": False, "e": "Command no_such_command not found"}, r["unknown"]
assert r["acl"]["e"] == "Command plugin:window|set_title not allowed by ACL", r["acl"]
assert r["missingKey"]["e"].startswith("invalid args `path` for command `read_dir`"), r["missingKey"]
assert r["storageMark"] is None
assert r["tabMark"] is None, r["tabMark"]
PY
# The page's script engine runs without its optimising compiler.
web=$(web_process)
tr '\0' '\n' < "/proc/$web/environ" | grep -qx "JSC_useDFGJIT=false" ||
  fail "the web process started without JSC_useDFGJIT=false"
wait_for 10 main_window || fail "no visible window titled Quillberg Desktop"
win=$(main_window)
size() { xwininfo -id "$win" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w" "h}'; }
read -r w h < <(size)
echo "smoke: window $win ${w}x${h}"
[ "$w" -ge 1440 ] && [ "$h" -ge 900 ] || fail "window is ${w}x${h}, not 1440x900"
xdotool windowsize "$win" 400 300
# The size hints must hold: watched for a second, the window never goes below them.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  read -r w h < <(size)
  [ "$w" -ge 960 ] && [ "$h" -ge 640 ] || fail "window shrank to ${w}x${h}, below 960x640"
  sleep 0.1
done
xdotool windowsize "$win" 1440 900
check_page_minimum
check_title_bar
check_crash_recovery

"$xclose" "$win"
wait_for 5 sh -c "! xwininfo -id $win | grep -q IsViewable" || fail "closing did not hide the window"
kill -0 "$app_pid" 2>/dev/null || fail "closing ended the program"

"$app" >>"$work/app.log" 2>&1 &
second=$!
wait_for 15 sh -c "! kill -0 $second 2>/dev/null" || fail "the second launch did not end"
wait "$second"; rc=$?
[ "$rc" = 0 ] || fail "the second launch ended with $rc"
wait_for 5 sh -c "xwininfo -id $win | grep -q IsViewable" || fail "the second launch did not bring the window back"
count=$(xdotool search --onlyvisible --name '^Quillberg Desktop$' | wc -l)
[ "$count" = 1 ] || fail "$count visible windows"
kill -0 "$app_pid" 2>/dev/null || fail "the first instance died"

bus=$(tray_bus_name) || fail "no tray item on the session bus"
labels=$(tray_layout | grep -o "'label': <'[^']*'>" | sed "s/'label': <'\(.*\)'>/\1/" | paste -sd '|')
[ "$labels" = "Show Quillberg|Stop daemon & engine|Quit|Force quit" ] || fail "tray menu is '$labels'"
"$xclose" "$win"
wait_for 5 sh -c "! xwininfo -id $win | grep -q IsViewable" || fail "closing did not hide the window"
tray_click "Show Quillberg"
wait_for 5 sh -c "xwininfo -id $win | grep -q IsViewable" || fail "the tray's show item did not bring the window back"

tray_click "Quit"
wait_for 10 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "the tray's quit item did not end the program"
wait "$app_pid"; rc=$?
[ "$rc" = 0 ] || fail "quit ended the program with $rc"
start_app
wait_for 30 test -s "$result" || fail "the restarted page did not report"
python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["storageMark"] == "kept"' "$result" ||
  fail "page storage did not survive a restart"
python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["tabMark"] is None' "$result" ||
  fail "a restart began with the last run's tab storage"
kill "$app_pid"; wait "$app_pid" 2>/dev/null

# The updater's relaunch: the old instance ends with 0 and a new one becomes the primary.
echo '{}' >"$XDG_CONFIG_HOME/quillberg/sessions/relaunchcfg.json"
start_app
wait_for 30 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "update_relaunch did not end the old instance"
wait "$app_pid"; rc=$?
[ "$rc" = 0 ] || fail "update_relaunch ended the old instance with $rc"
wait_for 30 main_window || fail "no new instance after update_relaunch"
# Found once, the window can be gone from the next search for a moment while the new instance
# settles (seen on a loaded machine): ask until one answer names the window's process.
relaunched=
until_s=$((SECONDS + 90))
while [ -z "$relaunched" ] && [ $SECONDS -lt $until_s ]; do
  w=$(main_window)
  if [ -z "$w" ] || ! relaunched=$(xdotool getwindowpid "$w" 2>/dev/null); then relaunched=; fi
  [ -n "$relaunched" ] || sleep 0.2
done
[ -n "$relaunched" ] || fail "the new window names no process"
[ "$relaunched" != "$app_pid" ] || fail "the window still belongs to the old instance"
[ ! -e "$XDG_CONFIG_HOME/quillberg/sessions/relaunchcfg.json" ] || fail "the relaunch request was not consumed"
kill "$relaunched"
wait_for 10 sh -c "! kill -0 $relaunched 2>/dev/null" || fail "the relaunched instance did not end"
relaunched=

# Ending the session: SIGTERM quits as the tray's Quit does (the engine stopped, the daemon this
# program started shut down, exit 0); a second SIGTERM during that quit forces it.
signal_check() {
  local sim="$build/tools/qb-sim/qb" dir="$work/signal" port eport n rc t0 quits
  [ -x "$sim" ] || { echo "smoke: no engine simulator, signal check skipped"; return 0; }
  mkdir -p "$dir/cfg/quillberg"
  "$sim" sim seed-models "$dir/models" >/dev/null || fail "could not seed the demo models"
  for n in 1 2; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    eport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    echo "{\"version\":2,\"daemon_port\":$port}" >"$dir/cfg/quillberg/desktop.json"
    XDG_CONFIG_HOME="$dir/cfg" QUILLBERG_DAEMON_URL='' QUILLBERG_QB_BIN="$sim" QBSIM_TIME_SCALE=0.05 \
      QUILLBERG_MODELS_DIR="$dir/models" "$app" >>"$work/app.log" 2>&1 &
    app_pid=$!
    wait_for 20 curl -sf "http://127.0.0.1:$port/health" || fail "the program started no daemon on $port"
    curl -sf -X POST -H 'Content-Type: application/json' \
      -d "{\"args\":[],\"model\":\"$dir/models/Demo-Dense-0.5B\",\"port\":$eport}" \
      "http://127.0.0.1:$port/engine/start" >/dev/null || fail "the engine did not start"
    wait_for 10 sh -c "curl -sf http://127.0.0.1:$port/engine/status | grep -q '\"running\": *true'" ||
      fail "the engine is not running"
    t0=$SECONDS
    quits=$(grep -c "SIGTERM: quitting" "$work/app.log")
    kill -TERM "$app_pid"
    if [ "$n" = 2 ]; then
      wait_for 5 sh -c "[ \$(grep -c 'SIGTERM: quitting' '$work/app.log') -gt $quits ]" ||
        fail "the program did not start quitting on SIGTERM"
      kill -TERM "$app_pid" 2>/dev/null
    fi
    wait_for 15 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "SIGTERM ($n) did not end the program"
    wait "$app_pid"; rc=$?
    [ "$rc" = 0 ] || fail "SIGTERM ($n) ended the program with $rc"
    wait_for 10 sh -c "! curl -sf http://127.0.0.1:$port/health" ||
      fail "the daemon the program started still runs after SIGTERM ($n)"
    echo "smoke: SIGTERM ($n) ended the program and its daemon in $((SECONDS - t0)) s"
  done
}
signal_check

# The real page sends the tray its labels in its own language (Chinese by default).
if [ -f "$(dirname "$0")/../../ui/dist/index.html" ] && [ -x "$build/quillberg-desktop" ]; then
  "$build/quillberg-desktop" >>"$work/app.log" 2>&1 &
  app_pid=$!
  wait_for 10 tray_bus_name || fail "the real program has no tray item"
  bus=$(tray_bus_name)
  wait_for 30 sh -c "$(declare -f tray_layout); bus=$bus menu_path=$menu_path; tray_layout | grep -q '显示 Quillberg'" ||
    fail "the page did not set its tray labels: $(tray_layout)"
  tray_click "退出"
  wait_for 10 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "quit from the translated menu failed"
fi
echo "smoke: ok"
