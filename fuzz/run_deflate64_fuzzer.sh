#!/usr/bin/env bash
# Runs the Deflate64 fuzzer for a while: bash fuzz/run_deflate64_fuzzer.sh BUILD_DIR SECONDS
set -euo pipefail
build=${1:?build directory of a VORNALE_BUILD_FUZZERS=ON tree}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
corpus="$build/fuzz/deflate64_corpus"
mkdir -p "$corpus"
/usr/bin/python3 "$here/make_deflate64_seeds.py" "$corpus/seeds"
mkdir -p "$corpus/found"
exec "$build/fuzz/deflate64_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -dict="$here/zip.dict" "$corpus/found" "$corpus/seeds"
