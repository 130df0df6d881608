#!/usr/bin/env bash
# Fails when a C or C++ source of the repository differs from the layout in .clang-format
# (clang-format 14, Debian's); `bash scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format
}
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' ':!:fuzz/corpus/*')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
  echo "check-format: ${#files[@]} sources laid out as .clang-format says"
fi
