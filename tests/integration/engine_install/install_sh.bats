#!/usr/bin/env bats
# engine/install.sh alone, installing two wheels built here, offline. One virtual
# environment is made (the first case); the later cases reuse it.

setup_file() {
  export SCRIPT="${QB_SOURCE_DIR:?}/engine/install.sh"
  export WHEELS="$BATS_FILE_TMPDIR/wheels"
  python3 "$QB_SOURCE_DIR/tests/integration/engine_install/make_wheels.py" "$WHEELS" >/dev/null
  export RUNTIME="$WHEELS/quillberg-0.3.1+gabc123-py3-none-linux_x86_64.whl"
  export KERNEL="$WHEELS/quillberg_kernel_cache-0.3.1.gabc123-py3-none-linux_x86_64.whl"
  export ENG_HOME="$BATS_FILE_TMPDIR/engine home"
}

# Offline and away from this machine's own pip configuration.
install() {
  env PIP_NO_INDEX=1 PIP_CONFIG_FILE=/dev/null NO_PROXY='*' no_proxy='*' "$@" sh "$SCRIPT"
}

@test "installs into a home with a space and never prints the proxy password" {
  run install QUILLBERG_HOME="$ENG_HOME" QUILLBERG_WHEEL="$RUNTIME" \
    QUILLBERG_KERNEL_CACHE_WHEEL="$KERNEL" HTTPS_PROXY=http://u:secret@127.0.0.1:9
  echo "$output"
  [ "$status" -eq 0 ]
  [[ "$output" == *"[ok] engine installed"* ]]
  [[ "$output" != *secret* ]]
  [ -x "$ENG_HOME/venv/bin/qb" ]
  [ "$("$ENG_HOME/venv/bin/qb" --version)" = "quillberg version 0.3.1+gabc123" ]
  [ ! -e "$ENG_HOME/qb-bin.txt" ]
}

@test "runs again over an existing install" {
  run install QUILLBERG_HOME="$ENG_HOME" QUILLBERG_WHEEL="$RUNTIME" QUILLBERG_KERNEL_CACHE_WHEEL="$KERNEL"
  echo "$output"
  [ "$status" -eq 0 ]
  [[ "$output" == *"> reusing the engine environment"* ]]
}

@test "an unreadable wheel fails the install with exit 4" {
  run install QUILLBERG_HOME="$ENG_HOME" QUILLBERG_WHEEL="$WHEELS/missing-1-py3-none-linux_x86_64.whl" \
    QUILLBERG_KERNEL_CACHE_WHEEL="$KERNEL"
  echo "$output"
  [ "$status" -eq 4 ]
  [[ "$output" == *"[error] pip could not install the engine wheels"* ]]
}

@test "missing settings and a missing Python have their own exit codes" {
  run install QUILLBERG_HOME="$ENG_HOME" QUILLBERG_WHEEL= QUILLBERG_KERNEL_CACHE_WHEEL="$KERNEL"
  [ "$status" -eq 2 ]
  [ "$output" = "[error] QUILLBERG_WHEEL is not set" ]
  run install QUILLBERG_HOME="$ENG_HOME" QUILLBERG_WHEEL="$RUNTIME" \
    QUILLBERG_KERNEL_CACHE_WHEEL="$KERNEL" QUILLBERG_PYTHON=/nonexistent/python3
  [ "$status" -eq 3 ]
  [[ "$output" == *"[error] no Python interpreter found"* ]]
}
