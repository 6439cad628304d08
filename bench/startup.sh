#!/usr/bin/env bash
# Start-up to first presented frame under Xvfb: the installer against a bare SDL2 + ImGui window
# built the same way (the floor). Both run in the same X server, interleaved by hyperfine.
#
#   bench/startup.sh [build-dir]      (default: build/bench; configure with --preset bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
installer="$build/vornale-installer"
bare="$build/bench/bare_window"
[[ -x "$installer" && -x "$bare" ]] || { echo "build the bench preset first" >&2; exit 1; }

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null)
xvfb_pid=$!
read -r display <&3
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
export DISPLAY=":$display" SDL_VIDEODRIVER=x11
home=$(mktemp -d)
trap 'kill $xvfb_pid 2>/dev/null || true; rm -rf "$home"' EXIT

# The installer's start-up query must not wait on a real network: point it at a closed port.
export HOME="$home" VORNALE_DISTRIBUTION_SERVER=127.0.0.1:9 VORNALE_EXIT_AFTER_FRAMES=1
hyperfine --warmup 3 --runs "${RUNS:-30}" --export-json "$home/startup.json" \
    -n bare "$bare" -n installer "$installer"
/usr/bin/python3 - "$home/startup.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
ratio = r["installer"]["median"] / r["bare"]["median"]
print(f"start-up to first frame: installer {r['installer']['median']*1000:.1f} ms, "
      f"bare window {r['bare']['median']*1000:.1f} ms (medians), ratio {ratio:.2f}x")
PY
