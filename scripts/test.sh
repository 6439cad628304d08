#!/usr/bin/env bash
# Sets everything up and runs every test: the debug build (unit tests and the real window under
# Xvfb), then the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer. Warnings are errors in every build.
#
#   scripts/test.sh              everything
#   scripts/test.sh debug        one preset only (debug, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
presets=("$@")
((${#presets[@]})) || presets=(debug asan tsan)

for preset in "${presets[@]}"; do
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== $preset: test"
    # The window tests start their own X servers and session buses; nothing else must be running.
    ctest --preset "$preset" -j "$jobs"
done
