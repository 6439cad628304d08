#!/usr/bin/python3
"""Downloads that survive a dropped connection, and the checksum's cost.

Resuming: the command line's `install` of a large package from the local distribution server,
sending at a network's pace (--rate-mbit, 100 by default; 0 sends as fast as loopback goes),
in two ways, alternating: a fresh install, uninterrupted; and an install whose connection the
server cuts at 90 % of the package, then the install run again, which carries on from the kept
bytes. The time to completion of the second run is set against the fresh install's, and the
bytes the server sent the second time against the package's size. `curl -C -` resuming the same
cut file, then `bsdtar -xf`, is timed alongside as the reference tool.

Checksum: the window's click to completion (START INSTALLATION into a new folder) for the same
package, with and without "sha256" in the server's answer, alternating; and `sha256sum` of the
same file (in the page cache), what a second pass over it would cost. At loopback speed both
cores are busy with the download and the unpacking, so the hash's CPU time shows in full;
--checksum-at-rate times it at the network's pace too, where the download waits on the network.

usage: resume_bench.py [--build build/bench] [--package product|pareto] [--kinds tar.gz,zip]
                       [--rate-mbit 100] [--runs 3] [--skip-resume] [--skip-checksum]
                       [--checksum-at-rate]
"""

import argparse
import hashlib
import json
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
from window_bench import click_to_completion, flush_earlier_writes  # noqa: E402

QUERY = "/api/get_download_url.php"


class Server:
    """The distribution server with a routes file and a request log."""

    def __init__(self, packages, package, work):
        self.routes = os.path.join(work, "routes.json")
        self.log = os.path.join(work, "requests-%d.log" % time.monotonic_ns())
        self.set({})
        self.server = harness.DistributionServer(packages, package=package, routes=self.routes, log=self.log)
        self.package = package

    def set(self, routes):
        with open(self.routes + ".new", "w") as f:
            json.dump(routes, f)
        os.replace(self.routes + ".new", self.routes)

    def sent(self):
        """Body bytes sent for the package per answer, in order."""
        return [a["sent"] for a in self.server.served() if a["target"] == "/packages/" + self.package]

    def stop(self):
        self.server.stop()


def cli_env(server, home, work):
    env = dict(os.environ, HOME=home, TMPDIR=tempfile.mkdtemp(dir=work), **server.server.env())
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env.pop(name, None)
    return env


def timed_install(installer, env, folder):
    flush_earlier_writes()
    start = time.monotonic()
    result = subprocess.run([installer, "install", "--no-shortcut", "--path", folder], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return time.monotonic() - start, result


def fresh(installer, server, work, rate):
    server.set({"/packages/" + server.package: {"rate": rate}} if rate else {})
    home = tempfile.mkdtemp(dir=work)
    elapsed, result = timed_install(installer, cli_env(server, home, work), os.path.join(home, "v"))
    if result.returncode != 0:
        raise RuntimeError("fresh install failed: " + result.stderr)
    shutil.rmtree(home, ignore_errors=True)
    return elapsed


def resumed(installer, server, work, rate, size):
    """The install cut at 90 % (untimed), then the one that carries on: its time and the bytes sent."""
    behaviour = {"rate": rate} if rate else {}
    server.set({"/packages/" + server.package: dict(behaviour, drop_at=size * 9 // 10, times=1)})
    home = tempfile.mkdtemp(dir=work)
    env = cli_env(server, home, work)
    folder = os.path.join(home, "v")
    _, cut = timed_install(installer, env, folder)
    if cut.returncode == 0 or "Read failed" not in cut.stderr:
        raise RuntimeError("the cut install did not fail as it should: " + cut.stderr)
    before = len(server.sent())
    elapsed, result = timed_install(installer, env, folder)
    if result.returncode != 0 or "Resuming download" not in result.stderr:
        raise RuntimeError("the resumed install failed or did not resume: " + result.stderr)
    sent = sum(server.sent()[before:])
    shutil.rmtree(home, ignore_errors=True)
    return elapsed, sent


def curl_resumed(server, work, rate, size, kind):
    """curl cut at 90 % the same way (untimed), then `curl -C -` for the rest and bsdtar -xf."""
    behaviour = {"rate": rate} if rate else {}
    server.set({"/packages/" + server.package: dict(behaviour, drop_at=size * 9 // 10, times=1)})
    target = tempfile.mkdtemp(dir=work)
    archive = os.path.join(target, "p." + kind)
    url = "https://%s/packages/%s" % (server.server.host, server.package)
    command = ["curl", "-sS", "--cacert", server.server.ca_file, "-o", archive]
    subprocess.run(command + [url], stderr=subprocess.DEVNULL)
    os.makedirs(os.path.join(target, "out"))
    flush_earlier_writes()
    start = time.monotonic()
    subprocess.run(command + ["-C", "-", url], check=True)
    subprocess.run(["bsdtar", "-xf", archive, "-C", os.path.join(target, "out")], check=True)
    elapsed = time.monotonic() - start
    shutil.rmtree(target, ignore_errors=True)
    return elapsed


def window_install(xserver, server, work):
    home = tempfile.mkdtemp(dir=work)
    env = dict(server.server.env(), TMPDIR=tempfile.mkdtemp(dir=work))
    installer = harness.Installer(xserver, home, env, None, (), os.path.join(work, "window.jsonl"))
    elapsed = click_to_completion(installer, "install_btn")
    shutil.rmtree(home, ignore_errors=True)
    return elapsed


def median_text(values):
    return f"{statistics.median(values):.2f} s (runs {', '.join(f'{v:.2f}' for v in values)})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    parser.add_argument("--package", choices=("product", "pareto"), default="product")
    parser.add_argument("--kinds", default="tar.gz,zip")
    parser.add_argument("--rate-mbit", type=float, default=100.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--skip-resume", action="store_true")
    parser.add_argument("--skip-checksum", action="store_true")
    parser.add_argument("--checksum-at-rate", action="store_true",
                        help="time the checksum at --rate-mbit as well as at loopback speed")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    installer = os.path.join(build, "vornale-installer")
    harness.INSTALLER = installer
    harness.BUILD_DIR = build
    rate = int(args.rate_mbit * 1e6 / 8)

    product_data = os.path.join(build, "disk-bench-data" + ("-pareto" if args.package == "pareto" else ""))
    if not all(os.path.exists(os.path.join(product_data, "package." + kind)) for kind in ("zip", "tar.gz")):
        subprocess.run([sys.executable, os.path.join(HERE, "make_disk_bench_package.py"), product_data,
                        args.package], check=True)
    work = tempfile.mkdtemp(prefix="vornale-resume-bench-")
    packages = os.path.join(work, "packages")
    os.makedirs(packages)
    xserver = None
    try:
        for kind in args.kinds.split(","):
            big = os.path.join(packages, "vornale_big." + kind)
            shutil.copyfile(os.path.join(product_data, "package." + kind), big)
            window_bench.PACKAGE_FILE = big
            size = os.path.getsize(big)
            server = Server(packages, os.path.basename(big), work)
            try:
                if not args.skip_resume:
                    fresh_times, resumed_times, curl_times, shares = [], [], [], []
                    for _ in range(args.runs):
                        fresh_times.append(fresh(installer, server, work, rate))
                        elapsed, sent = resumed(installer, server, work, rate, size)
                        resumed_times.append(elapsed)
                        shares.append(sent / size)
                        curl_times.append(curl_resumed(server, work, rate, size, kind))
                    pace = f"{args.rate_mbit:g} Mbit/s" if rate else "loopback"
                    print(f"{size / (1 << 20):.0f} MiB {kind} package ({args.package}) at {pace}, cut at 90 %, "
                          f"median of {args.runs}: resumed install {median_text(resumed_times)}, fresh install "
                          f"{median_text(fresh_times)}, ratio {statistics.median(resumed_times) / statistics.median(fresh_times):.3f}; "
                          f"bytes sent the second time {100 * max(shares):.1f} % of the package at most; "
                          f"curl -C - + bsdtar -xf {median_text(curl_times)}", flush=True)
                if not args.skip_checksum:
                    if xserver is None:
                        xserver = harness.XServer()
                    with open(big, "rb") as f:
                        digest = hashlib.file_digest(f, "sha256").hexdigest()
                    url = "https://{host}/packages/" + os.path.basename(big)
                    answers = {
                        "without": {"success": True, "version": "2026.9.1", "url": url},
                        "with": {"success": True, "version": "2026.9.1", "url": url, "sha256": digest},
                    }
                    paces = [0] + ([rate] if args.checksum_at_rate and rate else [])
                    for pace in paces:
                        package_route = {"/packages/" + os.path.basename(big): {"rate": pace}} if pace else {}
                        times = {"without": [], "with": [], "sha256sum": []}
                        for _ in range(args.runs):
                            for name, answer in answers.items():
                                server.set({QUERY: {"json": answer}, **package_route})
                                times[name].append(window_bench.retried(lambda: window_install(xserver, server, work)))
                            start = time.monotonic()
                            subprocess.run(["sha256sum", big], stdout=subprocess.DEVNULL, check=True)
                            times["sha256sum"].append(time.monotonic() - start)
                        a, b = statistics.median(times["with"]), statistics.median(times["without"])
                        c = statistics.median(times["sha256sum"])
                        where = f"{args.rate_mbit:g} Mbit/s" if pace else "loopback"
                        print(f"{size / (1 << 20):.0f} MiB {kind} package ({args.package}) at {where}, click to "
                              f"completion, median of {args.runs}: with \"sha256\" {median_text(times['with'])}, "
                              f"without {median_text(times['without'])}, ratio {a / b:.3f}; sha256sum of the file "
                              f"{median_text(times['sha256sum'])}, a second pass would make it {(b + c) / b:.3f}",
                              flush=True)
            finally:
                server.stop()
            os.unlink(big)
    finally:
        if xserver is not None:
            xserver.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
