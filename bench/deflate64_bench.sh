#!/usr/bin/env bash
# Builds the bench preset's deflate64_bench and runs it: bash bench/deflate64_bench.sh [REPETITIONS]
# The first run generates the ~200 MB archive (a minute or two); later runs reuse it.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-5}
cmake --preset bench >/dev/null
cmake --build --preset bench --target deflate64_bench -j2 >/dev/null
exec build/bench/bench/deflate64_bench --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
