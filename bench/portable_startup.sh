#!/usr/bin/env bash
# Start-up to first frame on screen: the portable artefact (scripts/package.sh) against the
# release build (`cmake --preset release`), both unmodified release builds without a frame hook,
# so bench/first_frame.c times them from outside: it starts the program, waits until its window
# is mapped and has drawn, and kills it. Both run under one Xvfb, in alternation, each in a
# network namespace of its own, so that the start-up version query fails at once instead of
# reaching out.
#
#   bench/portable_startup.sh [ARTEFACT [RELEASE_BINARY]]      (as root; RUNS=30 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/portable/lib.sh
artefact=${1:-$(ls -t dist/vornale-installer-*-x86_64-linux 2>/dev/null | head -1)}
release=${2:-build/release/vornale-installer}
[[ -x "$artefact" ]] || { echo "build the artefact first: scripts/package.sh" >&2; exit 1; }
[[ -x "$release" ]] || { echo "build the release first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "run as root (unshare --net)" >&2; exit 1; }

need_packages libxdamage-dev libx11-dev xvfb util-linux
tool=build/portable-bench/first_frame
mkdir -p "$(dirname "$tool")"
cc -std=c11 -O2 -Wall -Wextra -Werror -o "$tool" bench/first_frame.c -lX11 -lXdamage

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null)
xvfb_pid=$!
read -r display <&3
home=$(mktemp -d)
trap 'kill $xvfb_pid 2>/dev/null || true; rm -rf "$home"' EXIT
export DISPLAY=":$display" HOME="$home" SDL_VIDEODRIVER=x11
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# Alternating runs, paired by round: the machine's load drifts, and a ratio taken within a round
# cancels most of it. CPU time (user + system of the program and its children) is reported too,
# as the figure that load disturbs least.
/usr/bin/python3 - "$tool" "$release" "$artefact" "${RUNS:-30}" <<'PY'
import resource, statistics, subprocess, sys, time
tool, release, portable, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
programs = {"release": release, "portable": portable}
wall = {name: [] for name in programs}
cpu = {name: [] for name in programs}

def once(name):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(["unshare", "--net", tool, programs[name]], check=True)
    wall[name].append(time.perf_counter() - start)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu[name].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)

for _ in range(3):  # warm-up: page cache, shader cache, fontconfig cache
    once("release"); once("portable")
for _ in (wall, cpu):
    for v in _.values():
        v.clear()
for i in range(runs):
    for name in (("release", "portable") if i % 2 == 0 else ("portable", "release")):
        once(name)

ms = lambda v: statistics.median(v) * 1000
paired = statistics.median(p / r for p, r in zip(wall["portable"], wall["release"]))
for name in programs:
    print(f"{name:9s} wall median {ms(wall[name]):7.1f} ms (min {min(wall[name])*1000:7.1f}, "
          f"max {max(wall[name])*1000:7.1f}), cpu median {ms(cpu[name]):7.1f} ms")
print(f"start-up to first frame, portable / release: {paired:.2f}x (median of {runs} paired "
      f"rounds; ratio of wall medians {ms(wall['portable']) / ms(wall['release']):.2f}x, "
      f"of cpu medians {ms(cpu['portable']) / ms(cpu['release']):.2f}x; target 1.05x)")
PY
