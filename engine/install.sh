#!/bin/sh
# Installs the Quillberg engine: a Python virtual environment under $QUILLBERG_HOME with
# the runtime wheel and the kernel-cache wheel. The desktop app runs it with
#   QUILLBERG_HOME                 the install home (may not exist yet, may hold spaces)
#   QUILLBERG_WHEEL                the runtime wheel (https/http/file URL or a local path)
#   QUILLBERG_KERNEL_CACHE_WHEEL   the kernel-cache wheel, same forms
# and the proxy variables of its settings, which pip reads itself. QUILLBERG_PYTHON picks
# the interpreter the environment is made from (default python3).
#
# Safe to run again: a working environment is reused, a broken one recreated, and both
# wheels are reinstalled. It never prompts, never starts the engine daemon and writes no
# records of its own: the app does that after a successful run.
#
# Exit codes: 0 installed (venv/bin/qb runs), 1 unexpected failure, 2 missing settings,
# 3 no Python with the venv module, 4 creating the environment or installing failed,
# 5 installed but venv/bin/qb missing or not runnable.

set -u
export PYTHONUNBUFFERED=1
export PIP_DISABLE_PIP_VERSION_CHECK=1

step() { printf '> %s\n' "$*"; }
ok() { printf '[ok] %s\n' "$*"; }
warn() { printf '[warn] %s\n' "$*"; }
die() {
  code=$1
  shift
  printf '[error] %s\n' "$*"
  exit "$code"
}

[ -n "${QUILLBERG_HOME:-}" ] || die 2 "QUILLBERG_HOME is not set"
[ -n "${QUILLBERG_WHEEL:-}" ] || die 2 "QUILLBERG_WHEEL is not set"
[ -n "${QUILLBERG_KERNEL_CACHE_WHEEL:-}" ] || die 2 "QUILLBERG_KERNEL_CACHE_WHEEL is not set"

home=$QUILLBERG_HOME
venv=$home/venv
python=${QUILLBERG_PYTHON:-python3}

step "looking for Python"
if ! command -v "$python" >/dev/null 2>&1; then
  die 3 "no Python interpreter found ($python); install python3 and python3-venv"
fi
if ! "$python" -c 'import venv, ensurepip' >/dev/null 2>&1; then
  die 3 "$python has no venv module; install python3-venv"
fi
ok "$("$python" --version 2>&1)"

if ! mkdir -p "$home"; then
  die 4 "could not create $home"
fi

# A venv is not relocatable (its scripts carry absolute paths), so it is built in place.
if [ -x "$venv/bin/python" ] && "$venv/bin/python" -c 'import pip' >/dev/null 2>&1; then
  step "reusing the engine environment in $venv"
else
  if [ -e "$venv" ]; then
    warn "the engine environment in $venv is broken; recreating it"
    rm -rf -- "$venv" || die 4 "could not remove the broken environment in $venv"
  fi
  step "creating the engine environment in $venv"
  "$python" -m venv -- "$venv" || die 4 "could not create the engine environment in $venv"
fi

step "installing the engine runtime"
"$venv/bin/python" -m pip install --no-input --upgrade --force-reinstall \
  "$QUILLBERG_WHEEL" "$QUILLBERG_KERNEL_CACHE_WHEEL" ||
  die 4 "pip could not install the engine wheels"

qb=$venv/bin/qb
if [ ! -f "$qb" ] || [ ! -x "$qb" ]; then
  die 5 "the engine tool $qb is missing after the install"
fi
version=$("$qb" --version 2>&1) || die 5 "the engine tool $qb does not run"
ok "$version"
ok "engine installed"
exit 0
