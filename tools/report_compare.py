"""Two runs of Quorrick side by side: what grew, shrank, appeared or vanished from run A
to run B, for tools/quorrick-report --compare.

    compare(run_a, run_b)        the differences, as plain data (below)
    format_text(model, budget)   the same as a short plain-text report, for CI logs
    over_budget(model, budget)   the byte quantities that grew by more than `budget`
    compare_page_data(model)     what the comparison page shows, as JSON-ready data
    page(model, budget)          the comparison page (tools/report/templates/compare.html.j2)

Each run is a folder of one process's report files (the demo's) or a launcher run folder
holding one folder NAME.PID per process (tools/quorrick-run). Processes of two launcher
runs are matched by program name, in the order of report_data.process_folders() (main
program first): the first of a name in A with the first of that name in B, and so on. A
folder of one process's files stands for the main program of a launcher run.

The model (every value a dict, list, str, int, bool or None; json.dumps takes it):

    runA, runB        the two run folders (absolute paths)
    launcher          {"a": bool, "b": bool}: whether each run is a launcher run folder
    processes         one entry per process, compared pairs in A's order, then those of
                      B only:
        program       its program name (None when both runs are folders of one process)
        status        "compared", "appeared" (in B only) or "vanished" (in A only)
        a, b          the process in each run, None where it is not:
                      {"folder": its folder's name ("." for a one-process run), "path",
                       "pid" (None for a one-process run), "command" (None if not known)}
        tables        None unless compared; else a list of the tables below, in this order

A table:

    id, title         totals | names | traces | resources | sizes | buckets | sites, and
                      what the text calls it
    files             the report files it reads (a leak report by each run's name for it)
    missing           one {"file", "runs"} per file that one or both runs lack, runs a
                      list of "a" and "b"; a file missing in either run adds no rows
    quantities        [{"id", "label", "unit"}]: the numbers each row compares, in the
                      order that decides its status; unit "bytes" or "blocks" (totals:
                      "row", each row says its own unit)
    rows              the rows that differ, largest absolute change first (the first
                      quantity, then the next ones, then the key):
        key           what matches the row between the runs (below)
        status        "appeared" (in B only), "vanished" (in A only), else "grew" or
                      "shrank" by the sign of the first quantity that changed
        <quantity id> {"a", "b", "delta"} for each quantity: the value in A, in B
                      (0 where the row is absent) and b - a
    unchanged         how many rows matched with no quantity changed (not listed)

The tables, their keys, quantities and other fields:

    totals     key "liveBytes", "liveBlocks" (status.txt's TotalBytesAllocated and
               TotalAllocationCount), "histogramBytes", "histogramPeakBytes" (the
               histogram's total current and peak bytes); quantity "value"; each row
               also has "label", "unit" and "file"
    names      memory names of status.txt, key the name; bytes, peakBytes, blocks,
               peakBlocks
    traces     trace identifiers of traceReport.txt, key the name; as names
    resources  resources of resourcesAtShutdown.txt, key the name; as names
    sizes      live and peak block counts per requested size of the histogram
               (memoryHistogramAtExit.txt): the gross size it counts less the bytes
               each block of that run carries beside the requested ones
               (report_data.block_overhead of the run's settings; a gross size below it
               counts as 0). key the size as text, "size" the size; quantities current,
               peak. The blocks of the histogram's limit (gross) and above are the row of
               key "large", "size" None, "limit" the gross limit
    buckets    the same by power-of-two bucket of the requested size: key "LOW-HIGH"
               (or "0"), "low" and "high" the smallest and largest size of the bucket,
               0 for size 0, else [2^k, 2^(k+1)-1]; and the same "large" row ("low" and
               "high" None). The table also has "all": every bucket of either run,
               changed or not, smallest first and "large" last, each {"key", "low",
               "high", "limit" (the large row's; else None), "current" and "peak" (each
               {"a", "b"})}; empty when a run lacks the histogram
    sites      call sites of the leak report (its symbolized form where there is one or
               the symbolizer makes one), key the list of their frames' names
               (report_data.site_key: function and file, no address or line, so two
               builds of one program match); sites of one key in a run are summed.
               bytes (currentTotalSize), peakBytes (peakSize), blocks
               (currentNumAllocs), peakBlocks (peakNumAllocs); rows ordered by the change
               of bytes, then of peakBytes, then key. Each row also has "frames" (its
               frames as B's report writes them, A's for a vanished site) and "sites"
               ({"a", "b"}: how many sites of each run were summed); the table has
               "symbolized" ({"a", "b"}: whether each run's report names its frames)
"""

import html
import importlib.machinery
import importlib.util
import json
import os
import sys
from collections import Counter

sys.dont_write_bytecode = True
from report_data import (block_overhead, leak_report_path, parse_histogram, parse_sites,
                         parse_status, parse_trace_report, process_folders, read,
                         run_settings, site_key, symbolized_text)
from report_page import PageData, bucket_of, bucket_range

# Rows of each table the text shows; the rest are counted.
TEXT_ROWS = 20
# Frames a site's label in the text names at least; more when that does not tell it
# from another listed site.
LABEL_FRAMES = 3

QUANTITY_LABELS = {
    "value": ("", "row"), "bytes": ("bytes", "bytes"), "peakBytes": ("peak bytes", "bytes"),
    "blocks": ("blocks", "blocks"), "peakBlocks": ("peak blocks", "blocks"),
    "current": ("live blocks", "blocks"), "peak": ("peak blocks", "blocks"),
}
COUNTED = ("bytes", "peakBytes", "blocks", "peakBlocks")
TOTALS = (("liveBytes", "live bytes", "bytes", "status.txt"),
          ("liveBlocks", "live blocks", "blocks", "status.txt"),
          ("histogramBytes", "histogram bytes", "bytes", "memoryHistogramAtExit.txt"),
          ("histogramPeakBytes", "histogram peak bytes", "bytes", "memoryHistogramAtExit.txt"))


# --- Reading one process's files ----------------------------------------------------

def read_folder(folder, settings_dir, in_process_folder, strip_prefixes, search_dirs):
    """What the comparison takes from one folder: None for each file it lacks."""
    found = {}
    status = read(os.path.join(folder, "status.txt"))
    found["status"] = parse_status(status) if status is not None else None
    text = read(os.path.join(folder, "memoryHistogramAtExit.txt"))
    found["histogram"] = parse_histogram(text) if text is not None else None
    found["overhead"] = block_overhead(run_settings(settings_dir))
    for key, name in (("traces", "traceReport.txt"), ("resources", "resourcesAtShutdown.txt")):
        text = read(os.path.join(folder, name))
        found[key] = parse_trace_report(text)[0] if text is not None else None
    path = leak_report_path(folder, settings_dir, in_process_folder)
    text, symbolized = symbolized_text(path, strip_prefixes, search_dirs)
    found["leakName"] = os.path.basename(path)
    found["sites"] = parse_sites(text) if text is not None else None
    found["symbolized"] = symbolized
    return found


# --- Rows ---------------------------------------------------------------------------

def diff_rows(a, b, quantities, order, paired=()):
    """The rows of a table from each run's values: `a` and `b` map a key to (values,
    extra fields, B's where both runs have one; those named in `paired` become {"a", "b"}
    of each run's); `order(key)` sorts keys of equal changes. Returns the rows that
    differ, and the number of unchanged ones."""
    rows = []
    unchanged = 0
    for key in set(a) | set(b):
        va, extra_a = a.get(key, (None, {}))
        vb, extra_b = b.get(key, (None, {}))
        row = {"key": None, "status": None}
        row.update(extra_a)
        row.update(extra_b)
        for k in paired:
            row[k] = {"a": extra_a.get(k, 0), "b": extra_b.get(k, 0)}
        for q in quantities:
            x = va[q] if va is not None else 0
            y = vb[q] if vb is not None else 0
            row[q] = {"a": x, "b": y, "delta": y - x}
        if va is None:
            row["status"] = "appeared"
        elif vb is None:
            row["status"] = "vanished"
        else:
            first = next((row[q]["delta"] for q in quantities if row[q]["delta"]), 0)
            if first == 0:
                unchanged += 1
                continue
            row["status"] = "grew" if first > 0 else "shrank"
        row["_order"] = order(key)
        rows.append(row)
    return rows, unchanged


def sort_rows(rows, by):
    rows.sort(key=lambda r: tuple(-abs(r[q]["delta"]) for q in by) + (r.pop("_order"),))
    return rows


def table(table_id, title, files, quantities, missing, a, b, order, sort_by=None, paired=(),
          **extra):
    rows, unchanged = diff_rows(a, b, quantities, order, paired)
    sort_rows(rows, sort_by or quantities)
    result = {"id": table_id, "title": title, "files": files,
              "missing": [{"file": f, "runs": runs} for f, runs in missing if runs],
              "quantities": [{"id": q, "label": QUANTITY_LABELS[q][0],
                              "unit": QUANTITY_LABELS[q][1]} for q in quantities],
              "rows": rows, "unchanged": unchanged}
    result.update(extra)
    return result


def lacking(found_a, found_b):
    """The runs whose value is None."""
    return [run for run, found in (("a", found_a), ("b", found_b)) if found is None]


def by_name(rows):
    """Rows of a status text or trace report by name, those of one name summed."""
    values = {}
    for row in rows:
        summed = values.setdefault(row["name"], ({q: 0 for q in COUNTED}, {}))[0]
        for q in COUNTED:
            summed[q] += row[q]
    for name, (_, extra) in values.items():
        extra["key"] = name
    return values


def size_values(histogram, overhead):
    """Live and peak blocks per requested size and per bucket of a histogram."""
    sizes, buckets = {}, {}
    for gross, live, peak in zip(histogram["sizes"], histogram["current"], histogram["peak"]):
        size = max(0, gross - overhead)
        low, high = bucket_range(bucket_of(size))
        for into, key, extra in ((sizes, size, {"key": str(size), "size": size}),
                                 (buckets, low, {"key": str(low) if low == high
                                                 else "%d-%d" % (low, high),
                                                 "low": low, "high": high})):
            counts = into.setdefault(key, ({"current": 0, "peak": 0}, extra))[0]
            counts["current"] += live
            counts["peak"] += peak
    if histogram["large"] is not None:
        limit, live, peak = histogram["large"]
        sizes["large"] = ({"current": live, "peak": peak},
                          {"key": "large", "size": None, "limit": limit})
        buckets["large"] = ({"current": live, "peak": peak},
                            {"key": "large", "low": None, "high": None, "limit": limit})
    return sizes, buckets


def size_order(key):
    return (1, 0) if key == "large" else (0, key)


def every_bucket(a, b):
    """Each bucket of either run (size_values' buckets) with both runs' counts."""
    found = []
    for key in sorted(set(a) | set(b), key=size_order):
        extra = dict(b.get(key, a.get(key))[1])
        for q in ("current", "peak"):
            extra[q] = {run: values[key][0][q] if key in values else 0
                        for run, values in (("a", a), ("b", b))}
        extra.setdefault("limit", None)
        found.append(extra)
    return found


def site_values(sites):
    values = {}
    for site in sites:
        key = site_key(site["frames"])
        f = site["fields"]
        entry = values.setdefault(key, ({q: 0 for q in COUNTED},
                                        {"key": list(key), "frames": site["frames"],
                                         "sites": 0}))
        for q, field in (("bytes", "currentTotalSize"), ("peakBytes", "peakSize"),
                         ("blocks", "currentNumAllocs"), ("peakBlocks", "peakNumAllocs")):
            entry[0][q] += f.get(field, 0)
        entry[1]["sites"] += 1
    return values


def compare_tables(a, b):
    """The tables of two processes' files (read_folder's)."""
    tables = []

    # Totals: status.txt's live bytes and blocks, the histogram's current and peak bytes.
    sources = {"status.txt": lacking(a["status"], b["status"]),
               "memoryHistogramAtExit.txt": lacking(a["histogram"], b["histogram"])}

    def totals(found):
        values = {}
        if found["status"] is not None and found["status"][1] is not None:
            values["liveBytes"], values["liveBlocks"] = found["status"][1]
        if found["histogram"] is not None and found["histogram"]["total"] is not None:
            values["histogramBytes"], values["histogramPeakBytes"] = found["histogram"]["total"]
        return {key: ({"value": values[key]}, {"key": key, "label": label, "unit": unit,
                                               "file": name})
                for key, label, unit, name in TOTALS
                if key in values and not sources[name]}

    position = {key: i for i, (key, _, _, _) in enumerate(TOTALS)}
    tables.append(table("totals", "totals", list(sources), ["value"], sources.items(),
                        totals(a), totals(b), position.get))

    missing = lacking(a["status"], b["status"])
    tables.append(table("names", "memory names", ["status.txt"], list(COUNTED),
                        [("status.txt", missing)],
                        {} if missing else by_name(a["status"][0]),
                        {} if missing else by_name(b["status"][0]), str))

    for key, title, name in (("traces", "traces", "traceReport.txt"),
                             ("resources", "resources", "resourcesAtShutdown.txt")):
        missing = lacking(a[key], b[key])
        tables.append(table(key, title, [name], list(COUNTED), [(name, missing)],
                            {} if missing else by_name(a[key]),
                            {} if missing else by_name(b[key]), str))

    missing = lacking(a["histogram"], b["histogram"])
    sizes_a = buckets_a = sizes_b = buckets_b = {}
    if not missing:
        sizes_a, buckets_a = size_values(a["histogram"], a["overhead"])
        sizes_b, buckets_b = size_values(b["histogram"], b["overhead"])
    name = "memoryHistogramAtExit.txt"
    tables.append(table("sizes", "requested sizes", [name], ["current", "peak"],
                        [(name, missing)], sizes_a, sizes_b, size_order,
                        overhead={"a": a["overhead"], "b": b["overhead"]}))
    tables.append(table("buckets", "requested sizes by power of two", [name],
                        ["current", "peak"], [(name, missing)], buckets_a, buckets_b,
                        size_order, overhead={"a": a["overhead"], "b": b["overhead"]},
                        all=every_bucket(buckets_a, buckets_b)))

    missing = lacking(a["sites"], b["sites"])
    names = [a["leakName"]] + ([b["leakName"]] if b["leakName"] != a["leakName"] else [])
    tables.append(table("sites", "leak report sites", names, list(COUNTED),
                        [(a["leakName"], ["a"] if "a" in missing else []),
                         (b["leakName"], ["b"] if "b" in missing else [])]
                        if a["leakName"] != b["leakName"] else [(a["leakName"], missing)],
                        {} if missing else site_values(a["sites"]),
                        {} if missing else site_values(b["sites"]), tuple,
                        sort_by=["bytes", "peakBytes"], paired=["sites"],
                        symbolized={"a": a["symbolized"], "b": b["symbolized"]}))
    return tables


# --- Processes ----------------------------------------------------------------------

def run_processes(run):
    """The processes of a run folder, as dicts of what the model says of them and where
    their files are: one for a folder of one process's files."""
    found = process_folders(run)
    if not found:
        return False, [{"folder": ".", "path": run, "pid": None, "command": None,
                        "program": None, "inProcessFolder": False}]
    return True, [{"folder": os.path.basename(p["path"]), "path": p["path"], "pid": p["pid"],
                   "command": p.get("command"), "program": p["program"],
                   "inProcessFolder": True} for p in found]


def pair_processes(list_a, list_b, launcher_a, launcher_b):
    """(a, b) pairs, None for a process of one run only: by program name, the n-th of a
    name in A with the n-th in B; a one-process folder with the other run's first."""
    if not launcher_a or not launcher_b:
        pairs = [(list_a[0], list_b[0])]
        pairs += [(p, None) for p in list_a[1:]] + [(None, p) for p in list_b[1:]]
        return pairs
    waiting = {}
    for p in list_b:
        waiting.setdefault(p["program"], []).append(p)
    pairs = []
    for p in list_a:
        matches = waiting.get(p["program"])
        pairs.append((p, matches.pop(0) if matches else None))
    taken = {id(b) for _, b in pairs if b is not None}
    pairs += [(None, p) for p in list_b if id(p) not in taken]
    return pairs


def side(process):
    if process is None:
        return None
    return {k: process[k] for k in ("folder", "path", "pid", "command")}


def compare(run_a, run_b, strip_prefixes=(), search_dirs=()):
    """The differences between two run folders (the model of this module's docstring).
    `strip_prefixes` and `search_dirs` go to the symbolizer for a leak report that has no
    symbolized form beside it."""
    run_a, run_b = os.path.abspath(run_a), os.path.abspath(run_b)
    launcher_a, list_a = run_processes(run_a)
    launcher_b, list_b = run_processes(run_b)
    processes = []
    for pa, pb in pair_processes(list_a, list_b, launcher_a, launcher_b):
        entry = {"program": (pb or pa)["program"] or (pa or pb)["program"],
                 "status": "compared" if pa and pb else "appeared" if pb else "vanished",
                 "a": side(pa), "b": side(pb), "tables": None}
        if pa and pb:
            entry["tables"] = compare_tables(
                read_folder(pa["path"], run_a, pa["inProcessFolder"], strip_prefixes,
                            search_dirs),
                read_folder(pb["path"], run_b, pb["inProcessFolder"], strip_prefixes,
                            search_dirs))
        processes.append(entry)
    return {"runA": run_a, "runB": run_b, "launcher": {"a": launcher_a, "b": launcher_b},
            "processes": processes}


# --- Budget -------------------------------------------------------------------------

def site_labels(rows):
    """Each site row's label: its first frames' names, as many as tell it from the other
    listed sites (at least LABEL_FRAMES), innermost first."""
    keys = [tuple(r["key"]) for r in rows]
    labels = [None] * len(keys)
    waiting = range(len(keys))
    n = LABEL_FRAMES
    while waiting:
        starts = Counter(k[:n] for k in keys)
        later = []
        for i in waiting:
            key = keys[i]
            if n >= len(key):
                labels[i] = " <- ".join(key)
            elif starts[key[:n]] == 1:
                labels[i] = " <- ".join(key[:n]) + " <- ..."
            else:
                later.append(i)
        waiting = later
        n += 1
    return labels


def row_labels(tab):
    if tab["id"] == "sites":
        return site_labels(tab["rows"])
    if tab["id"] == "totals":
        return [r["label"] for r in tab["rows"]]
    if tab["id"] in ("sizes", "buckets"):
        return ["gross %s and above" % format(r["limit"], ",") if r["key"] == "large"
                else r["key"] for r in tab["rows"]]
    return [r["key"] for r in tab["rows"]]


def over_budget(model, budget):
    """The byte quantities that grew by more than `budget` bytes from A to B: one dict
    each of program, table, row label, quantity and its {"a", "b", "delta"}."""
    found = []
    if budget is None:
        return found
    for process in model["processes"]:
        for tab in process["tables"] or ():
            units = {q["id"]: q["unit"] for q in tab["quantities"]}
            for row, label in zip(tab["rows"], row_labels(tab)):
                for q, unit in units.items():
                    if row.get("unit", unit) == "bytes" and row[q]["delta"] > budget:
                        found.append({"program": process["program"], "table": tab["title"],
                                      "row": label, "quantity": QUANTITY_LABELS[q][0],
                                      "value": row[q]})
    return found


# --- Text ---------------------------------------------------------------------------

def thousands(n):
    return format(n, ",")


def change(n):
    return format(n, "+,") if n else "0"


# Per table: the quantities the text shows, each with A, B and the change ("full") or
# as "A -> B"; and the heading of the key column.
TEXT_COLUMNS = {
    "totals": ([("value", "full")], ""),
    "names": ([("bytes", "full"), ("blocks", "arrow"), ("peakBytes", "full")], "name"),
    "traces": ([("bytes", "full"), ("blocks", "arrow"), ("peakBytes", "full")], "trace"),
    "resources": ([("bytes", "full"), ("blocks", "arrow"), ("peakBytes", "full")],
                  "resource"),
    "sizes": ([("current", "full"), ("peak", "full")], "requested size"),
    "buckets": ([("current", "full"), ("peak", "full")], "requested sizes"),
    "sites": ([("bytes", "full"), ("blocks", "arrow"), ("peakBytes", "full")],
              "site (innermost frame first)"),
}


def grid(tab, limit):
    """The rows of a table as aligned lines: status, the numbers, the key last."""
    columns, key_heading = TEXT_COLUMNS[tab["id"]]
    heading = ["status"]
    for q, style in columns:
        label = QUANTITY_LABELS[q][0]
        if style == "full":
            heading += [(label + " A").strip(), (label + " B").strip(), "change"]
        else:
            heading.append(label)
    shown = tab["rows"][:limit]
    cells = [heading + [key_heading]]
    for row, label in zip(shown, row_labels(tab)):
        line = [row["status"]]
        for q, style in columns:
            v = row[q]
            if style == "full":
                line += [thousands(v["a"]), thousands(v["b"]), change(v["delta"])]
            else:
                line.append("%s -> %s" % (thousands(v["a"]), thousands(v["b"])))
        cells.append(line + [label])
    widths = [max(len(c[i]) for c in cells) for i in range(len(heading))]
    lines = []
    for c in cells:
        text = c[0].ljust(widths[0]) + "".join(
            "  " + cell.rjust(w) for cell, w in zip(c[1:-1], widths[1:]))
        lines.append(("  " + text + "  " + c[-1]).rstrip())
    if len(tab["rows"]) > len(shown):
        lines.append("  ... %s more changed" % thousands(len(tab["rows"]) - len(shown)))
    return lines


def missing_note(tab):
    notes = []
    for m in tab["missing"]:
        where = "both runs" if len(m["runs"]) == 2 else m["runs"][0].upper()
        notes.append("%s missing in %s" % (m["file"], where))
    return notes


def table_text(tab, limit):
    head = "%s (%s)" % (tab["title"], ", ".join(tab["files"]))
    notes = missing_note(tab)
    # The totals read two files; any other table compares nothing when a run lacks its file.
    nothing = len(tab["missing"]) == 2 if tab["id"] == "totals" else bool(tab["missing"])
    if tab["id"] == "sites" and not tab["missing"]:
        unnamed = [r.upper() for r in ("a", "b") if not tab["symbolized"][r]]
        if unnamed:
            notes.append("frames not symbolized in %s" % " and ".join(unnamed))
    if tab["id"] in ("sizes", "buckets") and not tab["missing"]:
        o = tab["overhead"]
        notes.append("block overhead %s bytes in A, %s in B" % (o["a"], o["b"])
                     if o["a"] != o["b"] else "block overhead %s bytes" % o["a"])
    note = "".join("; " + n for n in notes)
    if nothing:
        return ["%s: %s" % (head, note[2:])]
    if not tab["rows"]:
        return ["%s: no change%s" % (head, note)]
    counts = "%s changed, %s unchanged" % (thousands(len(tab["rows"])),
                                           thousands(tab["unchanged"]))
    return ["%s: %s%s" % (head, counts, note)] + grid(tab, limit)


def process_heading(process):
    where = []
    for run in ("a", "b"):
        if process[run] is not None:
            where.append("%s %s" % (run.upper(), process[run]["folder"]))
    return "process %s (%s): %s" % (process["program"] or "?", ", ".join(where),
                                    process["status"])


def format_text(model, budget=None, rows=TEXT_ROWS):
    """The comparison as plain text: the two runs, then each table's changes, largest
    first (`rows` rows of each at most), then the quantities over `budget`."""
    lines = ["Quorrick runs compared: A %s, B %s" % (model["runA"], model["runB"])]
    headed = model["launcher"]["a"] or model["launcher"]["b"]
    for process in model["processes"]:
        lines.append("")
        if headed:
            lines.append(process_heading(process))
        if process["tables"] is None:
            continue
        for number, tab in enumerate(process["tables"]):
            if number:
                lines.append("")
            lines.extend(table_text(tab, rows))
    over = over_budget(model, budget)
    if over:
        lines.append("")
        lines.extend(budget_lines(over, budget))
    return "\n".join(lines) + "\n"


def budget_lines(over, budget):
    return ["over budget: %s%s: %s%s %s (%s -> %s, more than %s)"
            % (o["program"] + ": " if o["program"] else "", o["table"], o["row"],
               ": " + o["quantity"] if o["quantity"] else "", change(o["value"]["delta"]),
               thousands(o["value"]["a"]), thousands(o["value"]["b"]), thousands(budget))
            for o in over]


# --- Page ---------------------------------------------------------------------------

def compare_page_data(model, budget=None):
    """What the comparison page shows, as data for its script (json.dumps takes it): the
    model, with each row's "label" as the text names it (a site's first frames), and
    "budget" and "overBudget" (over_budget's list) when a budget is given."""
    data = json.loads(json.dumps(model))
    for process in data["processes"]:
        for tab in process["tables"] or ():
            for row, label in zip(tab["rows"], row_labels(tab)):
                row["label"] = label
    data["budget"] = budget
    data["overBudget"] = over_budget(model, budget)
    return data


def plain_page(model, budget=None):
    """The page made without Jinja2: the comparison's text, and its data (JSON) for any
    script that wants it."""
    data = json.dumps(compare_page_data(model, budget), separators=(",", ":"))
    # Nothing in the data ends the script element.
    data = data.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>Quorrick comparison</title>\n</head>\n<body>\n<pre>%s</pre>\n"
            "<script type=\"application/json\" id=\"compare-data\">%s</script>\n"
            "</body>\n</html>\n" % (html.escape(format_text(model, budget)), data))


# The page is laid out by tools/report/templates/compare.html.j2 with the sections and the
# script of the report page (sections.html.j2, page.js). Each compared process has one
# section per table, id "pN-compare-TABLE" (N its index in the model's processes, also on a
# one-process page), its rows in the table "pN-compare-TABLE-table" when any changed, and
# the buckets' chart on the canvas "pN-compare-buckets-chart".

# The sections of a compared process in the page's order: the model's table, its title
# and the heading of its key column (the sites' is their call stack).
PAGE_SECTIONS = (("totals", "Totals", "total"), ("names", "Memory names", "memory name"),
                 ("traces", "Traces", "trace"), ("resources", "Resources", "resource"),
                 ("buckets", "Requested sizes by power of two", "requested sizes"),
                 ("sizes", "Requested sizes", "requested size"),
                 ("sites", "Leak report sites", "call stack (innermost first)"))
# Rows a table puts on the page at most, largest change first: the changes of two runs of
# many thousand sites would make a page of tens of MB.
PAGE_ROWS = 20000


def report_tool():
    """tools/quorrick-report as a module, for its page template, its Jinja2 (None when
    missing) and the libraries it inlines."""
    path = os.path.join(os.path.dirname(os.path.realpath(__file__)), "quorrick-report")
    loader = importlib.machinery.SourceFileLoader("quorrick_report", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def page_columns(tab, key_title):
    """A table's columns: the key (a site's frames), the status, then A, B and the change
    of each quantity."""
    columns = [(key_title, "frames" if tab["id"] == "sites" else "text"), ("status", "status")]
    for q in tab["quantities"]:
        label = q["label"] + " " if q["label"] else ""
        columns += [(label + "A", "num"), (label + "B", "num"), (label + "change", "delta")]
    return columns


def page_rows(tab, rows):
    found = []
    for row in rows:
        cells = [list(row["frames"]) if tab["id"] == "sites" else row["label"], row["status"]]
        for q in tab["quantities"]:
            v = row[q["id"]]
            cells += [v["a"], v["b"], v["delta"]]
        found.append(cells)
    return found


def bucket_chart(buckets):
    """The buckets' chart: live and peak blocks of each run per bucket, from the smallest
    to the largest bucket either run has (the empty ones between too), then the blocks of
    the histogram's limit and above."""
    counts = {b["low"]: b for b in buckets if b["key"] != "large"}
    lows = []
    if counts:
        least, most = min(counts).bit_length(), max(counts).bit_length()
        lows = [0 if k == 0 else 1 << (k - 1) for k in range(least, most + 1)]
    chart = {"labels": [], "live": {"a": [], "b": []}, "peak": {"a": [], "b": []}}
    rows = [(str(low) if low < 2 else "%s\u2013%s" % (format(low, ","),
                                                       format(2 * low - 1, ",")),
             counts.get(low)) for low in lows]
    rows += [("gross \u2265 %s" % format(b["limit"], ","), b)
             for b in buckets if b["key"] == "large"]
    for label, bucket in rows:
        chart["labels"].append(label)
        for q, into in (("current", "live"), ("peak", "peak")):
            for run in ("a", "b"):
                chart[into][run].append(bucket[q][run] if bucket else 0)
    return chart


def page_sections(index, process, data, chart_js):
    """What the sections of a compared process show; their tables and chart go into `data`
    (a report_page.PageData)."""
    sections = []
    tables = {t["id"]: t for t in process["tables"]}
    for table_id, title, key_title in PAGE_SECTIONS:
        tab = tables[table_id]
        section_id = "p%d-compare-%s" % (index, table_id)
        # The totals read two files and show what one of them gives.
        present = len(tab["missing"]) < 2 if table_id == "totals" else not tab["missing"]
        shown = tab["rows"][:PAGE_ROWS] if present else []
        if shown:
            # Sorted by the first quantity's change, the model's order kept among equal ones.
            data.table(section_id + "-table", page_columns(tab, key_title),
                       page_rows(tab, shown), 4)
        chart = None
        if table_id == "buckets" and present and tab["all"]:
            chart = section_id + "-chart"
            if chart_js is not None:
                data.charts.append({"canvas": chart, "kind": "compare-buckets",
                                    "data": bucket_chart(tab["all"])})
        sections.append({"id": section_id, "title": title, "table": tab, "present": present,
                         "shown": len(shown), "chart": chart})
    return sections


def build_page(model, budget, template, libraries):
    """The comparison page, laid out by `template` (compare.html.j2) and drawn with
    `libraries` (quorrick-report's Libraries: Chart.js, or None for notes in place of the
    charts)."""
    shown = compare_page_data(model, budget)
    data = PageData()
    for index, process in enumerate(shown["processes"]):
        process["index"] = index
        if process["tables"] is not None:
            process["sections"] = page_sections(index, process, data, libraries.chart_js)
    data_type, encoding, data_text = data.script_element()
    return template.render(
        run_a=shown["runA"], run_b=shown["runB"], processes=shown["processes"],
        headed=model["launcher"]["a"] or model["launcher"]["b"], budget=budget,
        over=shown["overBudget"], tables=data.tables, page_rows=PAGE_ROWS,
        data_type=data_type, data_encoding=encoding, data_text=data_text,
        chart_js=libraries.chart_js, flame_js=None)


def page(model, budget=None):
    """The comparison page, with the templates and libraries quorrick-report finds; the
    plain page (with a note on standard error) without Jinja2."""
    tool = report_tool()
    if tool.jinja2 is None:
        print(tool.JINJA2_MISSING + ": the page holds the comparison's text", file=sys.stderr)
        return plain_page(model, budget)
    libraries = tool.Libraries(read(tool.CHART_JS))
    if libraries.chart_js is None:
        print(f"quorrick-report: {tool.CHART_JS} is missing (npm ci in tools/report): "
              "the page has no charts", file=sys.stderr)
    return build_page(model, budget, tool.page_template("compare.html.j2"), libraries)


# --- Command line -------------------------------------------------------------------

def main(run_a, run_b, form="html", budget=None, out=None, strip_prefixes=(),
         search_dirs=()):
    """tools/quorrick-report --compare: the text on standard output (or in `out`), or the
    page in `out` (RUN_B/compare.html) and its path on standard output. Returns the exit
    status: 1 when a byte quantity grew by more than `budget`, else 0."""
    model = compare(run_a, run_b, strip_prefixes, search_dirs)
    over = over_budget(model, budget)
    if form == "text":
        text = format_text(model, budget)
        if out is None:
            sys.stdout.write(text)
        else:
            with open(out, "w", encoding="utf-8") as f:
                f.write(text)
    else:
        out = out or os.path.join(model["runB"], "compare.html")
        with open(out, "w", encoding="utf-8") as f:
            f.write(page(model, budget))
        print(out)
        for line in budget_lines(over, budget):
            print(line, file=sys.stderr)
    return 1 if over else 0
