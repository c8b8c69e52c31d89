#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted as .clang-format
# says: prints the files clang-format would change; exit 0 when there is none,
# else 1. Formatting a file: clang-format -i FILE.
set -uo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find base media store protocol host app headless tests fuzz bench -name '*.cpp' -o -name '*.h' 2>/dev/null)
fi
bad=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "check-format: $f is not formatted (clang-format -i $f)"
    bad=$((bad + 1))
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "check-format: $bad file(s) differ from .clang-format"
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format says"
