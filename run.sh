#!/usr/bin/env bash
# Builds and starts Quillberg Desktop. Installs what is missing first (Debian packages, the
# page's npm packages). Where no real engine tool `qb` is installed, the demo engine qb-sim
# runs in its place with a few tiny demo models (your own models folder is left alone).
# --no-build (first argument): start what was built last, installing and building nothing (the
# demo's launch at login).
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
build="$root/build-run"

# One word for /bin/sh, whatever the text holds.
sh_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

if [ "${1:-}" = --no-build ]; then
  shift
  if [ ! -x "$build/quillberg-desktop" ]; then
    echo "Not built yet: run $root/run.sh once" >&2
    exit 1
  fi
else
  ./scripts/install-deps.sh
  if [ -f ui/package.json ]; then
    (cd ui && npm ci --no-audit --no-fund --loglevel=error && npm run build --silent)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_BUILD_TESTS=OFF >/dev/null
  targets=(quillberg-desktop)
  [ -f tools/qb-sim/CMakeLists.txt ] && targets+=(qbsim_qb)
  [ -f tools/nvml-sim/CMakeLists.txt ] && targets+=(fake_nvml)
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
fi

if [ -z "${QUILLBERG_QB_BIN:-}" ] && ! command -v qb >/dev/null 2>&1 && [ -x "$build/tools/qb-sim/qb" ]; then
  demo="${XDG_DATA_HOME:-$HOME/.local/share}/Quillberg/demo-models"
  if [ ! -d "$demo" ]; then
    mkdir -p "$demo"
    "$build/tools/qb-sim/qb" sim seed-models "$demo"
  fi
  export QUILLBERG_QB_BIN="$build/tools/qb-sim/qb"
  # The demo models stand in only until a models folder is chosen: this default sits below the
  # saved setting (QUILLBERG_MODELS_DIR would override the user's choice), and is never saved.
  export QUILLBERG_DEFAULT_MODELS_DIR="$demo"
  if [ -n "${QUILLBERG_MODELS_DIR:-}" ]; then
    echo "No engine installed: using the demo engine ($QUILLBERG_QB_BIN) with the models in $QUILLBERG_MODELS_DIR"
  else
    echo "No engine installed: using the demo engine ($QUILLBERG_QB_BIN); models folder: your chosen one, else $demo"
  fi
  # With the demo engine and no NVIDIA driver, a stand-in management library shows the demo
  # engine's GPU, so the fit tiers have a plausible card. A real driver always wins.
  if ! /sbin/ldconfig -p 2>/dev/null | grep -q 'libnvidia-ml\.so\.1 ' && [ -f "$build/fake-nvml/libnvidia-ml.so.1" ]; then
    export LD_LIBRARY_PATH="$build/fake-nvml${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    echo "No NVIDIA driver: the demo shows a simulated GPU"
  fi
  # Launch at login starts the demo as this script does (its engine, models and GPU stand-in
  # chosen again then), not the bare program.
  launcher="${XDG_DATA_HOME:-$HOME/.local/share}/Quillberg/demo-launch.sh"
  printf '#!/bin/sh\n# Written by run.sh: the demo, started at login without building.\nexec %s --no-build\n' \
    "$(sh_quote "$root/run.sh")" >"$launcher.tmp"
  chmod 755 "$launcher.tmp"
  mv -f "$launcher.tmp" "$launcher"
  export QUILLBERG_AUTOSTART_PROGRAM="$launcher"
fi
exec "$build/quillberg-desktop" "$@"
