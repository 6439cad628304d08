import os
import subprocess
import unittest

from harness import INSTALLER, InstallerTestCase, unreachable_display_env


class WindowTest(InstallerTestCase, unittest.TestCase):
    def test_fixed_size_titled_window_with_icon_closes_with_status_zero(self):
        installer = self.start_installer()
        self.assertEqual(installer.geometry(), (360, 640))
        self.assertEqual(installer.size_limits(), ((360, 640), (360, 640)))
        self.assertEqual(installer.title(), "VORNALE Installer")
        with self.subTest("window icon"):
            if self.backend == "wayland":
                self.skipTest("xdg-shell has no window icon; the desktop entry names it")
            # X carries at most 256 KiB per request, so the window gets a 128 px rendition.
            icon_head = installer.xprop("_NET_WM_ICON")[:80]
            self.assertIn("Icon (128 x 128)", icon_head)
        if self.artifacts:
            installer.screenshot(os.path.join(self.artifacts, "window.png"))
        installer.close()
        status, _, err = installer.wait()
        self.assertEqual(status, 0, err)

    def test_unreachable_display_fails_with_an_error_line_that_names_the_command_line(self):
        env = unreachable_display_env(self.home)
        result = subprocess.run([INSTALLER], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 2, result.stderr)
        self.assertTrue(lines[0].startswith("Error: no desktop display could be opened"), lines[0])
        self.assertEqual(lines[1], "Without a desktop, install from a terminal: vornale-installer install [--path DIR]")


if __name__ == "__main__":
    unittest.main()
