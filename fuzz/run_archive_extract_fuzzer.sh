#!/usr/bin/env bash
# Runs the archive extraction fuzzer (ZIP and tar.gz) for a while:
#   bash fuzz/run_archive_extract_fuzzer.sh BUILD_DIR SECONDS
set -euo pipefail
build=${1:?build directory of a VORNALE_BUILD_FUZZERS=ON tree}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
corpus="$build/fuzz/archive_corpus"
mkdir -p "$corpus"
/usr/bin/python3 "$here/make_zip_seeds.py" "$corpus/seeds"
/usr/bin/python3 "$here/make_tar_seeds.py" "$corpus/seeds"
mkdir -p "$corpus/found"
cat "$here/zip.dict" "$here/tar.dict" >"$corpus/archive.dict"
# liblzma reserves the dictionary an LZMA entry's header asks for (up to 4 GiB) in one allocation
# that is only touched as far as data is decoded: allocations may be large, what is used may not.
exec "$build/fuzz/archive_extract_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
    -rss_limit_mb=3072 -malloc_limit_mb=8192 -dict="$corpus/archive.dict" "$corpus/found" "$corpus/seeds"
