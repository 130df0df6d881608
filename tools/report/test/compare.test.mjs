// Comparison pages (tools/quorrick-report --compare RUN_A RUN_B) of run folders written here
// with known differences, opened in Debian's chromium (headless): every table shows
// exactly the rows that changed, with their statuses and numbers worked out here from the
// scenario, largest change first; the budget names what grew by more than it; a file one
// run lacks leaves a note; launcher runs are compared process by process; no console
// error, no network request.
//   QJ_COMPARE_SCREENSHOT=<png> node --test tools/report/test/compare.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBrowser } from '../browser.mjs';

const TOOL = fileURLToPath(new URL('../../quorrick-report', import.meta.url));

let browser;
let work;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'quorrick-compare-'));
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const open = (path) => browser.open(path);

// --- Report files -----------------------------------------------------------------------
// Numbers of the status text and the trace reports have '.' between thousands.
const dotted = (n) => n.toLocaleString('en-US').replaceAll(',', '.');
const hex8 = (n) => '0x' + n.toString(16).padStart(8, '0');

function writeFiles(folder, files) {
  mkdirSync(folder, { recursive: true });
  for (const [name, lines] of Object.entries(files))
    writeFileSync(join(folder, name), lines.join('\n') + '\n');
}

// Quantities of names, traces, resources and sites: [bytes, peak bytes, blocks, peak blocks].
function statusText([bytes, blocks], names) {
  return [`TotalBytesAllocated:${dotted(bytes)} TotalAllocationCount:${dotted(blocks)}`,
    ...Object.entries(names).map(([name, [b, pb, n, pn]], i) =>
      `[${i + 1}] ${name} NumAllocs:${dotted(n)}(${dotted(pn)}) Bytes:${dotted(b)}(${dotted(pb)}) MinBlock:8 MaxBlock:${dotted(b)}`)];
}

function traceText(rows) {
  const entries = Object.entries(rows);
  return [`Total bytes allocated:${entries.reduce((sum, [, v]) => sum + v[0], 0)}`,
    ...entries.map(([name, [b, pb, n, pn]], i) =>
      `Bytes:${dotted(b)}(${dotted(pb)}) MinBlock:8 MaxBlock:${dotted(b)} NumAllocs:${dotted(n)}(${dotted(pn)})  ${name}  [${i + 1}]`)];
}

// The histogram counts blocks at their gross size: the requested size plus the overhead.
function histogramText(run) {
  const sizes = Object.entries(run.sizes).map(([s, v]) => [Number(s) + run.overhead, ...v])
    .sort((x, y) => x[0] - y[0]);
  return ['Allocations greater than 10000 bytes', `Current:${run.large[0]} Peak:${run.large[1]}`,
    `Total bytes allocated. Current:${run.histogramTotals[0]} Peak:${run.histogramTotals[1]}`, '',
    ...sizes.filter((s) => s[1]).map(([g, live, peak]) => `Size:${g} Current:${live} Peak:${peak}`),
    '', 'Blocks where current is zero', '',
    ...sizes.filter((s) => !s[1]).map(([g, , peak]) => `Size:${g} Peak:${peak}`)];
}

// A site's frames: [function, file], innermost first ('??' for a frame without debug
// information). Each build has its own addresses and lines; `shown` is each site's frames
// as the page shows them.
function leakText(sites, build) {
  const lines = ['# Leak report format v1.10', '# Symbolized: one frame per line, innermost first',
                 '', '# Module dump', `module /opt/demo ${hex8(0x400000 + build * 0x1000)} 0x00010000`,
                 '', '# Allocation history (leaks only)'];
  const shown = [];
  sites.forEach(([frames, [b, pb, n, pn]], s) => {
    lines.push(`alloc depth=${frames.length} peakSize=${pb} peakNumAllocs=${pn} currentNumAllocs=${n} currentTotalSize=${b} minAllocSize=8 maxAllocSize=${b}`);
    shown.push(frames.map(([fn, file], i) => {
      const address = 0x401000 + build * 0x1000 + 0x40 * s + 8 * i;
      const text = fn === '??' ? `?? [${file}]` : `${fn} at ${file}:${10 + 7 * build + s} [demo+0x${address.toString(16)}]`;
      lines.push(`    #${i} ${hex8(address)} ${fn === '??' ? '' : 'in '}${text}`);
      return text;
    }));
  });
  return { lines, shown };
}

function writeRun(folder, run) {
  const files = {
    'MemorySettings.dat': [run.settings],
    'status.txt': statusText(run.totals, run.names),
    'traceReport.txt': traceText(run.traces),
    'memoryHistogramAtExit.txt': histogramText(run),
    'leaks.symbolized.txt': leakText(run.sites, run.build).lines,
  };
  if (run.resources) files['resourcesAtShutdown.txt'] = traceText(run.resources);
  writeFiles(folder, files);
}

// --- The scenario -----------------------------------------------------------------------
const LIBC = ['??', 'libc.so.6+0x2724a'];
const SHADERS = [['loadShaders()', 'examples/demo.cpp'], ['main', 'examples/demo.cpp'], LIBC];
const MESH = [['makeMesh(int)', 'src/mesh.cpp'], ['main', 'examples/demo.cpp'], LIBC];
const NEW = [['newThing()', 'src/new.cpp'], ['main', 'examples/demo.cpp'], LIBC];
const OLD = [['oldThing()', 'src/old.cpp'], ['main', 'examples/demo.cpp'], LIBC];
const KEPT = [['keep()', 'src/keep.cpp'], ['main', 'examples/demo.cpp'], LIBC];
// A name that holds markup: it must show as text, in the budget's table too.
const MARKUP = 'net <i>&</i>';

// Blocks of run A carry 12 bytes beside the requested ones, run B's 16 (use_callstack):
// the requested sizes here are counted at other gross sizes in each run.
const RUN_A = {
  settings: 'use_callstack 0', overhead: 12, build: 0,
  totals: [24462, 4566],
  names: { terrain: [1000, 5000, 2, 4], sound: [3000, 6000, 3, 3], ui: [1234567, 2345678, 1, 1],
           old: [64, 64, 1, 1], pool: [500, 700, 1, 2], cache: [800, 900, 2, 3] },
  traces: { sound: [176400, 264600, 2, 3] },
  resources: { textures: [1000, 2000, 1, 1] },
  sizes: { 0: [0, 2], 16: [3, 5], 40: [2, 2], 100: [1, 1] }, large: [1, 3],
  histogramTotals: [5000, 90000],
  sites: [[SHADERS, [800, 1600, 2, 4]], [MESH, [300, 300, 3, 3]], [OLD, [32, 64, 1, 2]],
          [KEPT, [10, 10, 1, 1]]],
};
// Grew, shrank (terrain, sound), appeared, vanished (net, old), changed in a later
// quantity only (pool's peak, cache's blocks); resourcesAtShutdown.txt missing; two sites
// of makeMesh (two lines of it) summed.
const RUN_B = {
  settings: 'use_callstack 1', overhead: 16, build: 1,
  totals: [30000, 4570],
  names: { terrain: [2500, 5000, 3, 4], sound: [1000, 6000, 1, 3], ui: [1234567, 2345678, 1, 1],
           [MARKUP]: [4096, 8192, 2, 2], pool: [500, 900, 1, 3], cache: [800, 900, 1, 3] },
  traces: { sound: [176400, 264600, 2, 3], physics: [4096, 8192, 1, 2] },
  resources: null,
  sizes: { 0: [0, 2], 16: [3, 5], 24: [1, 1], 100: [4, 6] }, large: [2, 3],
  histogramTotals: [7000, 90000],
  sites: [[SHADERS, [2600, 2600, 4, 4]], [MESH, [200, 200, 2, 2]], [MESH, [250, 250, 3, 3]],
          [NEW, [64, 64, 1, 1]], [KEPT, [10, 10, 1, 1]]],
};
const BUDGET = 1500;

// --- What the page should show, worked out from the scenario ----------------------------
const number = (n) => n.toLocaleString('en-US');
const signed = (n) => (n > 0 ? '+' : '') + number(n);

// The rows that differ between two runs' values (key -> quantities): key, status and
// [A, B, change] per quantity, largest change first (of the first quantity, then the
// next; the scenario has no rows of equal changes); and how many rows are unchanged.
function diff(a, b) {
  const rows = [];
  let unchanged = 0;
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    const [va, vb] = [a[key], b[key]];
    const values = (va || vb).map((_, i) => {
      const [x, y] = [va ? va[i] : 0, vb ? vb[i] : 0];
      return [x, y, y - x];
    });
    const first = values.map((v) => v[2]).find((d) => d !== 0) ?? 0;
    let status;
    if (!va) status = 'appeared';
    else if (!vb) status = 'vanished';
    else if (first) status = first > 0 ? 'grew' : 'shrank';
    else { unchanged += 1; continue; }
    rows.push({ key, status, values });
  }
  const size = (r) => r.values.map((v) => Math.abs(v[2]));
  rows.sort((r, s) => size(s).map((x, i) => x - size(r)[i]).find((d) => d !== 0) ?? 0);
  return { rows, unchanged };
}

function bucketKey(size) {
  if (size === 0) return '0';
  let low = 1;
  while (low * 2 <= size) low *= 2;
  return low === 1 ? '1' : `${low}-${2 * low - 1}`;
}

function sizeValues(run, byBucket) {
  const values = {};
  for (const [size, [live, peak]] of Object.entries(run.sizes)) {
    const key = byBucket ? bucketKey(Number(size)) : size;
    const [l, p] = values[key] || [0, 0];
    values[key] = [l + live, p + peak];
  }
  values['gross 10,000 and above'] = run.large;
  return values;
}

// Sites by the functions and files of their frames, summed; the frames each shows (the
// first of its key in run B's report, else in A's).
function siteValues(run, shown) {
  const { shown: texts } = leakText(run.sites, run.build);
  const values = {};
  run.sites.forEach(([frames, v], s) => {
    const key = frames.map(([fn, file]) => (fn === '??' ? `?? [${file}]` : `${fn} at ${file}`)).join(' <- ');
    values[key] = (values[key] || [0, 0, 0, 0]).map((x, i) => x + v[i]);
    shown[key] ??= texts[s];
  });
  return values;
}

function expectedTables(a, b) {
  const totals = (run) => ({ 'live bytes': [run.totals[0]], 'live blocks': [run.totals[1]],
                             'histogram bytes': [run.histogramTotals[0]],
                             'histogram peak bytes': [run.histogramTotals[1]] });
  const frames = {};
  const sitesB = siteValues(b, frames);
  const sitesA = siteValues(a, frames);
  return {
    totals: { title: 'totals', ...diff(totals(a), totals(b)) },
    names: { title: 'memory names', ...diff(a.names, b.names) },
    traces: { title: 'traces', ...diff(a.traces, b.traces) },
    resources: { title: 'resources', missing: 'resourcesAtShutdown.txt' },
    buckets: diff(sizeValues(a, true), sizeValues(b, true)),
    sizes: diff(sizeValues(a, false), sizeValues(b, false)),
    sites: { title: 'leak report sites', frames, ...diff(sitesA, sitesB) },
  };
}

// A table's rows as the page should show them: each cell's text (a list of frames for a
// call stack) and class.
function expectedCells(table, frames) {
  return table.rows.map((r) => [
    [frames ? frames[r.key] : r.key, ''], [r.status, r.status],
    ...r.values.flatMap(([x, y, d]) => [[number(x), 'num'], [number(y), 'num'],
                                          [signed(d), d > 0 ? 'num grew' : d < 0 ? 'num shrank' : 'num']])]);
}

async function shownCells(page, id) {
  return page.$$eval(`#${id} tbody tr`, (rows) => rows.map((tr) => [...tr.cells].map((td) => {
    const items = td.querySelectorAll('li');
    return [items.length ? [...items].map((li) => li.textContent) : td.textContent, td.className];
  })));
}

// Byte quantities (bytes and peak bytes of names, traces, resources and sites; the byte
// totals) that grew by more than the budget, in the page's order.
function expectedOverBudget(tables, budget) {
  const over = [];
  for (const id of ['totals', 'names', 'traces', 'resources', 'sites']) {
    const t = tables[id];
    for (const r of t.rows || []) {
      if (id === 'totals' && !r.key.includes('bytes')) continue;
      const quantities = id === 'totals' ? [''] : ['bytes', 'peak bytes'];
      quantities.forEach((q, i) => {
        const [x, y, d] = r.values[i];
        if (d > budget) over.push([t.title, r.key, q, number(x), number(y), signed(d)]);
      });
    }
  }
  return over;
}

function compare(a, b, out, budget) {
  const env = { ...process.env, PYTHONDONTWRITEBYTECODE: '1' };
  delete env.QUORRICK_SETTINGS;
  const args = [TOOL, '--compare', a, b, '-o', out, '--fail-if-grows', String(budget)];
  const done = spawnSync('python3', args, { encoding: 'utf8', env });
  return { status: done.status, stdout: done.stdout, stderr: done.stderr };
}

test('two runs of known differences: every table, the budget, a missing file, the chart', async () => {
  const [a, b, out] = [join(work, 'a'), join(work, 'b'), join(work, 'compare.html')];
  writeRun(a, RUN_A);
  writeRun(b, RUN_B);
  const expected = expectedTables(RUN_A, RUN_B);
  const over = expectedOverBudget(expected, BUDGET);
  // The live bytes, histogram bytes, the markup name's bytes and peak, physics' bytes and
  // peak and loadShaders' bytes; terrain's +1,500 is not more than the budget.
  assert.equal(over.length, 7);

  const started = Date.now();
  const done = compare(a, b, out, BUDGET);
  assert.equal(done.status, 1, done.stderr);
  assert.equal(done.stdout, out + '\n');
  assert.equal(done.stderr.split('\n').filter((l) => l.startsWith('over budget: ')).length, over.length);

  const { page, errors } = await open(out);
  console.log(`compare page made and drawn in ${Date.now() - started} ms`);
  assert.equal(await page.textContent('#run-a'), a);
  assert.equal(await page.textContent('#run-b'), b);
  assert.equal(await page.$$eval('#compare-processes, section.process', (s) => s.length), 0);

  assert.equal(await page.getAttribute('#compare-budget', 'class'), 'present');
  assert.match(await page.textContent('#compare-budget .over'),
               new RegExp(`^${over.length} byte quantities grew by more than 1,500 bytes`));
  assert.deepEqual(await page.$$eval('#compare-budget-table tbody tr',
                                     (rows) => rows.map((tr) => [...tr.cells].map((td) => td.textContent))),
                   over);

  for (const [id, table] of Object.entries(expected)) {
    const section = `#p0-compare-${id}`;
    if (table.missing) {
      assert.equal(await page.getAttribute(section, 'class'), 'missing', id);
      assert.equal(await page.textContent(`${section} .note`),
                   `${table.missing} is missing in run B (${b}): nothing to compare.`);
      assert.equal(await page.$(`${section}-table`), null);
      continue;
    }
    assert.equal(await page.getAttribute(section, 'class'), 'present', id);
    assert.equal(await page.textContent(`${section} .counts`),
                 `${table.rows.length} changed, ${table.unchanged} unchanged.`, id);
    assert.deepEqual(await shownCells(page, `p0-compare-${id}-table`),
                     expectedCells(table, table.frames), id);
  }
  // A sanity check of the scenario against what it means to show.
  assert.deepEqual(expected.names.rows.map((r) => [r.key, r.status]),
                   [[MARKUP, 'appeared'], ['sound', 'shrank'], ['terrain', 'grew'], ['old', 'vanished'],
                    ['pool', 'grew'], ['cache', 'shrank']]);
  assert.deepEqual(expected.sizes.rows.map((r) => r.key), ['100', '40', '24', 'gross 10,000 and above']);

  // The buckets' chart: each run's live and peak blocks, the empty buckets between too.
  const chart = await page.evaluate(() => {
    const c = Chart.getChart(document.getElementById('p0-compare-buckets-chart'));
    return { labels: c.data.labels, sets: c.data.datasets.map((d) => [d.label, d.data]) };
  });
  assert.deepEqual(chart.labels, ['0', '1', '2\u20133', '4\u20137', '8\u201315', '16\u201331',
                                  '32\u201363', '64\u2013127', 'gross \u2265 10,000']);
  assert.deepEqual(chart.sets, [['live blocks A', [0, 0, 0, 0, 0, 3, 2, 1, 1]],
                                ['peak blocks A', [2, 0, 0, 0, 0, 5, 2, 1, 3]],
                                ['live blocks B', [0, 0, 0, 0, 0, 4, 0, 4, 2]],
                                ['peak blocks B', [2, 0, 0, 0, 0, 6, 0, 6, 3]]]);

  if (process.env.QJ_COMPARE_SCREENSHOT)
    await page.screenshot({ path: process.env.QJ_COMPARE_SCREENSHOT, fullPage: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test('launcher runs: processes matched by program, one that appeared and one that vanished', async () => {
  const [a, b, out] = [join(work, 'launch-a'), join(work, 'launch-b'), join(work, 'launch.html')];
  const proc = (run, program, pid, parent, command, names) =>
    writeFiles(join(run, `${program}.${pid}`), {
      'process.txt': [`program ${program}`, `pid ${pid}`, `parent ${parent}`, `command ${command}`],
      'status.txt': statusText([1000, 10], names),
    });
  writeFiles(a, { 'settings.txt': ['use_callstack 0'] });
  writeFiles(b, { 'settings.txt': ['use_callstack 0'] });
  const namesA = { pool: [100, 100, 1, 1], ui: [20, 20, 1, 1] };
  const namesB = { pool: [300, 300, 2, 2], ui: [20, 20, 1, 1] };
  proc(a, 'demo', 100, 1, 'demo --level 1', namesA);
  proc(a, 'sh', 130, 100, 'sh -c true', {});
  // B's other process has the lower pid: the main program is the one no other started.
  proc(b, 'demo', 400, 1, 'demo --level 2', namesB);
  proc(b, 'cc', 95, 400, 'cc -c x.c', {});

  const done = compare(a, b, out, 100000);
  assert.equal(done.status, 0, done.stderr);
  const { page, errors } = await open(out);
  assert.equal(await page.textContent('#compare-budget .within'),
               'No byte quantity grew by more than 100,000 bytes (--fail-if-grows).');
  assert.deepEqual(await page.$$eval('#compare-processes-table tbody tr',
                                     (rows) => rows.map((tr) => [...tr.cells].map((td) => td.textContent))),
                   [['demo', 'compared', 'demo.100', 'demo.400', 'demo --level 2'],
                    ['sh', 'vanished', 'sh.130', '', 'sh -c true'],
                    ['cc', 'appeared', '', 'cc.95', 'cc -c x.c']]);
  assert.equal(await page.getAttribute('#compare-processes-table a', 'href'), '#p0');
  assert.deepEqual(await page.$$eval('section.process', (s) => s.map((x) => [x.id, x.dataset.program])),
                   [['p0', 'demo']]);
  assert.equal(await page.textContent('#p0 > p:not(.command)'),
               'run A: folder demo.100 (pid 100); run B: folder demo.400 (pid 400)');

  const names = diff(namesA, namesB);
  assert.deepEqual(await shownCells(page, 'p0-compare-names-table'), expectedCells(names));
  // Both runs' totals from status.txt; the histogram's are missing in both.
  assert.equal(await page.getAttribute('#p0-compare-totals', 'class'), 'present');
  assert.equal(await page.textContent('#p0-compare-totals .note'),
               'memoryHistogramAtExit.txt is missing in both runs.');
  assert.equal(await page.textContent('#p0-compare-totals .counts'), 'No change, 2 unchanged.');
  assert.equal(await page.$('#p0-compare-totals-table'), null);
  for (const [id, file] of [['traces', 'traceReport.txt'], ['resources', 'resourcesAtShutdown.txt'],
                            ['buckets', 'memoryHistogramAtExit.txt'], ['sizes', 'memoryHistogramAtExit.txt'],
                            ['sites', 'leaks.txt']]) {
    assert.equal(await page.getAttribute(`#p0-compare-${id}`, 'class'), 'missing', id);
    assert.equal(await page.textContent(`#p0-compare-${id} .note`),
                 `${file} is missing in both runs: nothing to compare.`);
  }
  assert.equal(await page.$$eval('canvas', (c) => c.length), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
