"""Input and repainting as a real desktop delivers them: clicks that wait in the queue behind a
burst of typing, a window that has nothing to wait for, and no display at all."""

import os
import subprocess
import time
import unittest

from harness import INSTALLER, InstallerTestCase

INSTALL_FAILED = "I N S T A L L A T I O N   F A I L E D"


class InputAndRepaint(InstallerTestCase, unittest.TestCase):
    def test_offline_window_goes_quiet(self):
        # No server answers (the harness points at a refusing port): the version query gives up
        # at once and nothing is left that could change the screen.
        installer = self.start_installer()
        installer.wait_for_item("install_btn")
        before = installer.quiet_frames()
        ticks = installer.cpu_ticks()
        time.sleep(5)
        self.assertEqual(installer.frame_count(), before, "frames drawn with nothing to show")
        self.assertLess(installer.cpu_ticks() - ticks, 10)

    def test_a_click_right_after_a_typed_burst_counts(self):
        installer = self.start_installer()
        installer.click("install_path_field")
        installer.key("ctrl+a")
        # 74 characters and then the click, all waiting in the queue of a busy window.
        path = os.path.join(self.home, "Εγκατάσταση Установка " + "x" * 20)
        with installer.paused():
            installer.type(path)
            installer.click("install_btn")
        installer.wait_for_text(INSTALL_FAILED, timeout=20)

    def test_empty_video_driver_counts_as_unset(self):
        if self.backend != "x11":
            self.skipTest("no display at all: one run is enough")
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DISPLAY")}
        env["SDL_VIDEODRIVER"] = ""
        try:
            result = subprocess.run([INSTALLER], env=env, capture_output=True, text=True,
                                    timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("the installer ran on without any display to show its window")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("Error: no desktop display could be opened"),
                        result.stderr)


if __name__ == "__main__":
    unittest.main()
