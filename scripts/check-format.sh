#!/usr/bin/env bash
# Checks that the C++ (and C) sources follow the repository's .clang-format. Prints each file
# that drifted and exits 1; exits 0 when all are formatted (2 when clang-format cannot run).
# Only files git knows (tracked, or new and not ignored) are read, so build folders and
# node_modules never count.
# Usage: scripts/check-format.sh [--fix]   (--fix formats the drifted files in place)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed" >&2; exit 2; }

mapfile -d '' -t files < <(git ls-files -z --cached --others --exclude-standard -- \
  '*.cpp' '*.hpp' '*.h' '*.cc' '*.c')
# One run over every file; each drifted one is named in its "file:line:col: error:" lines.
status=0
out=$(clang-format --style=file --dry-run -Werror "${files[@]}" 2>&1) || status=$?
mapfile -t drifted < <(printf '%s\n' "$out" |
  sed -n 's/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: error: .*/\1/p' | sort -u)
if [ "$status" -ne 0 ] && [ ${#drifted[@]} -eq 0 ]; then
  # clang-format itself failed (a bad .clang-format, an unreadable file): not a pass.
  printf '%s\n' "$out" >&2
  exit 2
fi

if [ ${#drifted[@]} -eq 0 ]; then
  echo "check-format: ok"
  exit 0
fi
if [ "$fix" -eq 1 ]; then
  clang-format --style=file -i "${drifted[@]}"
  printf 'check-format: formatted %s\n' "${drifted[@]}"
  exit 0
fi
printf 'check-format: not formatted: %s\n' "${drifted[@]}"
echo "check-format: run scripts/check-format.sh --fix" >&2
exit 1
