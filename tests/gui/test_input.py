"""Input and repainting as a real X server delivers them: chords sent at once, clicks that wait
in the queue behind a burst of typing, and a window that has nothing to wait for."""

import os
import subprocess
import time
import unittest

from harness import INSTALLER, InstallerTestCase

INSTALL_FAILED = "I N S T A L L A T I O N   F A I L E D"


class InputAndRepaint(InstallerTestCase, unittest.TestCase):
    def settled_frames(self, installer, limit=10):
        """The frame count once the window stopped drawing for a second (or after `limit`
        seconds of drawing)."""
        last = -1
        for _ in range(limit):
            if installer.frame_count() == last:
                break
            last = installer.frame_count()
            time.sleep(1.0)
        return last

    def test_offline_window_goes_quiet(self):
        # No server answers (the harness points at a refusing port): the version query gives up
        # at once and nothing is left that could change the screen.
        installer = self.start_installer()
        installer.wait_for_item("install_btn")
        before = self.settled_frames(installer)
        ticks = installer.cpu_ticks()
        time.sleep(5)
        self.assertEqual(installer.frame_count(), before, "frames drawn with nothing to show")
        self.assertLess(installer.cpu_ticks() - ticks, 10)

    def test_ctrl_a_sent_as_one_chord_selects_all(self):
        installer = self.start_installer()
        installer.click("install_path_field")
        # Press and release of both keys in one burst, as input tools and remote desktops send it.
        installer.xdotool("key", "--delay", "0", "ctrl+a")
        installer.xdotool("type", "--delay", "0", "Z")
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == "Z",
                           "the whole path replaced by Z", timeout=10)

    def test_a_click_right_after_a_typed_burst_counts(self):
        installer = self.start_installer()
        installer.click("install_path_field")
        installer.key("ctrl+a")
        # Characters the built-in fonts lack make the window look for a system font while the
        # burst and the click wait in its queue.
        path = os.path.join(self.home, "Инсталл ש ∰ ⊕ ✓ - " + "x" * 40)
        installer._map_characters(path)
        installer.xdotool("type", "--delay", "0", path)
        installer.click("install_btn")
        installer.wait_for_text(INSTALL_FAILED, timeout=20)

    def test_empty_video_driver_counts_as_unset(self):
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
