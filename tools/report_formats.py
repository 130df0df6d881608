"""The line formats of Quorrick's report files, for the tools that read them:
tools/symbolize_leaks.py and tools/quorrick-report. Each pattern is shown with a line it
matches. Numbers in the status text and the trace reports are written with '.' between
thousands (number() reads them); the histogram's and the leak report's are plain.
"""

import re

# --- Leak report and frame churn export ----------------------------------------------

# The first line of a leak report (followed by its version).
LEAK_REPORT_HEADER = "# Leak report format"
# The line the symbolizer adds below that header.
SYMBOLIZED_NOTE = "# Symbolized: one frame per line, innermost first"

# module /usr/lib/libfoo.so 0x7f0000000000 0x00012000     (path, load address, size)
MODULE_LINE = re.compile(r"^module (.*) 0x([0-9a-fA-F]+) 0x([0-9a-fA-F]+)$")
# The name field of a module entry holds 79 characters; longer paths are cut there.
NAME_FIELD = 79

# alloc depth=2 peakSize=80 ... maxAllocSize=80 0x55e335f9e45e<-0x7fa95b84524a
# head: up to the last field; depth; fields: the `name=value` pairs after the depth;
# frames: the return addresses, innermost first (none in a symbolized report, whose frames
# follow on lines of their own).
SITE_LINE = re.compile(
    r"^(?P<head>alloc depth=(?P<depth>\d+) (?P<fields>.*?maxAllocSize=-?\d+)) ?(?P<frames>.*)$")
# One `name=value` pair of a site line's fields.
FIELD = re.compile(r"(\w+)=(-?\d+)")

# --- Error report (error.txt) --------------------------------------------------------

# pointer 0x55dc936755e0 size 6        (the size may be "unknown")
POINTER_LINE = re.compile(r"^pointer (\S+) size (\S+)$")
# A site heading; the address lines below one are its frames, innermost first.
STACK_HEADING = re.compile(r"^(allocated|released) at$")
# 0x55dc8456124a
ADDRESS_LINE = re.compile(r"^0x[0-9a-fA-F]+$")

# --- Symbolized frames (written by tools/symbolize_leaks.py) -------------------------

# Every frame line of a symbolized report starts so, under its site line or heading:
#     #0 0x55e335f9e45e in loadShaders() at examples/demo_host.cpp:41 [demo_host+0x245e]
#     #1 0x7fa95b84524a ?? [libc.so.6+0x2724a]
# and an inlined function's caller follows its frame on a line of its own:
#         inlined into main at examples/demo_host.cpp:90
FRAME_START = "    #"
FRAME_LINE = FRAME_START + "%d 0x%08x in %s at %s %s"  # index, address, function, location, module
UNKNOWN_FRAME_LINE = FRAME_START + "%d 0x%08x ?? %s"  # index, address, module
INLINED_START = "        inlined into "
INLINED_LINE = INLINED_START + "%s at %s"  # function, location
# A frame the symbolizer named (in a whole report: re.M).
NAMED_FRAME = re.compile(r"^    #\d+ 0x[0-9a-fA-F]+ in ", re.M)

# --- Status text (status.txt) --------------------------------------------------------

# TotalBytesAllocated:24.462 TotalAllocationCount:4.566
STATUS_TOTALS = re.compile(r"^TotalBytesAllocated:(\S+) TotalAllocationCount:(\S+)$")
# [1] terrain NumAllocs:8(435) Bytes:437(649.621) MinBlock:21 MaxBlock:20.096
#     (id, name, blocks(peak), bytes(peak), smallest and largest block)
NAME_LINE = re.compile(
    r"^\[(\d+)\] (.*) NumAllocs:(\S+)\((\S+)\) Bytes:(\S+)\((\S+)\) MinBlock:(\S+) MaxBlock:(\S+)$")

# --- Trace and resource reports (traceReport.txt, resourcesAtShutdown.txt) ------------

# Total bytes allocated:1175824
TRACE_TOTAL = re.compile(r"^Total bytes allocated:(\d+)$")
# Bytes:176.400(264.600) MinBlock:88.200 MaxBlock:88.200 NumAllocs:2(3)  sound  [1]
#     (bytes(peak), smallest and largest block, blocks(peak), name, id)
TRACE_LINE = re.compile(
    r"^Bytes:(\S+)\((\S+)\) MinBlock:(\S+) MaxBlock:(\S+) NumAllocs:(\S+)\((\S+)\)  (.*)  \[(\d+)\]$")

# --- Histogram (memoryHistogramAtExit.txt) -------------------------------------------

# Size:66 Current:2 Peak:10
HISTOGRAM_SIZE = re.compile(r"^Size:(\d+) Current:(\d+) Peak:(\d+)$")
# Size:9792 Peak:1                     (no live block of the size)
HISTOGRAM_PEAK_ONLY = re.compile(r"^Size:(\d+) Peak:(\d+)$")
# Allocations greater than 10000 bytes
# Current:1 Peak:43                    (the line below it)
HISTOGRAM_LARGE = re.compile(r"^Allocations greater than (\d+) bytes$")
HISTOGRAM_LARGE_COUNTS = re.compile(r"^Current:(\d+) Peak:(\d+)$")
# Total bytes allocated. Current:24462 Peak:802868
HISTOGRAM_TOTAL = re.compile(r"^Total bytes allocated\. Current:(\d+) Peak:(\d+)$")


def number(text):
    """A number of the status text or a trace report: decimal with '.' between thousands."""
    return int(text.replace(".", ""))
