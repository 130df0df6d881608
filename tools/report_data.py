"""What tools/quorrick-report and its comparison read from a run folder: the report
files' contents as Python values, the settings the run read, the bytes each block carries
beside the requested ones, and the key that finds a call stack again in another run.
"""

import csv
import io
import os
import re
import subprocess
import sys
import time

from report_formats import (ADDRESS_LINE, FIELD, FRAME_START, HISTOGRAM_LARGE,
                            HISTOGRAM_LARGE_COUNTS, HISTOGRAM_PEAK_ONLY, HISTOGRAM_SIZE,
                            HISTOGRAM_TOTAL, INLINED_START, LEAK_REPORT_HEADER, NAME_LINE,
                            NAMED_FRAME, POINTER_LINE, SITE_LINE, STACK_HEADING, STATUS_TOTALS,
                            TRACE_LINE, TRACE_TOTAL, number)

# Lines between two progress calls.
STEP = 4096
# The symbolizer beside this file (not beside a link to it).
SYMBOLIZER = os.path.join(os.path.dirname(os.path.realpath(__file__)), "symbolize_leaks.py")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


# --- Parsers ------------------------------------------------------------------------

def parse_histogram(text):
    sizes = {}
    large = None
    total = None
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = HISTOGRAM_SIZE.match(line)
        if m:
            sizes[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
            continue
        m = HISTOGRAM_PEAK_ONLY.match(line)
        if m:
            sizes[int(m.group(1))] = (0, int(m.group(2)))
            continue
        m = HISTOGRAM_LARGE.match(line)
        if m and i + 1 < len(lines):
            c = HISTOGRAM_LARGE_COUNTS.match(lines[i + 1])
            if c:
                large = (int(m.group(1)), int(c.group(1)), int(c.group(2)))
        m = HISTOGRAM_TOTAL.match(line)
        if m:
            total = (int(m.group(1)), int(m.group(2)))
    ordered = sorted(sizes.items())
    return {
        "sizes": [s for s, _ in ordered],
        "current": [v[0] for _, v in ordered],
        "peak": [v[1] for _, v in ordered],
        "large": large,
        "total": total,
    }


def name_row(row_id, name, **numbers):
    """A row of the status text's memory names or of a trace report: id, name, and its
    numbers (bytes, peakBytes, blocks, peakBlocks, minBlock, maxBlock) as written there."""
    row = {"id": int(row_id), "name": name}
    row.update((key, number(text)) for key, text in numbers.items())
    return row


def parse_trace_report(text):
    rows = []
    total = None
    for line in text.splitlines():
        m = TRACE_TOTAL.match(line)
        if m:
            total = int(m.group(1))
            continue
        m = TRACE_LINE.match(line)
        if m:
            rows.append(name_row(m.group(8), m.group(7), bytes=m.group(1),
                                 peakBytes=m.group(2), minBlock=m.group(3),
                                 maxBlock=m.group(4), blocks=m.group(5),
                                 peakBlocks=m.group(6)))
    return rows, total


def parse_status(text):
    names = []
    totals = None
    for line in text.splitlines():
        m = STATUS_TOTALS.match(line)
        if m:
            totals = (number(m.group(1)), number(m.group(2)))
            continue
        m = NAME_LINE.match(line)
        if m:
            names.append(name_row(m.group(1), m.group(2), blocks=m.group(3),
                                  peakBlocks=m.group(4), bytes=m.group(5),
                                  peakBytes=m.group(6), minBlock=m.group(7),
                                  maxBlock=m.group(8)))
    return names, totals


def parse_sites(text, progress=None):
    """Sites of a leak report or churn export, raw or symbolized: fields and frames.
    `progress(done, total)` is called now and then."""
    sites = []
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if progress is not None and index % STEP == 0:
            progress(index, len(lines))
        m = SITE_LINE.match(line)
        if m:
            fields = {k: int(v) for k, v in FIELD.findall(m.group("fields"))}
            frames = [f for f in m.group("frames").split("<-") if f]
            sites.append({"fields": fields, "frames": frames})
        elif line.startswith(FRAME_START) and sites:
            sites[-1]["frames"].append(line.strip())
    if progress is not None:
        progress(len(lines), len(lines))
    return sites


def parse_frames_csv(text):
    """The per-frame file: a header line, then one line per frame. A header line again
    (a memory name added during the run) widens the columns from there on."""
    series = {}
    frames = []
    header = None
    for row in csv.reader(io.StringIO(text)):
        if not row:
            continue
        if row[0] == "frame":
            header = row
            continue
        if header is None:
            continue
        frame = int(row[0])
        frames.append(frame)
        for column, value in zip(header[1:], row[1:]):
            if column.endswith("_bytes"):
                series.setdefault(column[: -len("_bytes")], {})[frame] = int(value)
    names = list(series)
    return {
        "frames": frames,
        "series": [{"name": n, "bytes": [series[n].get(f) for f in frames]} for n in names],
    }


def parse_process(text):
    """process.txt: one `key value` line each (program, pid, parent, directory, command)."""
    info = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if key and key not in info:
            info[key] = value.strip()
    return info


def parse_error(text):
    """An error report (error.txt, raw or symbolized): its message, the block and the
    frames below each site heading."""
    lines = text.splitlines()
    error = {"message": lines[0] if lines else "", "pointer": None, "size": None, "sites": []}
    for line in lines[1:]:
        m = POINTER_LINE.match(line)
        if m:
            error["pointer"], error["size"] = m.group(1), m.group(2)
        elif STACK_HEADING.match(line):
            error["sites"].append({"title": line, "frames": []})
        elif error["sites"] and (line.startswith(FRAME_START) or ADDRESS_LINE.match(line)):
            error["sites"][-1]["frames"].append(line.strip())
        elif error["sites"] and line.startswith(INLINED_START) and error["sites"][-1]["frames"]:
            error["sites"][-1]["frames"][-1] += " (" + line.strip() + ")"
    return error


# --- Settings -----------------------------------------------------------------------
# The library's reader of MemorySettings.dat, for the keys these tools need: the text is
# whitespace-separated tokens; a known key takes what follows it. A flag is on when an
# integer follows that is not 0 (a key with no integer after it turns it off); a range
# takes an integer within its bounds and ignores any other; a name takes the next token.
# An integer is an optional sign and digits at the start of the text that follows: the
# rest of that token is read as the next token.

SETTINGS_DEFAULTS = {
    "use_memoryDll": 1, "use_histogram": 0, "use_pools": 1, "use_callstack": 0,
    "use_traceIdentifiers": 0, "use_memoryUsedTag": 1, "include_all": 0, "tailguards": 1,
    "tailguard_length": 4, "use_valloc": 0, "use_qj7_tags": 0, "leakreport": None,
    "frame_memory_csv": None,
}
FLAGS = {"use_memoryDll", "use_histogram", "use_pools", "use_callstack",
         "use_traceIdentifiers", "use_memoryUsedTag", "include_all", "tailguards",
         "use_valloc", "use_qj7_tags"}
RANGES = {"tailguard_length": (0, 4096)}
# Name keys: the longest name kept; `leakreport` counts as given even without a name.
NAMES = {"leakreport": 254, "frame_memory_csv": 254}
# The key table of the library, for the keys above and every other one (whose values
# these tools pass over as the library reads them).
OTHER_INTEGER_KEYS = {"callstack_depth", "callstack_unwind", "hash_size",
                      "release_quarantine", "leakreport_runtime"}
TOKEN = re.compile(r"\S{1,79}")
INTEGER = re.compile(r"[+-]?[0-9]+")
SPACE = " \t\n\r\v\f"


def parse_settings(text, values):
    """Reads one settings text into `values` (a dict as SETTINGS_DEFAULTS)."""
    pos = 0
    while True:
        while pos < len(text) and text[pos] in SPACE:
            pos += 1
        m = TOKEN.match(text, pos)
        if m is None:
            return values
        key, pos = m.group(), m.end()
        if key in FLAGS or key in RANGES or key in OTHER_INTEGER_KEYS:
            while pos < len(text) and text[pos] in SPACE:
                pos += 1
            n = INTEGER.match(text, pos)
            value = None
            if n is not None:
                pos = n.end()
                value = max(-2**31, min(2**31 - 1, int(n.group())))
            if key in FLAGS:
                values[key] = int(value is not None and value != 0)
            elif key in RANGES and value is not None:
                low, high = RANGES[key]
                if low <= value <= high:
                    values[key] = value
        elif key in NAMES:
            while pos < len(text) and text[pos] in SPACE:
                pos += 1
            n = re.compile(r"\S{1,%d}" % NAMES[key]).match(text, pos)
            if n is not None:
                values[key] = n.group()
                pos = n.end()
            elif key == "leakreport" and values.get(key) is None:
                values[key] = ""


def run_settings(run_dir):
    """The settings a run read: MemorySettings.dat in `run_dir`, then the launcher's
    settings.txt (what the program read, which already holds the variable), else the
    variable QUORRICK_SETTINGS as it is now."""
    values = dict(SETTINGS_DEFAULTS)
    launched = read(os.path.join(run_dir, "settings.txt"))
    if launched is not None:
        return parse_settings(launched, values)
    parse_settings(read(os.path.join(run_dir, "MemorySettings.dat")) or "", values)
    return parse_settings(os.environ.get("QUORRICK_SETTINGS", ""), values)


def settings_value(run_dir, key):
    """The value of a name key (`leakreport`, `frame_memory_csv`) the run read, or None."""
    return run_settings(run_dir).get(key) or None


def block_overhead(settings):
    """The bytes a block of the run carries beside its requested size: the used tag, the
    front and end tags, the header word, the site word, the trace word and the tail guard.
    Its gross size, which the histogram counts, is the requested size plus these."""
    s = settings
    return (4 * bool(s["use_memoryUsedTag"]) + 8 * bool(s["use_qj7_tags"]) + 4
            + 4 * bool(s["use_callstack"]) + 4 * bool(s["use_traceIdentifiers"])
            + (s["tailguard_length"] if s["tailguards"] else 0))


# --- Call stacks across runs --------------------------------------------------------

# "#3 0x55e335f9e45e in loadShaders() at examples/demo_host.cpp:41 [demo_host+0x245e]"
NAMED = re.compile(r"^#\d+ 0x[0-9a-fA-F]+ in (?P<function>.*) at (?P<file>.*?)(?::\d+)*"
                   r"(?: \[(?P<module>[^\]]*)\])?(?: \(inlined into .*\))?$")
# "#1 0x7fa95b84524a ?? [libc.so.6+0x2724a]"
UNNAMED = re.compile(r"^#\d+ 0x[0-9a-fA-F]+ \?\? \[(?P<where>[^\]]*)\]$")


def frame_name(frame):
    """A frame as it stays from one build to the next: the function and its file for a
    named frame, the module and offset for one without debug information, else the
    frame's text (a raw address)."""
    frame = frame.strip()
    m = NAMED.match(frame)
    if m:
        return "%s at %s" % (m.group("function"), m.group("file"))
    m = UNNAMED.match(frame)
    if m:
        return "?? [%s]" % m.group("where")
    return frame


def function_name(frame):
    """A frame's function as a flame graph names it: the function of a named frame, else
    frame_name's text."""
    m = NAMED.match(frame.strip())
    return m.group("function") if m else frame_name(frame)


def site_key(frames):
    """What finds a site's call stack again in another run or build: its frames' names."""
    return tuple(frame_name(f) for f in frames)



# --- Run folders --------------------------------------------------------------------

def leak_report_path(folder, settings_dir, in_process_folder):
    """The leak report of one folder: the name `leakreport` gives, else leaks.txt; in a
    process folder, else the one file that starts as a leak report."""
    name = settings_value(settings_dir, "leakreport")
    path = os.path.join(folder, name or "leaks.txt")
    if name is not None and os.path.isabs(name) and not os.path.isfile(path):
        path = os.path.join(folder, os.path.basename(name))
    if os.path.isfile(path) or not in_process_folder:
        return path
    try:
        entries = sorted(os.listdir(folder))
    except OSError:
        return path
    for entry in entries:
        candidate = os.path.join(folder, entry)
        if ".symbolized" in entry or not os.path.isfile(candidate):
            continue
        try:
            with open(candidate, encoding="utf-8", errors="replace") as f:
                head = f.readline()
        except OSError:
            continue
        if head.startswith(LEAK_REPORT_HEADER):
            return candidate
    return path


PROCESS_FOLDER = re.compile(r"^(.+)\.(\d+)$")


def process_folders(run):
    """The folders NAME.PID of a launcher run, main program first, then by pid: each a dict
    of its path, program, pid, parent and process.txt's other lines."""
    found = []
    try:
        entries = os.listdir(run)
    except OSError:
        return []
    for entry in entries:
        m = PROCESS_FOLDER.match(entry)
        path = os.path.join(run, entry)
        if not m or not os.path.isdir(path):
            continue
        info = parse_process(read(os.path.join(path, "process.txt")) or "")
        info.setdefault("program", m.group(1))
        info["pid"] = int(m.group(2))
        info["path"] = path
        try:
            info["parentPid"] = int(info.get("parent", ""))
        except ValueError:
            info["parentPid"] = None
        try:
            info["started"] = os.stat(os.path.join(path, "process.txt")).st_mtime_ns
        except OSError:
            info["started"] = 0
        found.append(info)
    pids = {p["pid"] for p in found}
    # A program and the one it execs share a pid: the earlier first.
    found.sort(key=lambda p: (p["parentPid"] in pids, p["pid"], p["started"], p["path"]))
    return found


# --- Leak report symbolization ------------------------------------------------------

def symbolized_path(path):
    """Where tools/quorrick-run puts a report's symbolized form: leaks.txt ->
    leaks.symbolized.txt, leaks -> leaks.symbolized."""
    base, ext = os.path.splitext(path)
    return base + ".symbolized" + ext


def symbolized_text(path, strip_prefixes, search_dirs, progress=None):
    """The report at `path` with its frames as functions and lines where possible, and
    whether any frame is named. `progress`: the caller's progress line (the symbolizer's
    Progress), whose terminal the symbolizer then shows its own progress on; None for
    none."""
    ready = read(symbolized_path(path))
    if ready is not None:
        return ready, True
    raw = read(path)
    if raw is None:
        return None, False
    command = [sys.executable, SYMBOLIZER, path]
    for p in strip_prefixes:
        command += ["--strip-prefix", p]
    for d in search_dirs:
        command += ["--search-dir", d]
    # On a terminal the symbolizer shows its progress in place of the caller's line,
    # from the same second on.
    env, fds = None, ()
    if progress is not None and progress.stream is not None:
        progress.clear()
        fds = (os.dup(progress.stream.fileno()),)
        env = dict(os.environ, QJ_PROGRESS_FD=str(fds[0]),
                   QJ_PROGRESS_AFTER=str(max(0.0, progress.after
                                             - (time.monotonic() - progress.start))))
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env,
                              pass_fds=fds)
        if done.returncode == 0 and done.stdout:
            return done.stdout, NAMED_FRAME.search(done.stdout) is not None
    except (OSError, subprocess.SubprocessError):
        pass
    finally:
        for fd in fds:
            os.close(fd)
    return raw, False
