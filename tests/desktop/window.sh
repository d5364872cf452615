#!/usr/bin/env bash
# The real window under Xvfb and openbox, with its own test page (tests/desktop/window-page):
# - a reply streamed by the demo engine comes whole while the settings are saved twice (a theme
#   switch, another conversation opened), each save running the proxy hook;
# - a double click on the title bar maximises and restores, whatever the press length; a click
#   leaves the window where it is; a press held and moved drags it;
# - closed to the tray and shown again, the window comes back where the user left it;
# - the page is given the saved theme of the settings before its first script.
# Usage: tests/desktop/window.sh <build dir>
set -uo pipefail
# One private session bus for everything the test starts.
if [ -z "${QB_WINDOW_IN_SESSION:-}" ]; then
  QB_WINDOW_IN_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi
build=$(cd "${1:?build dir}" && pwd)
app="$build/quillberg-desktop-window-test"
sim="$build/tools/qb-sim/qb"
xclose="$build/qb-xclose"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/gtk-3.0" && chmod 700 "$XDG_RUNTIME_DIR"
# A double-click time that fits presses longer than the page's round trip (where a move begun
# at the press used to swallow the second press) on a machine of any speed.
printf '[Settings]\ngtk-double-click-time=1000\n' >"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
export QUILLBERG_QB_BIN="$work/no-qb" QUILLBERG_DAEMON_URL="http://127.0.0.1:9"
export QB_SOFTWARE_RENDERING=1 ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1
here=$(cd "$(dirname "$0")" && pwd)
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:suppressions=$here/ubsan.supp"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy no_proxy NO_PROXY

failures=0
fail() { echo "window: FAIL: $*"; failures=$((failures + 1)); }
die() { fail "$*"; [ -f "$work/app.log" ] && tail -30 "$work/app.log"; exit 1; }
# A loaded machine is slow, never wrong: each wait may take three times its nominal seconds.
wait_for() {  # wait_for <seconds> <command...>
  local until=$((SECONDS + $1 * 3)); shift
  while [ $SECONDS -lt $until ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
wait_for 10 test -s "$work/display" || die "Xvfb did not start"
DISPLAY=":$(head -1 "$work/display")"
export DISPLAY
openbox >/dev/null 2>&1 &
wait_for 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || die "openbox did not start"

# The engine (its model folder may be empty), with one scripted reply of 200 pieces at 10 ms each.
mkdir -p "$work/model"
eport=$(free_port)
QBSIM_CONTROL=1 QBSIM_LOAD_MS=0 "$sim" serve --model "$work/model" --port "$eport" \
  --cors-origins quillberg://localhost >"$work/engine.log" 2>&1 &
wait_for 10 curl -sf "http://127.0.0.1:$eport/health" || die "the demo engine did not start"
pieces=$(for i in $(seq 0 199); do printf '"w%d ",' "$i"; done)
reply=$(for i in $(seq 0 199); do printf 'w%d ' "$i"; done)
curl -sf -X POST -H 'Content-Type: application/json' \
  -d "{\"replies\":[{\"content\":[${pieces%,}],\"delay_ms\":10}]}" \
  "http://127.0.0.1:$eport/_sim/chat" >/dev/null || die "could not script the engine's reply"
sessions="$XDG_CONFIG_HOME/quillberg/sessions"
mkdir -p "$sessions"
cat >"$sessions/windowcfg.json" <<JSON
{"stream": "http://127.0.0.1:$eport/v1/chat/completions", "reply": "$reply", "secondSaveAt": 60,
 "saves": [{"version": 2, "theme": "light"}, {"version": 2, "theme": "light", "language": "en"}]}
JSON

echo '{"version":2,"theme":"light"}' >"$XDG_CONFIG_HOME/quillberg/desktop.json"

"$app" >>"$work/app.log" 2>&1 &
app_pid=$!
result="$sessions/windowresult.json"
wait_for 30 test -s "$result" || die "the page did not report"
grep -q '"whole":true' "$result" || fail "the reply did not stream whole across the settings saves: $(cat "$result")"
grep -q '"savedTheme":"light"' "$result" || fail "the page was not given the saved theme before its first script: $(cut -c1-80 "$result")"

main_window() { xdotool search --onlyvisible --name '^Quillberg Desktop$' 2>/dev/null | head -1; }
wait_for 10 main_window || die "no visible window titled Quillberg Desktop"
win=$(main_window)
geometry() { xdotool getwindowgeometry "$win" | awk '/Position:/{p=$2} /Geometry:/{g=$2} END{print p" "g}'; }
position() { geometry | cut -d' ' -f1; }
maximized() { xprop -id "$win" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_VERT; }
restored() { ! maximized; }
# The page's heading is its drag region (x from the window's left edge). Each gesture is one
# xdotool run: on a busy machine a run takes a good part of the double-click time to start.
on_bar() {  # on_bar <x> <xdotool commands...>: the pointer to the bar at x, then the commands
  local x=$1; shift
  xdotool mousemove --window "$win" "$x" 28 "$@"
}

# --- The title bar ---------------------------------------------------------------------------
xdotool windowsize "$win" 1200 800
wait_for 5 sh -c "xdotool getwindowgeometry $win | grep -q 'Geometry: 1200x800'" || fail "the window did not take 1200x800"
# A click, short or long, leaves the window where it was while the pointer moves on (each at
# its own place, so that no two make a double click).
x=200
for hold in 0.02 0.12 0.4; do
  before=$(position)
  on_bar "$x" mousedown 1 sleep "$hold" mouseup 1 \
    mousemove_relative -- 40 30 sleep 0.1 mousemove_relative -- -25 30 sleep 0.1 mousemove_relative -- 40 30
  sleep 0.2
  [ "$(position)" = "$before" ] || fail "a click held ${hold}s left the window following the pointer ($before, now $(position))"
  x=$((x + 400))
done
# A press held still, or with a jitter within the drag threshold, begins no move: the window
# stays where it is (a move begun at the press would follow the jitter).
before=$(position)
on_bar 400 mousedown 1 sleep 0.6 mousemove_relative -- 3 2 sleep 0.1 mousemove_relative -- 2 1 sleep 0.2
sleep 0.2
[ "$(position)" = "$before" ] || fail "a press held still on the title bar moved the window ($before, now $(position))"
xdotool mouseup 1
# Every double click toggles, whatever its presses' length (each pair away from the last one).
# A move begun while the window manager had already seen the release took the next press for
# its end: presses about as long as the page's round trip lost the double click now and then.
x=300
for hold in 0.03 0.1 0.15 0.2 0.3 0.45; do
  if maximized; then want=restored; else want=maximized; fi
  on_bar "$x" mousedown 1 sleep "$hold" mouseup 1 sleep 0.05 mousedown 1 sleep "$hold" mouseup 1
  wait_for 3 "$want" || fail "a double click with presses of ${hold}s did not leave the window $want"
  x=$((x == 300 ? 700 : 300))
done
restored || { on_bar 500 click --repeat 2 --delay 60 1; wait_for 3 restored; }
# A press held and moved drags the window with the pointer.
before=$(position)
on_bar 300 mousedown 1 sleep 0.1 mousemove_relative -- 20 12 sleep 0.05 mousemove_relative -- 20 12 \
  sleep 0.05 mousemove_relative -- 20 12 sleep 0.05 mousemove_relative -- 20 12
wait_for 3 sh -c "[ \"\$(xdotool getwindowgeometry $win | awk '/Position:/{print \$2}')\" != '$before' ]" ||
  fail "a press held and moved on the title bar did not drag the window"
xdotool mouseup 1

# --- Hidden and shown: the window keeps its place and size --------------------------------------
xdotool windowmove "$win" 137 93
wait_for 5 sh -c "xdotool getwindowgeometry $win | grep -q 'Position: 137,93'" || fail "the window did not move to 137,93"
left=$(geometry)
"$xclose" "$win"
wait_for 5 sh -c "! xwininfo -id $win | grep -q IsViewable" || die "closing did not hide the window"
"$app" >>"$work/app.log" 2>&1  # a second launch shows the first instance's window and ends
wait_for 5 sh -c "xwininfo -id $win | grep -q IsViewable" || die "the second launch did not bring the window back"
wait_for 5 sh -c "[ \"\$(xdotool getwindowgeometry $win | awk '/Position:/{p=\$2} /Geometry:/{g=\$2} END{print p\" \"g}')\" = '$left' ]" ||
  fail "the window came back at $(geometry), not where it was left ($left)"

kill "$app_pid"
wait "$app_pid" 2>/dev/null
if [ "$failures" = 0 ]; then echo "window: ok"; else echo "window: $failures failed"; exit 1; fi
