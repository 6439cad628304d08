#!/usr/bin/env bash
# Sets everything up and runs every test: the layering check, the release build (which must
# carry none of the test hooks), the debug build (unit tests, the command line of the real binary
# and its real window on X11 and Wayland), clang-tidy, the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, and the release
# artefact on a clean Debian root. Warnings are errors in every build.
#
#   scripts/test.sh              everything
#   scripts/test.sh debug        one stage only (release, debug, lint, asan, tsan or portable)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
stages=("$@")
((${#stages[@]})) || stages=(release debug lint asan tsan portable)

/usr/bin/python3 scripts/check-layers.py

for stage in "${stages[@]}"; do
    echo "=== $stage"
    case "$stage" in
        lint)
            cmake --preset debug >/dev/null
            bash scripts/lint.sh build/debug
            ;;
        portable)
            # The one file users download, proven on a Debian root with nothing but the baseline.
            bash scripts/check-portable.sh
            ;;
        *)
            cmake --preset "$stage" >/dev/null
            cmake --build --preset "$stage" -j "$jobs"
            if [[ "$stage" == release ]]; then
                # The release build reads no configuration: no environment override may be
                # compiled in.
                if strings "build/release/vornale-installer" |
                    grep -E 'VORNALE_(DISTRIBUTION_SERVER|CA_FILE|FRAME_LOG|EXIT_AFTER_FRAMES|CURL_LIBRARIES|CURL_VERSION|UNPACK_WRITER_THREAD)'; then
                    echo "release build carries test hooks" >&2
                    exit 1
                fi
                continue
            fi
            # The window tests start their own X servers, compositors and session buses.
            ctest --preset "$stage" -j "$jobs"
            ;;
    esac
done
