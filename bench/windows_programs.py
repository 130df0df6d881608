#!/usr/bin/env python3
"""The slowdown of Wine's own Windows programs under quorrick-run.exe.

Each workload runs plain and under the launcher (default settings, or --settings) in alternation, ROUNDS
times; printed are the medians of the wall times and their ratio (launcher / plain), each
pair measured in the same round. Run it alone on the machine, after the build:

    source scripts/wine-env.sh
    python3 bench/windows_programs.py --wine /usr/lib/wine/wine64 --build-dir build/mingw64-release
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time


def make_tree(work, files):
    for i in range(files):
        folder = os.path.join(work, "tree", "d%02d" % (i % 40))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d.txt" % i), "w") as f:
            for j in range(20):
                f.write("line %d of file %d %s\n" % (j, i, "needle" if (i * 7 + j) % 13 == 0 else "hay"))


def big_file(work):
    with open(os.path.join(work, "big.txt"), "w") as f:
        for i in range(200000):
            f.write("line %d %s\n" % (i, "needle" if i % 7 == 0 else "hay"))


def cmd_script(work):
    make_tree(work, 1000)
    with open(os.path.join(work, "script.cmd"), "w") as f:
        f.write("@echo off\r\nsetlocal enabledelayedexpansion\r\nset n=0\r\n"
                "for /r tree %%f in (*.txt) do set /a n+=1\r\necho files !n!\r\n"
                "for /l %%i in (1,1,3000) do set v%%i=value%%i\r\necho !v3000!\r\n")


def allocations(run_dir):
    """The guarded run's allocation count, from its status.txt."""
    for folder in os.listdir(run_dir):
        path = os.path.join(run_dir, folder, "status.txt")
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                m = re.search(r"TotalAllocationCount:([\d.]+)", f.read())
                if m:
                    return int(m.group(1).replace(".", ""))
    return 0


WORKLOADS = [
    ("reg", ["reg", "query", "HKLM\\Software", "/s"], lambda w: None),
    ("xcopy", ["xcopy", "/s", "/i", "/q", "tree", "copy"], lambda w: make_tree(w, 4000)),
    ("cabarc", ["cabarc", "-r", "-p", "N", "files.cab", "tree"], lambda w: make_tree(w, 4000)),
    ("find", ["find", "needle", "big.txt"], big_file),
    ("cmd", ["cmd", "/c", "script.cmd"], cmd_script),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wine", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--settings", default="", help="QUORRICK_SETTINGS of the guarded runs")
    args = parser.parse_args()
    launcher = os.path.join(os.path.abspath(args.build_dir), "quorrick-run.exe")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORRICK_")}
    guarded_env = dict(env, QUORRICK_SETTINGS=args.settings)
    print("%-8s %10s %10s %7s %12s" % ("program", "plain s", "guarded s", "ratio", "allocations"))
    for name, command, setup in WORKLOADS:
        root = tempfile.mkdtemp(prefix="bench-%s-" % name)
        plain, guarded, ratios, counts = [], [], [], []
        try:
            for _ in range(args.rounds):
                times = []
                for under in (False, True):
                    work = os.path.join(root, "work")
                    shutil.rmtree(work, ignore_errors=True)
                    os.mkdir(work)
                    setup(work)
                    full = ["C:\\windows\\system32\\%s.exe" % command[0]] + command[1:]
                    run_dir = os.path.join(root, "run")
                    if under:
                        shutil.rmtree(run_dir, ignore_errors=True)
                        full = [launcher, "-o", "Z:" + run_dir.replace("/", "\\")] + full
                    started = time.monotonic()
                    subprocess.run([args.wine] + full, cwd=work, env=guarded_env if under else env,
                                   capture_output=True)
                    times.append(time.monotonic() - started)
                    if under:
                        counts.append(allocations(run_dir))
                plain.append(times[0])
                guarded.append(times[1])
                ratios.append(times[1] / times[0])
        finally:
            shutil.rmtree(root, ignore_errors=True)
        print("%-8s %10.2f %10.2f %7.2f %12d" % (name, statistics.median(plain),
                                                 statistics.median(guarded),
                                                 statistics.median(ratios), max(counts)))


if __name__ == "__main__":
    main()
