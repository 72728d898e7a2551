#!/usr/bin/env bash
# Applies the house style (.clang-format, clang-format 16) to every C and C++ source git tracks, or, with
# --check, changes nothing and fails naming each file that the style would change.
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format-16}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format: $clang_format is missing (scripts/install-deps.sh installs it)" >&2
  exit 127
fi

mode=(-i)
[[ "${1:-}" == "--check" ]] && mode=(--dry-run -Werror)
git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp' |
  xargs -0 -n 40 -P "$(nproc)" "$clang_format" --style=file "${mode[@]}" || {
  [[ "${mode[0]}" == "-i" ]] && exit 1
  echo "format: the files above differ from the house style; run scripts/format.sh (or the format target)" >&2
  exit 1
}
