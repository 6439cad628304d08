"""The installer from a command line: the real binary, no display, the local HTTPS distribution
server. Exit statuses, usage, progress on standard error, and Ctrl-C during a download."""

import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from harness import INSTALLER, DistributionServer, make_package  # noqa: E402

USAGE_START = "usage: vornale-installer"


class CommandLine(unittest.TestCase):
    def setUp(self):
        if not INSTALLER or not os.path.exists(INSTALLER):
            self.skipTest("VORNALE_INSTALLER does not name the built installer")
        self.work = tempfile.mkdtemp(prefix="vornale-cli-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.home = os.path.join(self.work, "home")
        self.tmp = os.path.join(self.work, "tmp")
        self.packages = os.path.join(self.work, "packages")
        for d in (self.home, self.tmp, self.packages):
            os.makedirs(d)
        self.routes = os.path.join(self.work, "routes.json")
        with open(self.routes, "w") as f:
            json.dump({}, f)
        package = os.path.basename(make_package("tar.gz", self.packages))
        self.server = DistributionServer(self.packages, package=package, routes=self.routes)
        self.addCleanup(self.server.stop)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "SDL_VIDEODRIVER")}
        self.env.update(self.server.env())
        self.env.update({"HOME": self.home, "TMPDIR": self.tmp})

    def run_installer(self, *args, timeout=60):
        return subprocess.run([INSTALLER, *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def answer(self, answer):
        with open(self.routes + ".new", "w") as f:
            json.dump({"/api/get_download_url.php": {"json": answer}}, f)
        os.replace(self.routes + ".new", self.routes)

    def test_exit_statuses_and_usage(self):
        folder = os.path.join(self.home, "KESTAM VORNALE")
        cases = [
            # arguments, status, start of stdout, start of stderr
            (["--version"], 0, "VORNALE Installer 1.0\n", ""),
            (["--help"], 0, USAGE_START, ""),
            (["--bogus"], 2, "", 'vornale-installer: unknown option "--bogus"\n' + USAGE_START),
            (["install", "--path"], 2, "", "vornale-installer: --path needs a folder\n" + USAGE_START),
            (["install", "two", "folders"], 2, "", 'vornale-installer: unexpected argument "two"\n'),
            (["uninstall", "--no-shortcut"], 2, "", 'vornale-installer: unknown option "--no-shortcut"\n'),
            (["update"], 2, "", 'vornale-installer: unknown command "update"\n'),
            # No display: the window's error, then where to turn instead.
            ([], 1, "", "Error: no desktop display could be opened (DISPLAY=unset, WAYLAND_DISPLAY=unset)\n"
                        "Without a desktop, install from a terminal: vornale-installer install [--path DIR]\n"),
            (["install"], 0, "VORNALE is ready for use.\n", "Downloading  "),
            (["uninstall"], 0, "VORNALE has been successfully removed from your system.\n", "Uninstalling  "),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                result = self.run_installer(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(result.stdout.startswith(out), result.stdout)
                self.assertTrue(result.stderr.startswith(err), result.stderr)
                if not args:
                    self.assertEqual(len(result.stderr.splitlines()), 2)
        self.assertFalse(os.path.exists(folder), "installed, then uninstalled")

        self.answer({"success": False, "url": ""})
        result = self.run_installer("install")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: Server reported an error for this download query.\n")

    def test_a_changed_file_is_kept_and_named(self):
        folder = os.path.join(self.home, "KESTAM VORNALE")
        result = self.run_installer("install", "--path", folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(folder, "kestam_vornale"), "w") as f:
            f.write("the user's own program")
        result = self.run_installer("uninstall", "--path", folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "VORNALE has been successfully removed from your system.\n"
                                        "Kept 1 file you changed: kestam_vornale\n")
        self.assertEqual(sorted(os.listdir(folder)), ["kestam_vornale"])

    def test_progress_is_a_line_per_tenth_off_a_terminal_and_one_line_on_it(self):
        make_package("tar.gz", self.packages, "big.tar.gz", {"assets/big.bin": 4 << 20})
        self.answer({"success": True, "version": "1", "url": "https://{host}/packages/big.tar.gz"})
        result = self.run_installer("install", "--no-shortcut")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.splitlines()
        downloading = [line for line in lines if line.startswith("Downloading  ")]
        self.assertTrue(2 <= len(downloading) <= 11, lines)
        self.assertTrue(downloading[-1].startswith("Downloading  100 %"), lines)
        self.assertEqual(lines[-1], "Extracting  100 %")
        self.assertTrue(all(line.startswith(("Downloading  ", "Extracting  ")) for line in lines))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local/share/applications")))

        # On a terminal: one line, redrawn in place.
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(INSTALLER, [INSTALLER, "uninstall"], self.env)
        seen = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertIn(b"\r\x1b[2KUninstalling  10 %\r\x1b[2KUninstalling  40 %", seen)

    def test_ctrl_c_during_the_download_stops_cleanly(self):
        self.answer({"success": True, "version": "1",
                     "url": "https://{host}/generated/50000000/vornale_linux.tar.gz"
                            "?trickle=16384&interval=0.05"})
        # A killed run's folder (unlocked marker) goes; a look-alike without a marker is not ours.
        os.makedirs(os.path.join(self.tmp, "vornale-K1lled"))
        open(os.path.join(self.tmp, "vornale-K1lled", "vornale.lock"), "w").close()
        os.makedirs(os.path.join(self.tmp, "vornale-notour"))
        proc = subprocess.Popen([INSTALLER, "install"], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        first = proc.stderr.readline()
        self.assertTrue(first.startswith("Downloading  "), first)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 130, err)
        self.assertTrue(err.endswith("Installation stopped.\n"), err)
        self.assertEqual(os.listdir(self.tmp), ["vornale-notour"], "the private temporary folders are gone")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))


if __name__ == "__main__":
    unittest.main()
