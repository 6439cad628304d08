"""The command line's install over a network that lets it down: a run killed half way and the
next one carrying on, --retry for a server that fails at first, and --package for a file the user
has, with no server at all."""

import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from harness import INSTALLER, CommandLineCase, make_package  # noqa: E402


class Resume(CommandLineCase):
    WORK_PREFIX = "vornale-resume-"

    def make_package(self):
        return make_package("zip", self.packages, extra_files={"assets/big.bin": 3 << 20})

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.home, "KESTAM VORNALE")
        self.package_path = "/packages/" + os.path.basename(self.package)

    def set_routes(self, routes):
        with open(self.routes + ".new", "w") as f:
            json.dump(routes, f)
        os.replace(self.routes + ".new", self.routes)

    def install(self, *args, env=None):
        return subprocess.run([INSTALLER, "install", *args], env=env or self.env, capture_output=True, text=True,
                              timeout=120)

    def package_answers(self):
        return [a for a in self.server.served() if a["target"] == self.package_path]

    def test_a_killed_install_is_carried_on_by_the_next(self):
        size = os.path.getsize(self.package)
        self.set_routes({self.package_path: {"trickle": 65536, "interval": 0.01, "times": 1}})
        proc = subprocess.Popen([INSTALLER, "install"], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # Off a terminal a line comes each tenth: the kill comes with the first past 40 %.
        for line in proc.stderr:
            if line.startswith("Downloading  ") and int(line.split()[1]) >= 40:
                proc.send_signal(signal.SIGKILL)
                break
        proc.wait(20)
        proc.stderr.close()
        self.assertEqual(proc.returncode, -signal.SIGKILL)

        result = self.install()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("\nResuming download  ", result.stderr)
        self.assertNotIn("\nDownloading  ", result.stderr)
        first, second = self.package_answers()
        self.assertIsNone(first["range"])
        self.assertEqual(second["status"], 206)
        kept = int(second["range"][len("bytes="):-1])
        self.assertGreaterEqual(kept, size * 4 // 10)
        self.assertEqual(second["sent"], size - kept, "only the rest was sent")
        self.assertTrue(os.path.isfile(os.path.join(self.folder, "assets/big.bin")))
        self.assertEqual(os.listdir(os.path.join(self.home, ".cache")), [], "nothing kept once installed")

    def test_retry_asks_again_after_a_passing_failure(self):
        failing = {"/api/get_download_url.php": {"status": 503, "retry_after": "0", "times": 1},
                   self.package_path: {"drop_at": 100000, "times": 1}}
        self.set_routes(failing)
        result = self.install()
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.splitlines()[-1].startswith("Error: Failed to parse version response: "),
                        result.stderr)

        self.set_routes(failing)  # its failures count anew
        result = self.install("--retry", "2")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Resuming download  ", result.stderr)
        answers = self.package_answers()
        self.assertEqual([a["status"] for a in answers[-2:]], [200, 206])

    def test_a_package_file_needs_no_server(self):
        env = dict(self.env, VORNALE_DISTRIBUTION_SERVER="127.0.0.1:9")
        named = os.path.join(self.work, "vornale-2027.1.0-linux.zip")
        shutil.copy(self.package, named)
        result = self.install("--package", named, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Downloading", result.stderr)
        status = subprocess.run([INSTALLER, "status"], env=env, capture_output=True, text=True, timeout=30)
        self.assertIn("Version: 2027.1.0\n", status.stdout)

        damaged = os.path.join(self.work, "damaged.zip")
        with open(self.package, "rb") as source, open(damaged, "wb") as out:
            out.write(source.read(50000))
        before = sorted(os.listdir(self.folder))
        result = self.install("--package", damaged, env=env)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.splitlines()[-1].startswith("Error: Failed to"), result.stderr)
        self.assertEqual(sorted(os.listdir(self.folder)), before, "the earlier installation stays as it was")
        self.assertEqual(self.server.served(), [], "nothing was asked of any server")


if __name__ == "__main__":
    unittest.main()
