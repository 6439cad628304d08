#!/usr/bin/env bash
# Runs the ZIP extraction fuzzer for a while: bash fuzz/run_zip_extract_fuzzer.sh BUILD_DIR SECONDS
set -euo pipefail
build=${1:?build directory of a VORNALE_BUILD_FUZZERS=ON tree}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
corpus="$build/fuzz/zip_corpus"
mkdir -p "$corpus"
/usr/bin/python3 "$here/make_zip_seeds.py" "$corpus/seeds"
mkdir -p "$corpus/found"
exec "$build/fuzz/zip_extract_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
    -dict="$here/zip.dict" "$corpus/found" "$corpus/seeds"
