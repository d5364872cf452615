#!/usr/bin/env bash
# Builds and runs every test: the C++ suites (with AddressSanitizer and UBSan), the page's
# unit tests, the browser tests (mock mode and against the headless host) and a desktop
# smoke test of the real program under Xvfb. Ends with a summary; non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")" || exit 1
root=$(pwd)
build="$root/build-test"
jobs=$(nproc)
declare -a summary=()
failed=0
step() {  # step <name> <command...>
  local name=$1; shift
  local t0=$SECONDS
  echo "=== $name"
  if "$@"; then
    summary+=("ok    $name ($((SECONDS - t0)) s)")
  else
    summary+=("FAIL  $name ($((SECONDS - t0)) s)")
    failed=1
  fi
}

# A light step that runs beside a heavy one, to use the cores the heavy one leaves idle; its
# output is held back and printed whole when it is joined.
declare -a bg_pids=() bg_names=() bg_logs=()
step_bg() {  # step_bg <name> <command...>
  local name=$1; shift
  local log
  log=$(mktemp)
  ( t0=$SECONDS; if "$@" >"$log.out" 2>&1; then r=ok; else r=FAIL; fi
    printf '%-5s %s (%s s)\n' "$r" "$name" "$((SECONDS - t0))" >"$log" ) &
  bg_pids+=("$!") bg_names+=("$name") bg_logs+=("$log")
}
join_bg() {
  local i line
  for i in "${!bg_pids[@]}"; do
    wait "${bg_pids[$i]}"
    echo "=== ${bg_names[$i]}"
    cat "${bg_logs[$i]}.out"
    line=$(cat "${bg_logs[$i]}")
    [ -n "$line" ] || line="FAIL  ${bg_names[$i]} (no result)"
    summary+=("$line")
    case "$line" in ok*) ;; *) failed=1 ;; esac
    rm -f "${bg_logs[$i]}" "${bg_logs[$i]}.out"
  done
  bg_pids=() bg_names=() bg_logs=()
}

# No test reaches the engine's release host: its manifest and listing point at a dead loopback port.
export QUILLBERG_ENGINE_RELEASE_BASE=${QUILLBERG_ENGINE_RELEASE_BASE:-http://127.0.0.1:9/releases/download/beta}
export QUILLBERG_ENGINE_API_BASE=${QUILLBERG_ENGINE_API_BASE:-http://127.0.0.1:9}

step "install dependencies" ./scripts/install-deps.sh || true

have_ui=0
[ -f ui/package.json ] && have_ui=1
# The page's unit tests that drive built programs (the bridge harness, qb-sim) wait for the
# build; the rest run beside the page build, configure and the start of the C++ build, which
# leave cores idle while they wait on a single process.
ui_native_tests=(src/bridge/shim-contract.test.ts src/domain/engine/engineApi.sim.test.ts)
ui_workers=$(( jobs > 2 ? jobs / 2 : 1 ))
step_bg "shell scripts: lint" ./scripts/lint-shell.sh
if [ "$have_ui" = 1 ]; then
  step_bg "C++ formatting" ./scripts/check-format.sh
  # The lock file pins every package and its hash: what the npm cache holds needs no new look-up.
  step "page: npm ci" bash -c 'cd ui && npm ci --prefer-offline --no-audit --no-fund --loglevel=error'
  step_bg "page: formatting" bash -c 'cd ui && npm run format:check --silent'
  step_bg "page: lint" bash -c 'cd ui && npm run lint --silent'
  excludes=()
  for f in "${ui_native_tests[@]}"; do excludes+=(--exclude "$f"); done
  step_bg "page: unit tests" bash -c 'cd ui && npm test --silent -- "$@"' _ --maxWorkers="$ui_workers" "${excludes[@]}"
  step "page: build" bash -c 'cd ui && npm run build --silent'
else
  step "C++ formatting" ./scripts/check-format.sh
fi

# shellcheck disable=SC2317 # run by step
configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON -DQB_WERROR=ON \
    -DQB_BUILD_TESTS=ON >/dev/null
}
step "configure" configure
step "build" cmake --build "$build" -j"$jobs"
join_bg

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A build folder that has not run CTest yet (a fresh clone) has no times of the last run, and
# CTest would start the tests in the order they were declared, a long one among the last; the
# times kept in tests/ctest-costs.txt start the longest first.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ] && [ -s tests/ctest-costs.txt ]; then
  mkdir -p "$(dirname "$costs")" && cp tests/ctest-costs.txt "$costs"
fi
# CTest alone: it keeps every core busy, and beside it every other step only slows it down.
# The browser suites mostly wait on pages, so the lighter steps run beside them.
step "ctest" ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300
if [ "$have_ui" = 1 ]; then
  step_bg "page: unit tests against built programs" env QB_BRIDGE_HARNESS="$build/qb-bridge-harness" \
    QB_SIM_BIN="$build/tools/qb-sim/qb" bash -c 'cd ui && npm test --silent -- "$@"' _ "${ui_native_tests[@]}"
  step_bg "demo engine: cross-site browser check" env QBSIM_BIN="$build/tools/qb-sim/qb" \
    node --test tools/qb-sim/tests/browser/cross_site.test.mjs
fi
if [ -x tests/desktop/smoke.sh ]; then
  step_bg "desktop smoke test" tests/desktop/smoke.sh "$build"
fi
if [ "$have_ui" = 1 ] && grep -q '"e2e"' ui/package.json; then
  step "page: browser tests" env QB_HTTP_HOST_BIN="$build/quillberg-http-host" QB_SIM_BIN="$build/tools/qb-sim/qb" \
    QB_HUB_SIM_BIN="$build/tools/hub-sim/hub-sim" \
    bash -c 'cd ui && npm run e2e --silent'
fi
join_bg

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" = 0 ]; then
  echo "all tests passed"
else
  echo "some steps failed"
fi
exit "$failed"
