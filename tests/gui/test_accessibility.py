"""The installer as a screen reader meets it: the window on at-spi2-core's accessibility bus in the
test's own session bus, read and driven by a real assistive-technology client (pyatspi) in a
process of its own, with no pointer and no key."""

import json
import os
import re
import shutil
import tempfile
import time
import unittest

from harness import (DEMO_PRODUCT, AtspiClient, DistributionServer, InstallerTestCase, SessionBus,
                     make_package)

WELCOME = [
    ("label", "AUTOMATIC WEB INSTALLER"),
    ("label", "LATEST VERSION 2026.9.1"),
    ("label", "INSTALLATION PATH"),
    ("entry", "INSTALLATION PATH"),
    ("push button", "BROWSE"),
    ("check box", "CREATE DESKTOP SHORTCUT"),
    ("label", "By installing, you agree to the"),
    ("link", "EULA"),
    ("push button", "START INSTALLATION"),
]


def shown(tree):
    return [(n["role"], n["name"]) for n in tree["nodes"]]


def node(tree, control_id=None, name=None):
    for n in tree["nodes"]:
        if (control_id is None or n["id"] == control_id) and (name is None or n["name"] == name):
            return n
    return None


class Accessibility(InstallerTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="vornale-a11y-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.bus = SessionBus(self.desktop)
        self.addCleanup(self.bus.stop)

    def serve(self, answer=None, extra_files=None):
        packages = os.path.join(self.work, "packages")
        os.makedirs(packages, exist_ok=True)
        package = os.path.basename(make_package("zip", packages, extra_files=extra_files))
        routes = None
        if answer is not None:
            routes = os.path.join(self.work, "routes.json")
            with open(routes, "w") as f:
                json.dump({"/api/get_download_url.php": {"json": answer}}, f)
        server = DistributionServer(packages, package=package, routes=routes)
        self.addCleanup(server.stop)
        return server

    def client(self):
        client = AtspiClient(self.bus)
        self.addCleanup(client.stop)
        client.wait_for("find", lambda a: a["found"], "the installer on the desktop",
                        name="VORNALE Installer")
        return client

    def settled_tree(self, client, predicate, what):
        """The tree once predicate(tree) holds and what the client heard through events agrees
        with a fresh read of the window: the events kept its copy true."""
        return client.wait_for("tree", lambda t: predicate(t) and t["nodes"] == t["fresh"], what)

    def announcements(self, client):
        return [e["data"] for e in client.request("events")["events"] if e["type"] == "object:announcement"]

    def test_a_whole_installation_by_accessibility_alone(self):
        # A package big enough, and sent slowly enough, for its progress to be watched.
        server = self.serve(answer={
            "success": True, "version": "2026.9.1",
            "url": "https://{host}/packages/vornale_linux.zip?trickle=16384&interval=0.05"},
            extra_files={"assets/big.bin": 1 << 20})
        self.bus.start_accessibility()
        installer = self.start_installer(server.env(), bus=self.bus)
        client = self.client()

        tree = self.settled_tree(client, lambda t: shown(t) == WELCOME, "the welcome screen")
        self.assertEqual(tree["frame"]["role"], "frame")
        self.assertEqual(tree["frame"]["name"], "VORNALE Installer")
        self.assertIn("active", tree["frame"]["states"])
        field = node(tree, "install_path_field")
        self.assertEqual(field["text"], os.path.join(self.home, "KESTAM VORNALE"))
        self.assertTrue({"editable", "focusable", "single line"} <= set(field["states"]))
        self.assertIn("checked", node(tree, "shortcut_toggle")["states"])
        start = node(tree, "install_btn")
        self.assertEqual(start["actions"], ["click"])
        self.assertTrue({"focused", "is default"} <= set(start["states"]),
                        "the welcome screen puts the focus on its default button")
        # Labels read their words: the letter spacing is for the eye.
        self.assertEqual(node(tree, name="AUTOMATIC WEB INSTALLER")["text"], "AUTOMATIC WEB INSTALLER")
        x, y, w, h = installer.item("install_btn")["rect"]
        self.assertEqual(start["extents"], [round(x), round(y), round(w), round(h)])

        folder = os.path.join(self.home, "Apps", "VORNALE by ear")
        self.assertTrue(client.request("set_text", id="install_path_field", text=folder)["result"])
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == folder,
                           "the folder in the field")
        self.settled_tree(client, lambda t: node(t, "install_path_field")["text"] == folder,
                          "the folder in the entry")
        client.request("events")
        self.assertTrue(client.request("action", id="install_btn")["result"])

        # The progress line's value rises while the package arrives.
        values = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                progress = client.request("progress")
            except AssertionError:
                continue  # a screen went while the client looked at it
            if progress.get("done"):
                break
            if progress["value"] is not None and (not values or progress["value"] != values[-1]):
                values.append(progress["value"])
            time.sleep(0.02)
        rising = [v for v in values if 0 < v < 100]
        self.assertGreaterEqual(len(rising), 2, f"the value seen rising: {values}")
        self.assertEqual(rising, sorted(rising))

        tree = self.settled_tree(client, lambda t: node(t, name="INSTALLATION COMPLETE") is not None,
                                 "the completion screen")
        self.assertEqual(shown(tree)[2:], [("label", "INSTALLATION COMPLETE"),
                                           ("label", "VORNALE is ready for use."),
                                           ("push button", "LAUNCH VORNALE"),
                                           ("push button", "EXIT INSTALLER")])
        self.assertTrue({"focused", "is default"} <= set(node(tree, "launch_btn")["states"]))
        with open(os.path.join(folder, "assets", "version.txt"), "rb") as got, \
                open(os.path.join(DEMO_PRODUCT, "assets", "version.txt"), "rb") as want:
            self.assertEqual(got.read(), want.read())
        self.assertTrue(os.path.isfile(os.path.join(folder, "kestam_vornale")))

        # Said at each step, never at each percent.
        said = self.announcements(client)
        self.assertEqual(said[0], "DOWNLOADING PACKAGES")
        self.assertEqual(said[-1], "INSTALLATION COMPLETE. VORNALE is ready for use.")
        self.assertFalse([s for s in said if "%" in s or "MB" in s], said)
        self.assertLessEqual(len(said), 3, said)

        self.assertTrue(client.request("action", id="exit_btn")["result"])
        status, _, err = installer.wait()
        self.assertEqual(status, 0, err)

    def test_a_failure_is_read_out_with_its_text_and_go_back_returns(self):
        server = self.serve(answer={
            "success": True, "version": "2026.9.1",
            "url": "https://{host}/packages/vornale_linux.zip?status=404"})
        self.bus.start_accessibility()
        installer = self.start_installer(server.env(), bus=self.bus)
        client = self.client()
        self.settled_tree(client, lambda t: node(t, "install_btn") is not None, "the welcome screen")
        self.assertTrue(client.request("action", id="shortcut_toggle")["result"])
        self.settled_tree(client, lambda t: "checked" not in node(t, "shortcut_toggle")["states"],
                          "the toggle off")
        client.request("events")
        client.request("action", id="install_btn")
        tree = self.settled_tree(client, lambda t: node(t, "back_btn") is not None, "the failure screen")
        self.assertEqual(shown(tree)[2:], [("label", "INSTALLATION FAILED"),
                                           ("label", "Server returned error: 404 Not Found"),
                                           ("push button", "GO BACK")])
        self.assertTrue({"focused", "is default"} <= set(node(tree, "back_btn")["states"]))
        self.assertIn("INSTALLATION FAILED. Server returned error: 404 Not Found", self.announcements(client))

        client.request("action", id="back_btn")
        tree = self.settled_tree(client, lambda t: node(t, "install_btn") is not None, "the welcome screen again")
        self.assertIn("focused", node(tree, "install_btn")["states"])
        self.assertNotIn("checked", node(tree, "shortcut_toggle")["states"], "the choices are kept")
        installer.close()
        self.assertEqual(installer.wait()[0], 0)

    def test_a_screen_reader_started_later_finds_the_window_which_stays_idle(self):
        installer = self.start_installer(bus=self.bus)
        installer.wait_for_item("install_btn")
        # Only now does the accessibility bus come, as when a screen reader is started.
        self.bus.start_accessibility()
        client = self.client()
        self.settled_tree(client, lambda t: node(t, "install_btn") is not None, "the welcome screen")

        # Text edits by character offsets, and the focus moved from outside, with its ring shown.
        typed = os.path.join(self.home, "Ελληνικά")
        client.request("set_text", id="install_path_field", text=typed)
        client.request("insert", id="install_path_field", at=len(self.home) + 1, text="Νέα ")
        client.request("delete", id="install_path_field", start=len(typed) + 4 - 2, end=len(typed) + 4)
        expected = os.path.join(self.home, "Νέα Ελληνι")
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == expected,
                           "the edited folder in the field")
        self.assertTrue(client.request("focus", id="eula_link")["result"])
        installer.wait_for(lambda f: installer.item("eula_link", f).get("ring"), "the focus ring on the link")
        tree = self.settled_tree(client, lambda t: "focused" in node(t, "eula_link")["states"], "the link focused")
        self.assertNotIn("focused", node(tree, "install_btn")["states"])
        self.assertEqual(node(tree, "install_path_field")["caret"], len(expected))
        focus_events = [e["id"] for e in client.request("events")["events"] if e["type"] == "focus:"]
        self.assertEqual(focus_events[-1:], ["eula_link"])

        # With a client listening, a window with nothing to show draws nothing.
        before = installer.quiet_frames()
        ticks = installer.cpu_ticks()
        time.sleep(5)
        self.assertEqual(installer.frame_count(), before, "frames drawn with nothing to show")
        self.assertLess(installer.cpu_ticks() - ticks, 10)
        client.request("tree")
        self.assertEqual(installer.frame_count(), before, "reading the tree draws nothing")

    def test_bad_requests_from_the_bus_are_answered_and_change_nothing(self):
        # Anyone on the accessibility bus can call the window: odd offsets, missing objects,
        # oversized texts and wrong arguments are answered and leave it as it was.
        import dbus  # the test's own D-Bus client, beside the AT-SPI one

        address = re.search(r"'([^']+)'", self.bus.start_accessibility()).group(1)
        installer = self.start_installer(bus=self.bus)
        client = self.client()
        self.settled_tree(client, lambda t: node(t, "install_btn") is not None, "the welcome screen")
        bus = dbus.bus.BusConnection(address)
        self.addCleanup(bus.close)
        desktop = bus.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
        name = next(n for n, _ in desktop.GetChildren(dbus_interface="org.a11y.atspi.Accessible")
                    if bus.get_object(n, "/org/a11y/atspi/accessible/root").Get(
                        "org.a11y.atspi.Accessible", "Name", dbus_interface="org.freedesktop.DBus.Properties")
                    == "VORNALE Installer")

        def call(path, interface, method, *args, signature=None):
            target = bus.get_object(name, "/org/a11y/atspi/accessible/" + path)
            return getattr(target, method)(*args, dbus_interface="org.a11y.atspi." + interface, signature=signature)

        path = installer.item("install_path_field")["text"]
        self.assertEqual(call("install_path_field", "Text", "GetText", -5, 10 ** 9), path)
        call("install_path_field", "Text", "GetTextAtOffset", 10 ** 9, 0xFFFFFFFF)
        call("install_path_field", "Text", "GetStringAtOffset", -1, 7)
        self.assertEqual(call("frame", "Accessible", "GetChildAtIndex", -1)[1], "/org/a11y/atspi/null")
        self.assertEqual(call("frame", "Accessible", "GetChildAtIndex", 10 ** 6)[1], "/org/a11y/atspi/null")
        call("frame", "Component", "GetExtents", 99)
        self.assertFalse(call("install_btn", "Action", "DoAction", 5))
        self.assertFalse(call("install_btn", "Action", "DoAction", -1))
        self.assertFalse(call("install_path_field", "EditableText", "SetTextContents", "x" * 70000))
        refusals = [
            lambda: call("no_such_control", "Accessible", "GetRole"),
            lambda: call("percentage", "Action", "DoAction", 0),
            lambda: call("install_path_field", "Text", "GetText", "a", signature="s"),
            lambda: bus.get_object(name, "/org/a11y/atspi/accessible/install_path_field").Set(
                "org.a11y.atspi.Accessible", "Name", "x", dbus_interface="org.freedesktop.DBus.Properties"),
        ]
        for refused in refusals:
            with self.assertRaises(dbus.exceptions.DBusException):
                refused()
        # An insertion before the start goes at the start; one past the end, at the end.
        call("install_path_field", "EditableText", "InsertText", -100, "<", -1)
        call("install_path_field", "EditableText", "InsertText", 10 ** 6, ">", 1)
        installer.wait_for(lambda f: installer.item("install_path_field", f)["text"] == "<" + path + ">",
                           "the insertions clamped to the text")
        self.assertIsNone(installer.proc.poll())
        self.assertIsNotNone(installer.item("install_btn"), "no job started")


if __name__ == "__main__":
    unittest.main()
