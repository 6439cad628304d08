import os
import re
import subprocess
import unittest

from harness import INSTALLER, InstallerTestCase


class WindowTest(InstallerTestCase, unittest.TestCase):
    def test_fixed_size_titled_window_with_icon_closes_with_status_zero(self):
        installer = self.start_installer()
        self.assertEqual(installer.geometry(), (360, 640))
        hints = installer.xprop("WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 360 by 640", hints)
        self.assertIn("program specified maximum size: 360 by 640", hints)
        self.assertIn('"VORNALE Installer"', installer.xprop("_NET_WM_NAME"))
        # X carries at most 256 KiB per request, so the window gets a 128 px rendition.
        icon_head = installer.xprop("_NET_WM_ICON")[:80]
        self.assertIn("Icon (128 x 128)", icon_head)
        if self.artifacts:
            installer.screenshot(os.path.join(self.artifacts, "window.png"))
        installer.close()
        status, _, err = installer.wait()
        self.assertEqual(status, 0, err)

    def test_unreachable_display_fails_with_one_error_line(self):
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY",)}
        env["DISPLAY"] = ":4095"  # nothing listens there
        result = subprocess.run([INSTALLER], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("Error: "), lines[0])


if __name__ == "__main__":
    unittest.main()
