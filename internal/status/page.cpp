// The built-in files of the status page. The script draws everything from
// "/statusz" with DOM calls that set text, never markup, so that no text the
// service reports can turn into page content.
#include "internal/status/status.h"

namespace dpx::status {

// The element ids here are a contract with PageScript, which looks elements up by id. If render
// meets a missing id, the lookup gives null and the rest of that update is skipped. Table columns
// are matched by position: render appends six cells per source row and eleven per destination row,
// so a header moved here needs its cell call moved there. The rows themselves go into the empty
// tbody elements.
std::string_view PageHTML() {
  // The texts in the markup are what a reader sees before the first successful poll: the badge
  // says "loading", the error line is hidden, and the baseline reads "not yet detected" until the
  // service reports one. The script tag comes last in the body because the script polls as soon as
  // it is loaded and needs the elements above it to exist. Script and style stay in their own
  // files, since the Content-Security-Policy sent with the page would block them inline.
  return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>dpx_ztr status</title>
<link rel="icon" href="/favicon.ico" type="image/svg+xml">
<link rel="stylesheet" href="/status.css">
</head>
<body>
<header>
  <h1><span id="service-name">dpx_ztr</span> <span id="identity"></span></h1>
  <span id="ready" class="badge">loading</span>
  <span id="updated" class="muted"></span>
</header>
<p id="error" class="error" hidden></p>
<main>
<section>
  <h2>Service</h2>
  <dl>
    <dt>Version</dt><dd id="version"></dd>
    <dt>Built</dt><dd id="build-date"></dd>
    <dt>Started</dt><dd id="started"></dd>
    <dt>Uptime</dt><dd id="uptime"></dd>
  </dl>
  <ul id="conditions" class="conditions"></ul>
</section>
<section>
  <h2>Baseline</h2>
  <dl>
    <dt>Baseline</dt><dd id="baseline-version">not yet detected</dd>
    <dt>Detected</dt><dd id="baseline-detected"></dd>
    <dt>From</dt><dd id="baseline-sender"></dd>
    <dt>Frame source</dt><dd id="frame-source"></dd>
  </dl>
</section>
<section class="wide">
  <h2>Sources</h2>
  <table id="sources">
    <thead><tr><th>Source</th><th>Rate/s</th><th>Items</th><th>Last item</th><th>Failures</th><th>Last failure</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section class="wide">
  <h2>Destinations</h2>
  <table id="destinations">
    <thead><tr><th>Destination</th><th>Target</th><th>State</th><th>Sends/s</th><th>Sent</th><th>Failed</th><th>Last success</th><th>Last failure</th><th>Reason</th><th>Backlog</th><th>Oldest</th></tr></thead>
    <tbody></tbody>
  </table>
  <p id="outbox-note" class="muted"></p>
</section>
<section class="wide">
  <h2>Last 15 minutes</h2>
  <div class="charts">
    <figure><figcaption>Frames/s</figcaption><svg id="chart-frames" viewBox="0 0 300 110" role="img"></svg></figure>
    <figure><figcaption>Sends/s per destination</figcaption><svg id="chart-sends" viewBox="0 0 300 110" role="img"></svg></figure>
    <figure><figcaption>Outbox backlog (messages)</figcaption><svg id="chart-backlog" viewBox="0 0 300 110" role="img"></svg></figure>
  </div>
  <ul id="legend" class="legend"></ul>
</section>
</main>
<script src="/status.js"></script>
</body>
</html>
)html";
}

// The script calls poll once at load and then every 2 s. A good answer goes to render, which
// clears and rebuilds the lists, table rows and charts. A failed request, a status outside 2xx,
// bad JSON or an exception inside render all end in the same catch: the error line appears, what
// was drawn before stays, and the next good poll hides the line again. Ages are counted from the
// service's own "now", so a wrong clock in the browser does not shift them. A null baseline leaves
// the previous baseline text in place.
std::string_view PageScript() {
  // In chart, ages are zero or negative seconds: -450 gives x = 300 - 150 = 150, the middle, and 0
  // the right edge. The largest value lands at y = 14, below the axis text, and zero at y = 108. A
  // maximum of zero is raised to 1 to avoid dividing by zero. In duration, 90061 s becomes "1 d 1
  // h 1 min 1 s", and ago turns 5400 s into "1.5 h ago". Legend and sends chart walk the same
  // object in the same order, so index i gives both the same colour class.
  return R"js('use strict';
(function () {
  const SVG = 'http://www.w3.org/2000/svg';
  const WINDOW = 900;  // seconds drawn
  const $ = (id) => document.getElementById(id);
  const text = (id, value) => { $(id).textContent = value; };

  function ago(iso, now) {
    if (!iso) return 'never';
    const s = Math.max(0, (Date.parse(now) - Date.parse(iso)) / 1000);
    if (s < 60) return s.toFixed(0) + ' s ago';
    if (s < 3600) return (s / 60).toFixed(0) + ' min ago';
    return (s / 3600).toFixed(1) + ' h ago';
  }
  function duration(s) {
    const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600);
    const m = Math.floor(s % 3600 / 60), r = Math.floor(s % 60);
    return (d ? d + ' d ' : '') + (d || h ? h + ' h ' : '') + m + ' min ' + r + ' s';
  }
  function cell(row, value, cls) {
    const td = document.createElement('td');
    td.textContent = value;
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); }

  // One polyline per series on a shared scale; x from the seconds ago.
  function chart(svg, ages, series) {
    clear(svg);
    let max = 0;
    for (const s of series) for (const v of s.values) max = Math.max(max, v);
    if (max <= 0) max = 1;
    const axis = document.createElementNS(SVG, 'text');
    axis.setAttribute('x', '2');
    axis.setAttribute('y', '10');
    axis.setAttribute('class', 'axis');
    axis.textContent = 'max ' + (Math.round(max * 100) / 100);
    svg.appendChild(axis);
    series.forEach((s, i) => {
      const pts = [];
      s.values.forEach((v, k) => {
        const x = 300 + (ages[k] / WINDOW) * 300;
        const y = 108 - (v / max) * 94;
        pts.push(x.toFixed(1) + ',' + y.toFixed(1));
      });
      const line = document.createElementNS(SVG, 'polyline');
      line.setAttribute('points', pts.join(' '));
      line.setAttribute('class', 'series s' + (i % 8));
      line.setAttribute('data-series', s.name);
      svg.appendChild(line);
    });
  }

  function render(st) {
    text('service-name', st.service.name);
    text('identity', st.service.type + ' ' + st.service.number);
    text('version', st.service.version);
    text('build-date', st.service.build_date);
    text('started', st.service.started);
    text('uptime', duration(st.service.uptime_seconds));
    text('updated', 'updated ' + st.now);
    const ready = $('ready');
    ready.textContent = st.ready ? 'ready' : 'not ready';
    ready.className = 'badge ' + (st.ready ? 'ok' : 'bad');
    const conds = $('conditions');
    clear(conds);
    for (const [name, ok] of Object.entries(st.readiness_conditions)) {
      const li = document.createElement('li');
      li.textContent = name + ': ' + (ok ? 'ready' : 'not ready');
      li.className = ok ? 'ok' : 'bad';
      li.setAttribute('data-condition', name);
      conds.appendChild(li);
    }
    if (st.baseline) {
      text('baseline-version', st.baseline.version);
      text('baseline-detected', st.baseline.detected_at + ' (' + ago(st.baseline.detected_at, st.now) + ')');
      text('baseline-sender', st.baseline.sender);
    }
    text('frame-source', st.frame_source);

    const sources = $('sources').tBodies[0];
    clear(sources);
    for (const s of st.sources) {
      const tr = sources.insertRow();
      tr.setAttribute('data-source', s.name);
      cell(tr, s.name);
      cell(tr, String(s.rate_per_second), 'num rate');
      cell(tr, String(s.items), 'num');
      cell(tr, ago(s.last_item, st.now));
      cell(tr, String(s.failures), 'num');
      cell(tr, s.last_failure ? ago(s.last_failure, st.now) + ': ' + s.last_failure_reason : '');
    }

    const dests = $('destinations').tBodies[0];
    clear(dests);
    for (const d of st.destinations) {
      const tr = dests.insertRow();
      tr.setAttribute('data-destination', d.name);
      tr.className = d.failing ? 'failing' : 'flowing';
      cell(tr, d.name);
      cell(tr, d.target);
      cell(tr, d.failing ? 'failing' : 'ok', 'state ' + (d.failing ? 'bad' : 'ok'));
      cell(tr, String(d.rate_per_second), 'num');
      cell(tr, String(d.sent), 'num');
      cell(tr, String(d.failed), 'num');
      cell(tr, ago(d.last_success, st.now));
      cell(tr, ago(d.last_failure, st.now));
      cell(tr, d.last_failure_reason, 'reason');
      cell(tr, d.backlog ? String(d.backlog.messages) : '', 'num backlog');
      cell(tr, d.backlog && d.backlog.oldest_age_seconds !== null ? duration(d.backlog.oldest_age_seconds) : '');
    }
    text('outbox-note', st.outbox.available ? '' : 'no outbox');

    const h = st.history;
    chart($('chart-frames'), h.seconds_ago, [{ name: 'frames', values: h.frames_per_second }]);
    chart($('chart-sends'), h.seconds_ago,
          Object.entries(h.sends_per_second).map(([name, values]) => ({ name, values })));
    chart($('chart-backlog'), h.seconds_ago,
          Object.entries(h.backlog).map(([name, values]) => ({ name, values })));
    const legend = $('legend');
    clear(legend);
    Object.keys(h.sends_per_second).forEach((name, i) => {
      const li = document.createElement('li');
      li.className = 's' + (i % 8);
      li.textContent = name;
      legend.appendChild(li);
    });
  }

  async function poll() {
    try {
      const res = await fetch('/statusz', { cache: 'no-store' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      render(await res.json());
      $('error').hidden = true;
    } catch (e) {
      const err = $('error');
      err.textContent = 'cannot read the status: ' + e.message;
      err.hidden = false;
    }
  }
  poll();
  setInterval(poll, 2000);
})();
)js";
}

// The class names are shared with PageScript, which sets them as it builds rows, badges and chart
// lines. Classes s0 to s7 match its index modulo 8, so a ninth series takes the first colour
// again, and changing the number of colours means changing both places. Each of the eight sets
// stroke for the chart line and color for the legend entry.
std::string_view PageStyle() {
  // Some rules depend on others. The .badge.ok and .badge.bad rules outweigh plain .ok and .bad,
  // which keeps badge text white instead of green on green. Without fill: none a polyline would be
  // filled as a black shape. Wide sections span all columns and scroll sideways by themselves, so
  // the long destinations table does not widen the page. Below 800 px everything falls into one
  // column.
  return R"css(body { font-family: sans-serif; margin: 0; background: #f6f7f9; color: #1d232b; }
header { display: flex; gap: 1em; align-items: baseline; padding: 0.5em 1em; background: #243447; color: #fff; }
header h1 { font-size: 1.3em; margin: 0; }
main { display: grid; grid-template-columns: 1fr 1fr; gap: 1em; padding: 1em; }
section { background: #fff; border: 1px solid #d5dae1; border-radius: 4px; padding: 0.5em 1em; }
section.wide { grid-column: 1 / -1; overflow-x: auto; }
h2 { font-size: 1.05em; margin: 0.3em 0; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 0.2em 1em; margin: 0.3em 0; }
dt { color: #5b6673; }
dd { margin: 0; }
table { border-collapse: collapse; width: 100%; font-size: 0.9em; }
th, td { text-align: left; padding: 0.2em 0.5em; border-bottom: 1px solid #e6e9ee; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.reason { max-width: 24em; overflow-wrap: anywhere; }
tr.failing td { background: #fde8e8; }
.badge { padding: 0.1em 0.6em; border-radius: 1em; background: #888; }
.ok { color: #17692d; }
.bad { color: #b3261e; }
.badge.ok { background: #2e8540; color: #fff; }
.badge.bad { background: #b3261e; color: #fff; }
.muted { color: #8a94a0; }
.error { margin: 1em; padding: 0.5em; background: #fde8e8; color: #b3261e; }
.conditions { list-style: none; padding: 0; display: flex; gap: 1em; flex-wrap: wrap; }
.charts { display: grid; grid-template-columns: repeat(3, 1fr); gap: 1em; }
figure { margin: 0; }
svg { width: 100%; height: 9em; background: #fbfcfd; border: 1px solid #e6e9ee; }
svg .axis { font-size: 8px; fill: #8a94a0; }
polyline.series { fill: none; stroke-width: 1.5; }
.legend { list-style: none; padding: 0; display: flex; gap: 1em; flex-wrap: wrap; font-size: 0.85em; }
.s0 { stroke: #1f77b4; color: #1f77b4; } .s1 { stroke: #d62728; color: #d62728; }
.s2 { stroke: #2ca02c; color: #2ca02c; } .s3 { stroke: #9467bd; color: #9467bd; }
.s4 { stroke: #ff7f0e; color: #ff7f0e; } .s5 { stroke: #8c564b; color: #8c564b; }
.s6 { stroke: #e377c2; color: #e377c2; } .s7 { stroke: #17becf; color: #17becf; }
@media (max-width: 800px) { main, .charts { grid-template-columns: 1fr; } }
)css";
}

// The icon is SVG although its route ends in ".ico". Browsers go by the content type, so the type
// given in RegisterRoutes and the one in the page's link element must both stay image/svg+xml.
std::string_view PageIcon() {
  // Colours are set as attributes in the drawing itself because an icon is loaded on its own and
  // the page's stylesheet does not reach it. Like the other three files this is a string literal,
  // so the returned view stays valid for the whole run of the program.
  return R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#243447"/><path d="M3 11h10M3 8h7M3 5h4" stroke="#7fd1ff" stroke-width="2"/></svg>
)svg";
}

}  // namespace dpx::status
