#!/usr/bin/env bash
# Builds the bench preset's disk_bench and runs it: bash bench/disk_bench.sh [REPETITIONS]
# The first run generates the ~300 MB package (about a minute); later runs reuse it.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-5}
cmake --preset bench >/dev/null
cmake --build --preset bench --target disk_bench -j2 >/dev/null
exec build/bench/bench/disk_bench --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
