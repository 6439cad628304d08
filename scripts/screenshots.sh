#!/usr/bin/env bash
# Regenerates the screenshots the README shows, into docs/screenshots/, with the demo walkthrough
# against the local distribution server.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p docs/screenshots
rm -f docs/screenshots/*.png
DISPLAY= WAYLAND_DISPLAY= bash scripts/run.sh --local --screenshots docs/screenshots
