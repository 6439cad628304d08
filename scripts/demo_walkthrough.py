#!/usr/bin/python3
"""Walks through the installer by itself in a virtual X server and saves a screenshot of each
screen: install, launch, reinstall, uninstall and a failed download.

usage: demo_walkthrough.py --installer BIN --out DIR [--home DIR]
                           [--server HOST --ca FILE --routes FILE]

With --server it installs from that distribution server (the local one that scripts/run.sh
starts, whose --routes file it rewrites to show a failure at the end); without, from the build's
own server setting. --home is the home folder the installer sees (an empty one, kept), by default
a new temporary folder.
"""

import argparse
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gui"))
import harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--installer", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--server")
    parser.add_argument("--ca")
    parser.add_argument("--routes")
    parser.add_argument("--home")
    args = parser.parse_args()
    harness.INSTALLER = os.path.abspath(args.installer)
    os.makedirs(args.out, exist_ok=True)

    home = args.home or tempfile.mkdtemp(prefix="vornale-demo-home-")
    marker = os.path.join(home, "product-started")
    env = {"VORNALE_DEMO_MARKER": marker}
    if args.server:
        env.update({"VORNALE_DISTRIBUTION_SERVER": args.server, "VORNALE_CA_FILE": args.ca})
    xserver = harness.XServer()
    shots = []

    def start():
        log = os.path.join(home, "frames.jsonl")
        installer = harness.Installer(xserver, home, env, None, (), log)
        if not args.server:
            installer.env.pop("VORNALE_DISTRIBUTION_SERVER", None)
        return installer

    def shot(installer, name, what, quiet=False):
        path = os.path.join(args.out, name)
        installer.screenshot(path)
        shots.append(path)
        if not quiet:
            print(f"  {what:<34} {path}")

    def shot_when(installer, text, later, name, what, timeout=120):
        """A screenshot of the screen showing `text`, unless the screen showing `later` comes
        first (a quick step can be over before a screenshot is taken)."""
        frame = installer.wait_for(lambda f: text in installer.texts(f) or later in installer.texts(f),
                                   repr(text), timeout)
        if text in installer.texts(frame):
            shot(installer, name, what, quiet=True)
            if text in installer.texts():
                print(f"  {what:<34} {shots[-1]}")
                return
            os.unlink(shots.pop())  # the next screen came up while the picture was taken
        print(f"  {what:<34} (went by too fast to catch)")

    def shot_part_way(installer, title, later, name, what, timeout=300):
        """A screenshot of the screen showing `title` at a percentage well between 0 and 100:
        the installer is held still on such a frame, so the picture shows the work under way."""
        def under_way(frame):
            texts = installer.texts(frame)
            if later in texts:
                return True
            return title in texts and any(re.fullmatch(r"([1-8][0-9]|90) %", t) for t in texts)

        frame = installer.wait_for(under_way, repr(title), timeout)
        if later in installer.texts(frame):
            print(f"  {what:<34} (went by too fast to catch)")
            return
        os.kill(installer.pid, signal.SIGSTOP)
        try:
            shot(installer, name, what)
        finally:
            os.kill(installer.pid, signal.SIGCONT)

    try:
        print("Installing:")
        installer = start()
        installer.wait_for_item("install_btn")
        time.sleep(0.5)  # the version from the server, if it answers
        shot(installer, "01-welcome.png", "welcome")
        installer.click("install_btn")
        done = "I N S T A L L A T I O N   C O M P L E T E"
        shot_part_way(installer, "D O W N L O A D I N G   P A C K A G E S", done,
                      "02-downloading.png", "downloading")
        installer.wait_for_text("I N S T A L L A T I O N   C O M P L E T E", 300)
        shot(installer, "04-complete.png", "installation complete")

        print("Launching:")
        installer.click("launch_btn")
        status, out, _ = installer.wait()
        deadline = time.monotonic() + 10
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        print("  the installer closed with status", status)
        print("  the product said:", out.strip() or "(nothing yet)")
        print("  the product left its marker:", os.path.exists(marker))

        print("Reinstalling:")
        installer = start()
        installer.wait_for_item("reinstall_btn")
        time.sleep(0.5)
        shot(installer, "05-installed.png", "welcome, already installed")
        installer.click("reinstall_btn")
        # A reinstall unpacks once the package is complete, so its extraction can be seen (a
        # fresh one unpacks while the package arrives).
        shot_part_way(installer, "E X T R A C T I N G   A N D   C O N F I G U R I N G", done,
                      "03-extracting.png", "extracting")
        installer.wait_for_text("I N S T A L L A T I O N   C O M P L E T E", 300)
        installer.click("exit_btn")
        installer.wait()
        print("  reinstalled")

        print("Uninstalling:")
        installer = start()
        installer.wait_for_item("uninstall_btn")
        installer.click("uninstall_btn")
        shot_when(installer, "U N I N S T A L L I N G   S Y S T E M",
                  "U N I N S T A L L A T I O N   C O M P L E T E", "06-uninstalling.png",
                  "uninstalling")
        installer.wait_for_text("U N I N S T A L L A T I O N   C O M P L E T E", 60)
        shot(installer, "06-uninstalled.png", "uninstallation complete")
        installer.click("exit_btn")
        installer.wait()

        if args.routes:
            print("A failed download:")
            with open(args.routes + ".tmp", "w") as f:
                json.dump({"/api/get_download_url.php": {"json": {
                    "success": True, "version": "2026.9.1",
                    "url": "https://{host}/packages/vornale_linux.tar.gz?status=404"}}}, f)
            os.replace(args.routes + ".tmp", args.routes)
            installer = start()
            installer.click("install_btn")
            installer.wait_for_text("I N S T A L L A T I O N   F A I L E D", 60)
            shot(installer, "07-failed.png", "installation failed")
            installer.click("back_btn")
            installer.wait_for_item("install_btn")
            installer.kill()
            os.unlink(args.routes)
    finally:
        xserver.stop()
        if args.home:
            for name in os.listdir(home):
                path = os.path.join(home, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.unlink(path)
        else:
            shutil.rmtree(home, ignore_errors=True)
    print(f"{len(shots)} screenshots in {os.path.abspath(args.out)}")


if __name__ == "__main__":
    main()
