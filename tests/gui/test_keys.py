"""The keys a keyboard user expects, sent through the desktop as xdotool sends them: Escape,
Ctrl+Q and Ctrl+W close the window; a screen that appears has its default button focused, so the
first key acts; and wherever the focus goes, its ring can be seen."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import DistributionServer, InstallerTestCase, make_package, wait_until

INSTALL_DONE = "I N S T A L L A T I O N   C O M P L E T E"
INSTALL_FAILED = "I N S T A L L A T I O N   F A I L E D"
PANEL = (8, 8, 10)


def row_of_pixels(path, x, y, width):
    """The sRGB bytes of `width` pixels of a screenshot from (x, y) to the right."""
    text = subprocess.run(["convert", path, "-crop", f"{width}x1+{x}+{y}", "+repage", "-depth", "8", "txt:-"],
                          capture_output=True, text=True, check=True).stdout
    return [tuple(int(v) for v in m.groups())
            for m in re.finditer(r"^\d+,0: \((\d+),(\d+),(\d+)", text, re.MULTILINE)]


def luminance(rgb):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


class Keys(InstallerTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="vornale-keys-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        packages = os.path.join(self.work, "packages")
        os.makedirs(packages)
        package = os.path.basename(make_package("tar.gz", packages))
        self.routes = os.path.join(self.work, "routes.json")
        with open(self.routes, "w") as f:
            json.dump({}, f)
        self.server = DistributionServer(packages, package=package, routes=self.routes)
        self.addCleanup(self.server.stop)
        self.marker = os.path.join(self.home, "product-started")

    def failing_downloads(self, failing=True):
        self.server.set_routes({"/api/get_download_url.php": {"json": {
            "success": True, "version": "2026.9.1",
            "url": "https://{host}/packages/vornale_linux.tar.gz?status=404"}}} if failing else {})

    def start(self):
        installer = self.start_installer(dict(self.server.env(), VORNALE_DEMO_MARKER=self.marker))
        installer.wait_for_item("install_btn")
        return installer

    def test_escape_ctrl_q_and_ctrl_w_close_the_window_on_each_screen(self):
        for screen, key in (("welcome", "Escape"), ("welcome", "ctrl+w"), ("failure", "ctrl+q"),
                            ("completion", "Escape")):
            with self.subTest(screen=screen, key=key):
                self.failing_downloads(screen == "failure")
                installer = self.start()
                if screen != "welcome":
                    installer.click("install_btn")
                    installer.wait_for_text(INSTALL_FAILED if screen == "failure" else INSTALL_DONE)
                installer.key(key)
                status, _, err = installer.wait()
                self.assertEqual(status, 0, err)
                self.assertFalse(os.path.exists(self.marker), "closing starts nothing")

    def test_escape_in_the_path_field_undoes_the_edit_and_only_then_closes(self):
        installer = self.start()
        default = installer.item("install_path_field")["text"]
        installer.click("install_path_field")
        installer.key("End")
        installer.type("xyz")
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == default + "xyz",
                           "the typed letters")
        installer.key("Escape")
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == default,
                           "the edit undone")
        seen = installer.frame_count()
        installer.move_pointer(5, 5)
        installer.wait_for(lambda f: f["frame"] > seen, "a frame after the Escape")
        self.assertIsNone(installer.proc.poll(), "the window is still open")
        installer.key("Escape")
        self.assertEqual(installer.wait()[0], 0)

    def test_the_first_key_acts_on_the_default_button_of_each_screen(self):
        # No Tab anywhere: each screen's default button has the focus when the screen appears.
        self.failing_downloads()
        installer = self.start()
        self.assertTrue(installer.item("install_btn")["focused"])
        self.assertFalse(installer.item("install_btn").get("ring"), "not shown before a key is used")
        installer.key("Return")
        installer.wait_for_text(INSTALL_FAILED)
        installer.wait_for(lambda f: installer.item("back_btn", f).get("ring"), "the focus shown on GO BACK")
        installer.key("space")
        installer.wait_for(lambda f: (installer.item("install_btn", f) or {}).get("ring"),
                           "the focus shown on START INSTALLATION again")
        self.failing_downloads(False)
        installer.key("Return")
        installer.wait_for_text(INSTALL_DONE)
        installer.wait_for(lambda f: installer.item("launch_btn", f).get("ring"), "the focus shown on LAUNCH")
        installer.key("Return")
        self.assertEqual(installer.wait()[0], 0)
        self.assertTrue(wait_until(lambda: os.path.exists(self.marker), 20), "LAUNCH started the product")

    def test_every_control_shows_a_focus_ring_that_can_be_seen(self):
        installer = self.start()
        unfocused = os.path.join(self.work, "unfocused.png")
        installer.screenshot(unfocused)
        order = ["install_path_field", "browse_btn", "shortcut_toggle", "eula_link", "install_btn"]
        for control in order:
            with self.subTest(control=control):
                installer.key("Tab")
                frame = installer.wait_for(lambda f, c=control: installer.item(c, f).get("ring"),
                                           f"the focus shown on {control}")
                shot = os.path.join(self.work, control + ".png")
                installer.screenshot(shot)
                # Along the control's middle row, from just outside its left edge to just inside:
                # the focus must change some pixel there by at least the 3:1 contrast that makes a
                # focus indicator visible.
                x, y, w, h = installer.item(control, frame)["rect"]
                left, middle = round(x) - 6, round(y + h / 2)
                before = row_of_pixels(unfocused, left, middle, 9)
                after = row_of_pixels(shot, left, middle, 9)
                best = max(contrast(a, b) for a, b in zip(before, after))
                self.assertGreaterEqual(best, 3.0, f"{control}: {before} -> {after}")
                self.save_screenshot(installer, f"focus-{control}.png")


if __name__ == "__main__":
    unittest.main()
