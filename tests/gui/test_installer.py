"""The installer end to end: the real binary on a real desktop (X11, or Wayland in a nested
compositor), driven with the pointer and the keyboard through xdotool, installing real packages
from the local HTTPS distribution server."""

import json
import os
import re
import shutil
import subprocess
import stat
import tempfile
import time
import unittest
import urllib.parse

from harness import (DEMO_PRODUCT, SYSTEM_PYTHON, DistributionServer, InstallerTestCase,
                     SessionBus, make_package, wait_until)

VERSION_LINE = "L A T E S T   V E R S I O N   2 0 2 6 . 9 . 1"
INSTALL_DONE = "I N S T A L L A T I O N   C O M P L E T E"
UNINSTALL_DONE = "U N I N S T A L L A T I O N   C O M P L E T E"
INSTALL_FAILED = "I N S T A L L A T I O N   F A I L E D"
HERE = os.path.dirname(os.path.abspath(__file__))


def poll(condition, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def read_text(path):
    with open(path) as f:
        return f.read()


def pixel(path, x, y):
    """The sRGB bytes of one pixel of a screenshot."""
    text = subprocess.run(["convert", path, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                          capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in re.search(r"0,0: \((\d+),(\d+),(\d+)", text).groups())


class InstallerEndToEnd(InstallerTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.packages = tempfile.mkdtemp(prefix="vornale-packages-")
        self.addCleanup(shutil.rmtree, self.packages, ignore_errors=True)
        # The installer's own temporary directory, to see that it leaves nothing there.
        self.tmpdir = tempfile.mkdtemp(prefix="vornale-tmpdir-")
        self.addCleanup(shutil.rmtree, self.tmpdir, ignore_errors=True)
        self.marker = os.path.join(self.home, "product-started")
        self.install_dir = os.path.join(self.home, "KESTAM VORNALE")
        self.data_dir = os.path.join(self.home, ".local", "share")
        self.desktop_entry = os.path.join(self.data_dir, "applications", "vornale.desktop")

    def serve(self, kind="tar.gz", answer=None):
        package = os.path.basename(make_package(kind, self.packages))
        routes = None
        if answer is not None:
            routes = os.path.join(self.packages, "..", os.path.basename(self.packages) + ".routes")
            with open(routes, "w") as f:
                json.dump({"/api/get_download_url.php": {"json": answer}}, f)
            self.addCleanup(os.unlink, routes)
        server = DistributionServer(self.packages, package=package, routes=routes)
        self.addCleanup(server.stop)
        return server

    def start(self, server=None, extra_env=None, **kwargs):
        env = {"TMPDIR": self.tmpdir, "VORNALE_DEMO_MARKER": self.marker}
        if server:
            env.update(server.env())
        env.update(extra_env or {})
        return self.start_installer(env, **kwargs)

    def assert_product_installed(self, directory, executable=True):
        # Only the tar path marks the product executable; a ZIP package keeps no modes.
        mode = os.stat(os.path.join(directory, "kestam_vornale")).st_mode
        self.assertEqual(bool(mode & stat.S_IXUSR), executable, "executable bit")
        for rel in ("assets/version.txt", "assets/materials/brushed_metal.vmat",
                    "licenses/README.txt"):
            with open(os.path.join(directory, rel), "rb") as got, \
                    open(os.path.join(DEMO_PRODUCT, rel), "rb") as want:
                self.assertEqual(got.read(), want.read(), rel)
        self.assertTrue(os.path.isfile(os.path.join(directory, ".vornale_receipt")), "receipt")

    def assert_crisp_outline(self, installer, scale):
        """The idle button's 1-point outline (grey 80) covers whole pixels in its own colour,
        between the panel's fill outside and the button's black inside."""
        x, y, _, height = installer.item("install_btn")["rect"]
        shot = os.path.join(self.home, "outline.png")
        installer.screenshot(shot)
        left, middle = round(x * scale), round((y + height / 2) * scale)
        self.assertEqual(pixel(shot, left - 1, middle), (8, 8, 10), "the panel")
        for i in range(scale):
            self.assertEqual(pixel(shot, left + i, middle), (80, 80, 80), "the outline")
        self.assertEqual(pixel(shot, left + scale, middle), (0, 0, 0), "the button")

    def assert_no_temporary_files(self):
        # The archive goes before the job reports Done; its private directory when the job
        # thread returns, a moment later.
        poll(lambda: os.listdir(self.tmpdir) == [], "the temporary directory to empty")

    def field_text(self, installer):
        return installer.item("install_path_field")["text"]

    def replace_path(self, installer, text):
        installer.click("install_path_field")
        installer.key("ctrl+a")
        installer.type(text)
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == text,
                           "the typed path")

    # ---- installing -----------------------------------------------------------------------

    def test_tar_gz_install_then_launch_starts_the_product_and_closes(self):
        server = self.serve("tar.gz")
        installer = self.start(server)
        installer.wait_for_text(VERSION_LINE)
        self.assertEqual(self.field_text(installer), self.install_dir)
        self.save_screenshot(installer, "welcome.png")
        self.assert_crisp_outline(installer, 1)

        installer.click("install_btn")
        frame = installer.wait_for_text(INSTALL_DONE)
        self.assertIn("VORNALE is ready for use.", installer.texts(frame))
        self.assertIsNotNone(installer.item("launch_btn", frame))
        self.save_screenshot(installer, "complete.png")

        self.assert_product_installed(self.install_dir)
        with open(self.desktop_entry) as f:
            entry = f.read()
        self.assertIn("kestam_vornale", entry)
        self.assertTrue(os.path.isfile(os.path.join(self.data_dir, "icons", "vornale_icon.png")))
        self.assert_no_temporary_files()

        installer.click("launch_btn")
        status, _, err = installer.wait()
        self.assertEqual(status, 0, err)
        poll(lambda: os.path.exists(self.marker), "the product to start")
        with open(self.marker) as f:
            self.assertTrue(f.read().strip().endswith(self.install_dir))

    def test_a_menu_entry_that_cannot_be_made_is_named_under_the_completion_text(self):
        # A file where the data folder should be stands for any that cannot be written.
        data = os.path.join(self.home, "data")
        with open(data, "w") as f:
            f.write("x")
        installer = self.start(self.serve("tar.gz"), extra_env={"XDG_DATA_HOME": data})
        installer.click("install_btn")
        frame = installer.wait_for_text(INSTALL_DONE)
        note = "No applications-menu entry was made: %s/applications/vornale.desktop: Not a directory." % data
        texts = installer.texts(frame)
        self.assertEqual(texts[texts.index("VORNALE is ready for use.") + 1], note)
        shown = next(item for item in frame["items"] if item["text"] == note)
        self.assertEqual((shown["font"], shown["size"], shown["colour"]), ("Outfit-Regular", 11, [120, 120, 130, 255]))
        self.save_screenshot(installer, "complete-without-menu-entry.png")
        # The buttons move down for it and stay in the window.
        launch, leave = installer.item("launch_btn", frame), installer.item("exit_btn", frame)
        self.assertLessEqual(shown["rect"][1] + shown["rect"][3], launch["rect"][1])
        self.assertLessEqual(leave["rect"][1] + leave["rect"][3], 640)
        self.assert_product_installed(self.install_dir)
        installer.click("exit_btn")
        self.assertEqual(installer.wait()[0], 0)

    def test_home_and_relative_folders_install_and_launch_where_they_point(self):
        server = self.serve("tar.gz")
        work = os.path.join(self.home, "work")
        os.makedirs(work)
        cases = [
            # typed, where it lands (the installer runs in `work`)
            ("~/Apps/VORNALE", os.path.join(self.home, "Apps", "VORNALE")),
            ("Apps/./VORNALE/", os.path.join(work, "Apps", "VORNALE")),
        ]
        for typed, folder in cases:
            with self.subTest(typed=typed):
                if os.path.exists(self.marker):
                    os.unlink(self.marker)
                installer = self.start(server, cwd=work)
                installer.wait_for_text(VERSION_LINE)
                self.replace_path(installer, typed)
                installer.click("install_btn")
                installer.wait_for_text(INSTALL_DONE)
                self.assert_product_installed(folder)
                with open(self.desktop_entry) as f:
                    self.assertIn("Path=" + folder + "\n", f.read())
                installer.click("launch_btn")
                status, _, err = installer.wait()
                self.assertEqual(status, 0, err)
                poll(lambda: os.path.exists(self.marker), "the product to start")
                with open(self.marker) as f:
                    self.assertTrue(f.read().strip().endswith(" " + folder))
        self.assertFalse(os.path.exists(os.path.join(work, "~")))

    def test_zip_install_by_keyboard_with_the_shortcut_off(self):
        server = self.serve("zip")
        installer = self.start(server)
        installer.wait_for_item("install_btn")

        installer.key("Tab", "Tab", "Tab")
        installer.wait_for(lambda f: installer.item("shortcut_toggle", f)["focused"],
                           "focus on the toggle")
        installer.key("space")
        installer.wait_for(lambda f: installer.item("shortcut_toggle", f)["on"] is False,
                           "the toggle off")
        installer.key("Tab", "Tab")
        installer.wait_for(lambda f: installer.item("install_btn", f)["focused"],
                           "focus on START INSTALLATION")
        installer.key("Return")
        installer.wait_for_text(INSTALL_DONE)

        self.assert_product_installed(self.install_dir, executable=False)
        self.assertFalse(os.path.exists(self.desktop_entry), "no desktop entry with the toggle off")
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "icons", "vornale_icon.png")))
        self.assert_no_temporary_files()

        # The completion screen by keyboard too: the focus waits on LAUNCH VORNALE, shown, as the
        # keyboard is in use; Tab moves on to EXIT INSTALLER.
        installer.wait_for(lambda f: installer.item("launch_btn", f).get("ring"), "the focus shown on LAUNCH")
        installer.key("Tab")
        installer.wait_for(lambda f: installer.item("exit_btn", f)["focused"], "focus on EXIT")
        installer.key("Return")
        status, _, err = installer.wait()
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(self.marker), "exit starts nothing")

    def test_an_installed_path_offers_reinstall_and_uninstall(self):
        server = self.serve("tar.gz")
        first = self.start(server)
        first.click("install_btn")
        first.wait_for_text(INSTALL_DONE)
        first.click("exit_btn")
        self.assertEqual(first.wait()[0], 0)

        second = self.start(server)
        second.wait_for_item("reinstall_btn")
        self.assertIsNotNone(second.item("uninstall_btn"))
        self.assertIsNone(second.item("install_btn"))
        self.save_screenshot(second, "installed.png")
        # Editing the path away from the installation swaps the row back, and back again.
        elsewhere = os.path.join(self.home, "elsewhere")
        self.replace_path(second, elsewhere)
        second.wait_for_item("install_btn")
        self.assertIsNone(second.item("reinstall_btn"))
        self.replace_path(second, self.install_dir)
        second.wait_for_item("reinstall_btn")

        second.click("reinstall_btn")
        second.wait_for_text(INSTALL_DONE)
        self.assert_product_installed(self.install_dir)
        self.assertFalse(os.path.exists(elsewhere))
        second.click("exit_btn")
        self.assertEqual(second.wait()[0], 0)

        third = self.start(server)
        third.click("uninstall_btn")
        frame = third.wait_for_text(UNINSTALL_DONE)
        self.assertIn("VORNALE has been successfully removed from your system.",
                      third.texts(frame))
        self.assertIsNone(third.item("launch_btn", frame), "nothing to launch after removal")
        self.assertIsNotNone(third.item("exit_btn", frame))
        self.save_screenshot(third, "uninstalled.png")
        self.assertFalse(os.path.exists(os.path.join(self.install_dir, "kestam_vornale")))
        self.assertFalse(os.path.exists(self.desktop_entry))
        third.click("exit_btn")
        self.assertEqual(third.wait()[0], 0)

    def test_failed_download_shows_its_text_and_go_back_keeps_the_choices(self):
        server = self.serve("tar.gz", answer={
            "success": True, "version": "2026.9.1",
            "url": "https://{host}/packages/vornale_linux.tar.gz?status=404"})
        installer = self.start(server)
        installer.click("shortcut_toggle")
        installer.wait_for(lambda f: installer.item("shortcut_toggle", f)["on"] is False,
                           "the toggle off")
        # Greek and Cyrillic typed into the field arrive and show as they are.
        custom = os.path.join(self.home, "Ελληνικά Папка")
        self.replace_path(installer, custom)

        installer.click("install_btn")
        frame = installer.wait_for_text(INSTALL_FAILED)
        self.assertIn("Server returned error: 404 Not Found", installer.texts(frame))
        self.save_screenshot(installer, "failed.png")

        installer.click("back_btn")
        frame = installer.wait_for_item("install_btn")
        self.assertEqual(self.field_text(installer), custom)
        self.assertIs(installer.item("shortcut_toggle")["on"], False)
        self.assertFalse(os.path.exists(custom), "a failed download touches no directory")
        self.assert_no_temporary_files()

    def test_a_download_cut_short_is_resumed_by_the_next_click(self):
        package = make_package("tar.gz", self.packages, extra_files={"assets/big.bin": 1 << 20})
        target = "/packages/" + os.path.basename(package)
        routes = os.path.join(self.tmpdir, "..", os.path.basename(self.tmpdir) + ".routes")
        self.addCleanup(os.unlink, routes)
        with open(routes, "w") as f:
            json.dump({target: {"drop_at": os.path.getsize(package) // 2, "times": 1}}, f)
        server = DistributionServer(self.packages, package=os.path.basename(package), routes=routes)
        self.addCleanup(server.stop)
        installer = self.start(server)
        installer.click("install_btn")
        installer.wait_for_text(INSTALL_FAILED)

        # The rest comes slowly enough that the resumed download has frames of its own.
        server.set_routes({target: {"trickle": 16384, "interval": 0.02}})
        installer.click("back_btn")
        installer.wait_for_item("install_btn")
        installer.click("install_btn")
        installer.wait_for_text("Resuming download...")
        installer.wait_for_text(INSTALL_DONE)
        self.assert_product_installed(self.install_dir)
        # Done comes first: the kept download is deleted while the user already reads it.
        cache = os.path.join(self.home, ".cache")
        self.assertTrue(wait_until(lambda: os.listdir(cache) == [], 30),
                        f"nothing kept once installed: {os.listdir(cache)}")
        self.assert_no_temporary_files()

    def test_without_libcurl_the_install_fails_naming_what_to_install(self):
        # The start-up question fails quietly; the install says what is missing.
        installer = self.start(self.serve("tar.gz"), extra_env={"VORNALE_CURL_LIBRARIES": "libvornale-absent.so.4"})
        installer.click("install_btn")
        frame = installer.wait_for_text(INSTALL_FAILED)
        self.assertIn("VORNALE Installer needs libcurl (libcurl.so.4 or libcurl-gnutls.so.4)", installer.texts(frame))
        self.assertFalse(os.path.exists(self.install_dir), "nothing was made")

    def test_input_that_arrives_at_once_acts_as_it_was_sent(self):
        # A busy window (a loaded or remote machine) takes everything sent meanwhile in one go:
        # each key must still count with the modifiers held for it, each click where it was.
        installer = self.start()
        installer.click("install_path_field")
        installer.wait_for(lambda f: installer.item("install_path_field", f)["focused"],
                           "focus on the field")
        with installer.paused():
            installer.key("ctrl+a")
            installer.type("x")
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == "x",
                           "the whole path replaced")
        # Ctrl taken in on its own, then the rest of the chord at once with Ctrl let go first.
        before = installer.frame_count()
        installer.xdotool("keydown", "ctrl")
        installer.wait_for(lambda f: f["frame"] > before, "a frame after Ctrl went down")
        with installer.paused():
            installer.xdotool("keydown", "a")
            installer.xdotool("keyup", "ctrl")
            installer.xdotool("keyup", "a")
            installer.type("y")
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == "y",
                           "the whole path replaced again")
        with installer.paused():
            installer.click("shortcut_toggle")
        installer.wait_for(lambda f: installer.item("shortcut_toggle", f)["on"] is False,
                           "the toggle off")

    # ---- the desktop around it ------------------------------------------------------------

    def test_browse_takes_the_portals_folder_and_cancel_keeps_the_typed_path(self):
        answer = os.path.join(self.home, "portal-answer.json")
        calls = os.path.join(self.home, "portal-calls.jsonl")
        chosen = os.path.join(self.home, "Ελληνικά Folder")
        with open(answer, "w") as f:
            json.dump({"response": 0, "uris": ["file://" + urllib.parse.quote(chosen)]}, f)
        installer = self.start(wrapper=(SYSTEM_PYTHON, os.path.join(HERE, "fake_portal.py"),
                                        "--answer", answer, "--log", calls, "--"))
        installer.wait_for_item("browse_btn")
        installer.click("browse_btn")
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == chosen,
                           "the chosen folder in the field")
        with open(calls) as f:
            call = json.loads(f.readline())
        self.assertIs(call["options"]["directory"], True)
        self.assertTrue(call["handle"].endswith("/" + call["options"]["handle_token"]))
        self.assertEqual(call["title"], "")

        typed = os.path.join(self.home, "typed by hand")
        self.replace_path(installer, typed)
        with open(answer, "w") as f:
            json.dump({"response": 1}, f)
        installer.click("browse_btn")
        poll(lambda: read_text(calls).count("\n") == 2, "the second portal call")
        seen = installer.frame_count()
        installer.move_pointer(5, 5)
        installer.wait_for(lambda f: f["frame"] > seen, "a frame after the picker closed")
        self.assertEqual(self.field_text(installer), typed)

    def test_browse_without_a_portal_asks_zenity(self):
        bin_dir = tempfile.mkdtemp(prefix="vornale-bin-")
        self.addCleanup(shutil.rmtree, bin_dir, ignore_errors=True)
        args_file = os.path.join(bin_dir, "args")
        chosen = os.path.join(self.home, "picked by zenity")
        with open(os.path.join(bin_dir, "zenity"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{args_file}"\nprintf "%s\\n" "{chosen}"\n')
        os.chmod(os.path.join(bin_dir, "zenity"), 0o755)
        installer = self.start(extra_env={"PATH": bin_dir + ":" + os.environ["PATH"]})
        installer.click("browse_btn")
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == chosen,
                           "zenity's folder in the field")
        with open(args_file) as f:
            self.assertEqual(f.read().split("\n")[:2], ["--file-selection", "--directory"])

    def test_browse_without_any_picker_says_why(self):
        # A session bus without a portal, and no zenity or kdialog on PATH.
        bus = SessionBus(self.desktop)
        self.addCleanup(bus.stop)
        empty = tempfile.mkdtemp(prefix="vornale-bin-")
        self.addCleanup(shutil.rmtree, empty, ignore_errors=True)
        installer = self.start(extra_env={"PATH": empty}, bus=bus)
        installer.wait_for_item("browse_btn")
        typed = self.field_text(installer)
        installer.click("browse_btn")
        frame = installer.wait_for(lambda f: installer.item("path_notice", f) is not None, "the notice")
        notice = installer.item("path_notice", frame)
        self.assertIn("No folder picker", notice["text"])
        self.assertEqual(notice["font"], "Outfit-Regular")
        self.assertEqual(notice["colour"], [120, 120, 130, 255], "the secondary text's colour")
        self.assertTrue(notice["live"], "said as it appears")
        self.assertEqual(self.field_text(installer), typed)
        toggle_y = installer.item("shortcut_toggle", frame)["rect"][1]
        self.assertLessEqual(notice["rect"][1] + notice["rect"][3], toggle_y, "above the toggle")
        # Typing the path is the answer: the notice goes.
        self.replace_path(installer, os.path.join(self.home, "typed"))
        installer.wait_for(lambda f: installer.item("path_notice", f) is None, "the notice gone")

    def test_licence_link_goes_to_the_browser(self):
        server = self.serve("tar.gz")
        bin_dir = tempfile.mkdtemp(prefix="vornale-bin-")
        self.addCleanup(shutil.rmtree, bin_dir, ignore_errors=True)
        opened = os.path.join(bin_dir, "opened")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{opened}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        installer = self.start(server, {"PATH": bin_dir + ":" + os.environ["PATH"]})
        installer.click("eula_link")
        poll(lambda: os.path.exists(opened), "the address to reach xdg-open")
        poll(lambda: read_text(opened).endswith("\n"), "the whole address")
        with open(opened) as f:
            self.assertEqual(f.read(), f"https://{server.host}/eula.html\n")
        self.assertIsNone(installer.proc.poll(), "the installer keeps running")

    def test_window_draws_nothing_while_idle(self):
        server = self.serve("tar.gz")
        installer = self.start(server)
        installer.wait_for_text(VERSION_LINE)
        last = installer.quiet_frames()
        ticks = installer.cpu_ticks()
        time.sleep(5)
        self.assertEqual(installer.frame_count(), last, "frames drawn without input")
        # Under 2 % of one core over the 5 s (clock ticks are 1/100 s).
        self.assertLess(installer.cpu_ticks() - ticks, 10)

    def test_display_scale_two_keeps_the_layout_and_takes_clicks_where_drawn(self):
        # A screen tall enough for the 1280-pixel window.
        self.use_desktop(1600, 1400, scale=2)
        installer = self.start()
        self.assertEqual(installer.geometry(), (720, 1280))
        button = installer.wait_for_item("install_btn")
        self.assertEqual(button["rect"][0], 24)
        self.assertEqual(button["rect"][2], 312)
        self.assert_crisp_outline(installer, 2)
        installer.click("shortcut_toggle")
        installer.wait_for(lambda f: installer.item("shortcut_toggle", f)["on"] is False,
                           "the toggle off after a click at twice the size")
        self.save_screenshot(installer, "welcome-scale-2.png")


if __name__ == "__main__":
    unittest.main()
