#!/usr/bin/python3
"""The real installer window under Xvfb: idle cost, frame rate during a download, and the time
from a click on START INSTALLATION to the completion screen for a large package from the local
distribution server, against `curl -o` followed by `bsdtar -xf` of the same package.

usage: window_bench.py [--build build/bench] [--size-mb 300] [--runs 3] [--skip-install]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
import harness  # noqa: E402

DONE = "I N S T A L L A T I O N   C O M P L E T E"


def settle(installer):
    last = -1
    while installer.frame_count() != last:
        last = installer.frame_count()
        time.sleep(0.5)
    return last


def idle(xserver, server, work):
    home = tempfile.mkdtemp(dir=work)
    installer = harness.Installer(xserver, home, server.env(), None, (),
                                  os.path.join(work, "idle.jsonl"))
    installer.wait_for_text("L A T E S T   V E R S I O N   2 0 2 6 . 9 . 1")
    frames = settle(installer)
    ticks = installer.cpu_ticks()
    time.sleep(5)
    result = (installer.frame_count() - frames, installer.cpu_ticks() - ticks)
    installer.kill()
    return result


def download_rate(xserver, server, work):
    """Frames per second while a 16 MiB download trickles in over about 4 s."""
    home = tempfile.mkdtemp(dir=work)
    server.set_routes({"/api/get_download_url.php": {"json": {
        "success": True, "version": "2026.9.1",
        "url": "https://{host}/generated/16777216/p.tar.gz?trickle=65536&interval=0.015"}}})
    installer = harness.Installer(xserver, home, server.env(), None, (),
                                  os.path.join(work, "rate.jsonl"))
    installer.wait_for_item("install_btn")
    settle(installer)
    installer.click("install_btn")
    installer.wait_for_text("D O W N L O A D I N G   P A C K A G E S")
    time.sleep(0.5)
    f0, t0, c0 = installer.frame_count(), time.monotonic(), installer.cpu_ticks()
    time.sleep(3)
    f1, t1, c1 = installer.frame_count(), time.monotonic(), installer.cpu_ticks()
    still = "D O W N L O A D I N G   P A C K A G E S" in installer.texts()
    installer.kill()
    server.set_routes({})
    return (f1 - f0) / (t1 - t0), (c1 - c0) / 100 / (t1 - t0), still


def install_time(xserver, server, work, ca):
    home = tempfile.mkdtemp(dir=work)
    env = dict(server.env(), TMPDIR=tempfile.mkdtemp(dir=work))
    installer = harness.Installer(xserver, home, env, None, (), os.path.join(work, "inst.jsonl"))
    item = installer.wait_for_item("install_btn")
    settle(installer)
    x, y, w, h = item["rect"]
    installer.xdotool("mousemove", "--window", installer.wid, str(int(x + w / 2)),
                      str(int(y + h / 2)))
    start = time.monotonic()
    installer.xdotool("click", "1")
    while DONE not in installer.texts():
        time.sleep(0.005)
    elapsed = time.monotonic() - start
    installer.kill()
    shutil.rmtree(home, ignore_errors=True)
    return elapsed


def curl_bsdtar(server, work, ca, package):
    target = tempfile.mkdtemp(dir=work)
    archive = os.path.join(work, "curl." + ("zip" if package.endswith(".zip") else "tar.gz"))
    start = time.monotonic()
    subprocess.run(["curl", "-sS", "--cacert", ca, "-o", archive,
                    f"https://{server.host}/packages/{package}"], check=True)
    subprocess.run(["bsdtar", "-xf", archive, "-C", target], check=True)
    elapsed = time.monotonic() - start
    os.unlink(archive)
    shutil.rmtree(target, ignore_errors=True)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    parser.add_argument("--size-mb", type=int, default=300)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--skip-install", action="store_true")
    # A ZIP package unpacks in-process; a tar.gz one through the system tar (GNU tar pipes it
    # through gzip), so the two kinds are timed apart.
    parser.add_argument("--kinds", default="zip,tar.gz")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    harness.INSTALLER = os.path.join(build, "vornale-installer")
    harness.BUILD_DIR = build

    work = tempfile.mkdtemp(prefix="vornale-window-bench-")
    packages = os.path.join(work, "packages")
    os.makedirs(packages)
    xserver = harness.XServer()
    server = None
    try:
        package = os.path.basename(harness.make_package("tar.gz", packages))
        server = harness.DistributionServer(packages, package=package,
                                            routes=os.path.join(work, "routes.json"))
        frames, ticks = idle(xserver, server, work)
        print(f"idle, 5 s without input: {frames} frames, {ticks / 100:.2f} s CPU")
        fps, cpu, still = download_rate(xserver, server, work)
        print(f"during a download: {fps:.1f} frames/s, {cpu * 100:.0f} % of a core"
              + ("" if still else " (download ended early)"))
        if args.skip_install:
            return
        server.stop()
        server = None
        for kind in args.kinds.split(","):
            big = harness.make_package(kind, packages, "vornale_big." + kind,
                                       {"assets/materials/library.bin": args.size_mb << 20})
            size = os.path.getsize(big) / (1 << 20)
            server = harness.DistributionServer(packages, package=os.path.basename(big))
            ca = server.ca_file
            ours, theirs = [], []
            for _ in range(args.runs):
                ours.append(install_time(xserver, server, work, ca))
                theirs.append(curl_bsdtar(server, work, ca, os.path.basename(big)))
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"{size:.0f} MiB {kind} package, median of {args.runs}: click to completion "
                  f"{a:.2f} s (runs {', '.join(f'{t:.2f}' for t in ours)}); curl -o + bsdtar -xf "
                  f"{b:.2f} s (runs {', '.join(f'{t:.2f}' for t in theirs)}); ratio {a / b:.2f}")
            server.stop()
            server = None
            os.unlink(big)
    finally:
        if server:
            server.stop()
        xserver.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
