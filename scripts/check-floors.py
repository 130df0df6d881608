#!/usr/bin/env python3
"""The library's floor plan, and its check: every include runs down the floors, and only
the platform floor tests for the system or keeps thread-local storage.

The folders of src/ are rooms on floors. A room may include its own headers and those of
rooms on lower floors, never a room on its own floor or above. The floors, bottom to top:
"""
FLOORS = [
    ["platform"],                        # the operating system: memory, threads, modules, fault probe
    ["frame", "outputs"],                # settings, texts, reports, locks, attach state; run folder
    ["stats"],                           # statistics sections, counter slots, the peak gauge
    ["pools", "callstack", "quarantine"],  # chunk pools; call-stack capture; release quarantine
    ["histogram", "trace"],              # size histogram; memory names, traces, resources
    ["tracking"],                        # allocation sites and the leak report
    ["alloc"],                           # the allocation front end: blocks, allocate, release
    ["status"],                          # the status text, put together from every floor
    ["library"],                         # the composition root: start, stop, the POSIX loader entry
    ["preload", "launched"],             # unmodified programs: the preloaded library (Linux); the launched DLL's take-over (Windows)
    ["launcher"],                        # quorrick-run.exe, which starts a program with the DLL loaded
]
__doc__ += "".join("\n  %d. %s" % (i, ", ".join(rooms)) for i, rooms in enumerate(FLOORS))

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# What only the platform floor may say: tests of the system, and thread-local storage
# (platform/thread_state.h keeps all of the library's).
PLATFORM_ONLY = re.compile(r"\b(_WIN32|thread_local|__thread)\b")


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    floor_of = {room: level for level, rooms in enumerate(FLOORS) for room in rooms}
    problems = []
    checked = 0
    for room in sorted(os.listdir(root)):
        if not os.path.isdir(os.path.join(root, room)):
            continue
        if room not in floor_of:
            problems.append("src/%s/: a folder on no floor (add it to FLOORS)" % room)
            continue
        for dirpath, _, names in os.walk(os.path.join(root, room)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp", ".inc", ".c")):
                    continue
                path = os.path.join(dirpath, name)
                shown = os.path.relpath(path, os.path.join(root, ".."))
                checked += 1
                with open(path, encoding="utf-8") as source:
                    for number, line in enumerate(source, 1):
                        word = PLATFORM_ONLY.search(line.split("//")[0])
                        if word and room != "platform":
                            problems.append("%s:%d: %s outside src/platform" % (shown, number, word.group(1)))
                        match = INCLUDE.match(line)
                        if not match or "/" not in match.group(1):
                            continue
                        target = match.group(1).split("/")[0]
                        # The public header and the standard library are not rooms; a folder
                        # on no floor is reported above.
                        if target == room or target not in floor_of:
                            continue
                        if floor_of[target] >= floor_of[room]:
                            where = "its own floor" if floor_of[target] == floor_of[room] else "a higher floor"
                            problems.append("%s:%d: includes %s, on %s (%s: floor %d, %s: floor %d)"
                                            % (shown, number, match.group(1), where, room,
                                               floor_of[room], target, floor_of[target]))
    for problem in problems:
        print(problem)
    if problems:
        print("check-floors: %d include(s) against the floor plan" % len(problems))
        return 1
    print("check-floors: %d files, every include runs down the floors" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
