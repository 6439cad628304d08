#!/usr/bin/python3
"""An assistive-technology client of its own process, through pyatspi (at-spi2-core's libatspi):
what a screen reader sees of the installer's window and what it can do there.

It reads one JSON request per line on standard input and answers each with one JSON line. Before
every answer it lets libatspi take in the events that arrived, as a screen reader's main loop
does, so its cached view of the window is what those events made of it.

    {"op": "find", "name": "VORNALE Installer"}  -> {"found": true} once the application is there
    {"op": "tree"}            -> the frame and its children, as the cache has them ("nodes"), and
                                 read afresh from the window without the cache ("fresh")
    {"op": "progress"}        -> the progress line's value, or whether the installation is complete
    {"op": "action", "id": ID}              -> {"result": bool}: the first action of the control
    {"op": "set_text", "id": ID, "text": T} -> {"result": bool}: EditableText.SetTextContents
    {"op": "insert", "id": ID, "at": N, "text": T} / {"op": "delete", "id": ID, "start": N, "end": M}
    {"op": "focus", "id": ID}               -> {"result": bool}: Component.GrabFocus
    {"op": "events"}          -> the events heard since the last time
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

# What the tests listen for. Each event heard costs this client a few calls to the window to name
# its source, so the kinds that come with every frame of a download (names and texts changing in
# place) are left to libatspi, which keeps its copy of the window up to date with them anyway.
EVENTS = ["object:state-changed:focused", "object:state-changed:checked", "object:announcement",
          "window:activate", "window:deactivate", "focus:"]


class Client:
    def __init__(self):
        self.app = None
        self.events = []
        pyatspi.Registry.registerEventListener(self.on_event, *EVENTS)

    def pump(self):
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass

    def on_event(self, event):
        source = event.source
        try:
            source_id = source.get_accessible_id() or ""
            source_name = source.name or ""
            source_app = source.getApplication().name if source else ""
        except Exception:  # the source is gone already
            source_id = source_name = source_app = ""
        if source_app != "VORNALE Installer":
            return
        data = event.any_data
        if not isinstance(data, (str, int, float, bool)) and data is not None:
            try:
                data = {"id": data.get_accessible_id(), "name": data.name}
            except Exception:
                data = None
        self.events.append({"type": event.type, "id": source_id, "name": source_name,
                            "detail1": event.detail1, "detail2": event.detail2, "data": data})

    def find(self, name):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                # Names, states and children from libatspi's copy, kept by the window's events, as
                # a screen reader running the registry's loop has them.
                app.set_cache_mask(Atspi.Cache.DEFAULT)
                self.app = app
                return {"found": True, "role": app.getRoleName(), "children": app.childCount}
        return {"found": False}

    def frame(self):
        if self.app is None:
            raise RuntimeError("no application found yet")
        return self.app.getChildAtIndex(0)

    @staticmethod
    def describe(node):
        out = {"role": node.getRoleName(), "name": node.name, "id": node.get_accessible_id(),
               "states": sorted(pyatspi.stateToString(s) for s in node.getState().getStates())}
        interfaces = node.get_interfaces()
        if "Text" in interfaces:
            text = node.queryText()
            out["text"] = text.getText(0, -1)
            out["caret"] = text.caretOffset
        if "Value" in interfaces:
            value = node.queryValue()
            out["value"] = value.currentValue
            out["range"] = [value.minimumValue, value.maximumValue]
        if "Action" in interfaces:
            action = node.queryAction()
            out["actions"] = [action.getName(i) for i in range(action.nActions)]
        if "Component" in interfaces:
            out["extents"] = list(node.queryComponent().getExtents(pyatspi.WINDOW_COORDS))
        return out

    def tree(self):
        frame = self.frame()
        cached = {"frame": self.describe(frame), "nodes": [self.describe(c) for c in frame]}
        # The same read from the window itself: what the cache holds must not differ from it.
        frame.clear_cache()
        fresh = [self.describe(c) for c in frame]
        return dict(cached, fresh=fresh)

    def control(self, control_id):
        for child in self.frame():
            if child.get_accessible_id() == control_id:
                return child
        raise RuntimeError(f"no control {control_id!r} on screen")

    def handle(self, request):
        op = request["op"]
        if op == "find":
            return self.find(request["name"])
        if op == "tree":
            return self.tree()
        if op == "progress":
            # Only the progress line and the screen's title: cheap enough to ask often.
            for child in self.frame():
                if child.getRoleName() == "progress bar":
                    return {"value": child.queryValue().currentValue, "name": child.name}
            return {"value": None, "done": any(c.name == "INSTALLATION COMPLETE" for c in self.frame())}
        if op == "action":
            return {"result": bool(self.control(request["id"]).queryAction().doAction(0))}
        if op == "set_text":
            node = self.control(request["id"]).queryEditableText()
            return {"result": bool(node.setTextContents(request["text"]))}
        if op == "insert":
            node = self.control(request["id"]).queryEditableText()
            text = request["text"]
            return {"result": bool(node.insertText(request["at"], text, len(text.encode())))}
        if op == "delete":
            node = self.control(request["id"]).queryEditableText()
            return {"result": bool(node.deleteText(request["start"], request["end"]))}
        if op == "focus":
            return {"result": bool(self.control(request["id"]).queryComponent().grabFocus())}
        if op == "events":
            events, self.events = self.events, []
            return {"events": events}
        raise RuntimeError("unknown request " + op)


def main():
    client = Client()
    for line in sys.stdin:
        client.pump()
        try:
            answer = client.handle(json.loads(line))
        except Exception as error:  # noqa: BLE001 - the test reads it
            answer = {"error": f"{type(error).__name__}: {error}"}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
