#!/bin/sh
# Runs a test binary against a real gnome-keyring on a private session bus, with a
# throw-away HOME so the user's own keyring is never touched.
set -eu
if [ "$#" -lt 1 ]; then
  echo "usage: $0 <test-binary> [args...]" >&2
  exit 2
fi
if [ -z "${QB_KEYRING_INNER:-}" ]; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/qb-keyring.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT INT TERM
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
  export XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  QB_KEYRING_INNER=1 dbus-run-session -- "$0" "$@"
  exit $?
fi
# Inside the private bus: an unlocked keyring holding the Secret Service (or the stand-in
# QB_KEYRING_STAND_IN names). It runs in the foreground as our child, so it ends with the
# test instead of outliving the bus.
if [ -n "${QB_KEYRING_STAND_IN:-}" ]; then
  "$QB_KEYRING_STAND_IN" >/dev/null 2>&1 &
else
  printf '%s' test | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>&1 &
fi
keyring_pid=$!
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
  grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$keyring_pid" 2>/dev/null; then
    echo "$0: the Secret Service did not come up" >&2
    kill "$keyring_pid" 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
if [ -n "${QB_KEYRING_STAND_IN:-}" ]; then
  export QB_TEST_STALLED_KEYRING=1
else
  export QB_TEST_KEYRING=1
fi
rc=0
"$@" || rc=$?
kill "$keyring_pid" 2>/dev/null || true
wait "$keyring_pid" 2>/dev/null || true
exit "$rc"
