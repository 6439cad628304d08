#!/usr/bin/env bash
# Sets everything up and runs every test: the release build (which must carry none of the test
# hooks), the debug build (unit tests and the real window under Xvfb), then the unit tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer. Warnings are
# errors in every build.
#
#   scripts/test.sh              everything
#   scripts/test.sh debug        one preset only (release, debug, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
presets=("$@")
((${#presets[@]})) || presets=(release debug asan tsan)

for preset in "${presets[@]}"; do
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    if [[ "$preset" == release ]]; then
        # The release build reads no configuration: no environment override may be compiled in.
        if strings "build/release/vornale-installer" |
            grep -E 'VORNALE_(DISTRIBUTION_SERVER|CA_FILE|FRAME_LOG|EXIT_AFTER_FRAMES)'; then
            echo "release build carries test hooks" >&2
            exit 1
        fi
        continue
    fi
    echo "=== $preset: test"
    # The window tests start their own X servers and session buses; nothing else must be running.
    ctest --preset "$preset" -j "$jobs"
done
