#!/usr/bin/python3
"""The window's cost of being on the accessibility bus, under Xvfb, against the same installer
built without it (the reference: a build of an earlier commit, made with the bench preset):

- idle: frames and CPU time in 5 s without input, with no accessibility bus in the session, and
  with at-spi2-core's bus and a listening screen-reader-like client (atspi_listener.py);
- frame cost during a download (CPU time per frame while a 16 MiB package trickles in for about
  4 s): this build with the bus and a listening client, against itself without the bus and
  against the reference;
- start-up to the first frame (the two builds taking turns): this build against the reference, in
  a session whose accessibility bus runs, and in one without.

usage: accessibility_bench.py --reference DIR [--build build/bench] [--runs 5]

The reference is a build directory of the bench preset, for example of a worktree of the commit
before: git worktree add build/reference <commit> && cmake --preset bench there.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
import harness  # noqa: E402

LISTENER = os.path.join(HERE, "atspi_listener.py")
VERSION_LINE = "L A T E S T   V E R S I O N   2 0 2 6 . 9 . 1"
DOWNLOADING = "D O W N L O A D I N G   P A C K A G E S"


def installer_path(build):
    for path in (os.path.join(build, "src", "installer", "vornale-installer"), os.path.join(build, "vornale-installer")):
        if os.path.exists(path):
            return os.path.abspath(path)
    raise SystemExit(f"no vornale-installer in {build}")


class Listener:
    def __init__(self, bus):
        env = dict(bus.desktop.env, **bus.env())
        self.proc = subprocess.Popen([harness.SYSTEM_PYTHON, LISTENER], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "listening":
            raise RuntimeError("the listener did not start")

    def stop(self):
        self.proc.stdin.close()
        heard = self.proc.stdout.readline().strip()
        self.proc.wait(10)
        return int(heard or 0)


def settle(installer):
    last = -1
    while installer.frame_count() != last:
        last = installer.frame_count()
        time.sleep(0.5)


def start(binary, desktop, server, work, bus):
    harness.INSTALLER = binary
    home = tempfile.mkdtemp(dir=work)
    return harness.Installer(desktop, home, server.env(), None, (), os.path.join(home, "frames.jsonl"), bus)


def idle(binary, desktop, server, work, bus):
    installer = start(binary, desktop, server, work, bus)
    try:
        installer.wait_for_text(VERSION_LINE)
        settle(installer)
        frames, ticks = installer.frame_count(), installer.cpu_ticks()
        time.sleep(5)
        return installer.frame_count() - frames, (installer.cpu_ticks() - ticks) / 100
    finally:
        installer.kill()


def frame_cost(binary, desktop, server, work, bus):
    """CPU seconds per frame over 3 s of a download that trickles in for about 4 s."""
    server.set_routes({"/api/get_download_url.php": {"json": {
        "success": True, "version": "2026.9.1",
        "url": "https://{host}/generated/16777216/p.zip?trickle=65536&interval=0.015"}}})
    installer = start(binary, desktop, server, work, bus)
    try:
        installer.wait_for_item("install_btn")
        settle(installer)
        installer.click("install_btn")
        installer.wait_for_text(DOWNLOADING)
        time.sleep(0.5)
        f0, c0 = installer.frame_count(), installer.cpu_ticks()
        time.sleep(3)
        f1, c1 = installer.frame_count(), installer.cpu_ticks()
        if DOWNLOADING not in installer.texts():
            raise RuntimeError("the download ended before the measurement did")
        return (c1 - c0) / 100 / (f1 - f0), (f1 - f0) / 3
    finally:
        installer.kill()
        server.set_routes({})


def startup(new, reference, desktop, bus, runs, work):
    """Process start to its first frame on screen (the window closes after it), the two builds
    taking turns, each round's order swapped: a machine whose load drifts weighs on both alike.
    Returns the medians and the median of the rounds' ratios."""
    env = dict(os.environ, **desktop.installer_env(), **bus.env(), HOME=tempfile.mkdtemp(dir=work),
               VORNALE_DISTRIBUTION_SERVER="127.0.0.1:9", VORNALE_EXIT_AFTER_FRAMES="1")

    def once(binary):
        begin = time.monotonic()
        subprocess.run([binary], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.monotonic() - begin

    for binary in (reference, new, reference, new):  # warm-up: caches, the bus's first clients
        once(binary)
    ours, theirs = [], []
    for i in range(runs):
        if i % 2:
            ours.append(once(new))
            theirs.append(once(reference))
        else:
            theirs.append(once(reference))
            ours.append(once(new))
    ratios = [a / b for a, b in zip(ours, theirs)]
    return statistics.median(ours), statistics.median(theirs), statistics.median(ratios)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    parser.add_argument("--reference", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    new, reference = installer_path(args.build), installer_path(args.reference)
    harness.BUILD_DIR = os.path.abspath(args.build)

    work = tempfile.mkdtemp(prefix="vornale-a11y-bench-")
    packages = os.path.join(work, "packages")
    os.makedirs(packages)
    xserver = harness.XServer()
    desktop = harness.X11Desktop(xserver)
    plain = harness.SessionBus(desktop)  # a session without an accessibility bus
    accessible = harness.SessionBus(desktop)
    accessible.start_accessibility()
    listener = Listener(accessible)
    server = None
    try:
        package = os.path.basename(harness.make_package("tar.gz", packages))
        server = harness.DistributionServer(packages, package=package, routes=os.path.join(work, "routes.json"))

        for name, bus in (("no accessibility bus", plain), ("accessibility bus, a client listening", accessible)):
            frames, cpu = idle(new, desktop, server, work, bus)
            print(f"idle 5 s, {name}: {frames} frames, {cpu:.2f} s CPU", flush=True)

        ours, busless, theirs, rates = [], [], [], []
        for _ in range(args.runs):
            cost, rate = frame_cost(new, desktop, server, work, accessible)
            ours.append(cost)
            rates.append(rate)
            busless.append(frame_cost(new, desktop, server, work, plain)[0])
            theirs.append(frame_cost(reference, desktop, server, work, plain)[0])
        mine, alone, ref = statistics.median(ours), statistics.median(busless), statistics.median(theirs)
        print(f"frame cost during a download: {mine * 1000:.2f} ms CPU per frame with a client listening "
              f"({statistics.median(rates):.0f} frames/s); medians of {args.runs}", flush=True)
        for name, other, costs in (("this build without the bus", alone, busless), ("the reference", ref, theirs)):
            paired = statistics.median(a / b for a, b in zip(ours, costs))
            print(f"  against {name}: {other * 1000:.2f} ms, ratio {mine / other:.3f}, "
                  f"median of the runs' ratios {paired:.3f}", flush=True)

        for name, bus in (("accessibility bus running", accessible), ("no accessibility bus", plain)):
            mine, ref, paired = startup(new, reference, desktop, bus, max(args.runs * 6, 30), work)
            print(f"start-up to first frame, {name}: {mine * 1000:.1f} ms, reference {ref * 1000:.1f} ms "
                  f"(medians): ratio {mine / ref:.3f}, median of the rounds' ratios {paired:.3f}", flush=True)
        print(f"(the listener heard {listener.stop()} events)")
    finally:
        if server:
            server.stop()
        accessible.stop()
        plain.stop()
        xserver.stop()


if __name__ == "__main__":
    main()
