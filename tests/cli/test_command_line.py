"""The installer from a command line: the real binary, no display, the local HTTPS distribution
server. Exit statuses, usage, progress on standard error, and Ctrl-C during a download."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from harness import INSTALLER, CommandLineCase, make_package, run_on_terminal  # noqa: E402

# The name of the file people download; every message names the program as it was invoked.
NAME = "vornale-installer-1.0-x86_64-linux"
TRY = "Try '%s --help'.\n" % NAME


class CommandLine(CommandLineCase):
    def setUp(self):
        super().setUp()
        self.program = os.path.join(self.work, NAME)
        os.symlink(INSTALLER, self.program)
        self.folder = os.path.join(self.home, "KESTAM VORNALE")
        self.entry = os.path.join(self.home, ".local/share/applications/vornale.desktop")
        self.eula = "By installing, you agree to the EULA: https://%s/eula.html\n" % self.server.host

    def run_installer(self, *args, timeout=60, **kwargs):
        return subprocess.run([self.program, *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout, cwd=self.work, **kwargs)

    def answer(self, answer):
        with open(self.routes + ".new", "w") as f:
            json.dump({"/api/get_download_url.php": {"json": answer}}, f)
        os.replace(self.routes + ".new", self.routes)

    def test_exit_statuses_and_usage(self):
        not_installed = "VORNALE is not installed in %s.\n" % self.folder
        cases = [
            # arguments, status, start of stdout, stderr (a prefix when it ends in "...")
            (["--version"], 0, "VORNALE Installer 1.0\n", ""),
            (["-V"], 0, "VORNALE Installer 1.0\n", ""),
            (["--help"], 0, "Usage: %s [COMMAND] [OPTION]...\n" % NAME, ""),
            (["help"], 0, "Usage: %s [COMMAND] [OPTION]...\n" % NAME, ""),
            (["install", "--help"], 0, "Usage: %s install [--path DIR]" % NAME, ""),
            (["uninstall", "--help"], 0, "Usage: %s uninstall [--path DIR]" % NAME, ""),
            (["help", "status"], 0, "Usage: %s status [--path DIR]" % NAME, ""),
            (["--bogus"], 2, "", "%s: unrecognized option '--bogus'\n%s" % (NAME, TRY)),
            (["install", "--path"], 2, "", "%s: option '--path' needs a folder\n%s" % (NAME, TRY)),
            (["install", "--path="], 2, "", "%s: option '--path' needs a folder\n%s" % (NAME, TRY)),
            (["install", "two", "folders"], 2, "", "%s: unexpected argument 'two'\n%s" % (NAME, TRY)),
            (["install", "--", "--no-shortcut"], 2, "",
             "%s: unexpected argument '--no-shortcut'\n%s" % (NAME, TRY)),
            (["uninstall", "--no-shortcut"], 2, "",
             "%s: option '--no-shortcut' goes with install only\n%s" % (NAME, TRY)),
            (["update"], 2, "", "%s: unknown command 'update'\n%s" % (NAME, TRY)),
            # No display: the window's error, then where to turn instead.
            ([], 1, "", "Error: no desktop display could be opened (DISPLAY=unset, WAYLAND_DISPLAY=unset)\n"
                        "Without a desktop, install from a terminal: %s install [--path DIR]\n" % NAME),
            (["status"], 3, not_installed, ""),
            (["install"], 0, "VORNALE is ready for use.\n", self.eula + "Downloading  ..."),
            (["status"], 0, "VORNALE is installed.\nVersion: 2026.9.1\nFolder: %s\nSize: " % self.folder, ""),
            (["install", "-q"], 0, "VORNALE is ready for use.\n", ""),
            (["install"], 0, "VORNALE is ready for use.\n",
             self.eula + "VORNALE is installed in %s already: reinstalling.\nDownloading  ..." % self.folder),
            (["uninstall", "--path=./home/KESTAM VORNALE"], 0,
             "VORNALE has been successfully removed from your system.\n", "Uninstalling  ..."),
            (["status", "--path", "~/KESTAM VORNALE/"], 3, not_installed, ""),
            # Refused before it starts: no progress.
            (["uninstall"], 1, "", "Error: No VORNALE installation in %s\n" % self.folder),
            (["-q"], 2, "", "%s: option '-q' goes with install, uninstall or status\n%s" % (NAME, TRY)),
            (["status", "-q"], 3, "", ""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                result = self.run_installer(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(result.stdout.startswith(out), result.stdout)
                if err.endswith("..."):
                    self.assertTrue(result.stderr.startswith(err[:-3]), result.stderr)
                else:
                    self.assertEqual(result.stderr, err)
        self.assertFalse(os.path.exists(self.folder), "installed, then uninstalled")

        self.answer({"success": False, "url": ""})
        result = self.run_installer("install", "--quiet")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: Server reported an error for this download query.\n")

    def test_write_errors_closed_descriptors_and_a_reader_that_goes(self):
        # Output that cannot be written is an error, as for every other tool.
        for args in (["--version"], ["--help"], ["status"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                result = subprocess.run([self.program, *args], env=self.env, stdout=full,
                                        stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, "%s: write error: No space left on device\n" % NAME)

        # A slow package keeps the job running while it is looked at.
        make_package("tar.gz", self.packages, "big.tar.gz", {"assets/big.bin": 4 << 20})
        self.answer({"success": True, "version": "1",
                     "url": "https://{host}/packages/big.tar.gz?trickle=65536&interval=0.02"})

        # Standard descriptors closed at start are held on /dev/null, so that no eventfd, socket
        # or file of the installer's own takes their numbers and receives its output. By the time
        # the job makes the folder every descriptor of the start is open.
        proc = subprocess.Popen(["/bin/sh", "-c", 'exec "$0" "$@" 0<&- 1>&- 2>&-', self.program,
                                 "install", "--no-shortcut"], env=self.env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        while not os.path.isdir(self.folder) and proc.poll() is None:
            time.sleep(0.01)
        held = {}
        for fd in (0, 1, 2):
            try:
                held[fd] = os.readlink("/proc/%d/fd/%d" % (proc.pid, fd))
            except FileNotFoundError:
                held[fd] = "closed"
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(held, {0: "/dev/null", 1: "/dev/null", 2: "/dev/null"})
        self.assertEqual(self.run_installer("uninstall", "-q").returncode, 0)

        # The reader of the progress goes after a line: the job still runs to its end, cleanly.
        read_end, write_end = os.pipe()
        with open(os.path.join(self.work, "out.txt"), "w") as out:
            proc = subprocess.Popen([self.program, "install"], env=self.env, stdout=out,
                                    stderr=write_end)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            reader.readline()
        self.assertEqual(proc.wait(timeout=60), 0)
        with open(os.path.join(self.work, "out.txt")) as out:
            self.assertEqual(out.read(), "VORNALE is ready for use.\n")
        self.assertTrue(os.path.isfile(os.path.join(self.folder, "assets/big.bin")))
        self.assertEqual(os.listdir(self.tmp), [], "the temporary folder is gone")

    def test_a_folder_name_that_is_not_utf8_gets_no_menu_entry_and_leaves_nothing(self):
        folder = os.fsencode(self.work) + b"/V\xffRNALE"
        result = self.run_installer("install", "--path", folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("The folder's name is not valid UTF-8, which a menu entry must be: "
                      "no applications-menu entry is made.\n", result.stderr)
        self.assertTrue(os.path.isfile(folder + b"/kestam_vornale"))
        self.assertFalse(os.path.exists(os.path.dirname(self.entry)))
        result = self.run_installer("uninstall", "--path", folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(folder))
        self.assertEqual(os.listdir(self.home), [])

    def test_whichever_libcurl_the_desktop_has(self):
        missing = "Error: VORNALE Installer needs libcurl (libcurl.so.4 or libcurl-gnutls.so.4)\n"
        cases = [
            # what the test build loads in place of the real libraries | status | stderr
            ({"VORNALE_CURL_LIBRARIES": "libvornale-absent.so.4"}, 1, missing),
            ({"VORNALE_CURL_LIBRARIES": "libvornale-absent.so.4:libcurl-gnutls.so.4"}, 0, None),
            ({"VORNALE_CURL_VERSION": "7.74.0"}, 0, None),
        ]
        for overrides, status, stderr in cases:
            with self.subTest(overrides=overrides):
                env = dict(self.env, **overrides)
                result = subprocess.run([INSTALLER, "install", "-q", "--no-shortcut"], env=env, capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                if stderr is not None:
                    self.assertEqual(result.stderr, stderr)
                    continue
                self.assertEqual(result.stdout, "VORNALE is ready for use.\n")
                # Removing needs no network: it works without libcurl.
                result = subprocess.run([INSTALLER, "uninstall"], env=dict(self.env, VORNALE_CURL_LIBRARIES="none"),
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)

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

    def test_done_means_on_the_disk(self):
        """The unpacked files reach the disk before the commit record, and the record before Done:
        seen in the system calls of the real program on a real file system."""
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        trace = os.path.join(self.work, "trace")
        result = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=syncfs,fsync,pwrite64,write",
                                 "-s", "12", self.program, "install", "-q"],
                                env=self.env, capture_output=True, text=True, timeout=120, cwd=self.work)
        if result.returncode != 0 and "ptrace" in result.stderr:
            self.skipTest("strace may not trace here: " + result.stderr)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(trace) as f:
            calls = [line.split(None, 1)[1] for line in f if " " in line]
        commit = [i for i, call in enumerate(calls) if re.match(r'pwrite64\(\d+, "C[0-9a-f]{8}\\0", 10,', call)]
        self.assertEqual(len(commit), 1, "one commit record")
        flushes = [i for i, call in enumerate(calls) if call.startswith("syncfs(") and call.rstrip().endswith("= 0")]
        data = [i for i, call in enumerate(calls[:commit[0]]) if call.startswith("pwrite64(")]
        self.assertTrue(flushes and data, calls)
        self.assertLess(data[-1], flushes[-1], "the last unpacked bytes come before the flush")
        self.assertLess(flushes[-1], commit[0], "the flush comes before the commit record")
        self.assertTrue(any(call.startswith("fsync(") for call in calls[commit[0] + 1:]),
                        "the commit record is flushed")

    def test_progress_is_a_line_per_tenth_off_a_terminal_and_one_line_on_it(self):
        make_package("tar.gz", self.packages, "big.tar.gz", {"assets/big.bin": 4 << 20})
        self.answer({"success": True, "version": "1", "url": "https://{host}/packages/big.tar.gz"})
        result = self.run_installer("install", "--no-shortcut")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.splitlines()[1:]  # after the licence notice
        downloading = [line for line in lines if line.startswith("Downloading  ")]
        self.assertTrue(2 <= len(downloading) <= 11, lines)
        self.assertTrue(downloading[-1].startswith("Downloading  100 %"), lines)
        self.assertEqual(lines[-1], "Extracting  100 %")
        self.assertTrue(all(line.startswith(("Downloading  ", "Extracting  ")) for line in lines))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local/share/applications")))

        # On a terminal: one line, redrawn in place.
        status, seen = run_on_terminal([INSTALLER, "uninstall"], dict(self.env, TERM="xterm"))
        self.assertEqual(status, 0, seen)
        self.assertIn(b"\r\x1b[KUninstalling  10 %\r\x1b[KUninstalling  40 %", seen)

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
        self.assertEqual(proc.stderr.readline(), self.eula)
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
