#!/usr/bin/env python3
"""The report page of a large run: its size and how long headless chromium takes to open it.

Writes a run folder of SITES allocation sites (a symbolized leak report whose call stacks
grow from a call graph of a few thousand functions, as a large program's do, with a
status text and a histogram), makes its page with tools/quorrick-report and opens it in
Debian's chromium (tools/report/measure_page.mjs, playwright-core) ROUNDS times. Printed:
the time to make the page, its size, and the median time from navigation until every view
is drawn, against the goal of 3 s. Run it alone on the machine, after
`bash scripts/install-report-deps.sh --browser`:

    python3 bench/report_page.py [--sites 100000] [--rounds 5]

`--generate-only DIR` writes the run folder and stops (the browser test makes its large
page from it).
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL_SECONDS = 3.0


def generate(folder, sites, seed=7):
    """A run folder of `sites` leak sites; returns the sums of their current and peak
    bytes, which the page's flame graph must show."""
    rng = random.Random(seed)
    functions = [f"module{i % 37}::Function{i}(int, char const*)" for i in range(4000)]
    files = [f"src/part{i % 53}/file{i}.cpp" for i in range(400)]
    # Each function calls a few others: stacks share their outer frames as real ones do.
    callees = [[rng.randrange(len(functions)) for _ in range(3 + rng.randrange(6))]
               for _ in functions]
    os.makedirs(folder, exist_ok=True)
    current_sum = peak_sum = 0
    blocks_sum = 0
    with open(os.path.join(folder, "leaks.symbolized.txt"), "w") as out:
        out.write("# Leak report format v1.10\n"
                  "# Symbolized: one frame per line, innermost first\n")
        for _ in range(sites):
            depth = 6 + rng.randrange(11)
            chain = [rng.randrange(16)]
            while len(chain) < depth:
                chain.append(rng.choice(callees[chain[-1]]))
            blocks = 1 + rng.randrange(40)
            size = 8 + rng.randrange(4000)
            current = blocks * size if rng.random() < 0.8 else 0
            count = blocks if current else 0
            peak = max(current, blocks * size * (1 + rng.randrange(3)))
            current_sum += current
            peak_sum += peak
            blocks_sum += count
            out.write(f"alloc depth={depth} peakSize={peak} peakNumAllocs={blocks * 3} "
                      f"currentNumAllocs={count} currentTotalSize={current} "
                      f"minAllocSize={size} maxAllocSize={size}\n")
            # A return address: where the function calls the next frame's function.
            inner = list(reversed(chain))
            for index, f in enumerate(inner):
                address = 0x400000 + f * 64 + (inner[index - 1] % 16 if index else 63)
                out.write(f"    #{index} 0x{address:x} in {functions[f]} at "
                          f"{files[f % len(files)]}:{10 + f % 900} [prog+0x{address - 0x400000:x}]\n")
    with open(os.path.join(folder, "status.txt"), "w") as out:
        dotted = lambda n: f"{n:,}".replace(",", ".")
        out.write(f"TotalBytesAllocated:{dotted(current_sum)} "
                  f"TotalAllocationCount:{dotted(blocks_sum)}\n")
    with open(os.path.join(folder, "memoryHistogramAtExit.txt"), "w") as out:
        for size in range(12, 10000, 7):
            out.write(f"Size:{size} Current:{rng.randrange(50)} Peak:{50 + rng.randrange(500)}\n")
        out.write("Allocations greater than 10000 bytes\nCurrent:3 Peak:40\n")
        out.write(f"Total bytes allocated. Current:{current_sum} Peak:{peak_sum}\n")
    with open(os.path.join(folder, "MemorySettings.dat"), "w") as out:
        out.write("use_histogram 1\nuse_callstack 1\nleakreport leaks.txt\ninclude_all 1\n")
    return current_sum, peak_sum


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sites", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--generate-only", metavar="DIR")
    args = parser.parse_args()
    if args.generate_only:
        current, peak = generate(args.generate_only, args.sites)
        print(f"{args.sites} sites, current bytes {current}, peak bytes {peak}")
        return
    work = tempfile.mkdtemp(prefix="quorrick-report-bench.")
    try:
        run = os.path.join(work, "run")
        generate(run, args.sites)
        start = time.monotonic()
        page = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "quorrick-report"),
                               run], check=True, capture_output=True, text=True).stdout.strip()
        made = time.monotonic() - start
        times = []
        for _ in range(args.rounds):
            done = subprocess.run(["node", os.path.join(ROOT, "tools", "report", "measure_page.mjs"),
                                   page], check=True, capture_output=True, text=True)
            times.append(float(done.stdout.split()[0]))
        load = statistics.median(times)
        print(f"sites: {args.sites:,}")
        print(f"page made in: {made:.2f} s")
        print(f"page size: {os.path.getsize(page) / 1e6:.2f} MB")
        print(f"load until drawn: median {load:.2f} s of {args.rounds} "
              f"(min {min(times):.2f}, max {max(times):.2f})")
        print(f"goal (under {GOAL_SECONDS:.0f} s): {'met' if load < GOAL_SECONDS else 'NOT met'}")
        sys.exit(0 if load < GOAL_SECONDS else 1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
