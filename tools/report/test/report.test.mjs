// Opens report pages made by tools/quorrick-report in Debian's chromium (headless) and
// checks what a person would see: no console error, every section that has a file shows
// its data (the size chart's buckets and the flame graph's totals computed here from the
// run's files), missing files leave a note naming the setting that fills the section,
// tables sort, filter and page, a launcher run shows its process with the error report, a
// page made without the charting libraries has notes in their place, and a run of
// 100,000 sites gives a page that opens (its load time printed, not judged: that is
// bench/report_page.py's).
//   QJ_REPORT_FULL=<demo run>/report.html QJ_REPORT_PARTIAL=<page of a run with only
//   status.txt> QJ_REPORT_LAUNCHER=<the demo's launcher run>/report.html
//   QJ_REPORT_CHARTLESS=<page of the demo's files made without the libraries>
//   QJ_REPORT_LARGE=<page of bench/report_page.py's generated run>
//   QJ_REPORT_SORT=<page of a clean launcher run of sort, histogram and all sites on>
//   QJ_SCREENSHOT=<png> node --test tools/report/test/
// One more page it makes itself, with tools/quorrick-report, from a launcher run whose names,
// commands, frames and messages hold markup: all of it must show as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBrowser } from '../browser.mjs';

const SECTIONS = ['summary', 'sizes', 'frames', 'names', 'traces', 'resources', 'flame', 'leaks',
                  'churn'];

// The sums of a leak report's current and peak bytes over its sites.
function leakSums(path) {
  let current = 0, peak = 0, sites = 0;
  for (const line of readFileSync(path, 'utf8').split('\n')) {
    if (!line.startsWith('alloc ')) continue;
    sites += 1;
    current += Number(/ currentTotalSize=(\d+)/.exec(line)[1]);
    peak += Number(/ peakSize=(\d+)/.exec(line)[1]);
  }
  return { current, peak, sites };
}

// The flame graph's drawn total, in the view `view` (current or peak).
async function flameTotal(page, prefix, view) {
  await page.check(`#${prefix}flame-views input[value=${view}]`);
  return page.evaluate((id) => {
    const holder = document.getElementById(id);
    return { view: holder.dataset.view, total: Number(holder.dataset.total),
             root: d3.select(holder).datum().value };
  }, `${prefix}flame-graph`);
}

// The status line of a table's pager.
const pagerStatus = (page, id) => page.textContent(`#${id}-view .status`);

let browser;

before(async () => {
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
});

const open = (path) => browser.open(path);

test('demo page: every section shows its data, no console error', async () => {
  const { page, errors } = await open(process.env.QJ_REPORT_FULL);
  const run = dirname(process.env.QJ_REPORT_FULL);
  if (process.env.QJ_SCREENSHOT)
    await page.screenshot({ path: process.env.QJ_SCREENSHOT, fullPage: true });
  for (const id of SECTIONS)
    assert.equal(await page.getAttribute(`#${id}`, 'class'), 'present', `section ${id}`);

  // The size chart: the histogram's gross sizes less the demo's guard words (its settings
  // turn on the site word and the trace word beside the default used tag, header word and
  // four-byte tail guard: 5 words), in power-of-two buckets of the requested size.
  const settings = readFileSync(join(run, 'MemorySettings.dat'), 'utf8');
  for (const key of ['use_callstack 1', 'use_traceIdentifiers 1']) assert.match(settings, new RegExp(key));
  const overhead = 20;
  const histogram = readFileSync(join(run, 'memoryHistogramAtExit.txt'), 'utf8');
  const expected = new Map();
  let sizes = 0;
  for (const m of histogram.matchAll(/^Size:(\d+)(?: Current:(\d+))? Peak:(\d+)$/gm)) {
    const requested = Number(m[1]) - overhead;
    let low = 0, high = 0;
    if (requested > 0) {
      low = 2 ** Math.floor(Math.log2(requested));
      high = 2 * low - 1;
    }
    const label = low === high ? String(low) : `${low.toLocaleString('en-US')}\u2013${high.toLocaleString('en-US')}`;
    const b = expected.get(label) || { live: 0, peak: 0 };
    b.live += Number(m[2] || 0);
    b.peak += Number(m[3]);
    expected.set(label, b);
    sizes += 1;
  }
  const large = /^Allocations greater than (\d+) bytes\nCurrent:(\d+) Peak:(\d+)$/m.exec(histogram);
  expected.set(`\u2265 ${(Number(large[1]) - overhead).toLocaleString('en-US')}`,
               { live: Number(large[2]), peak: Number(large[3]) });
  const chart = await page.evaluate(() => {
    const c = Chart.getChart(document.getElementById('sizes-chart'));
    return { labels: c.data.labels, sets: c.data.datasets.map((d) => ({ label: d.label, data: d.data })),
             y: c.options.scales.y.type };
  });
  assert.deepEqual(chart.sets.map((s) => s.label), ['live blocks', 'peak blocks']);
  const drawn = new Map(chart.labels.map((l, i) => [l, { live: chart.sets[0].data[i], peak: chart.sets[1].data[i] }]));
  for (const [label, counts] of drawn)
    if (!expected.has(label)) assert.deepEqual(counts, { live: 0, peak: 0 }, `empty bucket ${label}`);
  for (const [label, counts] of expected) assert.deepEqual(drawn.get(label), counts, `bucket ${label}`);
  assert.equal(chart.y, 'linear');
  await page.check('#sizes-log');
  assert.equal(await page.evaluate(() => Chart.getChart(document.getElementById('sizes-chart')).options.scales.y.type),
               'logarithmic');
  // Every size one click away, a hundred rows a page, the most live bytes first.
  assert.equal(await page.isVisible('#sizes-table'), false);
  await page.click('#sizes-exact summary');
  assert.equal(await page.isVisible('#sizes-table'), true);
  const total = sizes.toLocaleString('en-US');
  assert.equal(await pagerStatus(page, 'sizes-table'), `rows 1\u2013100 of ${total}`);
  await page.click('#sizes-table-view button.next');
  assert.equal(await pagerStatus(page, 'sizes-table'), `rows 101\u2013200 of ${total}`);
  const liveBytes = await page.$$eval('#sizes-table tbody tr td:nth-child(5)', (c) => c.map((x) => Number(x.dataset.value)));
  assert.deepEqual(liveBytes, [...liveBytes].sort((a, b) => b - a));

  const frames = await page.evaluate(() => {
    const c = Chart.getChart(document.getElementById('frames-chart'));
    return { labels: c.data.labels.length, lines: c.data.datasets.map((d) => d.label) };
  });
  assert.ok(frames.labels >= 8, 'one point per visual frame');
  for (const name of ['terrain', 'sound', 'physics', 'total'])
    assert.ok(frames.lines.includes(name), `line for ${name} in ${frames.lines}`);

  const rows = async (id) => page.$$eval(`#${id} tbody tr`, (r) => r.length);
  assert.equal(await rows('names-table'), 4);
  assert.equal(await rows('traces-table'), 2);
  assert.equal(await rows('resources-table'), 2);
  assert.ok(await rows('leaks-table') >= 3);
  assert.ok(await rows('churn-table') >= 3);
  // Symbolized frames: function names and source lines of the demo.
  const leakFrames = await page.textContent('#leaks-table');
  assert.match(leakFrames, /loadShaders/);
  assert.match(leakFrames, /demo_host\.cpp:\d+/);
  const churnFrames = await page.textContent('#churn-table');
  assert.match(churnFrames, /physicsThread/);
  assert.match(churnFrames, /demo_host\.cpp:\d+/);
  for (const id of ['leaks', 'churn'])
    assert.equal(await page.$$eval(`#${id} .note`, (n) => n.length), 0, `${id}: symbolized`);
  assert.equal(await page.getAttribute('#leaks .source a', 'href'), 'leaks.symbolized.txt');

  // The flame graph: its totals are the leak report's, in both views; a click zooms.
  const sums = leakSums(join(run, 'leaks.symbolized.txt'));
  assert.deepEqual(await flameTotal(page, '', 'peak'), { view: 'peak', total: sums.peak, root: sums.peak });
  assert.deepEqual(await flameTotal(page, '', 'current'), { view: 'current', total: sums.current, root: sums.current });
  // The frames' widths once the graph's transitions have ended (d3 keeps an element's
  // scheduled transitions in its __transition until they end).
  const widths = async () => {
    await page.waitForFunction(() => [...document.querySelectorAll('#flame-graph *')]
      .every((e) => e.__transition === undefined));
    return page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#flame-graph g.frame')]
      .map((g) => [g.getAttribute('name'), Number(g.querySelector('rect').getAttribute('width'))])));
  };
  const shaders = (w) => Object.entries(w).find(([n]) => n.includes('loadShaders'))[1];
  const before = await widths();
  assert.ok(shaders(before) < before.all / 2, 'loadShaders holds a small share');
  await page.click('#flame-graph g.frame[name*="loadShaders"]');
  const zoomed = await widths();
  assert.ok(Math.abs(shaders(zoomed) - zoomed.all) < 1, 'the frame clicked spans the graph');
  await page.click('#flame-reset');
  assert.deepEqual(await widths(), before);

  // The filter keeps the sites one of whose frames holds its text.
  await page.fill('#leaks-table-view input.filter', 'loadshaders');
  assert.equal(await rows('leaks-table'), 1);
  assert.equal(await pagerStatus(page, 'leaks-table'), `rows 1\u20131 of 1 (filtered from ${sums.sites})`);
  assert.match(await page.textContent('#leaks-table'), /loadShaders/);
  await page.fill('#leaks-table-view input.filter', '');
  assert.equal(await rows('leaks-table'), sums.sites);

  // Sorting: a click on "bytes" orders the memory names by bytes, largest first.
  await page.click('#names-table th:nth-child(3)');
  const bytes = await page.$$eval('#names-table tbody tr td:nth-child(3)', (c) => c.map((x) => Number(x.dataset.value)));
  assert.deepEqual(bytes, [...bytes].sort((a, b) => b - a));
  await page.click('#names-table th:nth-child(3)');
  const again = await page.$$eval('#names-table tbody tr td:nth-child(3)', (c) => c.map((x) => Number(x.dataset.value)));
  assert.deepEqual(again, [...bytes].reverse());

  assert.deepEqual(errors, []);
  await page.close();
});

test('a run of 100,000 sites: the page opens with every view, its tables paged', async () => {
  const path = process.env.QJ_REPORT_LARGE;
  const start = Date.now();
  const { page, errors } = await open(path);
  console.log(`# 100,000-site page: ${(statSync(path).size / 1e6).toFixed(2)} MB, drawn in ${Date.now() - start} ms`);
  const sums = leakSums(join(dirname(path), 'leaks.symbolized.txt'));
  assert.equal(sums.sites, 100000);
  assert.deepEqual(await flameTotal(page, '', 'current'), { view: 'current', total: sums.current, root: sums.current });
  assert.deepEqual(await flameTotal(page, '', 'peak'), { view: 'peak', total: sums.peak, root: sums.peak });
  assert.match(await page.textContent('#leaks'), /100,000 sites, largest first\. This page holds the 20,000 largest/);
  assert.equal(await pagerStatus(page, 'leaks-table'), 'rows 1\u2013100 of 20,000');
  const first = await page.$$eval('#leaks-table tbody tr td:nth-child(1)', (c) => c.map((x) => Number(x.dataset.value)));
  assert.equal(first.length, 100);
  assert.deepEqual(first, [...first].sort((a, b) => b - a));
  await page.fill('#leaks-table-view input.filter', 'Function1234(');
  const found = await page.$$eval('#leaks-table tbody tr', (r) => r.map((x) => x.textContent));
  assert.ok(found.length > 0);
  for (const row of found) assert.match(row, /Function1234\(/);
  assert.equal(await page.getAttribute('#leaks .source a', 'href'), 'leaks.symbolized.txt');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a run with only status.txt: the other sections are left out with a note', async () => {
  const { page, errors } = await open(process.env.QJ_REPORT_PARTIAL);
  assert.equal(await page.getAttribute('#summary', 'class'), 'present');
  assert.equal(await page.getAttribute('#names', 'class'), 'present');
  // Each note names the file and what fills the section.
  for (const [id, fills] of [['sizes', /use_histogram 1/], ['frames', /frame_memory_csv NAME/],
                             ['traces', /use_traceIdentifiers 1/], ['resources', /resource/],
                             ['flame', /use_callstack 1 and leakreport NAME/],
                             ['leaks', /use_callstack 1 and leakreport NAME/], ['churn', /churn export/]]) {
    assert.equal(await page.getAttribute(`#${id}`, 'class'), 'missing', `section ${id}`);
    const note = await page.textContent(`#${id} .note`);
    assert.match(note, /not found/);
    assert.match(note, fills, `${id}: ${note}`);
  }
  assert.equal(await page.$$eval('canvas', (c) => c.length), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('launcher run: the process, its error report with the symbolized site', async () => {
  const { page, errors } = await open(process.env.QJ_REPORT_LAUNCHER);
  const groups = await page.$$eval('section.process', (g) => g.map((s) => [s.id, s.dataset.program, s.className]));
  assert.deepEqual(groups, [['p0', 'planted_bug', 'process failed']]);
  assert.equal(await page.$$eval('#processes-table tbody tr', (r) => r.length), 1);
  assert.match(await page.textContent('#p0 h2'), /^planted_bug \(pid \d+\)$/);
  assert.match(await page.textContent('#p0 .command'), /examples\/planted_bug/);
  assert.equal(await page.getAttribute('#p0-error', 'class'), 'present');
  assert.match(await page.textContent('#p0-error .message'),
               /^QJ7 Memory Error: .*tailguard: block tail corruption detected/);
  assert.match(await page.textContent('#p0-error'), /Block 0x[0-9a-f]+ \(6 bytes\)/);
  const site = await page.$$eval('#p0-error ol.frames li', (l) => l.map((x) => x.textContent));
  assert.match(site[0], /copyName\(char const\*\) at \S*planted_bug\.cpp:\d+/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a clean launcher run: every section it has data for, notes naming what fills the others', async () => {
  const path = process.env.QJ_REPORT_SORT;
  const { page, errors } = await open(path);
  assert.equal(await page.$$eval('section.process', (g) => g.length), 1);
  assert.equal(await page.getAttribute('#p0', 'data-program'), 'sort');
  for (const id of ['summary', 'sizes', 'flame', 'leaks'])
    assert.equal(await page.getAttribute(`#p0-${id}`, 'class'), 'present', `section ${id}`);
  for (const [id, fills] of [['frames', /frame_memory_csv NAME/], ['names', /use_traceIdentifiers 1/],
                             ['traces', /use_traceIdentifiers 1/], ['churn', /churn export/]]) {
    assert.equal(await page.getAttribute(`#p0-${id}`, 'class'), 'missing', `section ${id}`);
    assert.match(await page.textContent(`#p0-${id} .note`), fills);
  }
  // The process's folder holds the reports the sections show.
  const folder = join(dirname(path), await page.textContent('#p0 > p:not(.command) code'));
  const sums = leakSums(join(folder, 'leaks.symbolized.txt'));
  assert.deepEqual(await flameTotal(page, 'p0-', 'current'), { view: 'current', total: sums.current, root: sums.current });
  assert.deepEqual(await flameTotal(page, 'p0-', 'peak'), { view: 'peak', total: sums.peak, root: sums.peak });
  const histogram = readFileSync(join(folder, 'memoryHistogramAtExit.txt'), 'utf8');
  let peak = 0;
  for (const m of histogram.matchAll(/^Size:\d+(?: Current:\d+)? Peak:(\d+)$/gm)) peak += Number(m[1]);
  peak += Number(/^Allocations greater than \d+ bytes\nCurrent:\d+ Peak:(\d+)$/m.exec(histogram)[1]);
  const drawn = await page.evaluate(() => Chart.getChart(document.getElementById('p0-sizes-chart')).data.datasets[1].data);
  assert.equal(drawn.reduce((a, b) => a + b, 0), peak);
  assert.equal(await page.getAttribute('#p0-leaks .source a', 'href'),
               `${await page.textContent('#p0 > p:not(.command) code')}/leaks.symbolized.txt`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a page made without the libraries: notes in place of the charts and flame graph', async () => {
  const { page, errors } = await open(process.env.QJ_REPORT_CHARTLESS);
  for (const id of ['sizes', 'frames']) {
    assert.equal(await page.getAttribute(`#${id}`, 'class'), 'present', `section ${id}`);
    assert.match(await page.textContent(`#${id} .note`), /Chart\.js is not installed/);
  }
  assert.equal(await page.getAttribute('#flame', 'class'), 'present');
  assert.match(await page.textContent('#flame'), /d3-flame-graph is not installed/);
  assert.equal(await page.$$eval('canvas, svg', (c) => c.length), 0);
  assert.equal(await page.$$eval('#names-table tbody tr', (r) => r.length), 4);
  await page.click('#sizes-exact summary');
  assert.match(await pagerStatus(page, 'sizes-table'), /^rows 1\u2013100 of /);
  assert.deepEqual(errors, []);
  await page.close();
});

test('names, commands, frames and messages that hold markup show as text', async () => {
  const program = '<i>"prog"</i> & \'co\'';
  const command = 'prog --title="<script>alert(1)</script>" a&b';
  const names = ['<script>alert(2)</script>', 'a & b "q" \'x\' </td>'];
  // The memory name of a line of the per-frame chart: its data is a script element's text.
  const line = '</script><script>alert(3)</script>';
  const frame = '#0 0x00001100 in f<std::vector<int>&>(char const*) at a&b.cpp:3 [prog+0x100]';
  const message = 'QJ7 Memory Error: <img src=x onerror=alert(4)> & more';
  const run = mkdtempSync(join(tmpdir(), 'quorrick-markup-'));
  try {
    const folder = join(run, 'prog.42');
    mkdirSync(folder);
    const write = (name, lines) => writeFileSync(join(folder, name), lines.join('\n') + '\n');
    write('process.txt', [`program ${program}`, 'pid 42', 'parent 1', 'directory /tmp/<d>&',
                          `command ${command}`]);
    write('status.txt', ['TotalBytesAllocated:1.234 TotalAllocationCount:5',
      ...names.map((n, i) => `[${i}] ${n} NumAllocs:1(2) Bytes:3(4) MinBlock:5 MaxBlock:6`)]);
    write('frameMemory.csv', [`frame,${line}_bytes,total_bytes`, '0,1,1', '1,2,2']);
    write('leaks.symbolized.txt', ['# Leak report format v1.10',
      'alloc depth=1 peakSize=8 peakNumAllocs=1 currentNumAllocs=1 currentTotalSize=8 minAllocSize=8 maxAllocSize=8',
      `    ${frame}`]);
    write('error.txt', [message, `program ${program} pid 42`, 'pointer 0x10 size 6',
                        'allocated at', '0x1100']);
    write('error.symbolized.txt', [message, `program ${program} pid 42`, 'pointer 0x10 size 6',
                                   'allocated at', `    ${frame}`]);
    const tool = fileURLToPath(new URL('../../quorrick-report', import.meta.url));
    const path = execFileSync('python3', [tool, run], { encoding: 'utf8' }).trim();

    const { page, errors } = await open(path);
    // The page's own scripts only: its data, Chart.js, d3 with the flame graph, its script.
    assert.equal(await page.$$eval('script', (s) => s.length), 4);
    assert.equal(await page.getAttribute('#p0', 'data-program'), program);
    assert.equal(await page.textContent('#p0 h2'), `${program} (pid 42)`);
    assert.equal(await page.textContent('#p0 .command'), command);
    assert.match(await page.textContent('#p0 > p:not(.command)'), /; directory \/tmp\/<d>&$/);
    assert.deepEqual(await page.$$eval('#processes-table td', (c) => [c[0].textContent, c[4].textContent]),
                     [program, command]);
    assert.deepEqual(await page.$$eval('#p0-names-table td:nth-child(2)', (c) => c.map((x) => x.textContent)),
                     names);
    assert.deepEqual(await page.evaluate(() =>
      Chart.getChart(document.getElementById('p0-frames-chart')).data.datasets.map((d) => d.label)),
                     [line, 'total']);
    // A table's frame without its index and address, which the list and the module say.
    assert.deepEqual(await page.$$eval('#p0-leaks-table ol.frames li', (l) => l.map((x) => x.textContent)),
                     [frame.replace(/^#0 0x00001100 in /, '')]);
    assert.equal(await page.getAttribute('#p0-flame-graph g.frame:not([name=all])', 'name'),
                 'f<std::vector<int>&>(char const*)');
    assert.equal(await page.textContent('#p0-error .message'), message);
    assert.deepEqual(await page.$$eval('#p0-error ol.frames li', (l) => l.map((x) => x.textContent)),
                     [frame]);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    rmSync(run, { recursive: true, force: true });
  }
});
