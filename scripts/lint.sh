#!/usr/bin/env bash
# clang-format's check of every C and C++ file, then clang-tidy over the program's own sources
# with the checks of .clang-tidy (each disabled check carries its reason there); any finding
# fails. Needs a configured build tree for the compile commands: the debug one by default.
#
#   scripts/lint.sh [BUILD_DIR] [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
shift || true
if [[ ! -f "$build/compile_commands.json" ]]; then
    cmake --preset debug >/dev/null
fi
# Layout first: every C and C++ file of ours as .clang-format has it (clang-format -i fixes it).
mapfile -t sources < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
clang-format --dry-run --Werror "${sources[@]}"
# The generated sources (embedded assets, the build settings) must exist for the includes.
cmake --build "$build" --target vornale_assets >/dev/null
if (($#)); then
    files=("$@")
else
    files=("$(pwd)/src/")
fi
run-clang-tidy -p "$build" -quiet -j "$(nproc 2>/dev/null || echo 2)" "${files[@]}"
echo "lint: clean"
