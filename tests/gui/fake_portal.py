#!/usr/bin/python3
"""A stand-in for the desktop portal's folder chooser, on the private session bus of a test.

Owns org.freedesktop.portal.Desktop, answers FileChooser.OpenFile with the request handle the
caller computed from its handle_token, and then emits Response on that handle with the answer
the test wrote into --answer (JSON: {"response": 0, "uris": [...]} or {"response": 1}). Every
call's arguments are appended to --log as one JSON line. It starts the command after "--" once
it owns the name and exits with that command's status.

usage: fake_portal.py --answer FILE --log FILE -- COMMAND [ARGS...]
"""

import argparse
import json
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class FileChooser(dbus.service.Object):
    def __init__(self, bus, answer_file, log_file):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.answer_file = answer_file
        self.log_file = log_file

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}",
                         out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent_window, title, options, sender=None):
        token = str(options.get("handle_token", "fake"))
        handle = f"{PORTAL_PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        with open(self.log_file, "a") as log:
            log.write(json.dumps({
                "parent_window": str(parent_window), "title": str(title),
                "options": {str(k): (bool(v) if isinstance(v, dbus.Boolean) else str(v))
                            for k, v in options.items()},
                "handle": handle}) + "\n")
        with open(self.answer_file) as f:
            answer = json.load(f)
        GLib.idle_add(self.respond, handle, answer)
        return dbus.ObjectPath(handle)

    def respond(self, handle, answer):
        request = Request(self.bus, handle)
        results = {}
        if "uris" in answer:
            results["uris"] = dbus.Array(answer["uris"], signature="s")
        request.Response(dbus.UInt32(answer["response"]), dbus.Dictionary(results, signature="sv"))
        request.remove_from_connection()
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--answer", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(PORTAL_NAME, bus, do_not_queue=True)
    FileChooser(bus, args.answer, args.log)

    loop = GLib.MainLoop()
    child = subprocess.Popen(command)
    status = {"code": 1}

    def poll_child():
        code = child.poll()
        if code is not None:
            status["code"] = code
            loop.quit()
            return False
        return True

    GLib.timeout_add(50, poll_child)
    loop.run()
    del name
    sys.exit(status["code"] if status["code"] is not None else 1)


if __name__ == "__main__":
    main()
