(function () {
'use strict';
const data = JSON.parse(document.getElementById('report-data').textContent);
const dbs = data.dbs;
const topN = data.topN;
const multi = dbs.length > 1;
const palette = ['#2563eb', '#dc2626', '#16a34a', '#d97706', '#7c3aed', '#0891b2', '#db2777', '#4b5563'];
const dashes = [[], [6, 3], [2, 2], [9, 3, 2, 3]];
// Past the palette, hues a golden angle apart: any number of series stay apart.
function colorOf(k) {
  if (k < palette.length) return palette[k];
  const h = ((k - palette.length) * 137.508 + 20) % 360, s = 0.65, l = 0.42;
  const f = (n) => {
    const a = (n + h / 30) % 12;
    const v = l - s * Math.min(l, 1 - l) * Math.max(-1, Math.min(a - 3, 9 - a, 1));
    return Math.round(255 * v).toString(16).padStart(2, '0');
  };
  return '#' + f(0) + f(8) + f(4);
}
// The colour of series j of database k in a chart of `per` series a database: the
// database's own where it draws one, else one for every database and series.
function seriesColor(k, j, per) { return per === 1 ? colorOf(k) : colorOf(k * per + j); }
// Counts: whole-number ticks only.
const wholeTicks = {precision: 0};
const root = document.getElementById('report');
const charts = [];
const logCharts = [];

Chart.defaults.animation = false;
Chart.defaults.devicePixelRatio = Math.min(3, Math.max(2, window.devicePixelRatio || 1));
Chart.defaults.maintainAspectRatio = false;
Chart.defaults.font.family = 'system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif';
Chart.defaults.color = '#1f2937';

function el(tag, cls, ...children) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}
function alpha(hex, a) {
  const n = parseInt(hex.slice(1), 16);
  return 'rgba(' + (n >> 16) + ',' + ((n >> 8) & 255) + ',' + (n & 255) + ',' + a + ')';
}
function isNum(v) { return typeof v === 'number' && isFinite(v); }
function fmt(v, digits) {
  if (v === null || v === undefined) return 'n/a';
  if (typeof v !== 'number') return String(v);
  if (!isFinite(v)) return 'n/a';
  const d = digits === undefined ? (Number.isInteger(v) ? 0 : 2) : digits;
  return v.toLocaleString('en-US', {maximumFractionDigits: d});
}
function share(part, total) { return isNum(part) && total > 0 ? 100 * part / total : null; }
function fmtShare(p) { return p === null ? 'n/a' : p.toFixed(p < 10 ? 2 : 1) + ' %'; }
function signed(v) { return isNum(v) ? (v > 0 ? '+' : '') + fmt(v) : 'n/a'; }
function utc(us) {
  if (!isNum(us)) return 'n/a';
  const d = new Date(Math.floor(us / 1000));
  if (isNaN(d.getTime())) return String(us);
  const frac = String(((us % 1e6) + 1e6) % 1e6).padStart(6, '0');
  return d.toISOString().slice(0, 19).replace('T', ' ') + '.' + frac + ' UTC';
}
function swatch(k) {
  const s = el('span', 'swatch');
  s.style.background = colorOf(k);
  return s;
}
function dbLabel(k) { return el('span', 'dbname', swatch(k), dbs[k].name); }
// cells: numbers are right-aligned and formatted; {text, cls} for anything else.
function table(head, rows, cls) {
  const t = el('table', cls || '');
  const hr = el('tr');
  for (const h of head) {
    const th = el('th', h && h.num ? 'num' : '', h && h.node ? h.node : (h && h.text !== undefined ? h.text : h));
    hr.append(th);
  }
  t.append(el('thead', null, hr));
  const body = el('tbody');
  for (const row of rows) {
    const tr = el('tr', row.cls || '');
    for (const c of row.cells || row) {
      if (typeof c === 'number' || c === null) tr.append(el('td', 'num', fmt(c)));
      else if (c && typeof c === 'object' && !(c instanceof Node)) tr.append(el('td', c.cls || '', c.text));
      else tr.append(el('td', '', c));
    }
    body.append(tr);
  }
  t.append(body);
  return el('div', 'table-box', el('div', 'scroll', t), el('div', 'scroll-hint', 'The table is wider than its box: scroll sideways for the rest →'));
}
// Marks the tables wider than their boxes, again whenever the window or a box changes.
function markOverflow() {
  document.querySelectorAll('.scroll').forEach((box) => {
    box.classList.toggle('overflowing', box.scrollWidth > box.clientWidth + 1);
  });
}
function numHead(text) { return {text: text, num: true}; }
function dbHead(k, suffix) {
  // The swatch stays on the line of the name, which wraps only when it is long.
  const name = el('span', dbs[k].name.length > 32 ? null : 'nowrap', swatch(k), dbs[k].name);
  return {node: el('span', null, name, suffix ? ' ' + suffix : null), num: true};
}
function section(title, intro) {
  const s = el('section');
  s.append(el('h2', null, title));
  if (intro) s.append(el('p', 'muted', intro));
  root.append(s);
  return s;
}
function figure(parent, id, caption, height) {
  const canvas = el('canvas');
  canvas.id = id;
  canvas.setAttribute('role', 'img');
  const box = el('div', 'chart', canvas);
  if (height) box.style.height = height + 'px';
  const fig = el('figure', null, box);
  if (caption) fig.append(el('figcaption', null, caption));
  parent.append(fig);
  return {fig: fig, canvas: canvas};
}
function titleOf(text) { return {display: true, text: text, font: {size: 14, weight: '600'}, padding: {bottom: 8}}; }
function axis(text) { return {display: true, text: text}; }
function chart(canvas, config, title) {
  canvas.setAttribute('aria-label', title);
  const c = new Chart(canvas, config);
  charts.push(c);
  return c;
}

const testsOff = dbs.map((d) => d.intervals.t.length === 0 || d.intervals.ipSrcEntropy.every((v) => v === -1));
const empty = dbs.map((d) => !(d.summary.packets > 0));
document.title = 'pcapstats report: ' + dbs.map((d) => d.name).join(' vs ');

// --- Header and summary -------------------------------------------------------------------
const header = el('header', null, el('h1', null, 'pcapstats report'));
const names = el('p');
dbs.forEach((d, k) => names.append(dbLabel(k), ' '));
header.append(names);
if (multi) header.append(el('p', 'muted', 'Compared with ' + dbs[0].name + ', the first database: each in its own colour.'));
if (data.cutTexts > 0) {
  header.append(el('p', 'notice', fmt(data.cutTexts) + ' text' + (data.cutTexts === 1 ? '' : 's') + ' of the database' + (multi ? 's' : '') +
    ' (addresses, MACs or values) longer than ' + fmt(data.maxText) + ' bytes ' + (data.cutTexts === 1 ? 'is' : 'are') + ' cut short on this page, marked …'));
}
root.append(header);

const summary = section('Summary', 'The capture as a whole, as stored in file_statistics, with the number of hosts and conversations.');
dbs.forEach((d, k) => {
  if (empty[k]) summary.append(el('p', 'notice', d.name + ' holds an empty capture: no packets, so there is nothing to chart.'));
});
const sumRows = [
  ['Packets', (s) => s.packets],
  ['Duration (s)', (s) => (isNum(s.duration) ? fmt(s.duration, 6) : s.duration)],
  ['First packet (local time of the run)', (s) => ({text: fmt(s.first)})],
  ['Last packet (local time of the run)', (s) => ({text: fmt(s.last)})],
  ['Average rate (packets/s)', (s) => (isNum(s.rate) ? fmt(s.rate, 2) : null)],
  ['Average packet size (KiB, whole)', (s) => s.size],
  ['Average bandwidth in (kbit/s, of 1024 bits)', (s) => (isNum(s.bwIn) ? fmt(s.bwIn, 2) : null)],
  ['Average bandwidth out (kbit/s, of 1024 bits)', (s) => (isNum(s.bwOut) ? fmt(s.bwOut, 2) : null)],
  ['IP traffic sent (KiB)', (s) => (isNum(s.ipKBytes) ? fmt(s.ipKBytes, 1) : null)],
  ['Packets sent per host (mean, whole)', (s) => s.perHost],
  ['Hosts (IP addresses)', (s) => s.hosts],
  ['TCP conversations (of 2 or more segments)', (s) => s.conversations],
];
const summaryRows = sumRows.map(([label, get]) => [label].concat(dbs.map((d) => {
  const v = get(d.summary);
  return typeof v === 'string' ? {text: v, cls: 'num'} : v;
})));
summaryRows.push(['Intervals'].concat(dbs.map((d) => d.intervalRows)));
summaryRows.push(['Conformance tests and entropies'].concat(dbs.map((d, k) => ({text: testsOff[k] ? 'not computed (run with --tests)' : 'computed', cls: 'num'}))));
// Two tables side by side: the capture's extent and rates, then its hosts and content.
const half = 7;
const summaryGrid = el('div', 'grid summary-grid');
summaryGrid.append(table([''].concat(dbs.map((d, k) => dbHead(k))), summaryRows.slice(0, half), 'summary'));
summaryGrid.append(table([''].concat(dbs.map((d, k) => dbHead(k))), summaryRows.slice(half), 'summary'));
summary.append(summaryGrid);

// The capture's own record, where the database has one.
const infos = data.captureInfo || [];
if (infos.some((i) => i)) {
  const fields = [['fileName', 'File'], ['fileBytes', 'File size (bytes)'], ['sha256', 'SHA-256'], ['format', 'Format'],
    ['linkTypes', 'Link types'], ['snapLengths', 'Snap lengths'], ['records', 'Records'], ['firstTime', 'First record (UTC)'],
    ['lastTime', 'Last record (UTC)'], ['binWidth', 'Time bin width (µs)'], ['options', 'Options'], ['version', 'pcapstats version'],
    ['timeZone', 'Time zone of the local-time texts'], ['runStarted', 'Run started (UTC)'], ['warnings', 'Warnings']];
  summary.append(el('h3', null, 'The capture\'s record (capture_info)'));
  summary.append(table(['field'].concat(dbs.map((d, k) => dbHead(k))), fields.map(([key, label]) => [label].concat(dbs.map((d, k) => {
    const info = infos[k];
    if (!info) return {text: '— (no capture_info table)', cls: 'muted'};
    const v = info[key];
    if (v === null || v === undefined || v === '') return {text: key === 'warnings' ? 'none' : '—'};
    return typeof v === 'number' ? v : {text: String(v), cls: key === 'sha256' ? 'hash' : key === 'warnings' ? 'lines' : ''};
  }))), 'info'));
}

if (empty.every((e) => e)) {
  root.append(el('footer', 'muted', 'Generated by pcapstats.'));
  finish();
  return;
}

// --- What sets them apart ----------------------------------------------------------------
// Per distribution: its name, how a value reads, what is counted, and where it comes from.
const apartKinds = {
  ttl: ['TTL or hop limit', (v) => 'TTL ' + v, 'packets', 'ip_ttl: packets by the TTL or hop limit they carried'],
  tos: ['Type of Service', (v) => 'ToS ' + valueLabel('tos', v), 'IPv4 packets', 'ip_tos: IPv4 packets by their ToS byte'],
  mss: ['TCP MSS option', (v) => 'MSS ' + v, 'segments with an MSS', 'tcp_mss_dist: TCP segments with an MSS option, by its value'],
  win: ['TCP SYN window', (v) => 'window ' + (/^\d+$/.test(v) ? fmt(Number(v)) : v), 'SYN segments', 'tcp_syn_win: TCP SYN segments by their window'],
  'ports-in': ['Destination ports', (v) => 'port ' + v, 'segments and datagrams', 'ip_ports (in): TCP segments and UDP datagrams by destination port'],
  protocols: ['Protocols', (v) => v, 'protocol counts', 'ip_protocols: each IP packet counted at its network layer and again at its transport'],
  sizes: ['Packet sizes (classes)', (v) => v, 'packets sent', 'ip_statistics: packets sent, in classes of their sender\'s average size (kbytesSent × 1024 / pktsSent); the tables hold no single packet\'s size'],
  rates: ['Per-host packet rates (classes)', (v) => v, 'hosts', 'ip_statistics and file_statistics: hosts, in classes of the packets each sent per second of the capture (pktsSent / captureDuration)'],
};
const flowSizes = 'flows: packets, in classes of the average size of their direction of their flow (bytes / packets, forward and backward); the tables hold no single packet\'s size';
function pct(p) { return (100 * p).toFixed(1) + '%'; }
if (multi) {
  const apart = section('What sets them apart', 'For each distribution, the total variation distance between ' + dbs[0].name +
    ' and each compared database: half the sum of the differences of their shares, from 0 (the same shares) to 1 (no value in common). Ranked by it, with the values whose shares differ most either way.');
  // Several compared: their distances side by side first, each one's values below.
  const several = data.apart.length > 1;
  if (several) {
    const keys = data.apart[0].rows.map((r) => r.key);
    apart.append(table(['distribution'].concat(data.apart.map((a) => dbHead(a.db, 'distance'))),
      keys.map((key) => [{text: apartKinds[key][0]}].concat(data.apart.map((a) => {
        const r = a.rows.find((x) => x.key === key);
        return isNum(r.distance) ? {text: r.distance.toFixed(3), cls: 'num'} : {text: 'n/a', cls: 'num'};
      }))), 'apart-all'));
  }
  for (const a of data.apart) {
    const k = a.db;
    const rows = a.rows.slice().sort((x, y) => (isNum(y.distance) ? y.distance : -1) - (isNum(x.distance) ? x.distance : -1));
    const values = (list, kind) => {
      if (!list || list.length === 0) return {text: '—'};
      const box = el('div');
      for (const [v, p, q] of list) {
        box.append(el('div', 'share', el('b', null, kind[1](String(v)) + ':'), ' ' + pct(q) + ' of ' + kind[2] + ' in ' + dbs[k].name + ', ' + pct(p) + ' in ' + dbs[0].name));
      }
      return box;
    };
    const box = several ? el('details', null, el('summary', null, dbs[k].name + ' against ' + dbs[0].name + ': the values')) : apart;
    if (several) apart.append(box);
    else apart.append(el('h3', null, swatch(k), dbs[k].name + ' against ' + dbs[0].name));
    box.append(table([numHead('#'), 'distribution', numHead('distance'), 'more in ' + dbs[k].name, 'more in ' + dbs[0].name, 'computed from'],
      rows.map((r, i) => {
        const kind = apartKinds[r.key];
        const none = !(r.total[0] > 0) && !(r.total[1] > 0) ? 'either' : r.total[0] > 0 ? dbs[k].name : dbs[0].name;
        return {cells: [i + 1, {text: kind[0]}, isNum(r.distance) ? {text: r.distance.toFixed(3), cls: 'num'} : {text: 'n/a: none in ' + none, cls: 'num'},
          values(r.more, kind), values(r.less, kind), {text: r.from === 'flows' ? flowSizes : kind[3], cls: 'basis'}], cls: 'apart'};
      }), 'apart'));
  }
}

// --- Time bins ------------------------------------------------------------------------------
const bins = data.bins;
function duration(us) {
  const units = [[3600e6, 'h'], [60e6, 'min'], [1e6, 's'], [1e3, 'ms'], [1, 'µs']];
  for (const [size, name] of units) if (us >= size && us % size === 0) return fmt(us / size) + ' ' + name;
  return fmt(us) + ' µs';
}
if (bins) {
  const withBins = dbs.map((d, k) => k).filter((k) => bins.dbs[k]);
  const G = bins.group;
  const widths = withBins.map((k) => bins.dbs[k].width);
  const sameWidth = widths.every((w) => w === widths[0]);
  const widthText = sameWidth ? 'Bins of ' + duration(widths[0]) : 'Bins of ' + withBins.map((k) => duration(bins.dbs[k].width) + ' in ' + dbs[k].name).join(', ');
  const groupText = withBins.some((k) => G > bins.dbs[k].width) ? '; drawn in groups of ' + duration(G) +
    ' so that the page holds at most ' + fmt(data.maxBins) + ' points a series (counts added up, addresses as the largest bin\'s, entropies not drawn)' : '';
  const axisText = bins.clock ? 'UTC clock time' : 'time since each capture\'s first bin (the captures do not overlap in time)';
  const timeSec = section('Time series', 'From the time_bins table: ' + widthText + groupText + '. On the axis: ' + axisText + '.');
  for (const k of dbs.map((d, i) => i).filter((i) => !bins.dbs[i])) {
    timeSec.append(el('p', 'not-computed', dbs[k].name + ' has no time bins (no time_bins table, or an empty one).'));
  }
  // x in seconds from the first database's origin (clock time) or from each capture's own.
  const origin0 = bins.dbs[withBins[0]].origin;
  const xOf = (k, g) => (bins.clock ? (bins.dbs[k].origin - origin0) / 1e6 : 0) + g * G / 1e6;
  const clockText = (x) => {
    const us = origin0 + Math.round(x * 1e6);
    // Whole seconds without their zeros, so that the ticks stay short.
    const t = utc(us).slice(11, 23);
    return t.endsWith('.000') ? t.slice(0, 8) : t;
  };
  const timeTick = (x) => (bins.clock ? clockText(x) : '+' + fmt(x, 3) + ' s');
  const timeAxis = {type: 'linear', title: axis(bins.clock ? 'UTC, ' + utc(origin0).slice(0, 10) : 'seconds since the capture\'s first bin'),
    ticks: {maxTicksLimit: 7, callback: timeTick, maxRotation: 0, autoSkipPadding: 12}};
  const timeGroups = [
    {id: 'bin-packets', title: 'Packets per bin', unit: 'packets', whole: true, series: [['packets', 'packets']]},
    {id: 'bin-bytes', title: 'Bytes per bin', unit: 'bytes', whole: true, series: [['bytes', 'bytes']]},
    {id: 'bin-protocols', title: 'Packets per bin by protocol', unit: 'packets', whole: true,
     series: [['ipv4Packets', 'IPv4'], ['ipv6Packets', 'IPv6'], ['tcpPackets', 'TCP'], ['udpPackets', 'UDP'], ['icmpPackets', 'ICMP'], ['synPackets', 'SYN']]},
    {id: 'bin-addresses', title: 'Addresses per bin', unit: 'addresses', whole: true,
     series: [['sources', 'sources'], ['destinations', 'destinations'], ['newSources', 'new sources'], ['newDestinations', 'new destinations']]},
    {id: 'bin-entropy', title: 'Address entropy per bin', unit: 'bits', series: [['srcEntropy', 'source'], ['dstEntropy', 'destination']]},
    {id: 'bin-flows', title: 'Flows started per bin', unit: 'flows', whole: true, series: [['flowsStarted', 'flows']]},
    {id: 'bin-records', title: 'Records out of order, cut and undecoded, and TCP checksums per bin', unit: 'records', whole: true,
     series: [['outOfOrder', 'out of order'], ['cutRecords', 'cut'], ['undecodedRecords', 'undecoded'], ['checksumCorrect', 'correct TCP checksum'], ['checksumIncorrect', 'wrong TCP checksum']]},
  ];
  const binGrid = el('div', 'grid');
  timeSec.append(binGrid);
  const points = (k, col) => bins.dbs[k].g.map((g, i) => ({x: xOf(k, g), y: bins.dbs[k][col][i]}));
  for (const g of timeGroups) {
    const datasets = [];
    for (const k of withBins) {
      g.series.forEach(([col, name], j) => {
        if (bins.dbs[k][col].every((v) => v === null)) return;
        const c = seriesColor(k, j, g.series.length);
        datasets.push({label: (multi ? dbs[k].name + ' · ' : '') + name, data: points(k, col), borderColor: c, backgroundColor: alpha(c, 0.15),
          borderDash: multi ? dashes[k % dashes.length] : [], borderWidth: 1.6, pointRadius: 0, pointHoverRadius: 4, pointStyle: 'line', tension: 0});
      });
    }
    if (datasets.length === 0) {
      binGrid.append(el('figure', null, el('h3', null, g.title), el('p', 'muted', 'Not in the bins (NULL).')));
      continue;
    }
    const f = figure(binGrid, g.id, null);
    chart(f.canvas, {type: 'line', data: {datasets: datasets},
      options: {interaction: {mode: 'nearest', axis: 'x', intersect: false}, parsing: false,
        plugins: {title: titleOf(g.title), legend: {display: datasets.length > 1, labels: {usePointStyle: true}},
          tooltip: {callbacks: {title: (items) => (items.length ? timeTick(items[0].parsed.x) : '')}}},
        scales: {x: timeAxis, y: {beginAtZero: true, title: axis(g.unit), ticks: g.whole ? wholeTicks : {}}}}}, g.title);
  }
  // Per bin, each compared database minus the first; the bins that differ most flagged.
  if (multi && bins.dbs[0]) {
    const others = withBins.filter((k) => k > 0);
    const grid = el('div', 'grid');
    if (others.length) {
      timeSec.append(el('h3', null, 'Differences from ' + dbs[0].name + ', bin by bin'));
      timeSec.append(el('p', 'muted', 'Each bin of a database minus the same bin of ' + dbs[0].name + ' (a bin missing in one counts as zero); in each series the five bins that differ most are drawn solid and listed.'));
      timeSec.append(grid);
    }
    for (const g of timeGroups.filter((t) => ['bin-packets', 'bin-bytes', 'bin-protocols', 'bin-flows'].includes(t.id))) {
      const datasets = [];
      const flagged = [];
      for (const k of others) {
        g.series.forEach(([col, name], j) => {
          const byGroup = new Map();
          bins.dbs[0].g.forEach((x, i) => byGroup.set(xOf(0, x), [bins.dbs[0][col][i], 0]));
          bins.dbs[k].g.forEach((x, i) => {
            const at = xOf(k, x);
            const cell = byGroup.get(at) || [0, 0];
            cell[1] = bins.dbs[k][col][i];
            byGroup.set(at, cell);
          });
          const rows = [...byGroup.entries()].sort((a, b) => a[0] - b[0])
            .map(([x, [a, b]]) => ({x: x, a: a, b: b, y: isNum(a) && isNum(b) ? b - a : null}));
          const order = rows.map((r, i) => i).filter((i) => isNum(rows[i].y) && rows[i].y !== 0)
            .sort((p, q) => Math.abs(rows[q].y) - Math.abs(rows[p].y) || p - q).slice(0, 5);
          const flags = new Set(order);
          for (const i of order) flagged.push([name, dbs[k].name, {text: timeTick(rows[i].x)}, rows[i].a, rows[i].b, {text: signed(rows[i].y), cls: 'num'}]);
          const c = seriesColor(k, j, g.series.length);
          datasets.push({label: dbs[k].name + ' − ' + dbs[0].name + (g.series.length > 1 ? ' · ' + name : ''),
            data: rows.map((r) => ({x: r.x, y: r.y})), backgroundColor: rows.map((r, i) => (flags.has(i) ? c : alpha(c, 0.35))), borderWidth: 0});
        });
      }
      if (datasets.length === 0) continue;
      const title = g.title + ': difference';
      const f = figure(grid, 'diff-' + g.id, null);
      chart(f.canvas, {type: 'bar', data: {datasets: datasets},
        options: {parsing: false, interaction: {mode: 'nearest', axis: 'x', intersect: false},
          plugins: {title: titleOf(title), legend: {display: datasets.length > 1},
            tooltip: {callbacks: {title: (items) => (items.length ? timeTick(items[0].parsed.x) : '')}}},
          scales: {x: timeAxis, y: {title: axis('difference (' + g.unit + ')'), ticks: g.whole ? wholeTicks : {}}}}}, title);
      if (flagged.length) {
        f.fig.append(table(['series', 'database', 'bin', dbHead(0), numHead('other'), numHead('difference')], flagged.map((r) => ({cells: r, cls: 'flag'}))));
      } else {
        f.fig.append(el('p', 'muted', 'No bin differs.'));
      }
    }
  }
}

// --- Interval series ----------------------------------------------------------------------
const groups = [
  {id: 'packets', title: 'Packets per interval', unit: 'packets', whole: true, series: [['pktsCount', 'packets']]},
  {id: 'kbytes', title: 'Kilobytes per interval', unit: 'KiB', series: [['kBytes', 'KiB']]},
  {id: 'new-addresses', title: 'New addresses per interval', unit: 'addresses first seen', whole: true, series: [['newIPCount', 'addresses']]},
  {id: 'new-values', title: 'New TTL, SYN window, ToS and MSS values per interval', unit: 'values first seen', whole: true,
   series: [['newTTLCount', 'TTL'], ['newWinSizeCount', 'SYN window'], ['newToSCount', 'ToS'], ['newMSSCount', 'MSS']]},
  {id: 'entropy', title: 'Address entropy per interval', unit: 'bits', tests: true,
   series: [['ipSrcEntropy', 'source'], ['ipDstEntropy', 'destination']]},
  {id: 'cum-entropy', title: 'Cumulative address entropy (start to interval end)', unit: 'bits', tests: true,
   series: [['ipSrcCumEntropy', 'source'], ['ipDstCumEntropy', 'destination']]},
  {id: 'checks', title: 'Payload and TCP checksums per interval', unit: 'packets', tests: true, whole: true,
   series: [['payloadCount', 'IPv4 with payload'], ['correctTCPChecksumCount', 'correct TCP checksum'],
            ['incorrectTCPChecksumCount', 'wrong TCP checksum']]},
];
const maxIntervals = Math.max(...dbs.map((d) => d.intervals.t.length));
const intervalLabels = Array.from({length: maxIntervals}, (_, i) => String(i + 1));
const xAxis = {title: axis('interval number (each is one hundredth of its capture)'), ticks: {maxTicksLimit: 21, autoSkip: true}};
function seriesValues(k, g, col) {
  return dbs[k].intervals[col].map((v) => (g.tests && v === -1 ? null : v));
}
function endsFooter(items) {
  if (!items.length) return '';
  const i = items[0].dataIndex;
  return dbs.map((d) => (i < d.intervals.t.length ? (multi ? d.name + ' ' : '') + 'ends ' + utc(d.intervals.t[i]) : '')).filter((s) => s).join('\n');
}
function notComputed(parent, ks) {
  for (const k of ks) parent.append(el('p', 'not-computed', dbs[k].name + ': not computed: run with --tests'));
}

const series = section('Interval series', 'The capture cut into intervals of one hundredth of its duration (interval_statistics); interval n of every database on one axis. Hover for the values of an interval and its end time.');
const controls = el('div', 'controls');
const logBox = el('input');
logBox.type = 'checkbox';
logBox.id = 'log-scale';
const logLabel = el('label', null, logBox, ' Logarithmic scale (zeros are not drawn)');
logLabel.htmlFor = 'log-scale';
controls.append(logLabel);
series.append(controls);
dbs.forEach((d, k) => {
  if (d.intervalRows > d.intervals.t.length) {
    series.append(el('p', 'notice', d.name + ' holds ' + fmt(d.intervalRows) + ' intervals; only the first ' + fmt(d.intervals.t.length) +
      ' are on this page.'));
  }
});
const seriesGrid = el('div', 'grid');
series.append(seriesGrid);
for (const g of groups) {
  const with_ = dbs.map((d, k) => k).filter((k) => dbs[k].intervals.t.length > 0 && !(g.tests && testsOff[k]));
  const without = g.tests ? dbs.map((d, k) => k).filter((k) => testsOff[k] && !empty[k]) : [];
  if (with_.length === 0) {
    const fig = el('figure', null, el('h3', null, g.title));
    notComputed(fig, without);
    seriesGrid.append(fig);
    continue;
  }
  const datasets = [];
  for (const k of with_) {
    g.series.forEach(([col, name], j) => {
      const c = seriesColor(k, j, g.series.length);
      datasets.push({label: (multi ? dbs[k].name + ' · ' : '') + name, data: seriesValues(k, g, col),
        borderColor: c, backgroundColor: alpha(c, 0.15), borderDash: multi ? dashes[k % dashes.length] : [],
        borderWidth: 1.6, pointRadius: 0, pointHoverRadius: 4, pointStyle: 'line', tension: 0, spanGaps: false});
    });
  }
  const f = figure(seriesGrid, g.id, null);
  notComputed(f.fig, without);
  const c = chart(f.canvas, {type: 'line', data: {labels: intervalLabels, datasets: datasets},
    options: {interaction: {mode: 'index', intersect: false},
      plugins: {title: titleOf(g.title), legend: {display: datasets.length > 1, labels: {usePointStyle: true}},
        tooltip: {callbacks: {title: (items) => 'interval ' + items[0].label, footer: endsFooter}}},
      scales: {x: xAxis, y: {type: 'linear', beginAtZero: true, title: axis(g.unit), ticks: g.whole ? wholeTicks : {}}}}}, g.title);
  logCharts.push(c);
}
logBox.addEventListener('change', () => {
  for (const c of logCharts) {
    c.options.scales.y.type = logBox.checked ? 'logarithmic' : 'linear';
    c.update();
  }
});
const tableCols = [
  ['pktsCount', 'packets'], ['kBytes', 'KiB'], ['newIPCount', 'new addresses'], ['newTTLCount', 'new TTL'],
  ['newWinSizeCount', 'new window'], ['newToSCount', 'new ToS'], ['newMSSCount', 'new MSS'],
  ['ipSrcEntropy', 'source entropy'], ['ipDstEntropy', 'dest. entropy'], ['ipSrcCumEntropy', 'cum. source'],
  ['ipDstCumEntropy', 'cum. dest.'], ['payloadCount', 'with payload'], ['correctTCPChecksumCount', 'correct checksum'],
  ['incorrectTCPChecksumCount', 'wrong checksum']];
dbs.forEach((d, k) => {
  if (d.intervals.t.length === 0) return;
  const det = el('details', 'bulk', el('summary', null, 'The numbers of every interval of ' + d.name + ' (' + d.intervals.t.length + ' rows)'));
  const rows = d.intervals.t.map((t, i) => [i + 1, {text: utc(t)}].concat(tableCols.map(([col]) => {
    const v = d.intervals[col][i];
    if (testsOff[k] && col.indexOf('Entropy') >= 0) return {text: 'not computed', cls: 'num'};
    return isNum(v) && !Number.isInteger(v) ? {text: fmt(v, 3), cls: 'num'} : v;
  })));
  det.append(table([numHead('interval'), 'ends'].concat(tableCols.map(([, n]) => numHead(n))), rows));
  series.append(det);
});

// --- Differences ---------------------------------------------------------------------------
if (multi) {
  const diff = section('Differences from ' + dbs[0].name,
    'Each interval of a database minus the same interval (by number) of ' + dbs[0].name + '. In each series the five intervals that differ most are flagged: drawn solid in the chart and listed in its table.');
  const grid = el('div', 'grid');
  diff.append(grid);
  for (const g of groups) {
    const others = dbs.map((d, k) => k).filter((k) => k > 0 && dbs[k].intervals.t.length > 0);
    const usable = others.filter((k) => !(g.tests && (testsOff[0] || testsOff[k])));
    if (empty[0] || usable.length === 0) {
      const fig = el('figure', null, el('h3', null, g.title + ': difference'));
      fig.append(el('p', 'not-computed', empty[0] ? dbs[0].name + ' holds no intervals.' : 'Not computed in both databases: run with --tests'));
      grid.append(fig);
      continue;
    }
    const datasets = [];
    const flagged = [];
    for (const k of usable) {
      g.series.forEach(([col, name], j) => {
        const a = seriesValues(0, g, col), b = seriesValues(k, g, col);
        const n = Math.min(a.length, b.length);
        const values = intervalLabels.map((_, i) => (i < n && isNum(a[i]) && isNum(b[i]) ? b[i] - a[i] : null));
        const order = values.map((v, i) => i).filter((i) => isNum(values[i]) && values[i] !== 0)
          .sort((x, y) => Math.abs(values[y]) - Math.abs(values[x]) || x - y).slice(0, 5);
        const flags = new Set(order);
        for (const i of order) flagged.push([name, dbs[k].name, i + 1, a[i], b[i], {text: signed(values[i]), cls: 'num'}]);
        const c = seriesColor(k, j, g.series.length);
        datasets.push({label: dbs[k].name + ' − ' + dbs[0].name + (g.series.length > 1 ? ' · ' + name : ''), data: values,
          backgroundColor: values.map((v, i) => (flags.has(i) ? c : alpha(c, 0.35))), borderWidth: 0});
      });
    }
    const title = g.title + ': difference';
    const f = figure(grid, 'diff-' + g.id, null);
    chart(f.canvas, {type: 'bar', data: {labels: intervalLabels, datasets: datasets},
      options: {interaction: {mode: 'index', intersect: false},
        plugins: {title: titleOf(title), legend: {display: datasets.length > 1},
          tooltip: {callbacks: {title: (items) => 'interval ' + items[0].label, footer: endsFooter}}},
        scales: {x: xAxis, y: {title: axis('difference (' + g.unit + ')'), ticks: g.whole ? wholeTicks : {}}}}}, title);
    if (flagged.length) {
      f.fig.append(table(['series', 'database', numHead('interval'), dbHead(0), numHead('other'), numHead('difference')],
        flagged.map((r) => ({cells: r, cls: 'flag'}))));
    } else {
      f.fig.append(el('p', 'muted', 'No interval differs.'));
    }
  }
}

// --- Top talkers ---------------------------------------------------------------------------
function horizontalBars(parent, id, title, labels, datasets, unit, caption, whole) {
  const f = figure(parent, id, caption, Math.max(160, labels.length * (multi ? 24 : 18) + 90));
  chart(f.canvas, {type: 'bar', data: {labels: labels, datasets: datasets},
    options: {indexAxis: 'y', interaction: {mode: 'index', intersect: false},
      plugins: {title: titleOf(title), legend: {display: datasets.length > 1}},
      scales: {x: {beginAtZero: true, title: axis(unit), ticks: whole ? wholeTicks : {}}, y: {ticks: {autoSkip: false, font: {family: 'ui-monospace, "DejaVu Sans Mono", monospace', size: 11}}}}}}, title);
  return f;
}
const talk = section('Top talkers', multi
  ? 'For each figure the ' + topN + ' busiest addresses of all the databases, ranked by the largest figure any of them has, with every database\'s figure (n/a: absent there).'
  : 'The ' + topN + ' busiest addresses of ' + dbs[0].name + ' for each figure.');
const talkGrid = el('div', 'grid');
talk.append(talkGrid);
for (const t of data.talkers) {
  if (t.rows.length === 0) {
    talkGrid.append(el('figure', null, el('h3', null, t.title), el('p', 'muted', 'No address.')));
    continue;
  }
  const datasets = dbs.map((d, k) => ({label: d.name, data: t.rows.map((r) => r.v[k]), backgroundColor: colorOf(k)}));
  const f = horizontalBars(talkGrid, 'talkers-' + t.key, t.title + ' (' + t.unit + ')', t.rows.map((r) => r.ip), datasets, t.unit, null, t.unit === 'packets');
  f.fig.append(table([numHead('#'), 'address', 'class', 'MAC'].concat(dbs.map((d, k) => dbHead(k, '(' + t.unit + ')'))),
    t.rows.map((r, i) => [i + 1, {text: r.ip, cls: 'addr'}, {text: r.cls || '—'}, {text: r.mac || '—', cls: 'mac'}]
      .concat(r.v.map((v) => (isNum(v) && !Number.isInteger(v) ? {text: fmt(v, 1), cls: 'num'} : v))))));
}

// --- Mixes ---------------------------------------------------------------------------------
const axisNames = {ttl: 'TTL or hop limit', tos: 'ToS byte', mss: 'MSS (bytes)', win: 'window (bytes)',
  protocols: 'protocol', 'ports-in': 'destination port', 'ports-out': 'source port'};
function valueLabel(key, label) {
  if (key === 'tos' && /^\d+$/.test(label)) return '0x' + Number(label).toString(16).toUpperCase().padStart(2, '0');
  return label;
}
const mix = section('Mixes', 'Capture-wide, summed from the per-host tables: the top ' + topN + ' values and the rest as "other", each as a percentage of its database\'s total.');
const mixGrid = el('div', 'grid');
mix.append(mixGrid);
for (const m of data.mixes) {
  const title = m.title + ' mix';
  if (m.total.every((t) => !(t > 0))) {
    mixGrid.append(el('figure', null, el('h3', null, title), el('p', 'muted', 'None counted.')));
    continue;
  }
  const hasOther = m.other.some((o) => o > 0);
  const labels = m.rows.map((r) => valueLabel(m.key, r.label)).concat(hasOther ? ['other'] : []);
  const counts = dbs.map((d, k) => m.rows.map((r) => r.v[k]).concat(hasOther ? [m.other[k]] : []));
  const datasets = dbs.map((d, k) => ({label: d.name, data: counts[k].map((v) => share(v, m.total[k])), backgroundColor: colorOf(k)}));
  const caption = 'Percent of ' + m.counted + ': ' + dbs.map((d, k) => (multi ? d.name + ' ' : '') + fmt(m.total[k])).join(', ') +
    ' in all; ' + m.values + ' distinct value' + (m.values === 1 ? '' : 's') + (m.values > m.rows.length ? ', the top ' + m.rows.length + ' shown.' : '.');
  const f = figure(mixGrid, 'mix-' + m.key, caption);
  chart(f.canvas, {type: 'bar', data: {labels: labels, datasets: datasets},
    options: {interaction: {mode: 'index', intersect: false},
      plugins: {title: titleOf(title), legend: {display: multi},
        tooltip: {callbacks: {label: (item) => item.dataset.label + ': ' + fmtShare(item.raw) + ' (' + fmt(counts[item.datasetIndex][item.dataIndex]) + ')'}}},
      scales: {x: {title: axis(axisNames[m.key] || m.key), ticks: {autoSkip: false, maxRotation: 60}},
        y: {beginAtZero: true, title: axis('% of ' + m.counted.replace(/ \(.*\)$/, ''))}}}}, title);
  const rows = labels.map((l, i) => ({cells: [{text: l}].concat(...dbs.map((d, k) => [counts[k][i], {text: fmtShare(share(counts[k][i], m.total[k])), cls: 'num'}])),
    cls: i === m.rows.length ? 'other' : ''}));
  rows.push({cells: [{text: 'total'}].concat(...dbs.map((d, k) => [m.total[k], {text: '100 %', cls: 'num'}])), cls: 'total'});
  const det = el('details', null, el('summary', null, 'Numbers'));
  det.append(table([axisNames[m.key] || m.key].concat(...dbs.map((d, k) => [dbHead(k, 'packets'), numHead('%')])), rows));
  f.fig.append(det);
}

// --- Conversations ---------------------------------------------------------------------------
const conv = section('Conversations', 'The ' + topN + ' TCP conversations with the most segments (both directions)' +
  (multi ? ' in any of the databases, with every database\'s figures (n/a: absent there)' : ' of ' + dbs[0].name) +
  '; the delays between consecutive segments in milliseconds, as mean, standard deviation, least and greatest.');
if (data.conversations.length === 0) {
  conv.append(el('p', 'muted', 'No conversation of two or more segments.'));
} else {
  const labels = data.conversations.map((c) => c.a + ':' + c.pa + ' → ' + c.b + ':' + c.pb);
  const datasets = dbs.map((d, k) => ({label: d.name, data: data.conversations.map((c) => (c.d[k] ? c.d[k][0] : null)), backgroundColor: colorOf(k)}));
  const f = horizontalBars(conv, 'conversations', 'Conversations by segments (packets)', labels, datasets, 'packets (segments)', null, true);
  const head = ['#', 'A:port → B:port'];
  for (let k = 0; k < dbs.length; ++k) head.push(dbHead(k, 'packets'), numHead('mean delay ms'), numHead('std. dev. ms'), numHead('min ms'), numHead('max ms'));
  // Stored in µs and µs²: shown in ms, the spread as a standard deviation.
  const ms = (us) => (isNum(us) ? {text: fmt(us / 1000, 3), cls: 'num'} : null);
  const delays = (d) => (d ? [d[0], ms(d[1]), ms(isNum(d[2]) && d[2] >= 0 ? Math.sqrt(d[2]) : null), ms(d[3]), ms(d[4])] : [null, null, null, null, null]);
  f.fig.append(table(head, data.conversations.map((c, i) => [i + 1, {text: labels[i], cls: 'addr'}]
    .concat(...dbs.map((d, k) => delays(c.d[k]))))));
}

// --- Only in the others ----------------------------------------------------------------------
if (multi) {
  const only = section('Only in the others', 'What a database holds that ' + dbs[0].name + ' does not: addresses, and values of the TTL, ToS, MSS, SYN window and port distributions; counted, the busiest ' + topN + ' listed.');
  for (const o of data.only) {
    const k = o.db;
    const box = el('div');
    box.append(el('h3', null, swatch(k), 'Only in ' + dbs[k].name));
    box.append(table(['what', numHead('count')], [['addresses', o.addresses.count]].concat(o.values.map((v) => [v.title + ' values', v.count]))));
    if (o.addresses.rows.length) {
      const labels = o.addresses.rows.map((r) => r[0]);
      const datasets = [{label: 'sent', data: o.addresses.rows.map((r) => r[3]), backgroundColor: colorOf(k)},
        {label: 'received', data: o.addresses.rows.map((r) => r[4]), backgroundColor: '#9ca3af'}];
      const title = 'Addresses only in ' + dbs[k].name + ' (packets)';
      const f = figure(box, 'only-addresses-' + k, null, Math.max(160, labels.length * 20 + 90));
      chart(f.canvas, {type: 'bar', data: {labels: labels, datasets: datasets},
        options: {indexAxis: 'y', interaction: {mode: 'index', intersect: false},
          plugins: {title: titleOf(title)},
          scales: {x: {stacked: true, beginAtZero: true, title: axis('packets'), ticks: wholeTicks}, y: {stacked: true, ticks: {autoSkip: false}}}}}, title);
      f.fig.append(table(['address', 'class', 'MAC', numHead('packets sent'), numHead('packets received'), numHead('KiB sent'), numHead('KiB received')],
        o.addresses.rows.map((r) => [{text: r[0], cls: 'addr'}, {text: r[1] || '—'}, {text: r[2] || '—', cls: 'mac'}, r[3], r[4],
          {text: fmt(r[5], 1), cls: 'num'}, {text: fmt(r[6], 1), cls: 'num'}])));
    }
    const grid = el('div', 'grid');
    for (const v of o.values) {
      if (v.rows.length === 0) continue;
      const fig = el('figure', null, el('h3', null, v.title + ' values only in ' + dbs[k].name));
      fig.append(table([v.key === 'tos' ? 'ToS byte' : 'value', numHead('packets')],
        v.rows.map((r) => [{text: valueLabel(v.key, String(r[0]))}, r[1]])));
      grid.append(fig);
    }
    box.append(grid);
    only.append(box);
  }
}

root.append(el('footer', 'muted', 'Generated by pcapstats from ' + dbs.map((d) => d.name).join(', ') +
  '. KiB are bytes / 1024; n/a marks a figure without a value (NULL in the database).'));
finish();

function finish() {
  window.addEventListener('beforeprint', () => {
    document.querySelectorAll('details:not(.bulk)').forEach((d) => { d.open = true; });
    for (const c of charts) c.resize();
  });
  window.addEventListener('afterprint', () => { for (const c of charts) c.resize(); });
  markOverflow();
  window.addEventListener('resize', markOverflow);
  document.addEventListener('toggle', markOverflow, true);
  window.pcapstatsReport = {charts: charts.map((c) => c.canvas.id)};
  document.body.setAttribute('data-report-ready', String(charts.length));
}
})();
