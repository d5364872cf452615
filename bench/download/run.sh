#!/usr/bin/env bash
# Download throughput against curl, direct and through a real squid, loopback only.
#   bench/download/run.sh [big MiB] [files]   (QB_BENCH_JOBS caps the build's jobs;
#   QB_BENCH_DOWNLOAD_BIN names a bench_download built elsewhere, e.g. from an earlier commit)
# Builds build-bench (release, with benchmarks). Installs squid with apt when it is missing,
# then starts it on a free loopback port with a configuration of its own in a temporary
# folder (no cache, so every byte comes from the hub; only loopback clients), runs
# bench_download with QB_BENCH_PROXY pointing at it and stops it again.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-bench"
jobs=${QB_BENCH_JOBS:-$(nproc)}
case "$jobs" in '' | *[!0-9]* | 0) echo "QB_BENCH_JOBS must be a positive number of build jobs, not '$jobs'" >&2; exit 2 ;; esac
bench=${QB_BENCH_DOWNLOAD_BIN:-}
if [ -z "$bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF \
    -DQB_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$jobs" --target bench_download >/dev/null
  bench="$build/bench/download/bench_download"
fi

squid=$(command -v squid || true)
[ -n "$squid" ] || [ ! -x /usr/sbin/squid ] || squid=/usr/sbin/squid
if [ -z "$squid" ]; then
  echo "installing squid (apt) for the proxy case"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends squid >/dev/null
  # The package starts a system squid on port 3128; this benchmark needs its own only.
  "${as_root[@]}" systemctl disable --now squid >/dev/null 2>&1 || true
  squid=/usr/sbin/squid
fi

work=$(mktemp -d)
squid_pid=""
cleanup() {
  if [ -n "$squid_pid" ]; then kill "$squid_pid" 2>/dev/null || true; wait "$squid_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Run as root, squid drops to its own user: that user writes its log and pid file here.
chmod 0777 "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/squid.conf" <<CONF
http_port 127.0.0.1:$port
acl loopback src 127.0.0.0/8
http_access allow loopback
http_access deny all
cache deny all
cache_mem 0 MB
maximum_object_size_in_memory 0 KB
pid_filename $work/squid.pid
access_log none
cache_store_log none
cache_log $work/cache.log
coredump_dir $work
logfile_rotate 0
shutdown_lifetime 0 seconds
forwarded_for delete
via off
CONF
"$squid" -N -f "$work/squid.conf" &
squid_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "squid did not start:"; cat "$work/cache.log"; exit 1; }

QB_BENCH_PROXY="http://127.0.0.1:$port" "$bench" "$@" 2>/dev/null
