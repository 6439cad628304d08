import os
import shutil
import subprocess
import tempfile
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

    def test_pointer_shapes_without_a_cursor_theme(self):
        # No theme anywhere and the name of none: the cursor library has only a few shapes of its
        # own, without the hand and the text beam the controls ask for.
        if self.backend != "wayland":
            self.skipTest("X11 draws its pointer shapes from the server's cursor font")
        empty = tempfile.mkdtemp(prefix="vornale-no-cursors-")
        self.addCleanup(shutil.rmtree, empty)
        installer = self.start_installer({"XCURSOR_PATH": empty, "XCURSOR_THEME": "vornale-none"})
        # The window's own hand points with its tip at (5, 0), its beam is held at (4, 8).
        for item_id, hotspot in (("install_btn", "5, 0"), ("install_path_field", "4, 8")):
            x, y, w, h = installer.wait_for_item(item_id)["rect"]
            mark = self.desktop.log_mark()
            installer.move_pointer(x + w / 2, y + h / 2)
            self.desktop.wait_for_log(rf"wl_pointer@\d+\.set_cursor\(\d+, wl_surface@\d+, {hotspot}\)",
                                      mark, f"the pointer shape over {item_id}", installer)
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
