#!/usr/bin/env bash
# Runs shellcheck on every shell script of the repository: the *.sh files and the files whose first
# line names sh or bash (.ci/run). Its settings are in .shellcheckrc.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v shellcheck >/dev/null || { echo "lint-shell: shellcheck is not installed (scripts/install-deps.sh)"; exit 1; }
shebang='^#!.*[/ ](ba|da)?sh( |$)'
scripts=()
while IFS= read -r -d '' f; do
  case "$f" in
    *.sh) scripts+=("$f") ;;
    *.cpp | *.hpp | *.ts | *.tsx | *.mjs | *.json | *.md | *.png | *.woff2 | *.css | *.py | *.cmake | *.txt) ;;
    *)
      first=
      [ -f "$f" ] && IFS= read -r first <"$f" || true
      [[ "$first" =~ $shebang ]] && scripts+=("$f")
      ;;
  esac
done < <(if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then git ls-files -z; else
  find . -path ./ui/node_modules -prune -o -path './build*' -prune -o -type f -print0; fi)
[ ${#scripts[@]} -gt 0 ] || { echo "lint-shell: no scripts found"; exit 1; }
shellcheck -f gcc "${scripts[@]}"
echo "lint-shell: ${#scripts[@]} scripts clean"
