"""A window that goes away during a job: closed by the user, or told to stop by a signal. The job
stops, its private temporary folder goes, the bytes that arrived are kept for the next job, the
receipt stays true, and the process ends."""

import json
import os
import shutil
import signal
import tempfile
import unittest

from harness import DistributionServer, InstallerTestCase, make_package

DOWNLOADING = "D O W N L O A D I N G   P A C K A G E S"


class CleanEnd(InstallerTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="vornale-clean-end-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.tmpdir = os.path.join(self.work, "tmp")
        packages = os.path.join(self.work, "packages")
        os.makedirs(self.tmpdir)
        os.makedirs(packages)
        # A real package, so that the job has no reason of its own to end, sent slowly enough to
        # be stopped halfway.
        package = make_package("tar.gz", packages, extra_files={"assets/materials/library.bin": 8 << 20})
        routes = os.path.join(self.work, "routes.json")
        with open(routes, "w") as f:
            json.dump({"/api/get_download_url.php": {"json": {
                "success": True, "version": "2026.9.1",
                "url": "https://{host}/packages/" + os.path.basename(package)
                       + "?trickle=16384&interval=0.05"}}}, f)
        self.server = DistributionServer(packages, routes=routes)
        self.addCleanup(self.server.stop)

    def start_download(self):
        installer = self.start_installer({"TMPDIR": self.tmpdir, **self.server.env()})
        installer.click("install_btn")
        installer.wait_for_text(DOWNLOADING)
        installer.wait_for(lambda f: self.arrived() > 0, "the first bytes of the package")
        return installer

    def arrived(self):
        """Bytes of the package on disk: kept for the next job in the user's cache, or in a
        private temporary folder where there is no cache to keep them in."""
        total = 0
        for top in (os.path.join(self.home, ".cache", "vornale-installer"), self.tmpdir):
            for folder, _, files in os.walk(top):
                total += sum(os.path.getsize(os.path.join(folder, name)) for name in files
                             if not name.startswith("."))
        return total

    def assert_clean(self, installer):
        status, _, err = installer.wait(timeout=20)
        self.assertEqual(os.listdir(self.tmpdir), [], "the private temporary folder is gone")
        self.assertFalse(os.path.exists(os.path.join(self.home, "KESTAM VORNALE")),
                         "a folder the stopped job made and left empty is gone")
        self.assertGreater(self.arrived(), 0, "the bytes that arrived are kept for the next job")
        return status, err

    def test_closing_the_window_stops_the_download_and_clears_up(self):
        # The close button, and the keys that mean the same during a job.
        for how in ("close button", "Escape", "ctrl+q"):
            with self.subTest(how=how):
                installer = self.start_download()
                if how == "close button":
                    installer.close()
                else:
                    installer.key(how)
                status, err = self.assert_clean(installer)
                self.assertEqual(status, 0, err)

    def test_a_stop_signal_does_the_same(self):
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal.Signals(number).name):
                installer = self.start_download()
                os.kill(installer.pid, number)
                self.assert_clean(installer)


if __name__ == "__main__":
    unittest.main()
