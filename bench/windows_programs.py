#!/usr/bin/env python3
"""The slowdown of Wine's own Windows programs under quorrick-run.exe.

Each workload runs plain and under the launcher (default settings) in alternation, ROUNDS
times; printed are the medians of the wall times and their ratio (launcher / plain), each
pair measured in the same round. Run it alone on the machine, after the build:

    source scripts/wine-env.sh
    python3 bench/windows_programs.py --wine /usr/lib/wine/wine64 --build-dir build/mingw64-release
"""

import argparse
import os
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


WORKLOADS = [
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
    args = parser.parse_args()
    launcher = os.path.join(os.path.abspath(args.build_dir), "quorrick-run.exe")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORRICK_")}
    print("%-8s %10s %10s %7s" % ("program", "plain s", "guarded s", "ratio"))
    for name, command, setup in WORKLOADS:
        root = tempfile.mkdtemp(prefix="bench-%s-" % name)
        plain, guarded, ratios = [], [], []
        try:
            for _ in range(args.rounds):
                times = []
                for under in (False, True):
                    work = os.path.join(root, "work")
                    shutil.rmtree(work, ignore_errors=True)
                    os.mkdir(work)
                    setup(work)
                    full = ["C:\\windows\\system32\\%s.exe" % command[0]] + command[1:]
                    if under:
                        run_dir = "Z:" + os.path.join(root, "run").replace("/", "\\")
                        full = [launcher, "-o", run_dir] + full
                    started = time.monotonic()
                    subprocess.run([args.wine] + full, cwd=work, env=env, capture_output=True)
                    times.append(time.monotonic() - started)
                plain.append(times[0])
                guarded.append(times[1])
                ratios.append(times[1] / times[0])
        finally:
            shutil.rmtree(root, ignore_errors=True)
        print("%-8s %10.2f %10.2f %7.2f" % (name, statistics.median(plain),
                                            statistics.median(guarded), statistics.median(ratios)))


if __name__ == "__main__":
    main()
