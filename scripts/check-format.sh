#!/usr/bin/env bash
# Checks that every C++ file is as clang-format writes it (.clang-format holds
# the house style); with --fix, formats them in place instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' 2>/dev/null || find common terminal gatewatch badgefix attendctl emulator tests bench -name '*.cpp' -o -name '*.h')
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
said=$(mktemp)
trap 'rm -f "$said"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$said"; then
  grep -E '^[^ ].*: (error|warning):' "$said" | sed -E 's/:[0-9]+:[0-9]+: .*//' | sort -u | sed 's/^/not formatted: /' >&2
  echo "check-format.sh: run scripts/check-format.sh --fix" >&2
  exit 1
fi
