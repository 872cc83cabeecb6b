#!/usr/bin/env bash
# Formats the C and C++ sources with the repository's .clang-format (clang-format from Debian's
# packages, installed when missing and running as root).
# Usage: bash scripts/format.sh [--check]
#   --check   changes nothing; lists the files that differ from their formatted form and fails if any
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

check=false
[ "${1:-}" = --check ] && check=true
source scripts/debian.sh
command -v clang-format >/dev/null 2>&1 || debian_install format clang-format

# The tracked and new (not ignored) sources; a tree without git: every source outside build/ and venvs.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -co --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find . \( -path ./build -o -path './.venv*' \) -prune -o -type f \
    \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print | sed 's|^\./||' | LC_ALL=C sort)
fi
if ! $check; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
differ=()
for f in "${files[@]}"; do
  clang-format --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "format: ${#differ[@]} of ${#files[@]} files differ from their clang-format form (bash scripts/format.sh formats them):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
