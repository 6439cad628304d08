#!/usr/bin/env bash
# Rebuilds the product icon and the logo under assets/ from tools/asset_generator. The output is
# deterministic: running it again on the same toolchain rewrites the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

FONT=.deps/fonts/outfit-latin-500-normal.woff2
if [[ ! -s "$FONT" ]]; then
    echo "generate_assets: $FONT is missing; run scripts/setup.sh first" >&2
    exit 1
fi

BUILD_DIR=build/asset-generator
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORNALE_BUILD_TESTS=OFF -DVORNALE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target vornale_asset_generator -j2
"$BUILD_DIR/tools/asset_generator/vornale_asset_generator" "$FONT" assets
echo "generate_assets: wrote assets/vornale_icon.png and assets/vornale_logo.png"
