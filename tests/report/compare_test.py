#!/usr/bin/env python3
"""tools/quorrick-report --compare on run folders written here from a scenario of known
differences: memory names that grew, shrank or stayed, a trace that appeared, a resource
that vanished, histograms of two runs whose blocks carry different overheads (the same
requested size at another gross size), symbolized leak reports of two builds (other
addresses and lines, the same functions) with sites that appeared, vanished, stayed or
are summed, files missing in one or both runs, and launcher runs of several processes.
The expected rows are worked out here from the scenario; the comparison's data, its text
and the exit status of --fail-if-grows are checked against them."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.dont_write_bytecode = True
TOOLS = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools")
TOOL = os.path.join(TOOLS, "quorrick-report")
sys.path.insert(0, TOOLS)
import report_compare  # noqa: E402

# The bytes a block carries beside the requested ones: used tag 4, header word 4, tail
# guard 4; with use_callstack the site word adds 4.
OVERHEAD_A = 12
OVERHEAD_B = 16

# --- The scenario ---------------------------------------------------------------------
# Names, traces and resources: name -> (bytes, peak bytes, blocks, peak blocks).
NAMES_A = {"terrain": (1000, 5000, 2, 4), "sound": (3000, 6000, 3, 3),
           "ui": (1234567, 2345678, 1, 1)}
NAMES_B = {"terrain": (2500, 5000, 3, 4), "sound": (1000, 6000, 1, 3),
           "ui": (1234567, 2345678, 1, 1)}
TRACES_A = {"sound": (176400, 264600, 2, 3)}
TRACES_B = {"sound": (176400, 264600, 2, 3), "physics": (4096, 8192, 1, 2)}
RESOURCES_A = {"textures": (1000, 2000, 1, 1), "meshes": (500, 500, 1, 1)}
RESOURCES_B = {"textures": (1000, 2000, 1, 1)}
# status.txt's live bytes and blocks; the histogram's current and peak bytes.
STATUS_TOTALS_A, STATUS_TOTALS_B = (24462, 4566), (26510, 4566)
HISTOGRAM_TOTALS_A, HISTOGRAM_TOTALS_B = (5000, 90000), (7000, 90000)
# Requested size -> (live blocks, peak blocks); the histogram counts them at gross size.
SIZES_A = {16: (3, 5), 40: (2, 2), 100: (1, 1), 0: (0, 2)}
SIZES_B = {16: (3, 5), 24: (1, 1), 100: (4, 6), 0: (0, 2)}
LARGE_A, LARGE_B = (1, 3), (2, 3)
# Leak report sites: frames as (function, file), innermost first, then (bytes, blocks,
# peak bytes, peak blocks). Each build has its own addresses and lines.
LIBC = ("??", "libc.so.6+0x2724a")
SHADERS = [("loadShaders()", "examples/demo.cpp"), ("main", "examples/demo.cpp"), LIBC]
MESH = [("makeMesh(int)", "src/mesh.cpp"), ("main", "examples/demo.cpp"), LIBC]
NEW = [("newThing()", "src/new.cpp"), ("main", "examples/demo.cpp"), LIBC]
OLD = [("oldThing()", "src/old.cpp"), ("main", "examples/demo.cpp"), LIBC]
KEPT = [("keep()", "src/keep.cpp"), ("main", "examples/demo.cpp"), LIBC]
SITES_A = [(SHADERS, (800, 2, 1600, 4)), (MESH, (300, 3, 300, 3)), (OLD, (32, 1, 64, 2)),
           (KEPT, (10, 1, 10, 1))]
# Two sites of makeMesh (calls on two lines of it): one key, summed.
SITES_B = [(SHADERS, (1600, 4, 1600, 4)), (MESH, (200, 2, 200, 2)), (MESH, (250, 3, 250, 3)),
           (NEW, (64, 1, 64, 1)), (KEPT, (10, 1, 10, 1))]
# The listed sites, largest change of current bytes first.
SITE_ORDER = ["loadShaders()", "makeMesh(int)", "newThing()", "oldThing()"]


def dotted(n):
    """A number of the status text or a trace report: '.' between thousands."""
    return format(n, ",").replace(",", ".")


def write(folder, name, text):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)


def status_text(totals, names):
    lines = ["TotalBytesAllocated:%s TotalAllocationCount:%s" % tuple(map(dotted, totals))]
    for i, (name, (b, pb, n, pn)) in enumerate(names.items(), 1):
        lines.append("[%d] %s NumAllocs:%s(%s) Bytes:%s(%s) MinBlock:8 MaxBlock:%s"
                     % (i, name, dotted(n), dotted(pn), dotted(b), dotted(pb), dotted(b)))
    return "\n".join(lines) + "\n"


def trace_text(rows):
    lines = ["Total bytes allocated:%d" % sum(r[0] for r in rows.values())]
    for i, (name, (b, pb, n, pn)) in enumerate(rows.items(), 1):
        lines.append("Bytes:%s(%s) MinBlock:8 MaxBlock:%s NumAllocs:%s(%s)  %s  [%d]"
                     % (dotted(b), dotted(pb), dotted(b), dotted(n), dotted(pn), name, i))
    return "\n".join(lines) + "\n"


def histogram_text(sizes, overhead, large, totals):
    lines = ["Allocations greater than 10000 bytes", "Current:%d Peak:%d" % large,
             "Total bytes allocated. Current:%d Peak:%d" % totals, ""]
    for size, (live, peak) in sorted(sizes.items()):
        if live:
            lines.append("Size:%d Current:%d Peak:%d" % (size + overhead, live, peak))
    lines += ["", "Blocks where current is zero", ""]
    for size, (live, peak) in sorted(sizes.items()):
        if not live:
            lines.append("Size:%d Peak:%d" % (size + overhead, peak))
    return "\n".join(lines) + "\n"


def leak_texts(sites, build):
    """A raw leak report and its symbolized form; `build` moves the addresses and lines."""
    head = ["# Leak report format v1.10", "", "# Module dump",
            "module /opt/demo 0x%08x 0x00010000" % (0x400000 + build * 0x1000), "",
            "# Allocation history (leaks only)"]
    raw, named = list(head), head[:1] + ["# Symbolized: one frame per line, innermost first"]
    named += head[1:]
    for n, (frames, (b, blocks, pb, pblocks)) in enumerate(sites):
        fields = ("alloc depth=%d peakSize=%d peakNumAllocs=%d currentNumAllocs=%d "
                  "currentTotalSize=%d minAllocSize=8 maxAllocSize=%d"
                  % (len(frames), pb, pblocks, blocks, b, b))
        addresses = [0x401000 + build * 0x1000 + 0x40 * n + 8 * i for i in range(len(frames))]
        raw.append(fields + " " + "<-".join("0x%08x" % a for a in addresses))
        named.append(fields)
        for i, ((function, where), address) in enumerate(zip(frames, addresses)):
            if function == "??":
                named.append("    #%d 0x%08x ?? [%s]" % (i, address, where))
            else:
                named.append("    #%d 0x%08x in %s at %s:%d [demo+0x%x]"
                             % (i, address, function, where, 10 + 7 * build + n, address))
    return "\n".join(raw) + "\n", "\n".join(named) + "\n"


def write_run(folder, names, traces, resources, status_totals, sizes, overhead, large,
              histogram_totals, sites, build, leak_name="leaks.txt"):
    write(folder, "status.txt", status_text(status_totals, names))
    write(folder, "traceReport.txt", trace_text(traces))
    write(folder, "resourcesAtShutdown.txt", trace_text(resources))
    write(folder, "memoryHistogramAtExit.txt",
          histogram_text(sizes, overhead, large, histogram_totals))
    raw, named = leak_texts(sites, build)
    base, ext = os.path.splitext(leak_name)
    write(folder, leak_name, raw)
    write(folder, base + ".symbolized" + ext, named)


# --- What the comparison should find ---------------------------------------------------

def expected_rows(a, b):
    """key -> (status, ((a, b, delta) per quantity)) of the rows that differ, and the
    number of unchanged ones; `a` and `b` map a key to its quantities."""
    rows, unchanged = {}, 0
    for key in set(a) | set(b):
        va, vb = a.get(key), b.get(key)
        triples = tuple((x, y, y - x) for x, y in zip(va or (0,) * len(vb), vb or (0,) * len(va)))
        deltas = [d for _, _, d in triples if d]
        if va is None:
            status = "appeared"
        elif vb is None:
            status = "vanished"
        elif not deltas:
            unchanged += 1
            continue
        else:
            status = "grew" if deltas[0] > 0 else "shrank"
        rows[key] = (status, triples)
    return rows, unchanged


def model_rows(table, quantities):
    return ({r["key"] if not isinstance(r["key"], list) else tuple(r["key"]):
             (r["status"], tuple((r[q]["a"], r[q]["b"], r[q]["delta"]) for q in quantities))
             for r in table["rows"]}, table["unchanged"])


def power_bucket(size):
    """The smallest and largest size of the power-of-two range holding `size`."""
    if size == 0:
        return 0, 0
    low = 1
    while low * 2 <= size:
        low *= 2
    return low, low * 2 - 1


def by_bucket(sizes):
    buckets = {}
    for size, (live, peak) in sizes.items():
        low, high = power_bucket(size)
        key = str(low) if low == high else "%d-%d" % (low, high)
        counts = buckets.get(key, (0, 0))
        buckets[key] = (counts[0] + live, counts[1] + peak)
    return buckets


def site_sums(sites):
    """Sites by the names of their frames (function at file), summed; and how many."""
    sums, counts = {}, {}
    for frames, values in sites:
        key = tuple("?? [%s]" % w if f == "??" else "%s at %s" % (f, w) for f, w in frames)
        sums[key] = tuple(x + y for x, y in zip(sums.get(key, (0, 0, 0, 0)), values))
        counts[key] = counts.get(key, 0) + 1
    return sums, counts


def reorder(values, order):
    """(bytes, blocks, peak bytes, peak blocks) -> the quantities in `order`."""
    index = {"bytes": 0, "blocks": 1, "peakBytes": 2, "peakBlocks": 3}
    return {k: tuple(v[index[q]] for q in order) for k, v in values.items()}


# The model's order of a row's quantities; the scenario's names, traces and resources
# list theirs so.
COUNTED = ["bytes", "peakBytes", "blocks", "peakBlocks"]


def sections(text):
    """The text's tables: heading line -> the row lines below it."""
    found, current = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            current = found.setdefault(line, [])
        elif line.startswith("  ") and current is not None:
            current.append(line.strip())
    return found


def section(text, title):
    matches = [(h, rows) for h, rows in sections(text).items() if h.startswith(title + " (")]
    assert len(matches) == 1, (title, list(sections(text)))
    return matches[0]


def cells(line):
    return re.split(r"\s{2,}", line)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qjcompare-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        # The settings of a one-process folder include this variable as it is now.
        env = mock.patch.dict(os.environ)
        env.start()
        self.addCleanup(env.stop)
        os.environ.pop("QUORRICK_SETTINGS", None)

    def scenario(self):
        a, b = os.path.join(self.dir, "a"), os.path.join(self.dir, "b")
        write_run(a, NAMES_A, TRACES_A, RESOURCES_A, STATUS_TOTALS_A, SIZES_A, OVERHEAD_A,
                  LARGE_A, HISTOGRAM_TOTALS_A, SITES_A, 0)
        write(a, "MemorySettings.dat", "use_callstack 0\n")
        write_run(b, NAMES_B, TRACES_B, RESOURCES_B, STATUS_TOTALS_B, SIZES_B, OVERHEAD_B,
                  LARGE_B, HISTOGRAM_TOTALS_B, SITES_B, 1, leak_name="myleaks.txt")
        write(b, "MemorySettings.dat", "use_callstack 1 leakreport myleaks.txt\n")
        return a, b

    def tool(self, *args, env=None):
        environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {}))
        return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True,
                              text=True, env=environment, timeout=120)


class Differences(Fixture):
    """One-process folders: each table's rows are exactly the scenario's differences."""

    def setUp(self):
        super().setUp()
        self.a, self.b = self.scenario()
        self.model = report_compare.compare(self.a, self.b)
        json.dumps(self.model)
        self.assertEqual(len(self.model["processes"]), 1)
        self.process = self.model["processes"][0]
        self.tables = {t["id"]: t for t in self.process["tables"]}
        self.text = report_compare.format_text(self.model)

    def test_names_traces_and_resources_by_name(self):
        for table_id, a, b in (("names", NAMES_A, NAMES_B), ("traces", TRACES_A, TRACES_B),
                               ("resources", RESOURCES_A, RESOURCES_B)):
            with self.subTest(table_id):
                table = self.tables[table_id]
                self.assertEqual(table["missing"], [])
                self.assertEqual(model_rows(table, COUNTED),
                                 expected_rows(a, b))
        self.assertEqual([r["key"] for r in self.tables["names"]["rows"]], ["sound", "terrain"])

    def test_totals(self):
        a = {"liveBytes": (STATUS_TOTALS_A[0],), "liveBlocks": (STATUS_TOTALS_A[1],),
             "histogramBytes": (HISTOGRAM_TOTALS_A[0],),
             "histogramPeakBytes": (HISTOGRAM_TOTALS_A[1],)}
        b = {"liveBytes": (STATUS_TOTALS_B[0],), "liveBlocks": (STATUS_TOTALS_B[1],),
             "histogramBytes": (HISTOGRAM_TOTALS_B[0],),
             "histogramPeakBytes": (HISTOGRAM_TOTALS_B[1],)}
        self.assertEqual(model_rows(self.tables["totals"], ["value"]), expected_rows(a, b))

    def test_sizes_are_requested_sizes_under_each_runs_overhead(self):
        sizes = self.tables["sizes"]
        self.assertEqual(sizes["overhead"], {"a": OVERHEAD_A, "b": OVERHEAD_B})
        a = {str(s): v for s, v in SIZES_A.items()}
        b = {str(s): v for s, v in SIZES_B.items()}
        a["large"], b["large"] = LARGE_A, LARGE_B
        self.assertEqual(model_rows(sizes, ["current", "peak"]), expected_rows(a, b))
        # Size 16 is counted at gross 28 in A and 32 in B: the same requested size.
        self.assertNotIn("16", [r["key"] for r in sizes["rows"]])
        a, b = by_bucket(SIZES_A), by_bucket(SIZES_B)
        a["large"], b["large"] = LARGE_A, LARGE_B
        self.assertEqual(model_rows(self.tables["buckets"], ["current", "peak"]),
                         expected_rows(a, b))
        self.assertEqual({r["key"]: (r["low"], r["high"]) for r in self.tables["buckets"]["rows"]},
                         {"16-31": (16, 31), "32-63": (32, 63), "64-127": (64, 127),
                          "large": (None, None)})

    def test_sites_by_function_and_file_summed_and_ordered(self):
        sites = self.tables["sites"]
        self.assertEqual(sites["symbolized"], {"a": True, "b": True})
        self.assertEqual(sites["files"], ["leaks.txt", "myleaks.txt"])
        sums_a, counts_a = site_sums(SITES_A)
        sums_b, counts_b = site_sums(SITES_B)
        self.assertEqual(model_rows(sites, COUNTED),
                         expected_rows(reorder(sums_a, COUNTED), reorder(sums_b, COUNTED)))
        self.assertEqual([r["key"][0].split(" at ")[0] for r in sites["rows"]], SITE_ORDER)
        self.assertEqual({tuple(r["key"]): r["sites"] for r in sites["rows"]},
                         {k: {"a": counts_a.get(k, 0), "b": counts_b.get(k, 0)}
                          for k in set(counts_a) | set(counts_b)
                          if not k[0].startswith("keep()")})

    def test_text_lists_the_same_rows(self):
        first = self.text.splitlines()[0]
        self.assertIn(self.a, first)
        self.assertIn(self.b, first)
        head, rows = section(self.text, "memory names")
        self.assertIn("2 changed, 1 unchanged", head)
        # status, bytes A, bytes B, change, blocks, peak bytes A, peak bytes B, change, name
        self.assertEqual([cells(r) for r in rows[1:]],
                         [["shrank", "3,000", "1,000", "-2,000", "3 -> 1", "6,000", "6,000",
                           "0", "sound"],
                          ["grew", "1,000", "2,500", "+1,500", "2 -> 3", "5,000", "5,000",
                           "0", "terrain"]])
        _, rows = section(self.text, "traces")
        self.assertEqual([cells(r) for r in rows[1:]],
                         [["appeared", "0", "4,096", "+4,096", "0 -> 1", "0", "8,192",
                           "+8,192", "physics"]])
        _, rows = section(self.text, "resources")
        self.assertEqual([cells(r)[0] + " " + cells(r)[-1] for r in rows[1:]],
                         ["vanished meshes"])
        _, rows = section(self.text, "leak report sites")
        self.assertEqual([cells(r)[:4] for r in rows[1:]],
                         [["grew", "800", "1,600", "+800"], ["grew", "300", "450", "+150"],
                          ["appeared", "0", "64", "+64"], ["vanished", "32", "0", "-32"]])
        self.assertTrue(cells(rows[1])[-1].startswith("loadShaders() at examples/demo.cpp <- "))
        for title, listed in (("totals", 2), ("requested sizes", 4)):
            head, rows = section(self.text, title)
            self.assertEqual(len(rows) - 1, listed, head)

    def test_page_data_and_plain_page(self):
        data = report_compare.compare_page_data(self.model, budget=0)
        self.assertEqual(data["processes"][0]["tables"][0]["rows"][0]["label"], "live bytes")
        page = report_compare.plain_page(self.model)
        embedded = re.search(r'<script type="application/json" id="compare-data">(.*?)</script>',
                             page, re.S).group(1)
        shown = json.loads(embedded)
        self.assertEqual(shown["processes"][0]["tables"][1]["rows"][0]["key"], "sound")

    def test_page_without_chart_js_holds_the_largest_changes(self):
        # The browser test (tools/report/test/compare.test.mjs) checks the page as shown;
        # here, what it leaves out: the chart without Chart.js, rows beyond PAGE_ROWS.
        tool = report_compare.report_tool()
        if tool.jinja2 is None:
            self.skipTest("Jinja2 is missing")
        with mock.patch.object(report_compare, "PAGE_ROWS", 2):
            page = report_compare.build_page(self.model, None,
                                             tool.page_template("compare.html.j2"),
                                             tool.Libraries())
        data = json.loads(re.search(r'<script id="report-data" type="application/json">(.*?)'
                                    r'</script>', page, re.S).group(1))
        rows = data["tables"]["p0-compare-sites-table"]["rows"]
        self.assertEqual([data["frames"][r[0][0]].split(" at ")[0] for r in rows],
                         SITE_ORDER[:2])
        self.assertIn("4 changed, 1 unchanged. This page holds the 2 largest changes.", page)
        self.assertEqual(data["charts"], [])
        self.assertNotIn("<canvas", page)
        self.assertIn("Chart.js is not installed", page)


class Budget(Fixture):
    """--fail-if-grows: exit 1 above the budget, naming each quantity over it."""

    def test_budget(self):
        a, b = self.scenario()
        # Byte quantities that grew: live bytes +2,048, histogram bytes +2,000, terrain
        # +1,500, physics +4,096 and peak +8,192, loadShaders' site +800, makeMesh's +150...
        cases = [(8191, 1, 1), (8192, 0, 0), (1500, 1, 4), (1499, 1, 5), (0, 1, 10)]
        for budget, status, lines in cases:
            with self.subTest(budget=budget):
                done = self.tool("--compare", a, b, "--format", "text",
                                 "--fail-if-grows", str(budget))
                self.assertEqual(done.returncode, status, done.stderr)
                over = [l for l in done.stdout.splitlines() if l.startswith("over budget: ")]
                self.assertEqual(len(over), lines, over)
        done = self.tool("--compare", a, b, "--format", "text", "--fail-if-grows", "1499")
        self.assertIn("over budget: memory names: terrain: bytes +1,500 (1,000 -> 2,500, "
                      "more than 1,499)", done.stdout)
        self.assertEqual(self.tool("--compare", a, b, "--format", "text").returncode, 0)

    def test_usage_errors(self):
        a, b = self.scenario()
        for args in (["--compare", a, os.path.join(self.dir, "absent")],
                     ["--compare", a, b, "--fail-if-grows", "-1"],
                     ["--compare", a, b, "--fail-if-grows", "lots"],
                     [a, "--compare", a, b], [a, "--format", "text"], []):
            with self.subTest(args=args[-2:]):
                done = self.tool(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")


class CommandLine(Fixture):
    def test_page_and_text_without_jinja2(self):
        a, b = self.scenario()
        # A Jinja2 that cannot be imported, found before any installed one.
        write(os.path.join(self.dir, "nojinja"), "jinja2.py", "raise ImportError('none')\n")
        env = {"PYTHONPATH": os.path.join(self.dir, "nojinja")}
        done = self.tool("--compare", a, b, "--format", "text", env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, report_compare.format_text(report_compare.compare(a, b)))
        done = self.tool("--compare", a, b, env=env)
        self.assertEqual((done.returncode, done.stdout), (0, os.path.join(b, "compare.html\n")))
        self.assertIn("Jinja2 is missing", done.stderr)
        # The plain page: the comparison's text.
        with open(os.path.join(b, "compare.html")) as f:
            self.assertIn("memory names (status.txt): 2 changed, 1 unchanged", f.read())
        out = os.path.join(self.dir, "page.html")
        done = self.tool("--compare", a, b, "-o", out, "--fail-if-grows", "8191", env=env)
        self.assertEqual((done.returncode, done.stdout), (1, out + "\n"))
        self.assertIn("over budget: traces: physics: peak bytes +8,192", done.stderr)
        done = self.tool(a, env=env)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Jinja2 is missing", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(a, "report.html")))


class MissingFiles(Fixture):
    def test_missing_in_one_or_both_runs(self):
        a, _ = self.scenario()
        b = os.path.join(self.dir, "a-again")
        shutil.copytree(a, b)
        os.remove(os.path.join(b, "traceReport.txt"))
        os.remove(os.path.join(b, "status.txt"))
        for run in (a, b):
            os.remove(os.path.join(run, "resourcesAtShutdown.txt"))
        model = report_compare.compare(a, b)
        tables = {t["id"]: t for t in model["processes"][0]["tables"]}
        self.assertEqual({k: t["missing"] for k, t in tables.items() if t["missing"]},
                         {"totals": [{"file": "status.txt", "runs": ["b"]}],
                          "names": [{"file": "status.txt", "runs": ["b"]}],
                          "traces": [{"file": "traceReport.txt", "runs": ["b"]}],
                          "resources": [{"file": "resourcesAtShutdown.txt",
                                         "runs": ["a", "b"]}]})
        self.assertEqual({k: t["rows"] for k, t in tables.items() if t["rows"]}, {})
        # The histogram's totals still compare when status.txt is missing.
        self.assertEqual(tables["totals"]["unchanged"], 2)
        self.assertEqual(tables["sites"]["unchanged"], len(site_sums(SITES_A)[0]))
        text = report_compare.format_text(model)
        for title, line in (("traces", "traceReport.txt missing in B"),
                            ("resources", "resourcesAtShutdown.txt missing in both runs"),
                            ("leak report sites", "no change"),
                            ("totals", "no change; status.txt missing in B")):
            self.assertTrue(section(text, title)[0].endswith(line), section(text, title)[0])
        self.assertEqual(section(text, "resources")[1], [])


class LauncherRuns(Fixture):
    """Launcher run folders: processes matched by program name, main program first."""

    def process(self, run, program, pid, parent, names, sizes, overhead, sites, build):
        folder = os.path.join(run, "%s.%d" % (program, pid))
        write(folder, "process.txt", "program %s\npid %d\nparent %d\ncommand %s --go\n"
              % (program, pid, parent, program))
        write(folder, "status.txt", status_text((100, 1), names))
        write(folder, "memoryHistogramAtExit.txt",
              histogram_text(sizes, overhead, (0, 0), (100, 100)))
        # Not named by the settings: the process folder's file that starts as a report.
        raw, named = leak_texts(sites, build)
        write(folder, "%s-leaks.txt" % program, raw)
        write(folder, "%s-leaks.symbolized.txt" % program, named)

    def test_processes_matched_by_program(self):
        a, b = os.path.join(self.dir, "a"), os.path.join(self.dir, "b")
        write(a, "settings.txt", "use_callstack 0\n")
        write(b, "settings.txt", "use_callstack 1\n")
        self.process(a, "demo", 100, 1, NAMES_A, SIZES_A, OVERHEAD_A, SITES_A, 0)
        self.process(a, "helper", 120, 100, {"pool": (10, 10, 1, 1)}, {8: (1, 1)}, OVERHEAD_A,
                     [], 0)
        self.process(a, "sh", 130, 100, {}, {}, OVERHEAD_A, [], 0)
        # B's helper has a lower pid than its main program; sh is gone, cc is new.
        self.process(b, "demo", 400, 1, NAMES_B, SIZES_B, OVERHEAD_B, SITES_B, 1)
        self.process(b, "helper", 90, 400, {"pool": (30, 30, 1, 1)}, {8: (1, 1)}, OVERHEAD_B,
                     [], 1)
        self.process(b, "cc", 95, 400, {}, {}, OVERHEAD_B, [], 1)
        model = report_compare.compare(a, b)
        self.assertEqual(model["launcher"], {"a": True, "b": True})
        self.assertEqual([(p["program"], p["status"], p["a"] and p["a"]["pid"],
                           p["b"] and p["b"]["pid"]) for p in model["processes"]],
                         [("demo", "compared", 100, 400), ("helper", "compared", 120, 90),
                          ("sh", "vanished", 130, None), ("cc", "appeared", None, 95)])
        tables = [{t["id"]: t for t in p["tables"] or ()} for p in model["processes"]]
        self.assertEqual(model_rows(tables[0]["names"], COUNTED),
                         expected_rows(NAMES_A, NAMES_B))
        self.assertEqual(len(tables[0]["sites"]["rows"]), len(SITE_ORDER))
        # The overhead is each run's settings.txt's: the helper's size 8 (and its empty
        # large-block row) are unchanged.
        self.assertEqual((tables[1]["sizes"]["rows"], tables[1]["sizes"]["unchanged"]), ([], 2))
        self.assertEqual(model_rows(tables[1]["names"], COUNTED)[0],
                         {"pool": ("grew", ((10, 30, 20), (10, 30, 20), (1, 1, 0), (1, 1, 0)))})
        text = report_compare.format_text(model)
        self.assertEqual([l for l in text.splitlines() if l.startswith("process ")],
                         ["process demo (A demo.100, B demo.400): compared",
                          "process helper (A helper.120, B helper.90): compared",
                          "process sh (A sh.130): vanished", "process cc (B cc.95): appeared"])

        # A folder of one process's files against a launcher run: its main program.
        plain = os.path.join(self.dir, "plain")
        write_run(plain, NAMES_A, TRACES_A, RESOURCES_A, STATUS_TOTALS_A, SIZES_A, OVERHEAD_A,
                  LARGE_A, HISTOGRAM_TOTALS_A, SITES_A, 0)
        write(plain, "MemorySettings.dat", "use_callstack 0\n")
        model = report_compare.compare(plain, b)
        self.assertEqual([(p["program"], p["status"]) for p in model["processes"]],
                         [("demo", "compared"), ("helper", "appeared"), ("cc", "appeared")])
        names = {t["id"]: t for t in model["processes"][0]["tables"]}["names"]
        self.assertEqual(model_rows(names, COUNTED),
                         expected_rows(NAMES_A, NAMES_B))


if __name__ == "__main__":
    unittest.main()
