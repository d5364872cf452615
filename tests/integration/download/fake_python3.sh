#!/bin/bash
# A stand-in for the engine environment's python3: records what it was given, then plays
# the scenario named by FAKE_PY_SCENARIO. Arguments: "-" repo folder revision [files...].
here="$(dirname "$0")"
printf '%s\n' "$@" > "$here/argv.txt"
env > "$here/env.txt"
cat > "$here/script.py"
dl="$3"
shift 4
case "$FAKE_PY_SCENARIO" in
ok)
  for f in "$@"; do
    mkdir -p "$dl/$(dirname "$f")"
    printf 'data of %s' "$f" > "$dl/$f"
  done
  mkdir -p "$dl/.cache/x" && echo junk > "$dl/.cache/x/y"
  echo "QB_PROGRESS 50 200"
  echo "QB_PROGRESS x 10"
  echo "QB_PROGRESS 5 0"
  echo "QB_PROGRESS "
  printf 'QB_PROGRESS 60 400\r\n'
  echo "QB_PROGRESS +200 +200"
  echo "QB_DONE"
  ;;
whole)
  mkdir -p "$dl/a/.cache" "$dl/.cache" "$dl/b"
  echo 1 > "$dl/top.bin"
  echo 2 > "$dl/a/.cache/kept"
  echo 3 > "$dl/.cache/skipped"
  ln -s ../top.bin "$dl/b/link.bin"
  ;;
missing) mkdir -p "$dl" && echo 1 > "$dl/$1" ;;
only-cache) mkdir -p "$dl/.cache" && echo 1 > "$dl/.cache/y" ;;
import-error)
  echo "import error: No module named 'huggingface_hub'" >&2
  exit 3
  ;;
traceback)
  for i in $(seq 1 300); do printf 'noise %03d padded to make the tail overflow\n\n  \n' "$i"; done >&2
  printf 'Traceback (most recent call last):\n  File "<stdin>", line 9\n\nValueError: boom\n' >&2
  exit 1
  ;;
silent-fail) exit 1 ;;
signal) kill -SEGV $$ ;;
hang)
  mkdir -p "$dl/n"
  head -c 1000 /dev/zero > "$dl/n/f.bin.incomplete"
  head -c 24 /dev/zero > "$dl/g.incomplete"
  echo kept > "$dl/n/other.bin"
  sleep 1000 &
  echo $! > "$here/grandchild.pid"
  echo "QB_PROGRESS 1 2"
  wait
  ;;
bad-utf8)
  for f in "$@"; do mkdir -p "$dl" && echo x > "$dl/$f"; done
  echo "QB_PROGRESS 10 100"
  printf 'QB_PROGRESS \xff\xfe 1\n'
  echo "QB_PROGRESS 90 100"
  # Far more than a pipe holds: the reader must keep draining.
  head -c 1000000 /dev/zero | tr '\0' 'a'
  echo
  ;;
esac
exit 0
