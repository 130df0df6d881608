// The report page's charts (when Chart.js is on the page) and sortable tables:
// tools/quorrick-report puts this file into every page, after the data and Chart.js.
(function () {
  const data = JSON.parse(document.getElementById('report-data').textContent);
  const palette = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b',
                   '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
  function sizes(canvas, histogram) {
    new Chart(canvas, {
      type: 'bar',
      data: {
        labels: histogram.sizes,
        datasets: [
          {label: 'live blocks', data: histogram.current, backgroundColor: '#1f77b4'},
          {label: 'peak blocks', data: histogram.peak, backgroundColor: '#ff7f0e'}
        ]
      },
      options: {animation: false, maintainAspectRatio: false,
                scales: {x: {title: {display: true, text: 'block size (bytes)'}},
                         y: {title: {display: true, text: 'blocks'}, beginAtZero: true}}}
    });
  }
  function frames(canvas, frames) {
    new Chart(canvas, {
      type: 'line',
      data: {
        labels: frames.frames,
        datasets: frames.series.map((s, i) => ({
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
      else frames(canvas, chart.data);
    }
  }
  // Sortable tables: a click on a header sorts by that column, a second click reverses.
  document.querySelectorAll('table.sortable').forEach(function (t) {
    t.querySelectorAll('th').forEach(function (th, column) {
      th.addEventListener('click', function () {
        const numeric = th.dataset.type === 'num';
        const down = th.dataset.order !== 'desc';
        t.querySelectorAll('th').forEach(h => { delete h.dataset.order; });
        th.dataset.order = down ? 'desc' : 'asc';
        const body = t.tBodies[0];
        const rows = Array.from(body.rows);
        rows.sort(function (a, b) {
          const x = a.cells[column], y = b.cells[column];
          const r = numeric ? Number(x.dataset.value) - Number(y.dataset.value)
                            : x.textContent.localeCompare(y.textContent);
          return down ? -r : r;
        });
        rows.forEach(r => body.appendChild(r));
      });
    });
  });
  document.body.dataset.ready = 'yes';
})();
