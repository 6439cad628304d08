"""The command line where desktops differ: a menu folder that cannot be written, installation
folders from which no program can start, sudo with the user's HOME, a terminal that cannot redraw
a line. The real binary, no display, the local HTTPS distribution server."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from harness import INSTALLER, CommandLineCase, run_on_terminal  # noqa: E402

READY = "VORNALE is ready for use.\n"


class DesktopConditions(CommandLineCase):
    DROPPED_VARIABLES = CommandLineCase.DROPPED_VARIABLES + ("TERM",)

    def setUp(self):
        super().setUp()
        # Where a job that got as far as the server would fail with another text.
        self.offline = dict(self.env, VORNALE_DISTRIBUTION_SERVER="127.0.0.1:1")

    def run_installer(self, *args, env=None, command=None):
        return subprocess.run((command or []) + [INSTALLER, *args], env=env or self.env, capture_output=True,
                              text=True, timeout=60, cwd=self.work)

    def assert_refused(self, result, error):
        """Refused before anything was downloaded, with no progress: the licence notice, then the
        error."""
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "By installing, you agree to the EULA: https://127.0.0.1:1/eula.html\n"
                                        "Error: %s\n" % error)

    def test_a_menu_entry_that_cannot_be_made_is_said_after_the_success_line(self):
        # A file where the data folder should be stands for any that cannot be written.
        data = os.path.join(self.work, "data")
        with open(data, "w") as f:
            f.write("x")
        result = self.run_installer("install", env=dict(self.env, XDG_DATA_HOME=data))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, READY + "No applications-menu entry was made: "
                                                "%s/applications/vornale.desktop: Not a directory.\n" % data)
        self.assertTrue(os.path.isfile(os.path.join(self.home, "KESTAM VORNALE", "kestam_vornale")))

    def test_folders_no_program_could_start_from_are_refused_before_anything_is_made(self):
        # A program path one byte over what the system can start, in a folder that could be made.
        folder = self.work
        while len(folder) < 4096 - len("/kestam_vornale") - 200:
            folder += "/" + "d" * 199
        folder += "/" + "e" * (4096 - len("/kestam_vornale") - len(folder) - 1)
        self.assert_refused(self.run_installer("install", "--path", folder, env=self.offline),
                            "Cannot install into %s: the path of the program in it would be longer than the "
                            "4095 bytes a program can be started from." % folder)
        self.assertFalse(os.path.exists(os.path.join(self.work, "d" * 199)))

        # A folder (still to be made) on a file system mounted noexec: its nearest existing parent
        # tells.
        mount = os.path.join(self.work, "mnt")
        os.makedirs(mount)
        namespace = ["unshare", "--mount", "--map-root-user"]
        probe = subprocess.run(namespace + ["sh", "-c", 'mount -t tmpfs -o noexec tmpfs "$0"', mount],
                               capture_output=True, text=True)
        with self.subTest("noexec"):
            if probe.returncode != 0:
                self.skipTest("mounting a noexec tmpfs is not allowed here: " + probe.stderr.strip())
            in_mount = ["sh", "-c", 'mount -t tmpfs -o noexec tmpfs "$0" && exec "$@"', mount]
            self.assert_refused(self.run_installer("install", "--path", mount + "/Apps/VORNALE", env=self.offline,
                                                   command=namespace + in_mount),
                                "Cannot install into %s/Apps/VORNALE: %s is on a file system mounted noexec, from "
                                "which no program can be started." % (mount, mount))

    def test_root_with_another_users_home_installs_only_outside_it(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to be root with another user's HOME, as sudo -E gives")
        user = "vornale-t%d" % os.getpid()
        user_home = os.path.join(self.work, "ann")
        os.makedirs(user_home)
        subprocess.run(["/usr/sbin/useradd", "--no-create-home", "--no-user-group", "--home-dir", user_home,
                        "--shell", "/usr/sbin/nologin", user], check=True)
        self.addCleanup(subprocess.run, ["/usr/sbin/userdel", user], check=True)
        uid = int(subprocess.run(["id", "-u", user], capture_output=True, text=True, check=True).stdout)
        os.chown(user_home, uid, -1)
        belongs = "%s belongs to %s" % (user_home, user)
        for args in (["install"], ["install", "--path", "~/Apps/VORNALE"], ["install", "--path", user_home]):
            with self.subTest(args=args):
                result = self.run_installer(*args, env=dict(self.offline, HOME=user_home))
                self.assert_refused(result, "Run this without sudo: %s." % belongs)

        # A folder of root's own outside that home: installed, but no menu entry among the user's
        # folders.
        folder = os.path.join(self.work, "opt", "VORNALE")
        result = self.run_installer("install", "--path", folder, env=dict(self.env, HOME=user_home))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, READY + "No applications-menu entry was made: "
                                                "%s/.local/share/applications/vornale.desktop: %s.\n" % (user_home,
                                                                                                       belongs))
        self.assertTrue(os.path.isfile(os.path.join(folder, "kestam_vornale")))
        self.assertEqual(os.listdir(user_home), [])

    def test_a_terminal_that_cannot_redraw_a_line_gets_plain_lines(self):
        status, seen = run_on_terminal([INSTALLER, "install", "--no-shortcut"], dict(self.env, TERM="dumb"))
        self.assertEqual(status, 0, seen)
        self.assertNotIn(b"\x1b", seen)
        self.assertNotIn(b"\r", seen.replace(b"\r\n", b"\n"), "no line is redrawn")
        self.assertIn(b"\r\nExtracting  100 %\r\n", seen)


if __name__ == "__main__":
    unittest.main()
