#!/usr/bin/env bash
# Runs CTest and the whole browser suite several times in a row while busy loops keep every core
# busy; prints one line per run and ends non-zero if any run failed. Needs a built tree (test.sh
# builds one) and the built page (ui/dist).
#   scripts/flake-hunt.sh [runs (5)] [build dir (build-test)]
# Each run's full output is kept in <build dir>/flake-hunt/run-<n>-{ctest,e2e}.log.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
runs=${1:-5}
build=$(cd "${2:-build-test}" && pwd)
logs="$build/flake-hunt"
mkdir -p "$logs"
export QB_BUSY_PIDFILE="$logs/busy.pids"
export QUILLBERG_ENGINE_RELEASE_BASE=${QUILLBERG_ENGINE_RELEASE_BASE:-http://127.0.0.1:9/releases/download/beta}
export QUILLBERG_ENGINE_API_BASE=${QUILLBERG_ENGINE_API_BASE:-http://127.0.0.1:9}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

scripts/busy-load.sh start
trap 'scripts/busy-load.sh stop' EXIT
declare -a lines=()
failed=0
for i in $(seq "$runs"); do
  t0=$SECONDS
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300 >"$logs/run-$i-ctest.log" 2>&1
  c=$?
  t1=$SECONDS
  (cd ui && QB_HTTP_HOST_BIN="$build/quillberg-http-host" QB_SIM_BIN="$build/tools/qb-sim/qb" \
    QB_HUB_SIM_BIN="$build/tools/hub-sim/hub-sim" node e2e/run.mjs) >"$logs/run-$i-e2e.log" 2>&1
  e=$?
  t2=$SECONDS
  ctest_sum=$(grep -E '^[0-9]+% tests passed' "$logs/run-$i-ctest.log" | tail -1)
  e2e_sum=$(grep -E 'suites failed|^=== e2e summary' "$logs/run-$i-e2e.log" | tail -1)
  line="run $i: ctest $([ $c = 0 ] && echo ok || echo FAIL) ($((t1 - t0)) s; ${ctest_sum:-no summary}), browser $([ $e = 0 ] && echo ok || echo FAIL) ($((t2 - t1)) s; ${e2e_sum:-no summary}), load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$line"
  lines+=("$line")
  [ $c = 0 ] && [ $e = 0 ] || failed=1
done
echo
echo "=== flake hunt: $runs runs on $(nproc) cores with $(nproc) busy loops"
printf '%s\n' "${lines[@]}"
exit "$failed"
