#!/usr/bin/env python3
"""Holds the sources to the stack of stages: a file of a stage includes headers of its own
stage and of the stages below it only, written from src/ ("store/statistics.h"), and no
header includes itself back through others.

    scripts/check-includes.py [SRC_DIR]

Prints one line per fault and exits 1 when there is any. The order is the one of
docs/design.md and of PCAPSTATS_STAGES in CMakeLists.txt.
"""
import os
import re
import sys

STAGES = ["common", "read", "decode", "store", "pass", "merge", "export", "report", "run"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def stage_of(path):
    """The stage of a file under src/, or None for src/main.cpp, which sits on top."""
    parts = path.split("/")
    return parts[0] if len(parts) > 1 else None


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    src = os.path.normpath(src)
    faults = []
    includes = {}
    for folder, _, names in os.walk(src):
        for name in names:
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            with open(full, encoding="utf-8") as f:
                includes[rel] = INCLUDE.findall(f.read())

    for rel, targets in sorted(includes.items()):
        own = stage_of(rel)
        if own is not None and own not in STAGES:
            faults.append(f"{rel}: folder '{own}' is not a stage of the stack")
            continue
        for target in targets:
            if target not in includes:
                faults.append(f'{rel}: includes "{target}", which is not a file under src/ '
                              "(includes are written from src/)")
                continue
            theirs = stage_of(target)
            if theirs is None:
                faults.append(f'{rel}: includes "{target}"')
            elif own is not None and STAGES.index(theirs) > STAGES.index(own):
                faults.append(f'{rel}: includes "{target}": {own} is below {theirs}')

    # No circle of headers: a depth-first walk over the header includes.
    headers = {rel: [t for t in ts if t.endswith(".h") and t in includes]
               for rel, ts in includes.items() if rel.endswith(".h")}
    state = {}

    def walk(node, trail):
        state[node] = "open"
        for nxt in headers.get(node, []):
            if state.get(nxt) == "open":
                circle = trail[trail.index(nxt):] + [nxt]
                faults.append("include circle: " + " -> ".join(circle))
            elif nxt not in state:
                walk(nxt, trail + [nxt])
        state[node] = "done"

    for h in sorted(headers):
        if h not in state:
            walk(h, [h])

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
