#!/usr/bin/env bash
# Regenerates the screenshots the README shows, into docs/screenshots/, with the demo walkthrough
# against the local distribution server.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p docs/screenshots
rm -f docs/screenshots/*.png
bash scripts/setup.sh
# The pictures show the installation folder as people see it, in a home under /home: a private
# mount namespace lends the walkthrough an empty /home of its own. Without one (no user
# namespaces, or the sources themselves under /home) its home is a temporary folder.
if [[ "$PWD" != /home/* ]] && unshare --mount --map-root-user true 2>/dev/null; then
    exec unshare --mount --map-root-user bash -c '
        mount -t tmpfs -o mode=0755 tmpfs /home && mkdir /home/ann &&
        VORNALE_DEMO_HOME=/home/ann DISPLAY= WAYLAND_DISPLAY= \
            bash scripts/run.sh --local --screenshots docs/screenshots'
fi
DISPLAY= WAYLAND_DISPLAY= bash scripts/run.sh --local --screenshots docs/screenshots
