#!/usr/bin/env bash
# The demo in one command on a fresh Debian 12 machine: installs what the build needs, builds the
# demo flavour of the installer, serves a demo package of VORNALE from a local HTTPS distribution
# server and starts the installer against it (against the real server instead, when that one
# answers). With a desktop the window opens for you to use; without one the installer runs in a
# virtual X server and walks through install, launch, reinstall and uninstall by itself, saving a
# screenshot of each screen.
#
# usage: scripts/run.sh [--local] [--screenshots DIR]
#   --local            use the local server even when the real one answers
#   --screenshots DIR  where the walkthrough saves its screenshots (default: a new folder in /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."

local_only=0
shots=""
while (($#)); do
    case "$1" in
        --local) local_only=1 ;;
        --screenshots) shots="$2"; shift ;;
        *) echo "usage: scripts/run.sh [--local] [--screenshots DIR]" >&2; exit 2 ;;
    esac
    shift
done

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target vornale-installer
build=build/bench

work=$(mktemp -d /tmp/vornale-demo.XXXXXX)
server_pid=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The demo package: the demo product plus a library of sample materials, so that the progress
# screens stay up long enough to be seen.
mkdir -p "$work/product/assets/library" "$work/packages"
cp -a scripts/demo_product/. "$work/product/"
# Forty pieces of a megabyte: the unpacking moves along evenly, and can be watched too.
for i in $(seq -w 1 40); do
    head -c $((1024 * 1024)) /dev/urandom >"$work/product/assets/library/textures_$i.bin"
done
for i in $(seq -w 1 6000); do
    printf '# Sample material %s\nbase_colour 0.%s 0.5 0.5\nroughness 0.5\n' "$i" "$i"
done | split -l 3 -a 4 -d --additional-suffix=.vmat - "$work/product/assets/library/material_"
tar -czf "$work/packages/vornale_linux.tar.gz" -C "$work/product" kestam_vornale assets licenses

real_server=$(sed -n 's/^VORNALE_DISTRIBUTION_SERVER:STRING=//p' "$build/CMakeCache.txt")
server_env=()
routes="$work/routes.json"
if ((!local_only)) &&
    curl -sS --max-time 5 -o /dev/null \
        "https://$real_server/api/get_download_url.php?version=latest&platform=linux" 2>/dev/null; then
    echo "run: the distribution server $real_server answers; installing from it"
    routes=""
else
    echo "run: $real_server is not reachable; starting the local distribution server"
    # A steady 20 MiB/s, so that the download screen can be watched.
    printf '{"/packages/vornale_linux.tar.gz": {"trickle": 1048576, "interval": 0.05}}\n' >"$routes"
    mkfifo "$work/server.in"
    "$build/distribution-server" --packages "$work/packages" --version 2026.9.1 \
        --routes "$routes" --exit-with-stdin <"$work/server.in" >"$work/server.out" 2>&1 &
    server_pid=$!
    exec 3>"$work/server.in"  # the server exits when this closes
    for _ in $(seq 100); do
        grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
        sleep 0.1
    done
    host=$(sed -n 's/^listening on //p' "$work/server.out")
    [[ -n "$host" ]] || { cat "$work/server.out" >&2; exit 1; }
    echo "run: local distribution server at https://$host (package: vornale_linux.tar.gz)"
    server_env=(VORNALE_DISTRIBUTION_SERVER="$host" VORNALE_CA_FILE="$PWD/$build/test-certs/ca.pem")
fi

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run: starting the installer; the product prints to this terminal when launched"
    env "${server_env[@]}" "$build/vornale-installer"
else
    shots=${shots:-$(mktemp -d /tmp/vornale-screenshots.XXXXXX)}
    echo "run: no display; walking through the installer in a virtual X server"
    args=(--installer "$build/vornale-installer" --out "$shots")
    if ((${#server_env[@]})); then
        args+=(--server "$host" --ca "$PWD/$build/test-certs/ca.pem" --routes "$routes")
    fi
    if [[ -n "${VORNALE_DEMO_HOME:-}" ]]; then
        args+=(--home "$VORNALE_DEMO_HOME")  # scripts/screenshots.sh: a home like a user's
    fi
    /usr/bin/python3 scripts/demo_walkthrough.py "${args[@]}"
fi
