#!/usr/bin/python3
"""A listener on the accessibility bus such as a screen reader is: it asks for every kind of event
a screen reader follows and takes each in as it comes, until its standard input closes; then it
prints how many it heard. The accessibility benchmark runs it beside the window."""

import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

# What a screen reader registers for (focus, states, names, texts, children, windows, news).
EVENTS = ["focus:", "object:state-changed", "object:property-change", "object:text-changed",
          "object:text-caret-moved", "object:children-changed", "object:announcement",
          "object:value-changed", "window:activate", "window:deactivate"]


def main():
    heard = [0]

    def on_event(event):
        heard[0] += 1
        # A screen reader looks at least at what the event is about, which may be gone by then.
        try:
            _ = event.source.name
        except GLib.GError:
            pass

    pyatspi.Registry.registerEventListener(on_event, *EVENTS)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *_: pyatspi.Registry.stop() or False)
    print("listening", flush=True)
    # The registry's own loop, as a screen reader runs it: with it libatspi keeps its copy of
    # names, states and children from the events, and asks the window only for the rest.
    pyatspi.Registry.start()
    print(heard[0], flush=True)


if __name__ == "__main__":
    main()
