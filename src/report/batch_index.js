// The index of a batch's reports: one row per capture, sortable by any column.
(function () {
const data = JSON.parse(document.getElementById('index-data').textContent);
const root = document.getElementById('index');
const caps = data.caps;
function count(v) { return isNum(v) ? v.toLocaleString('en-US') : '\u2014'; }
function secondsText(v) { return isNum(v) ? v.toLocaleString('en-US', {minimumFractionDigits: 3, maximumFractionDigits: 3}) + ' s' : '\u2014'; }
const warningsOf = (c) => (isNum(c.warningCount) ? c.warningCount : c.warnings.length);
const columns = [
  {key: 'capture', text: 'Capture', value: (c) => c.capture},
  {key: 'state', text: 'Result', value: (c) => c.state},
  {key: 'packets', text: 'Packets', num: true, value: (c) => c.packets, show: count},
  {key: 'duration', text: 'Duration', num: true, value: (c) => c.duration, show: secondsText},
  {key: 'hosts', text: 'Hosts', num: true, value: (c) => c.hosts, show: count},
  {key: 'flows', text: 'Flows', num: true, value: (c) => c.flows, show: count},
  {key: 'warnings', text: 'Warnings', num: true, value: warningsOf, show: count},
  {key: 'report', text: 'Report', value: (c) => c.report || ''},
];
const all = isNum(data.captureCount) ? data.captureCount : data.captures.length;
const states = data.states || {};
const counted = (state) => (data.states ? states[state] : data.captures.filter((c) => c.state === state).length);
const written = counted('written'), skipped = counted('skipped'), failed = counted('failed');
const header = el('header', null, el('h1', null, 'pcapstats: ' + fmt(all) + ' captures'),
  el('p', 'muted', fmt(written) + ' written, ' + (skipped ? fmt(skipped) + ' skipped, ' : '') + fmt(failed) + ' failed' +
    (counted('interrupted') || counted('not run') ? ', ' + fmt(counted('interrupted') + counted('not run')) + ' stopped or not run' : '') +
    '. Click a column heading to sort by it.'));
if (all > data.captures.length) {
  header.append(el('p', 'notice', 'The first ' + fmt(data.captures.length) + ' of the ' + fmt(all) + ' captures are listed; the counts above are of all of them.'));
}
const longest = data.captures.some((c) => isNum(c.warningCount));
if (longest || data.cutTexts) {
  header.append(el('p', 'notice', 'At most ' + fmt(caps.maxWarningLines) + ' warning lines of a capture are kept here, each of at most ' +
    fmt(caps.maxText) + ' bytes (longer texts are cut short, marked …); the count is of all of them.'));
}
root.append(header);
const tbody = el('tbody');
const head = el('tr');
const box = el('div', 'table-box', el('div', 'scroll', el('table', 'index', el('thead', null, head), tbody)));
root.append(box);
const rows = data.captures.map((c, i) => {
  const tr = el('tr', c.state === 'failed' ? 'failed' : null);
  tr.dataset.capture = c.capture;
  for (const col of columns) {
    const td = el('td', col.num ? 'num' : (col.key === 'capture' ? 'path' : null));
    if (col.key === 'report') {
      if (c.report) {
        const a = el('a', 'path', c.report);
        a.href = encodeURIComponent(c.report);
        td.append(a);
      } else {
        td.append('\u2014');
      }
    } else if (col.key === 'state') {
      td.append(c.state);
      if (c.error) td.append(el('div', 'muted error', c.error));
    } else if (col.key === 'warnings') {
      td.append(count(warningsOf(c)));
      if (c.warnings.length) {
        td.className = 'num warn';
        td.title = c.warnings.join('\n') + (isNum(c.warningCount) ? '\n… (' + fmt(c.warningCount) + ' in all)' : '');
      }
    } else {
      td.append(col.show ? col.show(col.value(c)) : col.value(c));
    }
    tr.append(td);
  }
  return {tr: tr, capture: c, order: i};
});
let sortedBy = null;
let direction = 1;
function sortBy(col, th) {
  direction = sortedBy === col ? -direction : (col.num ? -1 : 1);
  sortedBy = col;
  for (const other of head.children) other.removeAttribute('aria-sort');
  th.setAttribute('aria-sort', direction > 0 ? 'ascending' : 'descending');
  // Missing figures go last whichever way; ties keep the order of the command line.
  rows.sort((a, b) => {
    const x = col.value(a.capture), y = col.value(b.capture);
    const xm = x === undefined || x === null || x === '', ym = y === undefined || y === null || y === '';
    if (xm || ym) return xm === ym ? a.order - b.order : (xm ? 1 : -1);
    const c = col.num ? x - y : String(x).localeCompare(String(y), 'en', {numeric: true});
    return c !== 0 ? direction * c : a.order - b.order;
  });
  for (const r of rows) tbody.append(r.tr);
}
for (const col of columns) {
  const th = el('th', 'sortable' + (col.num ? ' num' : ''));
  th.dataset.key = col.key;
  const button = el('button', null, col.text);
  button.type = 'button';
  button.addEventListener('click', () => sortBy(col, th));
  th.append(button);
  head.append(th);
}
for (const r of rows) tbody.append(r.tr);
watchOverflow();
document.body.setAttribute('data-report-ready', '0');
})();
