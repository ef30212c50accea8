#!/usr/bin/env bash
# Checks that the C++ lines the change touches follow .clang-format: the
# change is what the commits since HEAD's first parent (a merge's whole
# branch, else the last commit) added, or since BASE when given. Untouched
# lines are not looked at. Prints what clang-format would make of them.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-HEAD^1}
if ! git rev-parse --verify -q "$base^{commit}" >/dev/null; then
  echo "format: no $base to compare with; not checked"
  exit 0
fi
formatter=$(command -v clang-format-diff || command -v clang-format-diff-14 || true)
if [ -z "$formatter" ]; then
  echo "format: clang-format-diff is not installed" >&2
  exit 1
fi
out=$(git diff -U0 --no-color --diff-filter=AMR "$base" HEAD -- '*.cpp' '*.h' | "$formatter" -p1 -regex '.*\.(cpp|h)')
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  echo "format: the lines above, touched since $base, do not follow .clang-format" >&2
  exit 1
fi
echo "format: the touched lines follow .clang-format"
