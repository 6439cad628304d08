#!/usr/bin/env python3
"""The artefact's window in a clean root, on X11 or on Wayland: used by scripts/check-portable.sh.

Inside the root (chroot) run its own Xvfb, for Wayland its own weston nested in that Xvfb, and
the unmodified artefact in a session bus of its own. From outside, through the X server's
abstract socket and the compositor's socket in the root's /tmp, this checks that the window
"VORNALE Installer" is 360 x 640, has drawn (a screenshot of many colours), and takes a click:
"START INSTALLATION" installs the demo product from the distribution server, which must then
have served the package, while the product's files and receipt appear in the root's HOME.

usage: check_window.py ROOT x11|wayland OUT_DIR SERVER_REQUEST_LOG
Prints one line: "passed: ..." or "FAILED: ..."; exit status 0 or 1.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

TITLE = "VORNALE Installer"
SIZE = (360, 640)
# The centre of "START INSTALLATION" in window pixels (the welcome page at scale 1).
START_BUTTON = (180, 556)
ROOT_PATH = "PATH=/usr/sbin:/usr/bin:/sbin:/bin"
WESTON_INI = """\
[core]
shell=desktop-shell.so
idle-time=0

[shell]
panel-position=none
locking=false
animation=none
startup-animation=none
close-animation=none
focus-animation=none
background-color=0xff204060
"""
VIEW = re.compile(r"View \d+ \(role (?P<role>[^,]+), PID (?P<pid>-?\d+), surface ID \d+, "
                  r"(?P<what>.*), 0x[0-9a-f]+\):\n\s*position: \((?P<x1>-?\d+), (?P<y1>-?\d+)\) "
                  r"-> \((?P<x2>-?\d+), (?P<y2>-?\d+)\)")


class Failed(Exception):
    pass


def wait_until(what, condition, timeout):
    """Polls the observable state CONDITION returns (a true value ends the wait)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed(what)
        time.sleep(0.1)


class Check:
    def __init__(self, root, backend, out, requests):
        self.root, self.backend, self.out, self.requests = root, backend, out, requests
        self.groups = []
        self.home = f"/tmp/home-{backend}"  # in the root: a fresh one per check
        self.env = {}  # of the tools run from outside

    def chroot(self, args, env, **kwargs):
        return subprocess.Popen(["chroot", self.root, "/usr/bin/env", "-i", ROOT_PATH]
                                + [f"{k}={v}" for k, v in env.items()] + args,
                                start_new_session=True, **kwargs)

    def tool(self, *args, check=True):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True,
                              check=check, timeout=60)

    def start_xvfb(self):
        read_fd, write_fd = os.pipe()
        with open(os.path.join(self.out, f"xvfb-{self.backend}.log"), "w") as log:
            # One spare column right of weston's window: see start_weston.
            proc = self.chroot(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1281x1024x24",
                                "-nolisten", "tcp"], {}, pass_fds=(write_fd,), stdout=log,
                               stderr=log)
        self.groups.append(proc.pid)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise Failed("Xvfb did not start in the root")
        self.display = f":{number}"
        self.env = {"PATH": os.environ["PATH"], "DISPLAY": self.display}

    def start_weston(self):
        """weston follows the X pointer by differences from where it entered its window, an entry
        it converts with the output's transformation, first computed when it draws. Entered
        before that (a window mapped under the pointer), it never follows the pointer at all:
        so the pointer waits in the spare column until weston has drawn, and weston's protocol
        log shows where it took the pointer to."""
        self.tool("xdotool", "mousemove", "1280", "0")
        runtime = f"/tmp/wayland-{self.backend}"
        os.makedirs(self.root + runtime, mode=0o700)
        with open(self.root + runtime + "/weston.ini", "w") as f:
            f.write(WESTON_INI)
        self.weston_log = self.root + runtime + "/weston.log"
        proc = self.chroot(["weston", "--backend=x11-backend.so", "--use-pixman",
                            "--socket=wayland-vornale", f"--config={runtime}/weston.ini",
                            f"--log={runtime}/weston.log", "--debug",
                            "--logger-scopes=log,proto,timeline",
                            "--width=1280",
                            "--height=1024"],
                           {"HOME": "/tmp", "XDG_RUNTIME_DIR": runtime, "DISPLAY": self.display},
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.groups.append(proc.pid)
        self.runtime = runtime
        # weston-debug of this machine reads the compositor's scene graph through its socket.
        self.env["WAYLAND_DISPLAY"] = self.root + runtime + "/wayland-vornale"
        self.env["XDG_RUNTIME_DIR"] = self.root + runtime

        def ready():
            if proc.poll() is not None:
                raise Failed("weston exited: " + self.read(self.weston_log)[-300:])
            log = self.read(self.weston_log)
            found = re.search(r"x11 output \d+x\d+, window id (\d+)", log)
            # Drawn (the timeline says so), and the shell's own client is up.
            if found and '"N":"core_repaint_posted"' in log and any(
                    v["what"].startswith("background for output") for v in self.views()):
                return found.group(1)
            return None
        self.weston_window = wait_until("weston's desktop did not come up", ready, 60)
        # Not the output's centre: weston puts its pointer there before any X pointer arrives.
        self.pointer_to(500, 400, "weston's desktop")

    def pointer_to(self, x, y, what, onto=(0, 0)):
        """Moves the X pointer to (x, y) of the screen; on weston, returns once weston has told a
        client the pointer is there (at that point less `onto`, the surface's corner)."""
        if (x, y) == getattr(self, "pointer", None):
            return  # already there, and told so
        since = len(self.read(self.weston_log)) if self.backend == "wayland" else 0
        self.tool("xdotool", "mousemove", "--sync", str(x), str(y))
        self.pointer = (x, y)
        if self.backend != "wayland":
            return
        event = re.compile(r"ev wl_pointer@\d+\.(?:enter\(\d+, wl_surface@\d+|motion\(\d+), "
                           r"(-?[\d.]+), (-?[\d.]+)\)")
        want = (x - onto[0], y - onto[1])

        def arrived():
            self.running_if_started()
            return any(abs(float(m.group(1)) - want[0]) < 0.01 and abs(float(m.group(2)) - want[1]) < 0.01
                       for m in event.finditer(self.read(self.weston_log)[since:]))
        wait_until(f"weston never took the pointer to {what}", arrived, 30)

    def running_if_started(self):
        if getattr(self, "app", None) is not None:
            self.running()

    @staticmethod
    def read(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def views(self):
        graph = self.tool("weston-debug", "scene-graph", check=False).stdout
        return [m.groupdict() for m in VIEW.finditer(graph)]

    def start_installer(self):
        env = {"HOME": self.home, "LANG": "C.UTF-8"}
        if self.backend == "x11":
            env["DISPLAY"] = self.display
        else:
            env.update(WAYLAND_DISPLAY="wayland-vornale", XDG_RUNTIME_DIR=self.runtime)
        os.makedirs(self.root + self.home)
        self.log = os.path.join(self.out, f"window-{self.backend}.log")
        with open(self.log, "w") as log:
            self.app = self.chroot(["dbus-run-session", "--", "/opt/vornale-installer"], env,
                                   stdout=log, stderr=log)
        self.groups.append(self.app.pid)

    def running(self):
        if self.app.poll() is not None:
            raise Failed(f"the installer exited {self.app.returncode}: "
                         + self.read(self.log).strip()[-300:])

    def find_window(self):
        """(x, y, width, height) of the window's content on the X screen."""
        if self.backend == "x11":
            def mapped():
                self.running()
                info = self.tool("xwininfo", "-name", TITLE, check=False).stdout
                return info if "IsViewable" in info else None
            info = wait_until(f'no window "{TITLE}"', mapped, 60)
            number = {k: int(v) for k, v in re.findall(
                r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", info)}
            self.window = re.search(r"Window id: (0x[0-9a-f]+)", info).group(1)
            return (number["Absolute upper-left X"], number["Absolute upper-left Y"],
                    number["Width"], number["Height"])

        def toplevel():
            self.running()
            return [v for v in self.views() if v["role"] == "xdg_toplevel"]
        view = wait_until(f'no window "{TITLE}" on weston', toplevel, 60)[0]
        if self.tool("xdotool", "search", "--name", f"^{TITLE}$", check=False).stdout.strip():
            raise Failed("the window went to the X server, not to weston")
        info = self.tool("xwininfo", "-id", self.weston_window).stdout
        ox = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        oy = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        self.window = self.weston_window
        x1, y1, x2, y2 = (int(view[k]) for k in ("x1", "y1", "x2", "y2"))
        self.origin = (ox, oy)  # of weston's output on the X screen
        return ox + x1, oy + y1, x2 - x1, y2 - y1

    def screenshot(self, rect, name):
        x, y, w, h = rect
        path = os.path.join(self.out, name)
        self.tool("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path)
        return int(self.tool("convert", path, "-format", "%k", "info:").stdout.strip() or 0)

    def requested(self, prefix):
        return any(line.startswith(prefix) for line in self.read(self.requests).splitlines()
                   [self.requests_seen:])

    def click(self, rect, point):
        self.pointer_to(rect[0] + point[0], rect[1] + point[1], "the window", onto=rect[:2])
        self.tool("xdotool", "click", "1")

    def run(self):
        self.requests_seen = len(self.read(self.requests).splitlines())
        self.start_xvfb()
        if self.backend == "wayland":
            self.start_weston()
        self.start_installer()
        rect = self.find_window()
        if tuple(rect[2:]) != SIZE:
            raise Failed(f"the window is {rect[2]} x {rect[3]}, not {SIZE[0]} x {SIZE[1]}")
        # The window asks the server for the latest version as it opens; once that has been
        # answered, the page shows it.
        wait_until("the window never asked www.vornale.com for the latest version",
                   lambda: self.requested("GET /api/get_download_url.php"), 60)
        def drawn():
            colours = self.screenshot(rect, f"window-{self.backend}.png")
            return colours if colours >= 100 else None
        colours = wait_until("the window shows hardly a colour: nothing drawn", drawn, 60)
        self.running()
        self.click(rect, START_BUTTON)
        product = f"{self.root}{self.home}/KESTAM VORNALE"
        wait_until('a click on "START INSTALLATION" downloaded nothing',
                   lambda: self.requested("GET /packages/"), 60)
        wait_until("the click's installation left no product",
                   lambda: os.path.isfile(product + "/.vornale_receipt")
                   and os.path.isfile(product + "/kestam_vornale"), 60)
        self.screenshot(rect, f"window-{self.backend}-installed.png")
        return f"{rect[2]} x {rect[3]}, drawn ({colours} colours), click installed the product"

    def stop(self):
        if getattr(self, "weston_log", None) and os.path.exists(self.weston_log):
            shutil.copy(self.weston_log, os.path.join(self.out, "weston.log"))
        for group in self.groups:
            try:
                os.killpg(group, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        for group in self.groups:
            while time.monotonic() < deadline:
                try:
                    os.killpg(group, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass


def main():
    root, backend, out, requests = sys.argv[1:5]
    check = Check(root, backend, out, requests)
    try:
        print("passed: " + check.run())
        return 0
    except (Failed, subprocess.SubprocessError, OSError) as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        check.stop()


if __name__ == "__main__":
    sys.exit(main())
