// The report page's views: tools/quorrick-report puts this file into every page, after
// its data and the libraries it found (Chart.js for the charts, d3 and d3-flame-graph for
// the flame graphs). The data element holds JSON, or JSON packed with gzip and base64 on a
// large page. When everything is drawn, body gets data-ready="yes".
(async function () {
  const element = document.getElementById('report-data');
  const data = await readData(element);
  const frames = data.frames || [];
  const number = (v) => Number(v).toLocaleString('en-US');
  const palette = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b',
                   '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];

  async function readData(e) {
    if (e.dataset.encoding !== 'gzip-base64') return JSON.parse(e.textContent);
    const bytes = Uint8Array.from(atob(e.textContent.trim()), (c) => c.charCodeAt(0));
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
    return JSON.parse(await new Response(stream).text());
  }

  // --- The comparison page's pieces (tools/report_compare.py) -------------------------
  // Two table kinds: "delta", a signed change shown as +1,024 or -16 with the class grew
  // or shrank, sorted by its size whatever its sign (largest change first); "status", a
  // row's grew, shrank, appeared or vanished, with that word as its class.
  const changeCells = {
    delta: (td, v) => {
      td.className = v > 0 ? 'num grew' : v < 0 ? 'num shrank' : 'num';
      td.dataset.value = v;
      td.textContent = (v > 0 ? '+' : '') + number(v);
    },
    status: (td, v) => {
      td.className = v;
      td.textContent = v;
    },
  };
  // The chart "compare-buckets": live and peak blocks per requested-size bucket, run A's
  // and run B's bars side by side, each run's live blocks in front of its peak.
  function compareBuckets(canvas, c) {
    const bars = (run, color, light) => [
      {label: `live blocks ${run}`, data: c.live[run.toLowerCase()], backgroundColor: color,
       stack: run, order: 0, barPercentage: 0.55, categoryPercentage: 0.9},
      {label: `peak blocks ${run}`, data: c.peak[run.toLowerCase()], backgroundColor: light,
       stack: run, order: 1, barPercentage: 0.95, categoryPercentage: 0.9}
    ];
    new Chart(canvas, {
      type: 'bar',
      data: {labels: c.labels,
             datasets: [...bars('A', '#1f5fa8', 'rgba(31, 95, 168, 0.3)'),
                        ...bars('B', '#d9480f', 'rgba(217, 72, 15, 0.3)')]},
      options: {
        animation: false, maintainAspectRatio: false,
        interaction: {mode: 'index'},
        scales: {x: {title: {display: true, text: 'requested size (bytes)'}},
                 y: {stacked: false, beginAtZero: true, title: {display: true, text: 'blocks'}}}
      }
    });
  }

  // --- Charts -------------------------------------------------------------------------
  // Blocks per requested size, in power-of-two buckets: live blocks in front of the peak,
  // a switch for a logarithmic count axis, the gross sizes of each bucket in its tooltip.
  function sizes(canvas, s) {
    const chart = new Chart(canvas, {
      type: 'bar',
      data: {
        labels: s.labels,
        datasets: [
          {label: 'live blocks', data: s.live, backgroundColor: '#1f5fa8', order: 0,
           barPercentage: 0.55, categoryPercentage: 0.9},
          {label: 'peak blocks', data: s.peak, backgroundColor: 'rgba(255, 127, 14, 0.45)',
           order: 1, barPercentage: 0.95, categoryPercentage: 0.9}
        ]
      },
      options: {
        animation: false, maintainAspectRatio: false,
        datasets: {bar: {grouped: false}},
        plugins: {tooltip: {callbacks: {
          title: (items) => `requested ${items[0].label} bytes`,
          footer: (items) => `gross ${s.gross[items[0].dataIndex]} bytes (${s.overhead} bytes of guard words each)`
        }}},
        scales: {x: {title: {display: true, text: 'requested size (bytes)'}},
                 y: {type: 'linear', title: {display: true, text: 'blocks'}, beginAtZero: true}}
      }
    });
    const log = document.getElementById(canvas.id.replace(/-chart$/, '-log'));
    if (log) {
      log.addEventListener('change', () => {
        chart.options.scales.y.type = log.checked ? 'logarithmic' : 'linear';
        chart.update();
      });
    }
  }
  function perFrame(canvas, f) {
    new Chart(canvas, {
      type: 'line',
      data: {
        labels: f.frames,
        datasets: f.series.map((s, i) => ({
          label: s.name, data: s.bytes, borderColor: palette[i % palette.length],
          backgroundColor: palette[i % palette.length], tension: 0, pointRadius: 2,
          borderDash: s.name === 'total' ? [6, 3] : []
        }))
      },
      options: {animation: false, maintainAspectRatio: false,
                scales: {x: {title: {display: true, text: 'visual frame'}},
                         y: {title: {display: true, text: 'current bytes'}, beginAtZero: true}}}
    });
  }
  if (typeof Chart !== 'undefined') {
    for (const chart of data.charts) {
      const canvas = document.getElementById(chart.canvas);
      if (chart.kind === 'sizes') sizes(canvas, chart.data);
      else if (chart.kind === 'compare-buckets') compareBuckets(canvas, chart.data);
      else perFrame(canvas, chart.data);
    }
  }

  // --- Tables -------------------------------------------------------------------------
  // Each table shows its rows a page at a time, largest first by its sort column; a click
  // on a header sorts by that column (largest first, a second click reverses), the filter
  // box keeps the rows any of whose cells holds its text.
  const PAGE_ROWS = 100;
  function table(id, shape) {
    const t = document.getElementById(id);
    const view = document.getElementById(id + '-view');
    if (!t || !view) return; // its section has no data
    const filter = view.querySelector('input.filter');
    const status = view.querySelector('.status');
    const prev = view.querySelector('button.prev');
    const next = view.querySelector('button.next');
    const kinds = shape.columns.map((c) => c.kind);
    let rows = shape.rows;
    let shown = rows;
    let page = 0;
    let texts = null;
    const order = (column, down) => {
      const numeric = kinds[column] === 'num' || kinds[column] === 'delta';
      const size = kinds[column] === 'delta' ? Math.abs : Number;
      const sign = down ? -1 : 1;
      rows = rows.slice().sort((a, b) => sign * (numeric ? size(a[column]) - size(b[column])
                                                         : String(a[column]).localeCompare(String(b[column]))));
      texts = null;
    };
    const text = (row) => row.map((v, c) => kinds[c] === 'frames' ? v.map((i) => frames[i]).join('\n')
                                                                 : String(v)).join('\n').toLowerCase();
    const apply = () => {
      const term = filter.value.trim().toLowerCase();
      if (!term) {
        shown = rows;
      } else {
        if (!texts) texts = rows.map(text);
        shown = rows.filter((_, i) => texts[i].includes(term));
      }
      page = 0;
      draw();
    };
    const draw = () => {
      const pages = Math.max(1, Math.ceil(shown.length / PAGE_ROWS));
      page = Math.min(page, pages - 1);
      const first = page * PAGE_ROWS;
      const body = document.createElement('tbody');
      for (const row of shown.slice(first, first + PAGE_ROWS)) {
        const tr = body.insertRow();
        row.forEach((v, c) => {
          const td = tr.insertCell();
          if (kinds[c] === 'num') {
            td.className = 'num';
            td.dataset.value = v;
            td.textContent = number(v);
          } else if (changeCells[kinds[c]]) {
            changeCells[kinds[c]](td, v);
          } else if (kinds[c] === 'frames') {
            const ol = td.appendChild(document.createElement('ol'));
            ol.className = 'frames';
            for (const i of v.length ? v : [-1])
              ol.appendChild(document.createElement('li')).textContent = i < 0 ? '(no frames)' : frames[i];
          } else {
            td.textContent = v;
          }
        });
      }
      t.replaceChild(body, t.tBodies[0]);
      status.textContent = shown.length === 0 ? 'no rows' :
        `rows ${number(first + 1)}\u2013${number(Math.min(first + PAGE_ROWS, shown.length))} of ${number(shown.length)}` +
        (shown.length !== rows.length ? ` (filtered from ${number(rows.length)})` : '');
      prev.disabled = page === 0;
      next.disabled = page >= pages - 1;
    };
    t.querySelectorAll('th').forEach((th, column) => {
      th.addEventListener('click', () => {
        const down = th.dataset.order !== 'desc';
        t.querySelectorAll('th').forEach((h) => { delete h.dataset.order; });
        th.dataset.order = down ? 'desc' : 'asc';
        order(column, down);
        apply();
      });
    });
    filter.addEventListener('input', apply);
    prev.addEventListener('click', () => { page -= 1; draw(); });
    next.addEventListener('click', () => { page += 1; draw(); });
    order(shape.sort, true);
    apply();
  }
  for (const [id, shape] of Object.entries(data.tables)) table(id, shape);

  // --- Flame graphs -------------------------------------------------------------------
  // Bytes by call stack, the outermost frame at the bottom: a click on a frame zooms to
  // it, the buttons switch between current and peak bytes and back to the whole.
  function flame(f) {
    const holder = document.getElementById(f.element);
    const details = document.getElementById(f.element + '-details');
    const base = f.element.replace(/-graph$/, ''); // the section's controls: BASE-views, BASE-reset
    let graph = null;
    const show = (view) => {
      holder.replaceChildren();
      graph = flamegraph.default()
        .width(holder.clientWidth || 1200)
        .cellHeight(18)
        .transitionDuration(0)
        .minFrameSize(1)
        .sort(true)
        .setLabelHandler((d) => `${d.data.title}: ${number(d.value)} bytes ` +
                                `(${(100 * d.value / f.views[view].value).toFixed(2)}%)`)
        .setDetailsElement(details);
      d3.select(holder).datum(f.views[view]).call(graph);
      holder.dataset.view = view;
      holder.dataset.total = f.views[view].value;
    };
    document.querySelectorAll(`#${base}-views input`).forEach((input) => {
      input.addEventListener('change', () => { if (input.checked) show(input.value); });
    });
    const reset = document.getElementById(base + '-reset');
    if (reset) reset.addEventListener('click', () => graph && graph.resetZoom());
    show('current');
  }
  if (typeof flamegraph !== 'undefined' && typeof d3 !== 'undefined' && flamegraph.default)
    for (const f of data.flames) flame(f);

  document.body.dataset.ready = 'yes';
})().catch((e) => {
  document.body.dataset.ready = 'failed';
  throw e;
});
