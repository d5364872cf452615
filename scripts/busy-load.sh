#!/usr/bin/env bash
# Keeps every core busy, to show which tests fail on a loaded machine.
#   scripts/busy-load.sh start [n]   n busy loops (default: nproc); their ids go to the pid file
#   scripts/busy-load.sh stop        ends exactly the loops that start began
#   scripts/busy-load.sh status      how many of them still run
# The pid file is $QB_BUSY_PIDFILE (default: /tmp/qb-busy-load.<uid>.pids).
set -euo pipefail
pidfile=${QB_BUSY_PIDFILE:-/tmp/qb-busy-load.$(id -u).pids}

alive() { [ -f "$pidfile" ] && while read -r p; do kill -0 "$p" 2>/dev/null && echo "$p"; done <"$pidfile"; true; }

case "${1:-}" in
  start)
    n=${2:-$(nproc)}
    [ -z "$(alive)" ] || { echo "busy-load: already running ($pidfile)" >&2; exit 1; }
    : >"$pidfile"
    for _ in $(seq "$n"); do
      # Normal priority: the tests get no more of a core than they would on a busy desktop.
      bash -c 'while :; do :; done' &
      echo $! >>"$pidfile"
    done
    echo "busy-load: $n loops started"
    ;;
  stop)
    pids=$(alive)
    # shellcheck disable=SC2086  # one id per word
    [ -z "$pids" ] || kill $pids
    rm -f "$pidfile"
    echo "busy-load: stopped"
    ;;
  status)
    echo "busy-load: $(alive | wc -l) loops running"
    ;;
  *)
    echo "usage: $0 start [n] | stop | status" >&2
    exit 2
    ;;
esac
