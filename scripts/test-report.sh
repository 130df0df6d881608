#!/usr/bin/env bash
# The report page in a real browser: runs the demo (which writes its report page and the
# page of a launcher run), makes a page from a run folder holding only a status text and
# one of the demo's files with a copy of the tool that finds none of the page's libraries,
# runs sort under tools/quorrick-run, makes the page of a generated run of 100,000 sites (bench/report_page.py), and opens them
# in headless chromium (tools/report/test), which also makes and opens pages of names that
# hold markup and of two runs compared. The demo page's screenshot is kept in
# build/artifacts/report.png, the comparison page's in build/artifacts/compare.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-report-deps.sh --browser
work=$(mktemp -d /tmp/quorrick-report-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
bash scripts/demo.sh "$work/demo"
mkdir -p "$work/partial"
cp "$work/demo/status.txt" "$work/partial/"
partial=$(tools/quorrick-report "$work/partial")
# The tool beside no tools/report/node_modules: a page with notes in place of the charts.
mkdir -p "$work/bare/report" "$work/chartless"
cp tools/quorrick-report tools/symbolize_leaks.py tools/report_formats.py tools/report_data.py \
  tools/report_page.py "$work/bare/"
cp -r tools/report/templates "$work/bare/report/"
cp "$work/demo"/*.txt "$work/demo"/*.csv "$work/demo/MemorySettings.dat" "$work/chartless/"
chartless=$("$work/bare/quorrick-report" "$work/chartless" 2>/dev/null)
# A clean run of a program nobody here wrote, under the launcher, with the histogram and
# every allocation site: its page has every section it has data for.
seq 20000 | shuf --random-source=<(yes) >"$work/numbers.txt"
QUORRICK_SETTINGS="use_histogram 1 use_callstack 1 leakreport leaks.txt include_all 1" \
  tools/quorrick-run -o "$work/sort-run" sort -n "$work/numbers.txt" >/dev/null 2>&1
python3 bench/report_page.py --generate-only "$work/large" >/dev/null
large=$(tools/quorrick-report "$work/large")
mkdir -p build/artifacts
QJ_REPORT_FULL="$work/demo/report.html" QJ_REPORT_PARTIAL="$partial" \
  QJ_REPORT_LAUNCHER="$work/demo/launcher-run/report.html" QJ_REPORT_CHARTLESS="$chartless" \
  QJ_REPORT_LARGE="$large" QJ_REPORT_SORT="$work/sort-run/report.html" QJ_COMPARE_SCREENSHOT="$PWD/build/artifacts/compare.png" \
  QJ_SCREENSHOT="$PWD/build/artifacts/report.png" node --test tools/report/test/
echo "screenshot of the demo's report page: build/artifacts/report.png"
