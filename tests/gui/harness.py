"""Runs the real installer binary in a real X server (Xvfb) inside its own session bus.

Every test gets a fresh Xvfb on a free display number and a private HOME, so nothing leaks
between tests or into the machine running them.
"""

import contextlib
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

INSTALLER = os.environ.get("VORNALE_INSTALLER", "")
BUILD_DIR = os.environ.get("VORNALE_BUILD_DIR", "")
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SYSTEM_PYTHON = "/usr/bin/python3"
DEMO_PRODUCT = os.path.join(SOURCE_DIR, "scripts", "demo_product")


class XServer:
    """An Xvfb of its own; the display number is the one Xvfb picked (-displayfd)."""

    def __init__(self, width=1280, height=1024):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run(cmd, env, check=True, timeout=30):
    return subprocess.run(cmd, env=env, check=check, timeout=timeout, capture_output=True,
                          text=True)


class Installer:
    """One running installer: its process, its window and the tools to look at it."""

    def __init__(self, xserver, home, extra_env=None, cwd=None, wrapper=(), frame_log=None,
                 scale=1):
        self.env = dict(os.environ)
        for var in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME",
                    "VORNALE_FRAME_LOG", "GDK_SCALE"):
            self.env.pop(var, None)
        self.env.update({"DISPLAY": xserver.display, "HOME": home, "SDL_VIDEODRIVER": "x11"})
        # Nothing may reach the build's real server from a test: without a local server the
        # installer asks the discard port on this machine, which refuses at once.
        self.env["VORNALE_DISTRIBUTION_SERVER"] = "127.0.0.1:9"
        self.frame_log = frame_log
        if frame_log:
            self.env["VORNALE_FRAME_LOG"] = frame_log
        self.env.update(extra_env or {})
        self.scale = scale
        self._mapped = set()
        # A wrapper (the fake portal) runs inside the session bus and starts the installer.
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--", *wrapper, INSTALLER], env=self.env, cwd=cwd or home,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.wid = self._find_window()
        # Xvfb runs no window manager: give the window the keyboard the way one would.
        run(["xdotool", "windowfocus", "--sync", self.wid], self.env, check=False)

    def _find_window(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("installer exited: " + self.proc.stderr.read().decode())
            found = run(["xdotool", "search", "--name", "^VORNALE Installer$"], self.env,
                        check=False)
            if found.returncode == 0 and found.stdout.strip():
                return found.stdout.split()[0]
            time.sleep(0.1)
        raise RuntimeError("installer window did not appear")

    @property
    def pid(self):
        """The installer itself, somewhere below dbus-run-session."""
        pending = [self.proc.pid]
        while pending:
            parent = pending.pop()
            children = run(["pgrep", "-P", str(parent)], self.env, check=False).stdout.split()
            for child in children:
                try:
                    with open(f"/proc/{child}/cmdline", "rb") as f:
                        program = f.read().split(b"\0")[0]
                except FileNotFoundError:
                    continue
                if program.endswith(os.path.basename(INSTALLER).encode()):
                    return int(child)
                pending.append(child)
        raise RuntimeError("installer process not found")

    def cpu_ticks(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    def xprop(self, *names):
        return run(["xprop", "-id", self.wid, *names], self.env).stdout

    def geometry(self):
        info = run(["xwininfo", "-id", self.wid], self.env).stdout
        values = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return int(values["Width"]), int(values["Height"])

    def screenshot(self, path):
        before = self.frame_count() if self.frame_log else 0
        run(["xdotool", "mousemove", "0", "0"], self.env, check=False)
        self.settle(before)
        run(["import", "-window", self.wid, path], self.env)

    def settle(self, before, quiet=0.2, timeout=3):
        """Waits until the window has drawn what the last input changed: two frames after
        `before` (while a job keeps it drawing), or no frame for `quiet` seconds."""
        if not self.frame_log:
            time.sleep(quiet)
            return
        deadline = time.monotonic() + timeout
        last = self.frame_count()
        last_change = time.monotonic()
        while time.monotonic() < deadline and last < before + 2:
            time.sleep(0.02)
            now = self.frame_count()
            if now != last:
                last, last_change = now, time.monotonic()
            elif time.monotonic() - last_change >= quiet:
                return

    # ---- what the window shows (the frame log of test builds) -------------------------------

    def last_frame(self):
        """The items of the last frame the window presented, or None before the first."""
        try:
            with open(self.frame_log, "rb") as f:
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(max(0, size - 262144))
                tail = f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return None
        lines = [line for line in tail.split("\n") if line.startswith('{"frame"')]
        for line in reversed(lines):
            try:
                return json.loads(line)
            except json.JSONDecodeError:
                continue  # the half-written line of a frame being logged
        return None

    def frame_count(self):
        frame = self.last_frame()
        return frame["frame"] if frame else 0

    def texts(self, frame=None):
        frame = frame or self.last_frame()
        return [item["text"] for item in frame["items"]] if frame else []

    def item(self, item_id, frame=None):
        frame = frame or self.last_frame()
        for item in (frame or {}).get("items", []):
            if item.get("id") == item_id:
                return item
        return None

    def wait_for(self, predicate, what, timeout=30):
        """Polls the frame log until predicate(frame) holds; returns that frame."""
        deadline = time.monotonic() + timeout
        frame = None
        while time.monotonic() < deadline:
            frame = self.last_frame()
            if frame and predicate(frame):
                return frame
            if self.proc.poll() is not None:
                raise AssertionError(f"installer exited while waiting for {what}: "
                                     + self.proc.stderr.read().decode(errors="replace"))
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; last frame shows "
                             f"{self.texts(frame) if frame else 'nothing'}")

    def wait_for_text(self, text, timeout=30):
        return self.wait_for(lambda f: text in self.texts(f), repr(text), timeout)

    def wait_for_item(self, item_id, timeout=30):
        self.wait_for(lambda f: self.item(item_id, f) is not None, item_id, timeout)
        return self.item(item_id)

    # ---- input ----------------------------------------------------------------------------

    def xdotool(self, *args):
        return run(["xdotool", *args], self.env)

    def click(self, item_id):
        """A real pointer click in the middle of a control the window shows."""
        item = self.wait_for_item(item_id)
        x, y, w, h = item["rect"]
        cx = round((x + w / 2) * self.scale)
        cy = round((y + h / 2) * self.scale)
        self.xdotool("mousemove", "--window", self.wid, str(cx), str(cy))
        self.xdotool("click", "1")
        # Away again, so hover does not linger in screenshots and later clicks start clean (the
        # window may be gone: some clicks close it).
        run(["xdotool", "mousemove", "--window", self.wid, "1", "1"], self.env, check=False)

    def key(self, *keys):
        self.xdotool("key", "--delay", "60", *keys)

    def type(self, text):
        self._map_characters(text)
        self.xdotool("type", "--delay", "60", text)

    def _map_characters(self, text):
        """Gives every non-ASCII character of `text` a key of its own before typing.

        xdotool otherwise remaps a spare key right before each such character, and a client that
        reads the key before it has seen the new mapping drops the character now and then.
        """
        wanted = sorted({c for c in text if ord(c) > 127} - self._mapped)
        if not wanted:
            return
        table = run(["xmodmap", "-pke"], self.env).stdout.splitlines()
        free = [int(line.split()[1]) for line in table
                if line.startswith("keycode") and line.split("=", 1)[1].strip() == ""]
        if len(free) < len(wanted):
            raise RuntimeError("not enough free key codes for " + repr(wanted))
        expressions = []
        for code, char in zip(free, wanted):
            expressions += ["-e", f"keycode {code} = U{ord(char):04X}"]
            self._mapped.add(char)
        run(["xmodmap", *expressions], self.env)
        time.sleep(0.2)

    def close(self):
        """Asks the window to close the way a window manager's close button does."""
        send_wm_delete(self.env["DISPLAY"], int(self.wid, 0))

    def wait(self, timeout=20):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        return self.proc.returncode, out.decode(), err.decode()

    def kill(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def send_wm_delete(display_name, window):
    """Sends WM_DELETE_WINDOW through Xlib directly; Xvfb runs no window manager to do it."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError("cannot open display " + display_name)
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


class InstallerTestCase:
    """Mixin for unittest.TestCase: an X server and a private home per test."""

    def setUp(self):
        super().setUp()
        if not INSTALLER or not os.path.exists(INSTALLER):
            self.skipTest("VORNALE_INSTALLER does not name the built installer")
        self.xserver = XServer()
        self.addCleanup(self.xserver.stop)
        self.home = tempfile.mkdtemp(prefix="vornale-gui-home-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.artifacts = os.environ.get("VORNALE_TEST_ARTIFACTS")

    def start_installer(self, extra_env=None, cwd=None, wrapper=(), scale=1):
        log = tempfile.NamedTemporaryFile(prefix="vornale-frames-", suffix=".jsonl", delete=False)
        log.close()
        self.addCleanup(os.unlink, log.name)
        installer = Installer(self.xserver, self.home, extra_env, cwd, wrapper, log.name, scale)
        self.addCleanup(installer.kill)
        return installer

    def save_screenshot(self, installer, name):
        if self.artifacts:
            installer.screenshot(os.path.join(self.artifacts, name))


# ---- the demo product and its packages -----------------------------------------------------

PRODUCT_ITEMS = ("kestam_vornale", "assets", "licenses")


def make_package(kind, directory, name=None, extra_files=None):
    """Packs the demo product with the real tools: tar + gzip, or zip. Returns the file's path.

    extra_files maps relative paths to byte sizes of incompressible data added to the tree.
    """
    tree = tempfile.mkdtemp(prefix="vornale-product-")
    try:
        for item in PRODUCT_ITEMS:
            source = os.path.join(DEMO_PRODUCT, item)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(tree, item))
            else:
                shutil.copy2(source, os.path.join(tree, item))
        items = list(PRODUCT_ITEMS)
        for rel, size in (extra_files or {}).items():
            path = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                left = size
                while left > 0:
                    chunk = min(left, 1 << 20)
                    f.write(os.urandom(chunk))
                    left -= chunk
        if kind == "tar.gz":
            out = os.path.join(directory, name or "vornale_linux.tar.gz")
            subprocess.run(["tar", "-czf", out, "-C", tree, *items], check=True)
        elif kind == "zip":
            out = os.path.join(directory, name or "vornale_linux.zip")
            subprocess.run(["zip", "-qr", out, *items], cwd=tree, check=True)
        else:
            raise ValueError(kind)
        return out
    finally:
        shutil.rmtree(tree, ignore_errors=True)


class DistributionServer:
    """The local HTTPS distribution server on a free loopback port, with the build's test CA."""

    def __init__(self, packages_dir, package=None, version="2026.9.1", routes=None):
        if not BUILD_DIR:
            raise RuntimeError("VORNALE_BUILD_DIR is not set")
        script = os.path.join(SOURCE_DIR, "tools", "distribution_server", "distribution_server.py")
        cert_dir = os.path.join(BUILD_DIR, "test-certs")
        command = [SYSTEM_PYTHON, script, "--cert-dir", cert_dir, "--packages", packages_dir,
                   "--version", version, "--exit-with-stdin"]
        if package:
            command += ["--package", package]
        self.routes = routes
        if routes:
            command += ["--routes", routes]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("distribution server did not start: " + line)
        self.host = line.split()[-1]
        self.ca_file = os.path.join(cert_dir, "ca.pem")

    def env(self):
        return {"VORNALE_DISTRIBUTION_SERVER": self.host, "VORNALE_CA_FILE": self.ca_file}

    def set_routes(self, routes):
        """Rewrites the routes file; the server reads it again on every request."""
        tmp = self.routes + ".tmp"
        with open(tmp, "w") as f:
            json.dump(routes, f)
        os.replace(tmp, self.routes)

    def stop(self):
        with contextlib.suppress(Exception):
            self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
