#!/usr/bin/env python3
"""Proves the program's layering from its sources: every include of one of our headers points
down the stack, the graph of folders has no cycle, the GUI toolkit stays in the GUI layers, and
the toolkit's internals stay in the one file written against them.

Each folder of src/ is one CMake target whose headers live under src/<folder>/include/<folder>/,
so an include names its layer by its first path component ("product/product.hpp").

usage: scripts/check-layers.py        (exit 1 and one line per violation when it finds any)
"""

import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")

# What each layer may include besides itself: strictly downwards.
ALLOWED = {
    "assets": set(),
    "base": set(),
    "platform": {"base"},
    "product": {"base", "platform"},
    "server": {"base", "platform", "product"},
    "archive": {"base", "platform"},
    "install": {"base", "platform", "assets", "product", "server", "archive"},
    "cli": {"base", "platform", "product", "server", "install"},
    "shell": {"base", "platform", "assets"},
    "ui": {"base", "platform", "product", "server", "install", "shell", "assets"},
    "installer": {"base", "platform", "product", "server", "install", "cli", "shell", "ui"},
}
# System headers only some layers may use.
TOOLKIT = re.compile(r"^(imgui[^/]*\.h|SDL[^/]*\.h|GL/.*)$")
TOOLKIT_LAYERS = {"shell", "ui"}
INTERNALS = "imgui_internal.h"
INTERNALS_FILE = os.path.join("ui", "toolkit.cpp")
# Generated from the build settings: the entry point, the settings' defaults and the test hooks of
# development builds only.
GENERATED = {"vornale_build_config.hpp": {"platform", "server", "installer"}}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def find_cycle(graph):
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(graph[node]):
            if state.get(nxt) == "open":
                return path + [node, nxt]
            if nxt not in state:
                found = visit(nxt, path + [node])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def main():
    problems = []
    used = {layer: set() for layer in ALLOWED}
    layers = sorted(d for d in os.listdir(ROOT) if os.path.isdir(os.path.join(ROOT, d)))
    for layer in layers:
        if layer not in ALLOWED:
            problems.append(f"src/{layer}: a folder no rule covers; add it to ALLOWED")
            continue
        for folder, _, files in os.walk(os.path.join(ROOT, layer)):
            for name in files:
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, ROOT)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        quoted, header = match.group(1) == '"', match.group(2)
                        where = f"src/{relative}:{number}"
                        if quoted and header in GENERATED:
                            if layer not in GENERATED[header]:
                                problems.append(f"{where}: {header} belongs to "
                                                f"{', '.join(sorted(GENERATED[header]))}")
                            continue
                        if quoted and "/" in header:
                            target = header.split("/", 1)[0]
                            if target == layer:
                                continue
                            if target not in ALLOWED:
                                problems.append(f"{where}: \"{header}\" is no layer's header")
                            elif target not in ALLOWED[layer]:
                                problems.append(f"{where}: {layer} may not include {target} "
                                                f"(\"{header}\")")
                            else:
                                used[layer].add(target)
                        elif not quoted:
                            if header == INTERNALS and relative != INTERNALS_FILE:
                                problems.append(f"{where}: the toolkit's internals belong in "
                                                f"src/{INTERNALS_FILE} only")
                            elif TOOLKIT.match(header) and layer not in TOOLKIT_LAYERS:
                                problems.append(f"{where}: {layer} may not use the GUI toolkit "
                                                f"(<{header}>)")
    cycle = find_cycle(used)
    if cycle:
        problems.append("include cycle: " + " -> ".join(cycle))
    for problem in problems:
        print(problem)
    if not problems:
        for layer in layers:
            below = ", ".join(sorted(used[layer])) or "nothing"
            print(f"{layer:>9} includes {below}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
