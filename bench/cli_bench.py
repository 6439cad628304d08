#!/usr/bin/python3
"""`vornale-installer install` from a command line against `curl -o` followed by `bsdtar -xf` of
the same large package from the local distribution server, alternating, in one run.

usage: cli_bench.py [--build build/bench] [--size-mb 300] [--runs 3] [--kinds zip,tar.gz]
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
from window_bench import curl_bsdtar  # noqa: E402


def installer_time(installer, server, work):
    home = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, HOME=home, TMPDIR=tempfile.mkdtemp(dir=work), **server.env())
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME"):
        env.pop(name, None)
    start = time.monotonic()
    subprocess.run([installer, "install", "--no-shortcut", "--path", os.path.join(home, "v")],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    shutil.rmtree(home, ignore_errors=True)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    parser.add_argument("--size-mb", type=int, default=300)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--kinds", default="zip,tar.gz")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    installer = os.path.join(build, "vornale-installer")
    harness.BUILD_DIR = build

    work = tempfile.mkdtemp(prefix="vornale-cli-bench-")
    packages = os.path.join(work, "packages")
    os.makedirs(packages)
    try:
        for kind in args.kinds.split(","):
            big = harness.make_package(kind, packages, "vornale_big." + kind,
                                       {"assets/materials/library.bin": args.size_mb << 20})
            size = os.path.getsize(big) / (1 << 20)
            server = harness.DistributionServer(packages, package=os.path.basename(big))
            try:
                ours, theirs = [], []
                for _ in range(args.runs):
                    ours.append(installer_time(installer, server, work))
                    theirs.append(curl_bsdtar(server, work, server.ca_file, os.path.basename(big), False))
            finally:
                server.stop()
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"{size:.0f} MiB {kind} package, median of {args.runs}: install {a:.2f} s "
                  f"(runs {', '.join(f'{t:.2f}' for t in ours)}); curl -o + bsdtar -xf {b:.2f} s "
                  f"(runs {', '.join(f'{t:.2f}' for t in theirs)}); ratio {a / b:.2f}")
            os.unlink(big)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
