// Helpers of both pages, the report and the index of a batch: elements, numbers and
// times as text, tables whose numbers always show, and the colours of the databases.
'use strict';
function el(tag, cls, ...children) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}
function isNum(v) { return typeof v === 'number' && isFinite(v); }
function fmt(v, digits) {
  if (v === null || v === undefined) return 'n/a';
  if (typeof v !== 'number') return String(v);
  if (!isFinite(v)) return 'n/a';
  const d = digits === undefined ? (Number.isInteger(v) ? 0 : 2) : digits;
  return v.toLocaleString('en-US', {maximumFractionDigits: d});
}
// Every digit a double holds: what a hover shows.
function exact(v) { return isNum(v) ? v.toLocaleString('en-US', {maximumFractionDigits: 20}) : fmt(v); }
function signed(v) { return isNum(v) ? (v > 0 ? '+' : '') + fmt(v) : 'n/a'; }
// Bytes exactly, with a binary unit beside from 1 KiB on: "232,183 bytes (226.7 KiB)".
function humanBytes(b) {
  const units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let v = Math.abs(b), u = -1;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; ++u; }
  return u < 0 ? null : (b < 0 ? '−' : '') + v.toFixed(v < 10 ? 2 : 1) + '\u00a0' + units[u];
}
function bytesText(b) {
  if (!isNum(b)) return 'n/a';
  const human = humanBytes(b);
  return fmt(b) + '\u00a0bytes' + (human ? ' (' + human + ')' : '');
}
// Microseconds since the epoch as ISO text in UTC, to the microsecond.
function utc(us) {
  if (!isNum(us)) return 'n/a';
  const d = new Date(Math.floor(us / 1000));
  if (isNaN(d.getTime())) return String(us);
  const frac = String(((us % 1e6) + 1e6) % 1e6).padStart(6, '0');
  return d.toISOString().slice(0, 19) + '.' + frac + 'Z';
}
// A span of microseconds in the largest unit that divides it.
function duration(us) {
  const units = [[86400e6, 'd'], [3600e6, 'h'], [60e6, 'min'], [1e6, 's'], [1e3, 'ms'], [1, 'µs']];
  for (const [size, name] of units) if (us >= size && us % size === 0) return fmt(us / size) + ' ' + name;
  return fmt(us) + ' µs';
}
// Seconds as days, hours, minutes and seconds to the microsecond.
function seconds(s) {
  if (!isNum(s)) return 'n/a';
  const whole = Math.floor(s), parts = [];
  const d = Math.floor(whole / 86400), h = Math.floor(whole % 86400 / 3600), m = Math.floor(whole % 3600 / 60);
  if (d) parts.push(fmt(d) + ' d');
  if (d || h) parts.push(h + ' h');
  if (d || h || m) parts.push(m + ' min');
  parts.push((whole % 60 + s - whole).toFixed(6).replace(/\.?0+$/, '') + ' s');
  return parts.join(' ');
}

const palette = ['#2563eb', '#dc2626', '#16a34a', '#d97706', '#7c3aed', '#0891b2', '#db2777', '#4b5563'];
// Past the palette, hues a golden angle apart: any number of databases stay apart.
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
// Series j of a database in a shade of its colour: the first as it is, then darker and
// lighter by turns.
function shadeOf(k, j) {
  const n = parseInt(colorOf(k).slice(1), 16);
  const rgb = [n >> 16, (n >> 8) & 255, n & 255];
  const t = j === 0 ? 0 : (j % 2 ? -1 : 1) * Math.min(0.7, 0.22 * Math.ceil(j / 2) + 0.08);
  const mixed = rgb.map((c) => Math.round(t < 0 ? c * (1 + t) : c + (255 - c) * t));
  return '#' + mixed.map((c) => c.toString(16).padStart(2, '0')).join('');
}
function alpha(hex, a) {
  const n = parseInt(hex.slice(1), 16);
  return 'rgba(' + (n >> 16) + ',' + ((n >> 8) & 255) + ',' + (n & 255) + ',' + a + ')';
}

// A cell: a number (right-aligned, never wrapped), null (n/a), a node, a text, or
// {text, cls, title} for anything else. Long texts wrap anywhere rather than widen the
// table, so that its numbers stay in view.
function cell(tag, c) {
  if (typeof c === 'number' || c === null) return el(tag, 'num', fmt(c));
  if (c instanceof Node) return el(tag, '', c);
  if (c && typeof c === 'object') {
    const e = el(tag, c.cls || '', c.node || c.text);
    if (c.title) e.title = c.title;
    return e;
  }
  return el(tag, '', c);
}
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
    for (const c of row.cells || row) tr.append(cell('td', c));
    body.append(tr);
  }
  t.append(body);
  return el('div', 'table-box', el('div', 'scroll', t));
}
function numHead(text) { return {text: text, num: true}; }
// Marks the boxes of tables wider than they are (a narrow window), again on every change.
function markOverflow() {
  document.querySelectorAll('.scroll').forEach((box) => {
    box.classList.toggle('overflowing', box.scrollWidth > box.clientWidth + 1);
  });
}
function watchOverflow() {
  markOverflow();
  window.addEventListener('resize', markOverflow);
  document.addEventListener('toggle', markOverflow, true);
}
