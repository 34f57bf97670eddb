#!/usr/bin/env bash
# Formatting and static checks over the tree: clang-format must leave every tracked C++ file as
# it is, and clang-tidy (the repo's .clang-tidy) must report nothing in src/ and tests/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build/default}"

# scripts/windows/ holds sources of the cross toolchain's recipes, in their own style.
mapfile -t files < <(git ls-files '*.cpp' '*.h' ':!scripts/windows/')
clang-format --dry-run --Werror "${files[@]}"
echo "lint: clang-format clean on ${#files[@]} files"

# Findings placed in the system's headers are not ours to mend (the analyzer follows a Qt
# timer's single shot into qtimer.h and reports the object Qt deletes itself).
report=$(run-clang-tidy -p "$BUILD_DIR" -j "$(nproc)" -quiet "$(pwd)/src/" "$(pwd)/tests/" \
             2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep -E '(warning|error):' |
         grep -v '^/usr/' || true)
if [ -n "$report" ]; then
  echo "$report" | sort -u
  echo "lint: clang-tidy reported the findings above" >&2
  exit 1
fi
echo "lint: clang-tidy clean on src/ and tests/"
