"""Runs the real installer binary on a desktop of its own, inside its own session bus.

Every test gets a fresh Xvfb on a free display number and a private HOME, so nothing leaks
between tests or into the machine running them. VORNALE_GUI_BACKEND chooses the display system
the installer runs on: "x11" (the default) puts its window straight on that X server, "wayland"
starts a Wayland compositor inside it and gives the installer nothing but the compositor's socket.
"""

import collections
import contextlib
import ctypes
import ctypes.util
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

INSTALLER = os.environ.get("VORNALE_INSTALLER", "")
BUILD_DIR = os.environ.get("VORNALE_BUILD_DIR", "")
BACKEND = os.environ.get("VORNALE_GUI_BACKEND", "x11")
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SYSTEM_PYTHON = "/usr/bin/python3"
DEMO_PRODUCT = os.path.join(SOURCE_DIR, "scripts", "demo_product")
WINDOW_TITLE = "VORNALE Installer"
# Every process a test starts inherits this variable with the test's own value: whatever still
# carries it once the test has cleaned up was left behind.
TEST_TOKEN = "VORNALE_GUI_TEST_TOKEN"

if BACKEND not in ("x11", "wayland"):
    raise RuntimeError(f"VORNALE_GUI_BACKEND is {BACKEND!r}, not x11 or wayland")


class XServer:
    """An Xvfb of its own; the display number is the one Xvfb picked (-displayfd).

    `spare` columns right of the desktop's `size` are screen that no desktop covers: a place for
    the pointer outside a nested compositor's window.
    """

    def __init__(self, width=1280, height=1024, spare=0):
        self.size = (width, height)
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width + spare}x{height}x24",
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
        terminate(self.proc, 5)


def terminate(proc, seconds):
    """Asks a process to end, and kills it when it has not after `seconds`."""
    proc.terminate()
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run(cmd, env, check=True, timeout=30):
    return subprocess.run(cmd, env=env, check=check, timeout=timeout, capture_output=True,
                          text=True)


def tool_env(xserver):
    """The environment of xdotool, xprop and import: the test's X server, whatever the desktop."""
    env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
    env["DISPLAY"] = xserver.display
    return env


def unreachable_display_env(scratch_dir):
    """An environment that names a display of the backend's kind that nothing serves."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
    if BACKEND == "wayland":
        env.update(WAYLAND_DISPLAY="wayland-nobody", XDG_RUNTIME_DIR=scratch_dir)
    else:
        env["DISPLAY"] = ":4095"  # nothing listens there
    return env


# ---- X11: the window straight on the X server -------------------------------------------------

class X11Desktop:
    """The test's X server as the installer's desktop. It runs no window manager."""

    backend = "x11"

    def __init__(self, xserver, scale=1):
        self.xserver = xserver
        self.scale = scale
        self.env = tool_env(xserver)
        self._mapped = set()

    def installer_env(self):
        env = {"DISPLAY": self.xserver.display, "SDL_VIDEODRIVER": "x11"}
        if self.scale != 1:
            env["GDK_SCALE"] = str(self.scale)  # how X11 desktops announce a whole-number scale
        return env

    def log_mark(self):
        return 0

    def find_window(self, installer, since, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            installer.check_running()
            # Visible only: the window must not be there for anyone before its icon is.
            found = run(["xdotool", "search", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$"],
                        self.env, check=False)
            if found.returncode == 0 and found.stdout.strip():
                return X11Window(self, found.stdout.split()[0])
            time.sleep(0.1)
        raise RuntimeError("installer window did not appear")

    def sync(self):
        """Returns once the X server has handed the window all input sent so far."""
        run(["xdotool", "getmouselocation"], self.env)

    def prepare_typing(self, text):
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

    def stop(self):
        pass


class X11Window:
    def __init__(self, desktop, wid):
        self.desktop = desktop
        self.wid = wid
        # Xvfb runs no window manager: give the window the keyboard the way one would.
        run(["xdotool", "windowfocus", "--sync", wid], desktop.env, check=False)

    def move_pointer(self, x, y, check=True):
        """To a point of the window, in the frame log's window points."""
        scale = self.desktop.scale
        run(["xdotool", "mousemove", "--window", self.wid, str(round(x * scale)),
             str(round(y * scale))], self.desktop.env, check=check)

    def park_pointer(self):
        run(["xdotool", "mousemove", "0", "0"], self.desktop.env, check=False)

    def xprop(self, *names):
        return run(["xprop", "-id", self.wid, *names], self.desktop.env).stdout

    def size(self):
        """Width and height in pixels."""
        info = run(["xwininfo", "-id", self.wid], self.desktop.env).stdout
        values = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return int(values["Width"]), int(values["Height"])

    def size_limits(self):
        """The smallest and the largest size the window allows, in pixels (None: no limit)."""
        hints = self.xprop("WM_NORMAL_HINTS")

        def limit(kind):
            found = re.search(rf"program specified {kind} size: (\d+) by (\d+)", hints)
            return (int(found.group(1)), int(found.group(2))) if found else None
        return limit("minimum"), limit("maximum")

    def title(self):
        found = re.search(r'= "(.*)"\s*$', self.xprop("_NET_WM_NAME"))
        return found.group(1) if found else None

    def screenshot(self, path):
        run(["import", "-window", self.wid, path], self.desktop.env)

    def close(self):
        """Asks the window to close the way a window manager's close button does."""
        send_wm_delete(self.desktop.xserver.display, int(self.wid, 0))


# ---- Wayland: weston nested in the X server ---------------------------------------------------

# What xdotool can type into a Wayland client beyond ASCII: Latin-1 letters, Greek and Cyrillic.
# weston compiles its keymap once, from the XKB rule names on the X server's root window, so
# xdotool's trick of remapping a spare key for a character never reaches it; these characters get
# keys of their own, in extra groups of the keymap the X server and weston share.
WAYLAND_TYPABLE = "".join(
    c for c in map(chr, [*range(0xC0, 0x100), *range(0x386, 0x3CF), *range(0x400, 0x460)])
    if c.isprintable())
# The letter keys of a 105-key keyboard, each with two levels in each extra group.
TYPING_KEYS = ["TLDE", *(f"AE{i:02d}" for i in range(1, 13)), *(f"AD{i:02d}" for i in range(1, 13)),
               *(f"AC{i:02d}" for i in range(1, 12)), "BKSL", *(f"AB{i:02d}" for i in range(1, 11)),
               "LSGT"]

# A desktop shell such as a user has, without what would disturb a test: no panel (its clock
# repaints), no screen lock or blanking, no animations (a window zooming in is not yet where the
# scene graph says), no on-screen keyboard.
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

[input-method]
path=
"""

View = collections.namedtuple("View", "role pid what x1 y1 x2 y2")
VIEW = re.compile(r"View \d+ \(role (?P<role>[^,]+), PID (?P<pid>-?\d+), surface ID \d+, "
                  r"(?P<what>.*), 0x[0-9a-f]+\):\n\s*position: \((?P<x1>-?\d+), (?P<y1>-?\d+)\) "
                  r"-> \((?P<x2>-?\d+), (?P<y2>-?\d+)\)")


def typing_symbols():
    """An XKB symbols file "vornale" with one variant per extra group, and the variants' names."""
    per_group = 2 * len(TYPING_KEYS)
    variants, text = [], ""
    for start in range(0, len(WAYLAND_TYPABLE), per_group):
        chars = WAYLAND_TYPABLE[start:start + per_group]
        variants.append(f"set{len(variants) + 1}")
        text += f'partial alphanumeric_keys\nxkb_symbols "{variants[-1]}" {{\n'
        for key, first in zip(TYPING_KEYS, range(0, len(chars), 2)):
            symbols = ", ".join(f"U{ord(c):04X}" for c in chars[first:first + 2])
            text += f'    key <{key}> {{ type[Group1] = "TWO_LEVEL", symbols[Group1] = [ {symbols} ] }};\n'
        text += "};\n"
    if len(variants) > 3:
        raise RuntimeError("XKB has four groups: too many characters to type on Wayland")
    return text, variants


class WestonDesktop:
    """A Wayland desktop: weston nested in the test's X server.

    weston's x11 back end shows its output as one X window and makes that server's pointer and
    keyboard its seat, so xdotool drives Wayland clients (the headless back end has no seat, and
    SDL 2.26 crashes without one). The desktop shell places windows where it likes and leaves the
    title bar to the client; where everything is comes from the compositor's own scene graph.

    weston 10 follows the X pointer by differences from where it last entered the window, and
    converts that entry point with the output's transformation, which it first computes when it
    draws the output. An X window mapped under the pointer is entered at once; when weston reads
    that before its first frame, the entry point is not a number, and from then on every motion
    is too: the pointer stays in the corner, moves never arrive, clicks land on the background.
    So the pointer waits in a spare column of the X screen until weston has drawn (its timeline
    says so), then enters, and the desktop is ready once the shell's background has seen it
    arrive where it was put.
    """

    backend = "wayland"
    SOCKET = "wayland-vornale"
    SPARE_COLUMNS = 1

    def __init__(self, xserver, scale=1):
        if shutil.which("weston") is None:
            raise RuntimeError("weston is not installed (scripts/setup.sh installs it)")
        self.xserver = xserver
        self.scale = scale
        self.proc = None
        # Private and mode 0700, as Wayland wants its runtime directory.
        self.runtime_dir = tempfile.mkdtemp(prefix="vornale-wayland-")
        self.log = os.path.join(self.runtime_dir, "weston.log")
        self.env = dict(tool_env(xserver), XDG_RUNTIME_DIR=self.runtime_dir,
                        WAYLAND_DISPLAY=self.SOCKET)
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        config_home = os.path.join(self.runtime_dir, "config")
        self._share_keymap(os.path.join(config_home, "xkb"))
        ini = os.path.join(self.runtime_dir, "weston.ini")
        with open(ini, "w") as f:
            f.write(WESTON_INI)
        width, height = self.xserver.size
        run(["xdotool", "mousemove", str(width), "0"], self.env)  # the spare column
        env = dict(self.env, XDG_CONFIG_HOME=config_home)
        del env["WAYLAND_DISPLAY"]
        # The protocol log (proto) shows what the window asked of the compositor, such as its
        # size limits, which no scene graph holds; the timeline shows when it has drawn.
        self.proc = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--use-pixman", f"--socket={self.SOCKET}",
             f"--config={ini}", f"--log={self.log}", "--debug", "--logger-scopes=log,proto,timeline",
             f"--width={width // self.scale}", f"--height={height // self.scale}",
             f"--scale={self.scale}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.wid = self._wait_until_ready()
        # No window manager on the X server: weston's window takes the keyboard as it would give it.
        run(["xdotool", "windowfocus", "--sync", self.wid], self.env)
        mark = self.log_mark()
        x, y = width // 2, height // 2
        run(["xdotool", "mousemove", str(x), str(y)], self.env)
        self.wait_for_pointer(x / self.scale, y / self.scale, mark, "the shell's background")

    def _share_keymap(self, xkb_dir):
        """Loads the X server's keymap with WAYLAND_TYPABLE in extra groups, and names it on the
        root window in the terms weston compiles its own from (found through XDG_CONFIG_HOME)."""
        symbols, variants = typing_symbols()
        os.makedirs(os.path.join(xkb_dir, "symbols"))
        with open(os.path.join(xkb_dir, "symbols", "vornale"), "w") as f:
            f.write(symbols)
        layout = ",".join(["us"] + ["vornale"] * len(variants))
        variant = ",".join([""] + variants)
        keymap = run(["setxkbmap", "-I" + xkb_dir, "-layout", layout, "-variant", variant,
                      "-print"], self.env).stdout
        subprocess.run(["xkbcomp", "-w0", "-I" + xkb_dir, "-", self.xserver.display],
                       input=keymap, env=self.env, check=True, capture_output=True, text=True,
                       timeout=30)
        set_root_strings(self.xserver.display, "_XKB_RULES_NAMES",
                         ["evdev", "pc105", layout, variant, ""])

    def _read_log(self, since=0):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                f.seek(since)
                return f.read()
        except FileNotFoundError:
            return ""

    def _wait_until_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        wid = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("weston exited:\n" + self._read_log()[-3000:])
            if wid is None:
                found = re.search(r"x11 output \d+x\d+, window id (\d+)", self._read_log())
                wid = found.group(1) if found else None
            elif ('"N":"core_repaint_posted"' in self._read_log()
                  and any(v.what.startswith("background for output") for v in self.views())):
                return wid  # drawn, and the shell's own client is up
            time.sleep(0.05)
        raise RuntimeError("weston did not come up:\n" + self._read_log()[-3000:])

    def views(self):
        graph = run(["weston-debug", "scene-graph"], self.env, check=False)
        return [View(m["role"], int(m["pid"]), m["what"], int(m["x1"]), int(m["y1"]),
                     int(m["x2"]), int(m["y2"])) for m in VIEW.finditer(graph.stdout)]

    def installer_env(self):
        return {"WAYLAND_DISPLAY": self.SOCKET, "XDG_RUNTIME_DIR": self.runtime_dir}

    def log_mark(self):
        return len(self._read_log().encode())

    def wait_for_pointer(self, x, y, since, what, client=None, installer=None, timeout=30):
        """Waits until weston has told a client (any, or the one with that id) that the pointer
        entered or moved to (x, y) of one of its surfaces, after the mark `since`."""
        who = re.escape(client) if client else "0x[0-9a-f]+"
        event = re.compile(rf"client {who} ev wl_pointer@\d+\.(?:enter\(\d+, wl_surface@\d+|motion\(\d+), "
                           r"(-?[\d.]+), (-?[\d.]+)\)")

        def arrived(match):
            return abs(float(match.group(1)) - x) < 0.01 and abs(float(match.group(2)) - y) < 0.01

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if installer:
                installer.check_running()
            if any(arrived(m) for m in event.finditer(self._read_log(since))):
                return
            time.sleep(0.02)
        raise AssertionError(f"weston never moved the pointer to {what} at ({x}, {y})")

    def wait_for_log(self, pattern, since, what, installer=None, timeout=30):
        """Polls weston's log from the mark `since` until `pattern` matches; returns the match."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if installer:
                installer.check_running()
            found = re.search(pattern, self._read_log(since))
            if found:
                return found
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {what} in weston's log")

    def find_window(self, installer, since, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            installer.check_running()
            pid = installer.find_pid()
            window = WaylandWindow(self, pid, since) if pid else None
            # Whole: the compositor moves the window once more when its title bar arrives.
            if window and window.title_bar(check=False):
                found = run(["xdotool", "search", "--name", f"^{WINDOW_TITLE}$"], self.env,
                            check=False)
                if found.stdout.strip():
                    raise RuntimeError("the installer has a window on the X server too")
                return window
            time.sleep(0.1)
        raise RuntimeError("installer window did not appear on the Wayland compositor")

    def sync(self):
        """Returns once weston has passed the window all input sent so far: the X server has
        handed it over after one round trip, and weston flushes what it sends its clients
        before it answers the next request."""
        run(["xdotool", "getmouselocation"], self.env)
        self.views()

    def prepare_typing(self, text):
        missing = sorted({c for c in text if ord(c) > 127} - set(WAYLAND_TYPABLE))
        if missing:
            raise RuntimeError(f"no key types {missing!r} on Wayland: extend WAYLAND_TYPABLE")

    def stop(self):
        if self.proc is not None:
            terminate(self.proc, 5)
            # The shell's client and anything else weston started.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


class WaylandWindow:
    """The installer's toplevel on weston, found by its process id in the scene graph.

    Positions are read again for every use: the compositor may move the window when its title
    bar arrives, and only the compositor knows where it is.
    """

    # The title bar SDL draws through libdecor's cairo plugin (weston offers no server-side
    # decorations) ends in 32-point buttons, close rightmost.
    CLOSE_BUTTON_FROM_RIGHT = 16

    def __init__(self, desktop, pid, since):
        self.desktop = desktop
        self.pid = pid
        self.since = since
        self._client = None

    def client(self):
        """The installer's connection as weston's protocol log names it: the one that titled it."""
        if self._client is None:
            titled = re.search(r"client (0x[0-9a-f]+) rq xdg_toplevel@\d+\.set_title\("
                               + re.escape(json.dumps(WINDOW_TITLE)) + r"\)", self.desktop._read_log(self.since))
            if not titled:
                raise RuntimeError("no titled toplevel in the protocol log")
            self._client = titled.group(1)
        return self._client

    def _views(self):
        return [v for v in self.desktop.views() if v.pid == self.pid]

    def _content(self, check=True):
        for view in self._views():
            if view.role == "xdg_toplevel":
                return view
        if check:
            raise RuntimeError("the installer's window is gone")
        return None

    def _pointer_to(self, x, y, check=True, onto=None):
        """To a point in the compositor's coordinates (its one output starts at 0, 0).

        With `onto`, one of the installer's views there, returns once weston has told the
        installer that the pointer is there: what it does next, it does there.
        """
        scale = self.desktop.scale
        target = (round(x * scale), round(y * scale))
        mark = self.desktop.log_mark()
        already = re.match(r"x:(\d+) y:(\d+)", run(["xdotool", "getmouselocation"], self.desktop.env).stdout)
        run(["xdotool", "mousemove", "--window", self.desktop.wid, *map(str, target)], self.desktop.env,
            check=check)
        if onto and (int(already.group(1)), int(already.group(2))) != target:
            self.desktop.wait_for_pointer(target[0] / scale - onto.x1, target[1] / scale - onto.y1, mark,
                                          "the installer's window", self.client())

    def move_pointer(self, x, y, check=True):
        """To a point of the window, in the frame log's window points."""
        content = self._content(check)
        if content:
            self._pointer_to(content.x1 + x, content.y1 + y, check, content if check else None)

    def park_pointer(self):
        content = self._content(check=False)
        width, height = (n // self.desktop.scale for n in self.desktop.xserver.size)
        if content is None:
            return
        # The output's corner farthest from the window.
        x = 0 if content.x1 + content.x2 > width else width - 1
        y = 0 if content.y1 + content.y2 > height else height - 1
        self._pointer_to(x, y, check=False)

    def size(self):
        """Width and height of the content in pixels."""
        content = self._content()
        scale = self.desktop.scale
        return (content.x2 - content.x1) * scale, (content.y2 - content.y1) * scale

    def size_limits(self):
        """The smallest and the largest content size the window allows, in pixels (None: no limit).

        xdg_toplevel's limits are of the window geometry, which here includes the title bar; what
        they leave the content is that less the part of the geometry outside the content.
        """
        log = self.desktop._read_log(self.since)
        client = self.client()

        def last(request):
            values = re.findall(rf"client {client} rq xdg_\w+@\d+\.{request}\(([-\d, ]+)\)",
                                log)
            return [int(n) for n in values[-1].split(",")] if values else None

        geometry = last("set_window_geometry")
        content = self._content()
        extra_w = geometry[2] - (content.x2 - content.x1) if geometry else 0
        extra_h = geometry[3] - (content.y2 - content.y1) if geometry else 0
        scale = self.desktop.scale

        def limit(request):
            size = last(request)
            if not size or size == [0, 0]:
                return None
            return (size[0] - extra_w) * scale, (size[1] - extra_h) * scale
        return limit("set_min_size"), limit("set_max_size")

    def title(self):
        found = re.match(r"top-level window '(.*)' of ", self._content().what)
        return found.group(1) if found else None

    def screenshot(self, path):
        content = self._content()
        scale = self.desktop.scale
        width, height = self.size()
        run(["import", "-window", self.desktop.wid, "-crop",
             f"{width}x{height}+{content.x1 * scale}+{content.y1 * scale}", "+repage", path],
            self.desktop.env)

    def title_bar(self, check=True):
        """The view of the title bar SDL draws over the content, or None before it is there."""
        views = self._views()
        content = next((v for v in views if v.role == "xdg_toplevel"), None)
        bars = [v for v in views if content and v.role == "wl_subsurface"
                and (v.x1, v.x2, v.y2) == (content.x1, content.x2, content.y1)]
        if not bars and check:
            raise RuntimeError("the window has no title bar")
        return bars[0] if bars else None

    def close(self):
        """Clicks the close button of the title bar, the one way a Wayland user closes it."""
        bar = self.title_bar()
        self._pointer_to(bar.x2 - self.CLOSE_BUTTON_FROM_RIGHT, (bar.y1 + bar.y2) / 2, onto=bar)
        run(["xdotool", "click", "1"], self.desktop.env)


# ---- the installer ------------------------------------------------------------------------------

class Installer:
    """One running installer: its process, its window and the tools to look at it.

    It runs in a session bus of its own (dbus-run-session), or in the test's `bus`.
    """

    def __init__(self, desktop, home, extra_env=None, cwd=None, wrapper=(), frame_log=None, bus=None):
        if isinstance(desktop, XServer):
            desktop = X11Desktop(desktop)
        self.desktop = desktop
        self.env = dict(os.environ)
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "DBUS_SESSION_BUS_ADDRESS",
                    "XDG_DATA_HOME", "XDG_CACHE_HOME", "VORNALE_FRAME_LOG", "GDK_SCALE"):
            self.env.pop(var, None)
        self.env.update(desktop.installer_env())
        self.env["HOME"] = home
        # Nothing may reach the build's real server from a test: without a local server the
        # installer asks the discard port on this machine, which refuses at once.
        self.env["VORNALE_DISTRIBUTION_SERVER"] = "127.0.0.1:9"
        self.frame_log = frame_log
        if frame_log:
            self.env["VORNALE_FRAME_LOG"] = frame_log
        self.env.update(extra_env or {})
        self._pid = None
        since = desktop.log_mark()
        # A wrapper (the fake portal) runs inside the session bus and starts the installer.
        session = ["dbus-run-session", "--"]
        if bus:
            self.env.update(bus.env())
            session = []
        self.proc = subprocess.Popen(
            [*session, *wrapper, INSTALLER], env=self.env, cwd=cwd or home,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            self.window = desktop.find_window(self, since)
        except BaseException:
            self.kill()  # the process runs on even when its window never came
            raise

    @property
    def wid(self):
        """The X window (X11 only)."""
        return self.window.wid

    def check_running(self):
        if self.proc.poll() is not None:
            raise RuntimeError("installer exited: " + self.proc.stderr.read().decode())

    def find_pid(self):
        """The installer itself, somewhere below dbus-run-session, or None before it runs."""
        if self._pid:
            return self._pid
        pending = [self.proc.pid]
        with contextlib.suppress(FileNotFoundError):
            with open(f"/proc/{self.proc.pid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0].endswith(os.path.basename(INSTALLER).encode()):
                    self._pid = self.proc.pid  # started straight in the test's bus
                    return self._pid
        while pending:
            parent = pending.pop()
            children = run(["pgrep", "-P", str(parent)], self.desktop.env, check=False).stdout.split()
            for child in children:
                try:
                    with open(f"/proc/{child}/cmdline", "rb") as f:
                        program = f.read().split(b"\0")[0]
                except FileNotFoundError:
                    continue
                if program.endswith(os.path.basename(INSTALLER).encode()):
                    self._pid = int(child)
                    return self._pid
                pending.append(child)
        return None

    @property
    def pid(self):
        pid = self.find_pid()
        if pid is None:
            raise RuntimeError("installer process not found")
        return pid

    def quiet_frames(self, limit=20):
        """The frame count once the window has neither drawn nor worked for a second (or after
        `limit` seconds of either): on a busy machine what start-up and the last frame began can
        still be waiting for a core well after that frame was logged."""
        last = None
        for _ in range(limit):
            now = (self.frame_count(), self.cpu_ticks())
            if now == last:
                break
            last = now
            time.sleep(1.0)
        return last[0]

    def cpu_ticks(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    def xprop(self, *names):
        return self.window.xprop(*names)

    def geometry(self):
        return self.window.size()

    def size_limits(self):
        return self.window.size_limits()

    def title(self):
        return self.window.title()

    def screenshot(self, path):
        before = self.frame_count() if self.frame_log else 0
        self.window.park_pointer()
        self.settle(before)
        self.window.screenshot(path)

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
        return run(["xdotool", *args], self.desktop.env)

    def move_pointer(self, x, y):
        """To a point of the window, in window points as the frame log gives them."""
        self.window.move_pointer(x, y)

    def click(self, item_id):
        """A real pointer click in the middle of a control the window shows."""
        item = self.wait_for_item(item_id)
        x, y, w, h = item["rect"]
        self.window.move_pointer(x + w / 2, y + h / 2)
        self.xdotool("click", "1")
        # Away again, so hover does not linger in screenshots and later clicks start clean (the
        # window may be gone: some clicks close it).
        self.window.move_pointer(1, 1, check=False)

    def key(self, *keys):
        self.xdotool("key", "--delay", "60", *keys)

    def type(self, text):
        self.desktop.prepare_typing(text)
        self.xdotool("type", "--delay", "60", text)

    @contextlib.contextmanager
    def paused(self):
        """Holds the installer still while the block sends input: it all reaches the window at
        once, as it does while the window is busy."""
        os.kill(self.pid, signal.SIGSTOP)
        try:
            yield
            self.desktop.sync()
        finally:
            os.kill(self.pid, signal.SIGCONT)

    def close(self):
        """Asks the window to close the way the desktop's close button does."""
        self.window.close()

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
        self.proc.stdout.close()
        self.proc.stderr.close()


# ---- Xlib without a binding --------------------------------------------------------------------

@contextlib.contextmanager
def xlib_display(display_name):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                    ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError("cannot open display " + display_name)
    try:
        yield x11, display
    finally:
        x11.XFlush(display)
        x11.XCloseDisplay(display)


def send_wm_delete(display_name, window):
    """Sends WM_DELETE_WINDOW through Xlib directly; Xvfb runs no window manager to do it."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    with xlib_display(display_name) as (x11, display):
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))


def set_root_strings(display_name, name, strings):
    """Sets a property of type STRING holding a list of strings on the root window."""
    value = b"".join(s.encode() + b"\0" for s in strings)
    with xlib_display(display_name) as (x11, display):
        x11.XChangeProperty(display, x11.XDefaultRootWindow(display),
                            x11.XInternAtom(display, name.encode(), 0), 31,  # XA_STRING
                            8, 0, value, len(value))  # PropModeReplace


# ---- the test case --------------------------------------------------------------------------------

def processes_carrying(token):
    """Process ids and command lines of every process whose environment holds the token."""
    mark = f"{TEST_TOKEN}={token}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone, or not ours
        found.append((int(entry), command))
    return found


class InstallerTestCase:
    """Mixin for unittest.TestCase: a desktop of the chosen backend and a private home per test.

    Every process the test starts must be gone after it: the test fails otherwise.
    """

    backend = BACKEND

    def setUp(self):
        super().setUp()
        # Registered first, so that it runs after every other clean-up.
        token = uuid.uuid4().hex
        os.environ[TEST_TOKEN] = token
        self.addCleanup(self._assert_nothing_left, token)
        if not INSTALLER or not os.path.exists(INSTALLER):
            self.skipTest("VORNALE_INSTALLER does not name the built installer")
        self._desktop = None
        self.home = tempfile.mkdtemp(prefix="vornale-gui-home-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.artifacts = os.environ.get("VORNALE_TEST_ARTIFACTS")

    def _assert_nothing_left(self, token):
        del os.environ[TEST_TOKEN]
        deadline = time.monotonic() + 10
        left = processes_carrying(token)
        while left and time.monotonic() < deadline:
            time.sleep(0.1)
            left = processes_carrying(token)
        for pid, _ in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        if left:
            self.fail("processes left behind: " + "; ".join(f"{pid} {cmd}" for pid, cmd in left))

    def use_desktop(self, width, height, scale):
        """The installers this test starts from now on get a desktop of this size and scale."""
        xserver = XServer(width, height, WestonDesktop.SPARE_COLUMNS if BACKEND == "wayland" else 0)
        self.addCleanup(xserver.stop)
        desktop = (WestonDesktop if BACKEND == "wayland" else X11Desktop)(xserver, scale)
        self.addCleanup(desktop.stop)
        self._desktop = desktop
        return desktop

    @property
    def desktop(self):
        if self._desktop is None:
            self.use_desktop(1280, 1024, 1)
        return self._desktop

    def start_installer(self, extra_env=None, cwd=None, wrapper=(), bus=None):
        log = tempfile.NamedTemporaryFile(prefix="vornale-frames-", suffix=".jsonl", delete=False)
        log.close()
        self.addCleanup(os.unlink, log.name)
        installer = Installer(self.desktop, self.home, extra_env, cwd, wrapper, log.name, bus)
        self.addCleanup(installer.kill)
        return installer

    def save_screenshot(self, installer, name):
        if self.artifacts:
            installer.screenshot(os.path.join(self.artifacts, name))


def end_with_stdin(proc):
    """Ends a helper that runs until its standard input closes; killed when it does not."""
    with contextlib.suppress(Exception):
        proc.stdin.close()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()


# ---- assistive technology -----------------------------------------------------------------------

ATSPI_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_client.py")


class SessionBus:
    """A D-Bus session bus of the test's own. `start_accessibility` brings at-spi2-core's
    accessibility bus up in it, the way a desktop session or a screen reader does (the bus
    launcher is activated through the session bus, the registry on demand on the bus it starts).
    Stopping the session bus ends them all: the launcher goes with its session and takes its bus
    and the registry along."""

    def __init__(self, desktop):
        self.desktop = desktop
        read_fd, write_fd = os.pipe()
        env = {k: v for k, v in desktop.env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env["HOME"] = tempfile.mkdtemp(prefix="vornale-bus-home-")
        self.home = env["HOME"]
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={write_fd}"],
            pass_fds=(write_fd,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.address = f.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def start_accessibility(self):
        """Asks for the accessibility bus's address, which starts its launcher."""
        env = dict(self.desktop.env, **self.env())
        answer = run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                      "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"], env)
        return answer.stdout.strip()

    def stop(self):
        terminate(self.proc, 10)
        shutil.rmtree(self.home, ignore_errors=True)


class AtspiClient:
    """The assistive-technology client (atspi_client.py) in its own process, on the test's bus
    and desktop, as a screen reader runs there."""

    def __init__(self, bus):
        env = dict(bus.desktop.env, **bus.env())
        if "WAYLAND_DISPLAY" in env:
            env.pop("DISPLAY", None)  # a Wayland session's tools know nothing of an X server
        # libatspi's warnings go to a file: a pipe nobody reads would stop the client once full.
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([SYSTEM_PYTHON, ATSPI_CLIENT], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errors, text=True)

    def request(self, op, **fields):
        self.proc.stdin.write(json.dumps(dict(fields, op=op)) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            self.errors.seek(0)
            raise AssertionError("the AT-SPI client ended: " + self.errors.read()[-3000:])
        answer = json.loads(line)
        if "error" in answer:
            raise AssertionError(f"{op}: {answer['error']}")
        return answer

    def wait_for(self, op, predicate, what, timeout=30, **fields):
        """Repeats a request until predicate(answer) holds; returns that answer."""
        deadline = time.monotonic() + timeout
        answer = None
        while time.monotonic() < deadline:
            try:
                answer = self.request(op, **fields)
            except AssertionError as error:
                answer = {"error": str(error)}  # the window was between two screens
            if "error" not in answer and predicate(answer):
                return answer
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; last answer: {answer}")

    def stop(self):
        end_with_stdin(self.proc)
        self.errors.close()


def run_on_terminal(argv, env):
    """Runs a program on a pseudo-terminal of its own to its end; its exit status and every byte
    it wrote there."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    seen = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the program's side has closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), seen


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

    def __init__(self, packages_dir, package=None, version="2026.9.1", routes=None, log=None):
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
        self.log = log
        if log:
            command += ["--log", log]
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

    def served(self, timeout=30):
        """The answers sent (see the server's --log), once every request received has one."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(self.log, encoding="utf-8") as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                lines = []
            answers = [json.loads(line[len("SERVED "):]) for line in lines if line.startswith("SERVED ")]
            if len(answers) >= sum(line.startswith("GET ") for line in lines) or time.monotonic() > deadline:
                return answers
            time.sleep(0.05)

    def stop(self):
        end_with_stdin(self.proc)


def wait_until(condition, timeout):
    """Whether `condition()` came true within `timeout` seconds; it is asked again every 50 ms."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class CommandLineCase(unittest.TestCase):
    """The built installer from a command line, without a display, against a local distribution
    server of its own. A fresh work folder holds the home, the temporary folder, the packages the
    server offers, its routes (none at first, see DistributionServer.set_routes) and its log."""

    WORK_PREFIX = "vornale-cli-"
    # What the installer must not take from the machine that runs the tests.
    DROPPED_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME", "SDL_VIDEODRIVER")

    def make_package(self):
        """The package the server offers."""
        return make_package("tar.gz", self.packages)

    def keeps_variable(self, name):
        return name not in self.DROPPED_VARIABLES

    def setUp(self):
        if not INSTALLER or not os.path.exists(INSTALLER):
            self.skipTest("VORNALE_INSTALLER does not name the built installer")
        self.work = tempfile.mkdtemp(prefix=self.WORK_PREFIX)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.home = os.path.join(self.work, "home")
        self.tmp = os.path.join(self.work, "tmp")
        self.packages = os.path.join(self.work, "packages")
        for d in (self.home, self.tmp, self.packages):
            os.makedirs(d)
        self.package = self.make_package()
        self.routes = os.path.join(self.work, "routes.json")
        with open(self.routes, "w") as f:
            json.dump({}, f)
        self.log = os.path.join(self.work, "requests.log")
        self.server = DistributionServer(self.packages, package=os.path.basename(self.package), routes=self.routes,
                                         log=self.log)
        self.addCleanup(self.server.stop)
        self.env = {k: v for k, v in os.environ.items() if self.keeps_variable(k)}
        self.env.update(self.server.env())
        self.env.update({"HOME": self.home, "TMPDIR": self.tmp})
