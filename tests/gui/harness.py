"""Runs the real installer binary in a real X server (Xvfb) inside its own session bus.

Every test gets a fresh Xvfb on a free display number and a private HOME, so nothing leaks
between tests or into the machine running them.
"""

import contextlib
import ctypes
import ctypes.util
import os
import shutil
import signal
import subprocess
import tempfile
import time

INSTALLER = os.environ.get("VORNALE_INSTALLER", "")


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

    def __init__(self, xserver, home, extra_env=None, cwd=None):
        self.env = dict(os.environ)
        for var in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME"):
            self.env.pop(var, None)
        self.env.update({"DISPLAY": xserver.display, "HOME": home, "SDL_VIDEODRIVER": "x11"})
        self.env.update(extra_env or {})
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--", INSTALLER], env=self.env, cwd=cwd or home,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.wid = self._find_window()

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
        """The installer itself, below dbus-run-session."""
        children = run(["pgrep", "-P", str(self.proc.pid)], self.env, check=False).stdout.split()
        for child in children:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0].endswith(os.path.basename(INSTALLER).encode()):
                    return int(child)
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
        run(["xdotool", "mousemove", "0", "0"], self.env, check=False)
        run(["import", "-window", self.wid, path], self.env)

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

    def start_installer(self, extra_env=None, cwd=None):
        installer = Installer(self.xserver, self.home, extra_env, cwd)
        self.addCleanup(installer.kill)
        return installer
