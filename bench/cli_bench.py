#!/usr/bin/python3
"""`vornale-installer install` from a command line against `curl -o` followed by `bsdtar -xf` of
the same large package from the local distribution server, alternating, in one run: a fresh
install into a new folder, and a reinstall over the same package installed just before (untimed).

usage: cli_bench.py [--build build/bench] [--package single|product|pareto] [--size-mb 300] [--runs 3]
                    [--kinds zip,tar.gz]

--package single (the default) times the demo product plus --size-mb of random data in one file;
--package product the disk benchmark's product-like package, --package pareto the Pareto-shaped
one (see window_bench.py).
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
import window_bench  # noqa: E402
from window_bench import curl_bsdtar, flush_earlier_writes, limits_text  # noqa: E402


def installer_time(installer, server, work, reinstall):
    home = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, HOME=home, TMPDIR=tempfile.mkdtemp(dir=work), **server.env())
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env.pop(name, None)
    command = [installer, "install", "--no-shortcut", "--path", os.path.join(home, "v")]
    if reinstall:
        subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    flush_earlier_writes()
    start = time.monotonic()
    child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, command)
    shutil.rmtree(home, ignore_errors=True)
    return elapsed, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    parser.add_argument("--package", choices=("single", "product", "pareto"), default="single")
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
        product_data = os.path.join(build, "disk-bench-data" + ("-pareto" if args.package == "pareto" else ""))
        if args.package in ("product", "pareto") and not all(
                os.path.exists(os.path.join(product_data, "package." + kind)) for kind in ("zip", "tar.gz")):
            subprocess.run([sys.executable, os.path.join(HERE, "make_disk_bench_package.py"), product_data,
                            "pareto" if args.package == "pareto" else "product"], check=True)
        for kind in args.kinds.split(","):
            if args.package in ("product", "pareto"):
                big = os.path.join(packages, "vornale_big." + kind)
                shutil.copyfile(os.path.join(product_data, "package." + kind), big)
            else:
                big = harness.make_package(kind, packages, "vornale_big." + kind,
                                           {"assets/materials/library.bin": args.size_mb << 20})
            size = os.path.getsize(big) / (1 << 20)
            window_bench.PACKAGE_FILE = big
            server = harness.DistributionServer(packages, package=os.path.basename(big))
            try:
                for reinstall in (False, True):
                    ours, theirs, peaks = [], [], []
                    for _ in range(args.runs):
                        elapsed, peak = installer_time(installer, server, work, reinstall)
                        ours.append(elapsed)
                        peaks.append(peak)
                        theirs.append(curl_bsdtar(server, work, server.ca_file, os.path.basename(big), reinstall))
                    a, b = statistics.median(ours), statistics.median(r.total for r in theirs)
                    what = "reinstall" if reinstall else "fresh install"
                    print(f"{size:.0f} MiB {kind} package ({args.package}), {what}, median of {args.runs}: "
                          f"install {a:.2f} s (runs {', '.join(f'{t:.2f}' for t in ours)}); curl -o + bsdtar -xf "
                          f"{b:.2f} s (runs {', '.join(f'{r.total:.2f}' for r in theirs)}); ratio {a / b:.2f}; "
                          + limits_text(theirs) + f"; the installer's peak RSS {statistics.median(peaks):.0f} MiB",
                          flush=True)
            finally:
                server.stop()
            os.unlink(big)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
