"""The data of the report page's views, as tools/quorrick-report puts it on the page: the
size chart's buckets, the flame graph's call-stack trees and the tables' rows. The page's
script (tools/report/templates/page.js) draws them; nothing here knows their look.

Every table's rows go to the page as data, not markup: the script shows them a page at a
time, largest first, with a filter box. Frames are named once per page (`frames`) and the
sites' rows hold their indices. A page whose data outgrows INLINE_LIMIT keeps it
compressed (gzip, then base64), which the browser unpacks as the page opens.
"""

import base64
import gzip
import json
import re
import sys

from report_data import frame_name, function_name

# A call stack is as deep as the run's callstack_depth (up to 999 frames): the trees are
# shaped and written out recursively.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 4000))

# A symbolized frame's index and address, which a table's numbered list of frames and the
# frame's [module+offset] already say: "#3 0x55e335f9e45e in ".
FRAME_PREFIX = re.compile(r"^\s*#\d+ 0x[0-9a-fA-F]+ (?:in )?")

# Data of more bytes than this goes on the page compressed.
INLINE_LIMIT = 1 << 20
# The flame graph merges the children of a call-stack node that hold less than this share
# of the whole into one node, so that the tree of a run of many thousand sites stays small;
# its bytes stay counted there.
FLAME_SHARE = 1 / 2000


def bucket_of(size):
    """The power-of-two bucket of a requested size: 0 for 0, else k with 2^k <= size <
    2^(k+1), plus one."""
    return size.bit_length()


def bucket_range(bucket):
    """The smallest and largest requested size of a bucket."""
    return (0, 0) if bucket == 0 else (1 << (bucket - 1), (1 << bucket) - 1)


def size_view(histogram, overhead):
    """The size chart and the exact table of a histogram (report_data.parse_histogram),
    by requested size: gross size minus `overhead`. The chart groups the sizes in
    power-of-two buckets, each with the gross sizes it holds; blocks at and above the
    histogram's limit are the last bar."""
    buckets = {}
    exact = []
    for gross, live, peak in zip(histogram["sizes"], histogram["current"], histogram["peak"]):
        requested = max(0, gross - overhead)
        b = buckets.setdefault(bucket_of(requested), [0, 0, gross, gross])
        b[0] += live
        b[1] += peak
        b[2] = min(b[2], gross)
        b[3] = max(b[3], gross)
        exact.append([requested, gross, live, peak, requested * live])
    labels, gross_ranges, live_counts, peak_counts = [], [], [], []
    for bucket in (range(min(buckets), max(buckets) + 1) if buckets else ()):
        low, high = bucket_range(bucket)
        labels.append(str(low) if low == high else f"{low:,}\u2013{high:,}")
        counts = buckets.get(bucket)
        if counts is None:
            gross_ranges.append("none")
            live_counts.append(0)
            peak_counts.append(0)
            continue
        live_counts.append(counts[0])
        peak_counts.append(counts[1])
        gross_ranges.append(f"{counts[2]:,}" if counts[2] == counts[3]
                            else f"{counts[2]:,}\u2013{counts[3]:,}")
    large = histogram["large"]
    if large is not None:
        labels.append(f"\u2265 {max(0, large[0] - overhead):,}")
        gross_ranges.append(f"\u2265 {large[0]:,}")
        live_counts.append(large[1])
        peak_counts.append(large[2])
    exact.sort(key=lambda r: (-r[4], -r[3], r[0]))
    chart = {"labels": labels, "gross": gross_ranges, "live": live_counts,
             "peak": peak_counts, "overhead": overhead}
    return chart, exact


def flame_trees(sites, fields=("currentTotalSize", "peakSize"), share=FLAME_SHARE):
    """The call-stack trees of each of `fields` over the sites of a leak report, as the
    page's flame graphs take them: the outermost frame at the root's children, each node's
    value the sum of the sites below it. Frames of one frame_name are one node, which
    shows its function. Children below `share` of their tree's whole are merged into one
    node per parent. Returns {field: tree}."""
    # A node: [children by frame name, frame text, the value of each field].
    width = len(fields)
    root = [{}, None] + [0] * width
    names = {}
    for site in sites:
        values = [site["fields"].get(f, 0) for f in fields]
        values = [v if v > 0 else 0 for v in values]
        if not any(values):
            continue
        node = root
        for k in range(width):
            node[2 + k] += values[k]
        for frame in reversed(site["frames"]):
            key = names.get(frame)
            if key is None:
                key = names[frame] = frame_name(frame)
            child = node[0].get(key)
            if child is None:
                child = node[0][key] = [{}, frame] + [0] * width
            for k in range(width):
                child[2 + k] += values[k]
            node = child

    def shape(node, k, least):
        value = node[2 + k]
        if node[1] is None:
            out = {"name": "all", "title": "all sites", "value": value}
        else:
            out = {"name": function_name(node[1]), "title": frame_name(node[1]),
                   "value": value}
        kept, small, small_value = [], 0, 0
        for child in node[0].values():
            v = child[2 + k]
            if v >= least and v > 0:
                kept.append(child)
            elif v > 0:
                small += 1
                small_value += v
        kept.sort(key=lambda c: -c[2 + k])
        children = [shape(c, k, least) for c in kept]
        if small:
            text = f"({small:,} smaller call stack{'s' if small != 1 else ''})"
            children.append({"name": text, "title": text, "value": small_value})
        if children:
            out["children"] = children
        return out

    return {field: shape(root, k, root[2 + k] * share) for k, field in enumerate(fields)}


class PageData:
    """What the page's script reads: charts, tables, flame graphs and the frames the
    tables' sites name."""

    def __init__(self):
        self.charts = []
        self.tables = {}
        self.flames = []
        self.frames = []
        self._frame_index = {}  # by the frame's text in the report
        self._shown_index = {}  # by the text it shows

    def frame(self, text):
        """The index of a frame in `frames`, which holds each frame's text once, without
        its index and address."""
        index = self._frame_index.get(text)
        if index is None:
            shown = FRAME_PREFIX.sub("", text)
            index = self._shown_index.get(shown)
            if index is None:
                index = self._shown_index[shown] = len(self.frames)
                self.frames.append(shown)
            self._frame_index[text] = index
        return index

    def table(self, table_id, columns, rows, sort):
        """A table: `columns` as (title, kind) with kind "num", "text" or "frames" (a list
        of frame texts, put on the page as indices); rows as lists; shown sorted by the
        column `sort`, largest first."""
        kinds = [kind for _, kind in columns]
        if "frames" in kinds:
            at = kinds.index("frames")
            for row in rows:
                row[at] = [self.frame(f) for f in row[at]]
        self.tables[table_id] = {"columns": [{"title": t, "kind": k} for t, k in columns],
                                 "rows": rows, "sort": sort}

    def script_element(self):
        """The page's data element: its attributes and text. The JSON is escaped so
        that nothing in it ends the element."""
        text = json.dumps({"charts": self.charts, "tables": self.tables,
                           "flames": self.flames, "frames": self.frames},
                          separators=(",", ":"))
        if len(text) <= INLINE_LIMIT:
            text = (text.replace("&", "\\u0026").replace("<", "\\u003c")
                    .replace(">", "\\u003e"))
            return "application/json", "", text
        packed = base64.b64encode(gzip.compress(text.encode("utf-8"), 6)).decode("ascii")
        return "application/octet-stream", "gzip-base64", packed
