// The report page: drawn from the data pcapstats put beside it (page_data.cpp). The first
// screen says what each capture is, how much it holds and what is odd in it; a comparison
// leads with what differs; the eleven tables' figures follow in a part of their own.
(function () {
const data = JSON.parse(document.getElementById('report-data').textContent);
const dbs = data.dbs;
const caps = data.caps;
const topN = caps.topN;
const multi = dbs.length > 1;
const infos = data.captureInfo;
const dashes = [[], [6, 3], [2, 2], [9, 3, 2, 3], [4, 4]];
const wholeTicks = {precision: 0};
const root = document.getElementById('report');
if (dbs.length > 3) root.classList.add('many');
const charts = [];
const logCharts = [];

Chart.defaults.animation = false;
Chart.defaults.devicePixelRatio = Math.min(3, Math.max(2, window.devicePixelRatio || 1));
Chart.defaults.maintainAspectRatio = false;
Chart.defaults.font.family = 'system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif';
Chart.defaults.color = '#1f2937';

const protocolNames = {1: 'ICMP', 2: 'IGMP', 6: 'TCP', 17: 'UDP', 41: 'IPv6 in IPv4', 47: 'GRE', 50: 'ESP', 51: 'AH', 58: 'ICMPv6', 132: 'SCTP'};
function protocolName(p) { return protocolNames[p] || 'protocol ' + p; }
function share(part, total) { return isNum(part) && total > 0 ? 100 * part / total : null; }
function fmtShare(p) { return p === null ? 'n/a' : p.toFixed(p < 10 ? 2 : 1) + ' %'; }
// A share of a total as a percentage with as many digits as it takes to differ from 0.
function pct(p) {
  if (!isNum(p)) return 'n/a';
  const v = 100 * p;
  if (v === 0) return '0%';
  const digits = v >= 1 ? 1 : Math.min(6, 1 - Math.floor(Math.log10(v)));
  return v.toFixed(digits) + '%';
}
function swatch(k) {
  const s = el('span', 'swatch');
  s.style.background = colorOf(k);
  return s;
}
function dbLabel(k) { return el('span', 'dbname', swatch(k), dbs[k].name); }
function dbHead(k, suffix) {
  return {node: el('span', null, el('span', 'dbhead', swatch(k), dbs[k].name), suffix ? ' ' + suffix : null), num: true};
}
function section(id, title, intro, parent) {
  const s = el('section');
  s.id = id;
  s.append(el('h2', null, title));
  if (intro) s.append(el('p', 'muted', intro));
  (parent || root).append(s);
  return s;
}
function figure(parent, id, caption, height, cls) {
  const canvas = el('canvas');
  canvas.id = id;
  canvas.setAttribute('role', 'img');
  const box = el('div', 'chart', canvas);
  if (height) box.style.height = height + 'px';
  const fig = el('figure', cls || null, box);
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
function link(href, text) {
  const a = el('a', null, text);
  a.href = href;
  return a;
}
// A column's name as the table has it, breakable where its words meet (pkts|Count).
function columnName(name) {
  const box = el('span', 'column-name');
  name.split(/(?<=[a-z])(?=[A-Z])/).forEach((part, i) => {
    if (i > 0) box.append(el('wbr'));
    box.append(part);
  });
  return box;
}
function addr(text) { return {text: text, cls: 'addr', title: text}; }
// A table with `fixed` leading columns and then `per` columns for each database, split into
// tables of at most `most` databases' columns each, so that a comparison of many databases
// stays within the window instead of scrolling sideways.
function dbTable(head, rows, fixed, per, most, cls) {
  const n = Math.max(1, most);
  if (dbs.length <= n) return table(head, rows, cls);
  const box = el('div', 'db-tables');
  for (let from = 0; from < dbs.length; from += n) {
    const pick = (list) => list.slice(0, fixed).concat(list.slice(fixed + from * per, fixed + Math.min(dbs.length, from + n) * per));
    box.append(table(pick(head), rows.map((r) => (Array.isArray(r) ? pick(r) : {cells: pick(r.cells), cls: r.cls})), cls));
  }
  return box;
}

const standing = dbs.map((d) => d.standing || {});
const testsOff = dbs.map((d) => d.intervals.t.length === 0 || (d.intervals.ipSrcEntropy || []).every((v) => v === -1));
const empty = dbs.map((d, k) => !(standing[k].packets > 0) && !(d.wire && d.wire.records > 0));
document.title = 'pcapstats report: ' + dbs.map((d) => d.name).join(' vs ');

// --- Header ---------------------------------------------------------------------------------
const header = el('header', null, el('h1', null, 'pcapstats report'));
const names = el('p', 'names');
dbs.forEach((d, k) => names.append(dbLabel(k), ' '));
header.append(names);
if (multi) header.append(el('p', 'muted', 'Each database compared with ' + dbs[0].name + ', the first; each in its own colour.'));
if (data.cutTexts > 0) {
  header.append(el('p', 'notice', fmt(data.cutTexts) + ' text' + (data.cutTexts === 1 ? '' : 's') + ' of the database' + (multi ? 's' : '') +
    ' (addresses, MACs or values) longer than ' + fmt(caps.maxText) + ' bytes ' + (data.cutTexts === 1 ? 'is' : 'are') + ' cut short on this page, marked …'));
}
root.append(header);

// --- The first screen: what capture, how much, what is odd ------------------------------
const first = el('div', 'first-screen');
root.append(first);
const overview = section('overview', 'The capture' + (multi ? 's' : ''),
  'From the bytes on the wire (the tables capture_info, time_bins, hosts and flows).', first);
const flowsOf = data.flows;
function timeSpan(info) {
  if (!info || !isNum(info.firstTimestamp)) return {text: 'n/a'};
  const box = el('div', null, el('div', 'nowrap', utc(info.firstTimestamp)), el('div', 'nowrap', 'to ' + utc(info.lastTimestamp)),
    el('div', 'muted', seconds((info.lastTimestamp - info.firstTimestamp) / 1e6)));
  return box;
}
function oddities(k) {
  const info = infos[k], wire = dbs[k].wire;
  const list = [];
  const add = (n, what) => { if (isNum(n) && n > 0) list.push(fmt(n) + ' ' + what); };
  if (info) {
    add(info.cutRecords, 'records cut short by the snapshot length');
    add(info.undecodedRecords, 'records not decoded');
    add(info.outOfOrderRecords, 'records out of time order');
    add(info.noIpRecords, 'records without IP');
    add(info.vlanTaggedRecords, 'VLAN-tagged records not counted as IP (--vlan counts them)');
  }
  if (wire) add(wire.checksumIncorrect, 'TCP segments with a wrong checksum');
  const box = el('div', 'odd');
  if (list.length === 0) box.append(el('div', null, 'nothing'));
  for (const l of list) box.append(el('div', null, l));
  const warnings = info && info.warnings ? String(info.warnings).split('\n').filter((l) => l) : [];
  if (warnings.length) {
    const w = el('details', 'warnings', el('summary', null, fmt(warnings.length) + ' warning' + (warnings.length === 1 ? '' : 's')));
    for (const l of warnings) w.append(el('div', 'lines', l));
    box.append(w);
  }
  return box;
}
// "171,128,031 bytes (163.2 MiB)" may go onto two lines before its parenthesis, never inside
// a figure, so that large figures beside small ones fit a narrow column.
function unitApart(text) {
  const at = text.indexOf(' (');
  if (at < 0) return el('span', 'nowrap', text);
  return el('span', null, el('span', 'nowrap', text.slice(0, at)), ' ', el('span', 'nowrap', text.slice(at + 1)));
}
function flowLines(k) {
  const f = flowsOf[k];
  if (!f) return {text: 'n/a (no flows table)'};
  const box = el('div', null, el('div', 'big', fmt(f.count) + ' flows'));
  for (const p of f.protocols.slice().sort((a, b) => b.bytes - a.bytes)) {
    box.append(el('div', 'sub', protocolName(p.protocol) + ': ' + fmt(p.flows) + ' flows, ' + bytesText(p.bytes)));
  }
  return box;
}
{
  const head = [''].concat(dbs.map((d, k) => dbHead(k)));
  const get = (f) => dbs.map((d, k) => f(k));
  const wire = (k, key) => (dbs[k].wire ? dbs[k].wire[key] : null);
  const rows = [
    ['File'].concat(get((k) => (infos[k] ? addr(infos[k].fileName) : {text: 'n/a'}))),
    ['SHA-256'].concat(get((k) => (infos[k] && infos[k].sha256 ? {text: infos[k].sha256, cls: 'hash'} : {text: 'n/a'}))),
    ['Time span (UTC)'].concat(get((k) => timeSpan(infos[k]))),
    ['Link types'].concat(get((k) => (infos[k] ? {text: String(infos[k].linkTypes) + ' (' + infos[k].format + ')'} : {text: 'n/a'}))),
    ['Records'].concat(get((k) => (infos[k] ? {text: fmt(infos[k].records), cls: 'num big'} : standing[k].packets))),
    ['Bytes on the wire'].concat(get((k) => ({node: unitApart(bytesText(wire(k, 'bytes'))), cls: 'num big'}))),
    ['IP packets'].concat(get((k) => (dbs[k].wire ? {node: el('div', null, el('div', 'big', fmt(wire(k, 'ipPackets'))),
      el('div', 'sub', 'IPv4 ' + fmt(wire(k, 'ipv4Packets')) + ', IPv6 ' + fmt(wire(k, 'ipv6Packets')))), cls: 'num'} : null))),
    ['Hosts (IP addresses)'].concat(get((k) => ({text: fmt(wire(k, 'hosts')), cls: 'num big'}))),
    ['Flows'].concat(get((k) => ({node: flowLines(k), cls: 'num'}))),
    ['What is odd'].concat(get((k) => oddities(k))),
  ];
  // A labelled run's labels, with the most records first.
  const labelsOf = (k) => (data.labels || []).find((l) => l && l.db === k);
  if (dbs.some((d, k) => labelsOf(k))) {
    rows.splice(rows.length - 1, 0, ['Labels'].concat(get((k) => {
      const L = labelsOf(k);
      if (!L) return {text: 'none'};
      const box = el('div');
      for (const r of L.rows.slice(0, 4)) {
        box.append(el('div', 'sub', String(r.label) + ': ' + fmt(r.packets) + ' records (' + fmtShare(share(r.packets, L.packets)) + '), ' + fmt(r.flows) + ' flows'));
      }
      if (L.count > 4) box.append(el('div', 'sub', fmt(L.count - 4) + ' more labels'));
      box.append(link('#labels' + (multi ? '-' + k : ''), '→ labels'));
      return box;
    })));
  }
  overview.append(dbTable(head, rows, 1, 1, 4, 'overview'));
  dbs.forEach((d, k) => {
    if (empty[k]) overview.append(el('p', 'notice', d.name + ' holds an empty capture: no packets, so there is nothing to chart.'));
    if (!d.wire && !empty[k]) overview.append(el('p', 'notice', d.name + ' has no wire-true tables (written with --no-wire-tables or by an older pcapstats): see the long-standing figures below.'));
  });
}

// --- What differs (a comparison) -------------------------------------------------------------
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
function valueLabel(key, label) {
  if (key === 'tos' && /^\d+$/.test(label)) return '0x' + Number(label).toString(16).toUpperCase().padStart(2, '0');
  return label;
}
// Bins of both on one time line: clock time, or the time since each capture's first bin.
function binText(start, end, clock) {
  if (!clock) return '+' + fmt(start / 1e6, 6) + ' s to +' + fmt(end / 1e6, 6) + ' s';
  const a = utc(start), b = utc(end);
  const short = (t) => t.slice(11, 26).replace(/0+$/, '').replace(/\.$/, '');
  const day = a.slice(0, 10) === b.slice(0, 10) ? a.slice(0, 10) + ' ' : '';
  return day ? day + short(a) + '–' + short(b) + ' UTC' : a + ' – ' + b;
}
const hostBytes = (r) => (isNum(r.bytes) ? bytesText(r.bytes) : isNum(r.kbytes) ? fmt(r.kbytes, 1) + ' KiB' : 'n/a');
function hostLine(r) {
  const parts = [fmt(r.packets) + ' packets (' + fmt(r.pktsSent) + ' sent, ' + fmt(r.pktsReceived) + ' received)', hostBytes(r)];
  if (isNum(r.flowsInitiated)) parts.push(fmt(r.flowsInitiated) + ' flows initiated', fmt(r.flowsAccepted) + ' accepted');
  if (isNum(r.dstPorts)) parts.push(fmt(r.dstPorts) + ' destination ports', fmt(r.peers) + (r.peers === 1 ? ' peer' : ' peers'));
  return parts.join(', ');
}
if (!multi && (flowsOf[0] || data.hosts[0])) {
  // Beside a single capture's figures: where its bytes went.
  const panel = section('busiest', 'The busiest', 'The flows and hosts with the most bytes on the wire.', first);
  const f = flowsOf[0], h = data.hosts[0];
  if (f && f.all.byBytes.length) {
    panel.append(table([numHead('#'), 'flow', numHead('bytes'), numHead('packets')], f.all.byBytes.slice(0, 5).map((id, i) => {
      const r = f.rows[id];
      return [i + 1, addr(protocolName(r.protocol) + ' ' + r.srcAddress + (r.srcPort ? ':' + r.srcPort : '') + ' → ' + r.dstAddress + (r.dstPort ? ':' + r.dstPort : '')),
        {text: bytesText(r.bytes), cls: 'num'}, r.packets];
    }), 'busiest'));
  }
  if (h && h.rows.length) {
    panel.append(table([numHead('#'), 'host', numHead('bytes'), numHead('packets')], h.rows.slice(0, 5).map((r, i) =>
      [i + 1, addr(r.ipAddress), {text: bytesText(r.bytes), cls: 'num'}, r.packets]), 'busiest'));
  }
  panel.append(el('p', 'muted', null, link('#flows', '→ all top flows'), ' ', link('#hosts', '→ all top hosts')));
}
if (multi) {
  const panel = section('differs', 'What differs', 'What accounts for most of the difference from ' + dbs[0].name + ', each with its figures and a link to its section.', first);
  for (const dif of data.differences) {
    const k = dif.db;
    const apart = data.apart.find((a) => a.db === k);
    const box = el('div', 'differs');
    if (data.differences.length > 1) box.append(el('h3', null, swatch(k), dbs[k].name));
    const list = el('ol', 'findings');
    const item = (...parts) => list.append(el('li', null, ...parts));
    const nameK = dbs[k].name, name0 = dbs[0].name;
    for (const r of dif.newHosts.rows.slice(0, 3)) {
      item(el('b', 'addr', r.ipAddress), ' only in ' + nameK + ': ' + hostLine(r) + ' ', link('#hosts', '→ hosts'));
    }
    if (dif.newHosts.count > 3) item(fmt(dif.newHosts.count) + ' hosts in all only in ' + nameK + ' ', link('#only', '→ only in the others'));
    for (const r of dif.goneHosts.rows.slice(0, 3)) {
      item(el('b', 'addr', r.ipAddress), ' only in ' + name0 + ': ' + hostLine(r));
    }
    if (dif.goneHosts.count > 3) item(fmt(dif.goneHosts.count) + ' hosts in all only in ' + name0);
    if (isNum(dif.flows.base) && isNum(dif.flows.other) && dif.flows.base !== dif.flows.other) {
      item('Flows: ' + fmt(dif.flows.other) + ' in ' + nameK + ' against ' + fmt(dif.flows.base) + ' (' + signed(dif.flows.other - dif.flows.base) + ') ', link('#flows', '→ flows'));
    }
    const distances = apart ? by(apart.rows).filter((r) => isNum(r.distance) && r.distance >= 0.01) : [];
    const distance = (r) => {
      const kind = apartKinds[r.key];
      const top = r.more[0];
      // Many values each of a small share (a scan's ports): their sum says more than any.
      const spread = r.newValues > 3 && top && r.newShare > 2 * top.other;
      item(el('b', null, kind[0]), ': distance ' + r.distance.toFixed(3) + '; ' +
        (spread ? pct(r.newShare) + ' of ' + kind[2] + ' in ' + nameK + ' have one of ' + fmt(r.newValues) + ' values ' + name0 + ' lacks'
          : top ? kind[1](String(top.value)) + ': ' + pct(top.other) + ' of ' + kind[2] + ' in ' + nameK + ', ' + pct(top.base) + ' in ' + name0
            : 'less of ' + kind[1](String(r.less[0].value)) + ': ' + pct(r.less[0].other) + ' in ' + nameK + ', ' + pct(r.less[0].base) + ' in ' + name0) +
        ' ', link('#apart', '→ what sets them apart'));
    };
    distances.slice(0, 1).forEach(distance);
    if (dif.bins) {
      for (const r of dif.bins.rows.slice(0, 3)) {
        item(el('b', null, 'Bin ' + binText(r.start, r.end, dif.bins.clock)), ': ' + fmt(r.other.packets) + ' packets in ' + nameK + ' against ' + fmt(r.base.packets) +
          ' (' + signed(r.other.packets - r.base.packets) + '), SYN ' + signed(r.other.synPackets - r.base.synPackets) + ', flows started ' +
          signed(r.other.flowsStarted - r.base.flowsStarted) + ' ', link('#time', '→ time bins'));
      }
    }
    distances.slice(1, 3).forEach(distance);
    const total0 = standing[0].packets || 0;
    for (const r of dif.changedHosts.slice(0, 2)) {
      if (Math.abs(r.otherPackets - r.basePackets) < 0.01 * total0) break;
      item(el('b', 'addr', r.ipAddress), ': ' + fmt(r.otherPackets) + ' packets in ' + nameK + ' against ' + fmt(r.basePackets) + ' (' + signed(r.otherPackets - r.basePackets) + ')');
    }
    if (dif.newDstPorts > 0) item(fmt(dif.newDstPorts) + ' destination ports only in ' + nameK + ' ', link('#only', '→ only in the others'));
    if (list.children.length === 0) item('Nothing: the same hosts, flows, distributions and bins.');
    box.append(list);
    panel.append(box);
  }
}
function by(rows) { return rows.slice().sort((x, y) => (isNum(y.distance) ? y.distance : -1) - (isNum(x.distance) ? x.distance : -1)); }

if (empty.every((e) => e)) {
  longStanding();
  root.append(el('footer', 'muted', 'Generated by pcapstats.'));
  finish();
  return;
}

// --- What sets them apart ----------------------------------------------------------------
if (multi) {
  const apart = section('apart', 'What sets them apart', 'For each distribution, the total variation distance between ' + dbs[0].name +
    ' and each compared database: half the sum of the differences of their shares, from 0 (the same shares) to 1 (no value in common). Ranked by it, with the values whose shares differ most either way.');
  const several = data.apart.length > 1;
  if (several) {
    const keys = data.apart[0].rows.map((r) => r.key);
    apart.append(dbTable(['distribution'].concat(data.apart.map((a) => dbHead(a.db, 'distance'))),
      keys.map((key) => [{text: apartKinds[key][0]}].concat(data.apart.map((a) => {
        const r = a.rows.find((x) => x.key === key);
        return isNum(r.distance) ? {text: r.distance.toFixed(3), cls: 'num'} : {text: 'n/a', cls: 'num'};
      }))), 1, 1, 12, 'apart-all'));
  }
  for (const a of data.apart) {
    const k = a.db;
    const values = (list, kind) => {
      if (!list || list.length === 0) return {text: '—'};
      const box = el('div');
      for (const v of list) {
        box.append(el('div', 'share', el('b', null, kind[1](String(v.value)) + ':'), ' ' + pct(v.other) + ' of ' + kind[2] + ' in ' + dbs[k].name + ', ' + pct(v.base) + ' in ' + dbs[0].name));
      }
      return box;
    };
    const box = several ? el('details', null, el('summary', null, dbs[k].name + ' against ' + dbs[0].name + ': the values')) : apart;
    if (several) apart.append(box);
    else apart.append(el('h3', null, swatch(k), dbs[k].name + ' against ' + dbs[0].name));
    box.append(table([numHead('#'), 'distribution', numHead('distance'), 'more in ' + dbs[k].name, 'more in ' + dbs[0].name, 'computed from'],
      by(a.rows).map((r, i) => {
        const kind = apartKinds[r.key];
        const none = !(r.total.base > 0) && !(r.total.other > 0) ? 'either' : r.total.base > 0 ? dbs[k].name : dbs[0].name;
        return {cells: [i + 1, {text: kind[0]}, isNum(r.distance) ? {text: r.distance.toFixed(3), cls: 'num'} : {text: 'n/a: none in ' + none, cls: 'num'},
          values(r.more, kind), values(r.less, kind), {text: r.from === 'flows' ? flowSizes : kind[3], cls: 'basis'}], cls: 'apart'};
      }), 'apart'));
  }
}

// --- Labels (a database of a labelled run) -----------------------------------------------------
const labelled = (data.labels || []).filter((l) => l);
const labelKinds = {
  ttl: 'label_values (ttl): IP packets by their TTL or hop limit',
  tos: 'label_values (tos): IPv4 packets by their ToS byte',
  mss: 'label_values (mss): TCP segments with an MSS option, by its value',
  win: 'label_values (win): TCP SYN segments by their window',
  'ports-in': 'label_values (dstPort): TCP segments and UDP datagrams by destination port',
  protocols: 'label_values (protocol): IP packets by protocol',
  sizes: 'label_values (size): IP packets in classes of their own size on the wire',
  rates: 'label_values (sent) and file_statistics: the label\'s hosts, in classes of the packets each sent with it per second of the capture',
};
// What the shares of each distribution of a label are of.
const labelUnits = {ttl: 'IP packets', tos: 'IPv4 packets', mss: 'segments with an MSS', win: 'SYN segments', 'ports-in': 'segments and datagrams',
  protocols: 'IP packets', sizes: 'IP packets', rates: 'hosts'};
for (const L of labelled) {
  const k = L.db;
  const of = multi ? ' of ' + dbs[k].name : '';
  const sec = section('labels' + (multi ? '-' + k : ''), 'Labels' + of,
    'From the labels of the run that wrote the database (--labels' + (infos[k] && infos[k].labelsFile ? ' ' + infos[k].labelsFile : '') +
    '; the tables labels, label_bins and label_values, and the flows\' label): every record carries one label, a flow its first packet\'s.' +
    (L.count > L.rows.length ? ' The ' + fmt(L.rows.length) + ' labels with the most records of ' + fmt(L.count) + '.' : ''));
  const flowsOfLabel = new Map((L.flows || []).map((f) => [f.label, f]));
  const colors = labelColors(L.rows.map((r) => r.label));
  const head = ['label', numHead('records'), numHead('share'), numHead('bytes'), numHead('flows'), numHead('mixed flows'), numHead('hosts'), 'first (UTC)', 'last (UTC)'];
  sec.append(table(head, L.rows.map((r, i) => {
    const f = flowsOfLabel.get(r.label);
    return {cells: [{node: el('span', null, swatchOf(colors[i]), String(r.label))}, r.packets, {text: fmtShare(share(r.packets, L.packets)), cls: 'num'},
      {text: bytesText(r.bytes), cls: 'num'}, r.flows, f ? f.mixed : null, r.hosts,
      {text: isNum(r.firstSeen) ? utc(r.firstSeen) : 'n/a', cls: 'when'}, {text: isNum(r.lastSeen) ? utc(r.lastSeen) : 'n/a', cls: 'when'}], cls: 'label-row'};
  }), 'labels'));
  if (L.flows) {
    sec.append(el('p', 'muted', 'A flow is mixed when its packets carry more than one label: with the labels a merge recorded, only where the attack reused a background flow\'s addresses and ports while it lived; with rules, also where a rule\'s window or addresses cut a flow.'));
    const rows = [];
    L.flows.forEach((f) => {
      for (const p of f.protocols) rows.push([{text: String(f.label)}, {text: protocolName(p.protocol)}, p.flows, p.packets, {text: bytesText(p.bytes), cls: 'num'}]);
    });
    sec.append(el('h3', null, 'Flows of each label'));
    sec.append(table(['label', 'protocol', numHead('flows'), numHead('packets'), numHead('bytes')], rows, 'label-flows'));
    const top = el('details', null, el('summary', null, 'The flows of each label with the most packets'));
    for (const f of L.flows) {
      if (!f.top.length) continue;
      top.append(el('h4', null, String(f.label)));
      top.append(table([numHead('#'), 'flow', numHead('packets'), numHead('bytes'), numHead('duration'), 'started (UTC)', 'mixed'], f.top.map((r, i) =>
        [i + 1, addr(protocolName(r.protocol) + ' ' + r.srcAddress + (r.srcPort ? ':' + r.srcPort : '') + ' → ' + r.dstAddress + (r.dstPort ? ':' + r.dstPort : '')),
          r.packets, {text: bytesText(r.bytes), cls: 'num'}, {text: seconds(r.duration / 1e6), cls: 'num'}, {text: utc(r.firstSeen), cls: 'when'}, {text: r.labelMixed ? 'yes' : 'no'}]), 'flows'));
    }
    sec.append(top);
  }
  if (L.bins && L.bins.g.length) {
    const b = L.bins;
    const x0 = b.origin + b.g[0] * b.group;
    const xOf = (g) => (b.origin + g * b.group - x0) / 1e6;
    const clock = (x) => utc(x0 + Math.round(x * 1e6)).slice(11, 26).replace(/0+$/, '').replace(/\.$/, '');
    const totals = b.g.map((g, i) => b.series.reduce((n, s) => n + s.packets[i], 0));
    const seriesColors = labelColors(b.series.map((s) => s.label));
    const datasets = b.series.map((s, j) => ({label: s.label === null ? 'the other labels' : String(s.label),
      data: b.g.map((g, i) => ({x: xOf(g), y: s.packets[i]})), backgroundColor: seriesColors[j], borderColor: seriesColors[j], borderWidth: 0,
      barPercentage: 1, categoryPercentage: 1}));
    const title = 'Records per ' + duration(b.group) + ' by label';
    sec.append(el('h3', null, 'Each label\'s records over time'));
    const f = figure(sec, 'label-bins' + (multi ? '-' + k : ''), 'From label_bins, on the grid of the time bins (UTC, ' + utc(x0).slice(0, 10) + '); hover for each label\'s records and its share of the group\'s.');
    chart(f.canvas, {type: 'bar', data: {datasets: datasets},
      options: {parsing: false, interaction: {mode: 'index', axis: 'x', intersect: false},
        plugins: {title: titleOf(title), legend: {display: true},
          tooltip: {callbacks: {title: (items) => (items.length ? clock(items[0].parsed.x) + ' to ' + clock(items[0].parsed.x + b.group / 1e6) + ' UTC' : ''),
            label: (item) => item.dataset.label + ': ' + exact(item.parsed.y) + ' (' + fmtShare(share(item.parsed.y, totals[item.dataIndex])) + ')'}}},
        scales: {x: {type: 'linear', stacked: true, bounds: 'data', offset: false, title: axis('UTC, ' + utc(x0).slice(0, 10)),
          ticks: {maxTicksLimit: 7, callback: clock, maxRotation: 0, autoSkipPadding: 12}},
        y: {stacked: true, beginAtZero: true, title: axis('records'), ticks: wholeTicks}}}}, title);
  }
  if (L.apart && L.apart.length) {
    const base = L.base === null ? 'the other labels together' : String(L.base);
    sec.append(el('h3', null, 'What sets each label apart from ' + base));
    sec.append(el('p', 'muted', 'The distances the comparison of two databases uses, each label\'s own packets against ' + base + '\'s, inside this database: half the sum of the differences of their shares, from 0 (the same shares) to 1 (no value in common). Ranked by it, with the values whose shares differ most either way.'));
    for (const a of L.apart) {
      const values = (r, list, kind, more) => {
        if (!list || list.length === 0) return {text: '—'};
        const unit = labelUnits[r.key];
        const box = el('div');
        // Many values each of a small share (a scan's ports): their sum says more than any.
        if (more && r.newValues > 3 && r.newShare > 2 * list[0].other) {
          box.append(el('div', 'share', el('b', null, fmt(r.newValues) + ' values ' + base + ' lacks:'), ' ' + pct(r.newShare) + ' of ' + unit + ' of ' + a.label));
        }
        for (const v of list) box.append(el('div', 'share', el('b', null, kind[1](String(v.value)) + ':'), ' ' + pct(v.other) + ' of ' + unit + ' of ' + a.label + ', ' + pct(v.base) + ' of ' + base));
        return box;
      };
      sec.append(el('h4', null, String(a.label) + ' against ' + base));
      sec.append(table([numHead('#'), 'distribution', numHead('distance'), 'more in ' + a.label, 'more in ' + base, 'computed from'],
        by(a.rows).map((r, i) => {
          const kind = apartKinds[r.key];
          const none = !(r.total.base > 0) && !(r.total.other > 0) ? 'either' : r.total.base > 0 ? a.label : base;
          return {cells: [i + 1, {text: kind[0]}, isNum(r.distance) ? {text: r.distance.toFixed(3), cls: 'num'} : {text: 'n/a: none in ' + none, cls: 'num'},
            values(r, r.more, kind, true), values(r, r.less, kind, false), {text: labelKinds[r.key], cls: 'basis'}], cls: 'apart'};
        }), 'apart label-apart'));
    }
  }
}
// The background and what no label covers in greys, every other label in a colour of its
// own, the same in the table and the chart.
function labelColors(names) {
  let next = 0;
  return names.map((n) => (n === 'background' ? '#9ca3af' : n === 'unlabelled' || n === null ? '#d1d5db' : colorOf(next++)));
}
function swatchOf(color) {
  const s = el('span', 'swatch');
  s.style.background = color;
  return s;
}

// --- Time bins ------------------------------------------------------------------------------
const controls = el('div', 'controls');
const logBox = el('input');
logBox.type = 'checkbox';
logBox.id = 'log-scale';
const logLabel = el('label', null, logBox, ' Logarithmic scale for every time chart (zeros are not drawn)');
logLabel.htmlFor = 'log-scale';
controls.append(logLabel);
logBox.addEventListener('change', () => {
  for (const c of logCharts) {
    c.options.scales.y.type = logBox.checked ? 'logarithmic' : 'linear';
    c.update();
  }
});
const bins = data.bins;
if (bins) {
  const withBins = dbs.map((d, k) => k).filter((k) => bins.dbs[k]);
  const G = bins.group;
  const widths = withBins.map((k) => bins.dbs[k].width);
  const sameWidth = widths.every((w) => w === widths[0]);
  const widthText = sameWidth ? 'Bins of ' + duration(widths[0]) : 'Bins of ' + withBins.map((k) => duration(bins.dbs[k].width) + ' in ' + dbs[k].name).join(', ');
  const groupText = withBins.some((k) => G > bins.dbs[k].width) ? '; drawn in groups of ' + duration(G) +
    ' so that the page holds at most ' + fmt(caps.maxBins) + ' points a series (counts added up, addresses as the largest bin\'s, entropies not drawn)' : '';
  const axisText = bins.clock ? 'UTC clock time' : 'time since each capture\'s first bin (the captures do not overlap in time)';
  const timeSec = section('time', 'Time bins', 'From the time_bins table: ' + widthText + groupText + '. On the axis: ' + axisText +
    '. Each database in its own colour; hover for a bin\'s start and end and its exact values.');
  timeSec.append(controls);
  for (const k of dbs.map((d, i) => i).filter((i) => !bins.dbs[i])) {
    timeSec.append(el('p', 'not-computed', dbs[k].name + ' has no time bins (no time_bins table, or an empty one).'));
  }
  // x in seconds from the first database's origin (clock time) or from each capture's own.
  const origin0 = bins.dbs[withBins[0]].origin;
  const xOf = (k, g) => (bins.clock ? (bins.dbs[k].origin - origin0) / 1e6 : 0) + g * G / 1e6;
  const lastX = Math.max(...withBins.map((k) => xOf(k, bins.dbs[k].g[bins.dbs[k].g.length - 1] + 1)));
  const days = bins.clock && Math.floor(origin0 / 864e8) !== Math.floor((origin0 + lastX * 1e6) / 864e8);
  const clockText = (x, withDay) => {
    const t = utc(origin0 + Math.round(x * 1e6));
    const time = t.slice(11, 26).replace(/0+$/, '').replace(/\.$/, '');
    return withDay ? t.slice(0, 10) + ' ' + time : time;
  };
  const spanDays = lastX / 86400;
  const timeTick = (x) => (bins.clock ? (spanDays > 30 ? clockText(x, true).slice(0, 10) : clockText(x, days)) : '+' + fmt(x, 3) + ' s');
  const binOf = (x) => (bins.clock ? clockText(x, true) + ' to ' + clockText(x + G / 1e6, days || false) + ' UTC' : '+' + fmt(x, 6) + ' s to +' + fmt(x + G / 1e6, 6) + ' s');
  const axisTitle = bins.clock ? (days ? 'UTC, ' + utc(origin0).slice(0, 10) + ' to ' + utc(origin0 + lastX * 1e6).slice(0, 10) : 'UTC, ' + utc(origin0).slice(0, 10))
    : 'seconds since the capture\'s first bin';
  const timeAxis = () => ({type: 'linear', bounds: 'data', title: axis(axisTitle), ticks: {maxTicksLimit: days ? 6 : 7, callback: timeTick, maxRotation: 0, autoSkipPadding: 12}});
  const tooltip = {callbacks: {title: (items) => (items.length ? binOf(items[0].parsed.x) : ''),
    label: (item) => item.dataset.label + ': ' + exact(item.parsed.y)}};
  // One panel per figure, so that series of different scales do not hide one another:
  // in each, a line per database in its colour, its series in shades and dashes of it.
  const panels = [
    {id: 'bin-packets', title: 'Records per bin', unit: 'records', whole: true, series: [['packets', 'records']]},
    {id: 'bin-bytes', title: 'Bytes per bin', unit: 'bytes on the wire', whole: true, series: [['bytes', 'bytes']]},
    {id: 'bin-flows', title: 'Flows started per bin', unit: 'flows', whole: true, series: [['flowsStarted', 'flows']]},
    {id: 'bin-ipv4Packets', title: 'IPv4 packets per bin', unit: 'packets', whole: true, small: true, series: [['ipv4Packets', 'IPv4']]},
    {id: 'bin-ipv6Packets', title: 'IPv6 packets per bin', unit: 'packets', whole: true, small: true, series: [['ipv6Packets', 'IPv6']]},
    {id: 'bin-tcpPackets', title: 'TCP packets per bin', unit: 'packets', whole: true, small: true, series: [['tcpPackets', 'TCP']]},
    {id: 'bin-udpPackets', title: 'UDP packets per bin', unit: 'packets', whole: true, small: true, series: [['udpPackets', 'UDP']]},
    {id: 'bin-icmpPackets', title: 'ICMP packets per bin', unit: 'packets', whole: true, small: true, series: [['icmpPackets', 'ICMP']]},
    {id: 'bin-synPackets', title: 'TCP SYN segments per bin', unit: 'segments', whole: true, small: true, series: [['synPackets', 'SYN']]},
    {id: 'bin-addresses', title: 'Addresses per bin', unit: 'addresses', whole: true,
     series: [['sources', 'sources'], ['destinations', 'destinations'], ['newSources', 'new sources'], ['newDestinations', 'new destinations']]},
    {id: 'bin-entropy', title: 'Address entropy per bin', unit: 'bits', series: [['srcEntropy', 'source'], ['dstEntropy', 'destination']]},
    {id: 'bin-records', title: 'Records out of order, cut and undecoded, and TCP checksums per bin', unit: 'records', whole: true,
     series: [['outOfOrder', 'out of order'], ['cutRecords', 'cut'], ['undecodedRecords', 'undecoded'], ['checksumCorrect', 'correct TCP checksum'], ['checksumIncorrect', 'wrong TCP checksum']]},
  ];
  const binGrid = el('div', 'grid');
  const smallGrid = el('div', 'grid small');
  timeSec.append(binGrid);
  const points = (k, col) => bins.dbs[k].g.map((g, i) => ({x: xOf(k, g), y: bins.dbs[k][col][i]}));
  for (const g of panels) {
    const datasets = [];
    for (const k of withBins) {
      g.series.forEach(([col, name], j) => {
        if (!bins.dbs[k][col] || bins.dbs[k][col].every((v) => v === null)) return;
        const c = shadeOf(k, j);
        datasets.push({label: (multi ? dbs[k].name + ' · ' : '') + name, data: points(k, col), borderColor: c, backgroundColor: alpha(c, 0.15),
          borderDash: dashes[j % dashes.length], borderWidth: 1.6, pointRadius: 0, pointHoverRadius: 4, pointStyle: 'line', tension: 0});
      });
    }
    const parent = g.small ? smallGrid : binGrid;
    if (datasets.length === 0) {
      parent.append(el('figure', null, el('h3', null, g.title), el('p', 'muted', 'Not in the bins (NULL).')));
      continue;
    }
    const f = figure(parent, g.id, null, g.small ? 200 : null);
    const c = chart(f.canvas, {type: 'line', data: {datasets: datasets},
      options: {interaction: {mode: 'nearest', axis: 'x', intersect: false}, parsing: false,
        plugins: {title: titleOf(g.title), legend: {display: datasets.length > 1, labels: {usePointStyle: true}}, tooltip: tooltip},
        scales: {x: timeAxis(), y: {type: 'linear', beginAtZero: true, title: axis(g.unit), ticks: g.whole ? wholeTicks : {}}}}}, g.title);
    logCharts.push(c);
    if (g.id === 'bin-flows') timeSec.append(el('h3', null, 'Packets by protocol, each in its own panel'), smallGrid);
  }
  // Per bin, each compared database minus the first.
  if (multi && bins.dbs[0]) {
    const others = withBins.filter((k) => k > 0);
    const grid = el('div', 'grid');
    if (others.length) {
      timeSec.append(el('h3', null, 'Differences from ' + dbs[0].name + ', bin by bin'));
      timeSec.append(el('p', 'muted', 'The bins that differ most in packets, at the bins\' own width (aligned; a bin missing in one counts as zero), then each drawn bin of a database minus the same bin of ' + dbs[0].name + '.'));
      for (const dif of data.differences) {
        if (!dif.bins || !bins.dbs[dif.db]) continue;
        const k = dif.db;
        const b = dif.bins;
        const d = (r, key) => ({text: signed(r.other[key] - r.base[key]), cls: 'num'});
        timeSec.append(el('h3', null, swatch(k), dbs[k].name + ': the bins that differ most (of ' + duration(b.width) + ')'));
        timeSec.append(table([numHead('#'), 'bin', dbHead(0, 'packets'), dbHead(k, 'packets'), numHead('difference'), numHead('bytes'), numHead('SYN'), numHead('flows started')],
          b.rows.map((r, i) => ({cells: [i + 1, {text: binText(r.start, r.end, b.clock), cls: 'when'}, r.base.packets, r.other.packets,
            d(r, 'packets'), d(r, 'bytes'), d(r, 'synPackets'), d(r, 'flowsStarted')], cls: i < 5 ? 'flag' : ''})), 'bin-differences'));
      }
      timeSec.append(grid);
    }
    for (const g of panels.filter((t) => ['bin-packets', 'bin-bytes', 'bin-flows', 'bin-synPackets'].includes(t.id))) {
      const datasets = [];
      for (const k of others) {
        g.series.forEach(([col, name], j) => {
          const byGroup = new Map();
          bins.dbs[0].g.forEach((x, i) => byGroup.set(xOf(0, x), [bins.dbs[0][col][i], 0]));
          bins.dbs[k].g.forEach((x, i) => {
            const at = xOf(k, x);
            const c = byGroup.get(at) || [0, 0];
            c[1] = bins.dbs[k][col][i];
            byGroup.set(at, c);
          });
          const rows = [...byGroup.entries()].sort((a, b) => a[0] - b[0])
            .map(([x, [a, b]]) => ({x: x, y: isNum(a) && isNum(b) ? b - a : null}));
          datasets.push({label: dbs[k].name + ' − ' + dbs[0].name, data: rows, backgroundColor: shadeOf(k, j), borderColor: shadeOf(k, j), borderWidth: 0});
        });
      }
      if (datasets.length === 0) continue;
      const title = g.title + ': difference';
      const f = figure(grid, 'diff-' + g.id, null);
      chart(f.canvas, {type: 'bar', data: {datasets: datasets},
        options: {parsing: false, interaction: {mode: 'nearest', axis: 'x', intersect: false},
          plugins: {title: titleOf(title), legend: {display: datasets.length > 1}, tooltip: tooltip},
          scales: {x: timeAxis(), y: {title: axis('difference (' + g.unit + ')'), ticks: g.whole ? wholeTicks : {}}}}}, title);
    }
  }
}

// --- Flows ------------------------------------------------------------------------------------
if (flowsOf.some((f) => f)) {
  const sec = section('flows', 'Flows', 'From the flows table: per protocol the flows, their packets and their bytes on the wire, and the top ' + topN +
    ' flows by bytes, packets or duration, for all protocols or one.');
  const byProto = new Map();
  flowsOf.forEach((f, k) => { if (f) for (const p of f.protocols) { if (!byProto.has(p.protocol)) byProto.set(p.protocol, []); byProto.get(p.protocol)[k] = p; } });
  const protos = [...byProto.keys()].sort((a, b) => a - b);
  const head = ['protocol'];
  dbs.forEach((d, k) => head.push(dbHead(k, 'flows'), numHead('packets'), numHead('bytes')));
  const rows = protos.map((p) => [{text: protocolName(p)}].concat(...dbs.map((d, k) => {
    const x = byProto.get(p)[k];
    return x ? [x.flows, x.packets, {text: bytesText(x.bytes), cls: 'num'}] : [null, null, null];
  })));
  rows.push({cells: [{text: 'all'}].concat(...dbs.map((d, k) => (flowsOf[k] ? [flowsOf[k].count, flowsOf[k].packets, {text: bytesText(flowsOf[k].bytes), cls: 'num'}] : [null, null, null]))), cls: 'total'});
  sec.append(dbTable(head, rows, 1, 3, 3, 'flow-protocols'));
  const grid = el('div', 'grid wide');
  sec.append(grid);
  flowsOf.forEach((f, k) => {
    if (!f) return;
    const fig = el('figure', 'flow-list');
    fig.append(el('h3', null, swatch(k), 'Top flows of ' + dbs[k].name));
    const protoSelect = el('select');
    protoSelect.id = 'flows-protocol-' + k;
    protoSelect.append(el('option', null, 'all protocols'));
    for (const p of f.protocols) { const o = el('option', null, protocolName(p.protocol)); o.value = String(p.protocol); protoSelect.append(o); }
    protoSelect.options[0].value = 'all';
    const orderSelect = el('select');
    orderSelect.id = 'flows-order-' + k;
    for (const [v, t] of [['byBytes', 'by bytes'], ['byPackets', 'by packets'], ['byDuration', 'by duration']]) { const o = el('option', null, t); o.value = v; orderSelect.append(o); }
    fig.append(el('div', 'controls-inline', el('label', null, 'Protocol ', protoSelect), ' ', el('label', null, 'ranked ', orderSelect)));
    const holder = el('div');
    fig.append(holder);
    const draw = () => {
      const list = protoSelect.value === 'all' ? f.all : f.protocols.find((p) => String(p.protocol) === protoSelect.value);
      const hasState = list[orderSelect.value].some((id) => f.rows[id] && 'state' in f.rows[id]);
      const hasLabel = list[orderSelect.value].some((id) => f.rows[id] && 'label' in f.rows[id]);
      const head = [numHead('#'), 'flow', numHead('packets'), numHead('bytes'), numHead('duration'), 'started (UTC)'].concat(hasState ? ['state'] : [])
        .concat(hasLabel ? ['label'] : []).concat(['end reason']);
      holder.replaceChildren(table(head, list[orderSelect.value].map((id, i) => {
        const r = f.rows[id];
        const text = protocolName(r.protocol) + ' ' + r.srcAddress + (r.srcPort ? ':' + r.srcPort : '') + ' → ' + r.dstAddress + (r.dstPort ? ':' + r.dstPort : '');
        return [i + 1, addr(text), r.packets, {text: bytesText(r.bytes), cls: 'num'}, {text: seconds(r.duration / 1e6), cls: 'num'}, {text: utc(r.firstSeen), cls: 'when'}]
          .concat(hasState ? [{text: String(r.state)}] : []).concat(hasLabel ? [{text: String(r.label) + (r.labelMixed ? ' (mixed)' : '')}] : [])
          .concat([{text: String(r.endReason)}]);
      }), 'flows'));
      markOverflow();
    };
    protoSelect.addEventListener('change', draw);
    orderSelect.addEventListener('change', draw);
    draw();
    grid.append(fig);
  });
}

// --- Hosts by bytes ---------------------------------------------------------------------------
if (data.hosts.some((h) => h)) {
  const sec = section('hosts', 'Hosts by bytes', 'From the hosts table: the ' + topN + ' addresses with the most bytes on the wire, sent and received' + (multi ? ', in each database' : '') + '.');
  const grid = el('div', 'grid wide');
  sec.append(grid);
  data.hosts.forEach((h, k) => {
    if (!h) return;
    const fig = el('figure', null, el('h3', null, swatch(k), dbs[k].name + ': ' + fmt(h.count) + ' hosts'));
    fig.append(table([numHead('#'), 'address', numHead('bytes'), numHead('sent'), numHead('received'), numHead('packets'), numHead('peers'), numHead('ports'), numHead('flows begun / accepted')],
      h.rows.map((r, i) => [i + 1, addr(r.ipAddress), {text: bytesText(r.bytes), cls: 'num'}, {text: fmt(r.bytesSent), cls: 'num'}, {text: fmt(r.bytesReceived), cls: 'num'},
        r.packets, r.peers, r.dstPorts, {text: fmt(r.flowsInitiated) + ' / ' + fmt(r.flowsAccepted), cls: 'num'}]), 'hosts'));
    grid.append(fig);
  });
}

// --- Only in the others ----------------------------------------------------------------------
if (multi) {
  const only = section('only', 'Only in the others', 'What a database holds that ' + dbs[0].name + ' does not: addresses (from ip_statistics), and values of the TTL, ToS, MSS, SYN window and port distributions; counted, the busiest ' + topN + ' listed.');
  for (const o of data.only) {
    const k = o.db;
    const box = el('div');
    box.append(el('h3', null, swatch(k), 'Only in ' + dbs[k].name));
    box.append(table(['what', numHead('count')], [['addresses', o.addresses.count]].concat(o.values.map((v) => [v.title + ' values', v.count]))));
    if (o.addresses.rows.length) {
      const labels = o.addresses.rows.map((r) => r.ipAddress);
      const datasets = [{label: 'sent', data: o.addresses.rows.map((r) => r.pktsSent), backgroundColor: shadeOf(k, 0)},
        {label: 'received', data: o.addresses.rows.map((r) => r.pktsReceived), backgroundColor: shadeOf(k, 2)}];
      const title = 'Addresses only in ' + dbs[k].name + ' (packets)';
      const f = figure(box, 'only-addresses-' + k, null, Math.max(160, labels.length * 20 + 90));
      chart(f.canvas, {type: 'bar', data: {labels: labels, datasets: datasets},
        options: {indexAxis: 'y', interaction: {mode: 'index', intersect: false}, plugins: {title: titleOf(title)},
          scales: {x: {stacked: true, beginAtZero: true, title: axis('packets'), ticks: wholeTicks}, y: {stacked: true, ticks: {autoSkip: false}}}}}, title);
      f.fig.append(table(['address', 'class', 'MAC', numHead('packets sent'), numHead('packets received'), numHead('KiB sent'), numHead('KiB received')],
        o.addresses.rows.map((r) => [addr(r.ipAddress), {text: r.ipClass || '—'}, {text: r.macAddress || '—', cls: 'mac'}, r.pktsSent, r.pktsReceived,
          {text: fmt(r.kbytesSent, 1), cls: 'num'}, {text: fmt(r.kbytesReceived, 1), cls: 'num'}])));
    }
    const grid = el('div', 'grid');
    for (const v of o.values) {
      if (v.rows.length === 0) continue;
      const fig = el('figure', null, el('h3', null, v.title + ' values only in ' + dbs[k].name));
      fig.append(table([v.key === 'tos' ? 'ToS byte' : 'value', numHead('packets')], v.rows.map((r) => [{text: valueLabel(v.key, String(r.value))}, r.count])));
      grid.append(fig);
    }
    box.append(grid);
    only.append(box);
  }
}

longStanding();
root.append(el('footer', 'muted', 'Generated by pcapstats from ' + dbs.map((d) => d.name).join(', ') +
  '. KiB are bytes / 1024; n/a marks a figure without a value (NULL in the database).'));
finish();

// --- The eleven tables' figures ----------------------------------------------------------------
function longStanding() {
  const part = section('standing', 'The long-standing figures', 'The figures of the eleven tables (file_statistics, ip_statistics, interval_statistics and the others), by their long-standing definitions and in their own units.');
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
  const rows = sumRows.map(([label, get]) => [label].concat(standing.map((s) => {
    const v = get(s);
    return typeof v === 'string' ? {text: v, cls: 'num'} : v === undefined ? null : v;
  })));
  rows.push(['Intervals'].concat(dbs.map((d) => d.intervalRows)));
  rows.push(['Conformance tests and entropies'].concat(dbs.map((d, k) => ({text: testsOff[k] ? 'not computed (run with --tests)' : 'computed', cls: 'num'}))));
  const head = [''].concat(dbs.map((d, k) => dbHead(k)));
  const grid = el('div', 'grid summary-grid');
  grid.append(dbTable(head, rows.slice(0, 7), 1, 1, 4, 'summary'), dbTable(head, rows.slice(7), 1, 1, 4, 'summary'));
  part.append(el('h3', null, 'Summary (file_statistics, ip_statistics, conv_statistics)'), grid);

  if (infos.some((i) => i)) {
    const keys = [];
    for (const i of infos) if (i) for (const key of Object.keys(i)) if (!keys.includes(key)) keys.push(key);
    part.append(el('h3', null, 'The capture\'s record (capture_info)'));
    part.append(dbTable(['field'].concat(dbs.map((d, k) => dbHead(k))), keys.map((key) => [key].concat(dbs.map((d, k) => {
      const info = infos[k];
      if (!info) return {text: '— (no capture_info table)', cls: 'muted'};
      const v = info[key];
      if (v === null || v === undefined || v === '') return {text: key === 'warnings' ? 'none' : '—'};
      if (typeof v === 'number') return /Timestamp$/.test(key) ? {node: el('div', null, el('div', null, fmt(v)), el('div', 'sub', utc(v))), cls: 'num'} : v;
      return {text: String(v), cls: key === 'sha256' ? 'hash' : key === 'warnings' ? 'lines' : 'text'};
    }))), 1, 1, 4, 'info'));
  }
  if (empty.every((e) => e)) return;
  intervalSeries(part);
  talkers(part);
  mixes(part);
  conversations(part);
}

function intervalSeries(part) {
  const groups = [
    {id: 'packets', title: 'Packets per interval', unit: 'packets', whole: true, series: ['pktsCount']},
    {id: 'kbytes', title: 'Kilobytes per interval', unit: 'KiB', series: ['kBytes']},
    {id: 'new-addresses', title: 'New addresses per interval', unit: 'addresses first seen', whole: true, series: ['newIPCount']},
    {id: 'new-values', title: 'New TTL, SYN window, ToS and MSS values per interval', unit: 'values first seen', whole: true,
     series: ['newTTLCount', 'newWinSizeCount', 'newToSCount', 'newMSSCount']},
    {id: 'entropy', title: 'Address entropy per interval', unit: 'bits', tests: true, series: ['ipSrcEntropy', 'ipDstEntropy']},
    {id: 'cum-entropy', title: 'Cumulative address entropy (start to interval end)', unit: 'bits', tests: true, series: ['ipSrcCumEntropy', 'ipDstCumEntropy']},
    {id: 'checks', title: 'Payload and TCP checksums per interval', unit: 'packets', tests: true, whole: true,
     series: ['payloadCount', 'correctTCPChecksumCount', 'incorrectTCPChecksumCount']},
  ];
  const maxIntervals = Math.max(...dbs.map((d) => d.intervals.t.length));
  const intervalLabels = Array.from({length: maxIntervals}, (_, i) => String(i + 1));
  const xAxis = {title: axis('interval number (each is one hundredth of its capture)'), ticks: {maxTicksLimit: 21, autoSkip: true}};
  const values = (k, g, col) => dbs[k].intervals[col].map((v) => (g.tests && v === -1 ? null : v));
  const endsFooter = (items) => {
    if (!items.length) return '';
    const i = items[0].dataIndex;
    return dbs.map((d) => (i < d.intervals.t.length ? (multi ? d.name + ' ' : '') + 'ends ' + utc(d.intervals.t[i]) : '')).filter((s) => s).join('\n');
  };
  const notComputed = (parent, ks) => { for (const k of ks) parent.append(el('p', 'not-computed', dbs[k].name + ': not computed: run with --tests')); };
  const sec = section('intervals', 'Interval series', 'The capture cut into intervals of one hundredth of its duration (interval_statistics); interval n of every database on one axis. Hover for the values of an interval and its end time.', part);
  if (!bins) sec.append(controls);
  dbs.forEach((d) => {
    if (d.intervalRows > d.intervals.t.length) {
      sec.append(el('p', 'notice', d.name + ' holds ' + fmt(d.intervalRows) + ' intervals; only the first ' + fmt(d.intervals.t.length) + ' are on this page.'));
    }
  });
  const grid = el('div', 'grid');
  sec.append(grid);
  for (const g of groups) {
    const with_ = dbs.map((d, k) => k).filter((k) => dbs[k].intervals.t.length > 0 && !(g.tests && testsOff[k]));
    const without = g.tests ? dbs.map((d, k) => k).filter((k) => testsOff[k] && !empty[k]) : [];
    if (with_.length === 0) {
      const fig = el('figure', null, el('h3', null, g.title));
      notComputed(fig, without);
      grid.append(fig);
      continue;
    }
    const datasets = [];
    for (const k of with_) {
      g.series.forEach((col, j) => {
        const c = shadeOf(k, j);
        datasets.push({label: (multi ? dbs[k].name + ' · ' : '') + col, data: values(k, g, col), borderColor: c, backgroundColor: alpha(c, 0.15),
          borderDash: dashes[j % dashes.length], borderWidth: 1.6, pointRadius: 0, pointHoverRadius: 4, pointStyle: 'line', tension: 0, spanGaps: false});
      });
    }
    const f = figure(grid, g.id, null);
    notComputed(f.fig, without);
    logCharts.push(chart(f.canvas, {type: 'line', data: {labels: intervalLabels, datasets: datasets},
      options: {interaction: {mode: 'index', intersect: false},
        plugins: {title: titleOf(g.title), legend: {display: datasets.length > 1, labels: {usePointStyle: true}},
          tooltip: {callbacks: {title: (items) => 'interval ' + items[0].label, label: (item) => item.dataset.label + ': ' + exact(item.parsed.y), footer: endsFooter}}},
        scales: {x: xAxis, y: {type: 'linear', beginAtZero: true, title: axis(g.unit), ticks: g.whole ? wholeTicks : {}}}}}, g.title));
  }
  // Every interval of each database, a column for each of the table's own.
  dbs.forEach((d, k) => {
    if (d.intervals.t.length === 0) return;
    const det = el('details', 'bulk', el('summary', null, 'The numbers of every interval of ' + d.name + ' (' + d.intervals.t.length + ' rows' +
      (testsOff[k] ? '; — : entropies not computed, run with --tests' : '') + ')'));
    const rows = d.intervals.t.map((t, i) => [i + 1, {text: utc(t), cls: 'when'}].concat(d.intervals.columns.map((col) => {
      const v = d.intervals[col][i];
      if (testsOff[k] && col.indexOf('Entropy') >= 0) return {text: '—', cls: 'num', title: 'not computed: run with --tests'};
      return isNum(v) && !Number.isInteger(v) ? {text: fmt(v, 3), cls: 'num'} : v;
    })));
    det.append(table([numHead('interval'), 'ends'].concat(d.intervals.columns.map((n) => ({node: columnName(n), num: true}))), rows, 'intervals'));
    sec.append(det);
  });
  if (!multi) return;
  // Interval n of two captures is the same window only when they start and end alike.
  const diff = section('interval-differences', 'Differences from ' + dbs[0].name + ', interval by interval', null, part);
  const spanOf = (k) => (infos[k] && isNum(infos[k].firstTimestamp) ? [infos[k].firstTimestamp, infos[k].lastTimestamp] : [standing[k].first, standing[k].last]);
  const same = dbs.map((d, k) => k).filter((k) => k > 0 && dbs[k].intervals.t.length > 0 && String(spanOf(k)) === String(spanOf(0)));
  for (const k of dbs.map((d, i) => i).filter((i) => i > 0 && !same.includes(i))) {
    const [a, b] = spanOf(k), [a0, b0] = spanOf(0);
    const t = (v) => (isNum(v) ? utc(v) : fmt(v));
    diff.append(el('p', 'not-computed', dbs[k].name + ': not compared by interval: its first and last timestamps (' + t(a) + ' to ' + t(b) + ') are not those of ' +
      dbs[0].name + ' (' + t(a0) + ' to ' + t(b0) + '), so interval n of the two is not the same stretch of time. The time bins above compare them by clock time.'));
  }
  if (same.length === 0 || empty[0]) return;
  diff.append(el('p', 'muted', 'Each interval of a database minus the same interval of ' + dbs[0].name + ' (both captures start and end at the same timestamps). In each series the five intervals that differ most are drawn solid and listed.'));
  const grid2 = el('div', 'grid');
  diff.append(grid2);
  for (const g of groups) {
    const usable = same.filter((k) => !(g.tests && (testsOff[0] || testsOff[k])));
    if (usable.length === 0) {
      grid2.append(el('figure', null, el('h3', null, g.title + ': difference'), el('p', 'not-computed', 'Not computed in both databases: run with --tests')));
      continue;
    }
    const datasets = [];
    const flagged = [];
    for (const k of usable) {
      g.series.forEach((col, j) => {
        const a = values(0, g, col), b = values(k, g, col);
        const n = Math.min(a.length, b.length);
        const v = intervalLabels.map((_, i) => (i < n && isNum(a[i]) && isNum(b[i]) ? b[i] - a[i] : null));
        const order = v.map((x, i) => i).filter((i) => isNum(v[i]) && v[i] !== 0).sort((x, y) => Math.abs(v[y]) - Math.abs(v[x]) || x - y).slice(0, 5);
        const flags = new Set(order);
        for (const i of order) flagged.push([col, dbs[k].name, i + 1, a[i], b[i], {text: signed(v[i]), cls: 'num'}]);
        const c = shadeOf(k, j);
        datasets.push({label: dbs[k].name + ' − ' + dbs[0].name + (g.series.length > 1 ? ' · ' + col : ''), data: v,
          backgroundColor: v.map((x, i) => (flags.has(i) ? c : alpha(c, 0.35))), borderWidth: 0});
      });
    }
    const title = g.title + ': difference';
    const f = figure(grid2, 'diff-' + g.id, null);
    chart(f.canvas, {type: 'bar', data: {labels: intervalLabels, datasets: datasets},
      options: {interaction: {mode: 'index', intersect: false},
        plugins: {title: titleOf(title), legend: {display: datasets.length > 1}, tooltip: {callbacks: {title: (items) => 'interval ' + items[0].label, footer: endsFooter}}},
        scales: {x: xAxis, y: {title: axis('difference (' + g.unit + ')'), ticks: g.whole ? wholeTicks : {}}}}}, title);
    if (flagged.length) f.fig.append(table(['series', 'database', numHead('interval'), dbHead(0), numHead('other'), numHead('difference')], flagged.map((r) => ({cells: r, cls: 'flag'}))));
    else f.fig.append(el('p', 'muted', 'No interval differs.'));
  }
}

function horizontalBars(parent, id, title, labels, datasets, unit, whole) {
  const f = figure(parent, id, null, Math.max(160, labels.length * (multi ? 24 : 18) + 90));
  chart(f.canvas, {type: 'bar', data: {labels: labels, datasets: datasets},
    options: {indexAxis: 'y', interaction: {mode: 'index', intersect: false},
      plugins: {title: titleOf(title), legend: {display: datasets.length > 1}},
      scales: {x: {beginAtZero: true, title: axis(unit), ticks: whole ? wholeTicks : {}}, y: {ticks: {autoSkip: false, font: {family: 'ui-monospace, "DejaVu Sans Mono", monospace', size: 11}}}}}}, title);
  return f;
}

function talkers(part) {
  const sec = section('talkers', 'Top talkers (ip_statistics)', multi
    ? 'For each figure the ' + topN + ' busiest addresses of all the databases, ranked by the largest figure any of them has, with every database\'s figure (n/a: absent there).'
    : 'The ' + topN + ' busiest addresses of ' + dbs[0].name + ' for each figure.', part);
  const grid = el('div', 'grid');
  sec.append(grid);
  for (const t of data.talkers) {
    if (t.rows.length === 0) {
      grid.append(el('figure', null, el('h3', null, t.title), el('p', 'muted', 'No address.')));
      continue;
    }
    const datasets = dbs.map((d, k) => ({label: d.name, data: t.rows.map((r) => r.v[k]), backgroundColor: colorOf(k)}));
    const f = horizontalBars(grid, 'talkers-' + t.key, t.title + ' (' + t.unit + ')', t.rows.map((r) => r.ip), datasets, t.unit, t.unit === 'packets');
    f.fig.append(dbTable([numHead('#'), 'address', 'class', 'MAC'].concat(dbs.map((d, k) => dbHead(k, '(' + t.unit + ')'))),
      t.rows.map((r, i) => [i + 1, addr(r.ip), {text: r.cls || '—'}, {text: r.mac || '—', cls: 'mac'}]
        .concat(r.v.map((v) => (isNum(v) && !Number.isInteger(v) ? {text: fmt(v, 1), cls: 'num'} : v)))), 4, 1, 7));
  }
}

function mixes(part) {
  const axisNames = {ttl: 'TTL or hop limit', tos: 'ToS byte', mss: 'MSS (bytes)', win: 'window (bytes)',
    protocols: 'protocol', 'ports-in': 'destination port', 'ports-out': 'source port'};
  const sec = section('mixes', 'Mixes', 'Capture-wide, summed from the per-host tables: the top ' + topN + ' values and the rest as "other", each as a percentage of its database\'s total.', part);
  const grid = el('div', 'grid');
  sec.append(grid);
  for (const m of data.mixes) {
    const title = m.title + ' mix';
    if (m.total.every((t) => !(t > 0))) {
      grid.append(el('figure', null, el('h3', null, title), el('p', 'muted', 'None counted.')));
      continue;
    }
    const hasOther = m.other.some((o) => o > 0);
    const labels = m.rows.map((r) => valueLabel(m.key, r.label)).concat(hasOther ? ['other'] : []);
    const counts = dbs.map((d, k) => m.rows.map((r) => r.v[k]).concat(hasOther ? [m.other[k]] : []));
    const datasets = dbs.map((d, k) => ({label: d.name, data: counts[k].map((v) => share(v, m.total[k])), backgroundColor: colorOf(k)}));
    const caption = 'Percent of ' + m.counted + ': ' + dbs.map((d, k) => (multi ? d.name + ' ' : '') + fmt(m.total[k])).join(', ') +
      ' in all; ' + m.values + ' distinct value' + (m.values === 1 ? '' : 's') + (m.values > m.rows.length ? ', the top ' + m.rows.length + ' shown.' : '.');
    const f = figure(grid, 'mix-' + m.key, caption);
    chart(f.canvas, {type: 'bar', data: {labels: labels, datasets: datasets},
      options: {interaction: {mode: 'index', intersect: false},
        plugins: {title: titleOf(title), legend: {display: multi},
          tooltip: {callbacks: {label: (item) => item.dataset.label + ': ' + fmtShare(item.raw) + ' (' + exact(counts[item.datasetIndex][item.dataIndex]) + ')'}}},
        scales: {x: {title: axis(axisNames[m.key] || m.key), ticks: {autoSkip: false, maxRotation: 60}},
          y: {beginAtZero: true, title: axis('% of ' + m.counted.replace(/ \(.*\)$/, ''))}}}}, title);
    const rows = labels.map((l, i) => ({cells: [{text: l}].concat(...dbs.map((d, k) => [counts[k][i], {text: fmtShare(share(counts[k][i], m.total[k])), cls: 'num'}])),
      cls: i === m.rows.length ? 'other' : ''}));
    rows.push({cells: [{text: 'total'}].concat(...dbs.map((d, k) => [m.total[k], {text: '100 %', cls: 'num'}])), cls: 'total'});
    const det = el('details', null, el('summary', null, 'Numbers'));
    det.append(dbTable([axisNames[m.key] || m.key].concat(...dbs.map((d, k) => [dbHead(k, 'packets'), numHead('%')])), rows, 1, 2, 4));
    f.fig.append(det);
  }
}

function conversations(part) {
  const sec = section('conversations', 'Conversations (conv_statistics)', 'The ' + topN + ' TCP conversations with the most segments (both directions)' +
    (multi ? ' in any of the databases, with every database\'s figures (n/a: absent there)' : ' of ' + dbs[0].name) +
    '; the delays between consecutive segments in milliseconds, as mean, standard deviation, least and greatest.', part);
  if (data.conversations.length === 0) {
    sec.append(el('p', 'muted', 'No conversation of two or more segments.'));
    return;
  }
  const labels = data.conversations.map((c) => c.a + ':' + c.pa + ' → ' + c.b + ':' + c.pb);
  const datasets = dbs.map((d, k) => ({label: d.name, data: data.conversations.map((c) => (c.d[k] ? c.d[k].pktsCount : null)), backgroundColor: colorOf(k)}));
  const f = horizontalBars(sec, 'conversations', 'Conversations by segments (packets)', labels, datasets, 'packets (segments)', true);
  const head = ['#', 'A:port → B:port'];
  for (let k = 0; k < dbs.length; ++k) head.push(dbHead(k, 'packets'), numHead('mean delay ms'), numHead('std. dev. ms'), numHead('min ms'), numHead('max ms'));
  // Stored in µs and µs²: shown in ms, the spread as a standard deviation.
  const ms = (us) => (isNum(us) ? {text: fmt(us / 1000, 3), cls: 'num'} : null);
  const delays = (d) => (d ? [d.pktsCount, ms(d.avgDelay), ms(isNum(d.varianceDelay) && d.varianceDelay >= 0 ? Math.sqrt(d.varianceDelay) : null), ms(d.minDelay), ms(d.maxDelay)]
    : [null, null, null, null, null]);
  f.fig.append(dbTable(head, data.conversations.map((c, i) => [i + 1, addr(labels[i])].concat(...dbs.map((d, k) => delays(c.d[k])))), 2, 5, 2));
}

function finish() {
  window.addEventListener('beforeprint', () => {
    document.querySelectorAll('details:not(.bulk)').forEach((d) => { d.open = true; });
    for (const c of charts) c.resize();
  });
  window.addEventListener('afterprint', () => { for (const c of charts) c.resize(); });
  watchOverflow();
  window.pcapstatsReport = {charts: charts.map((c) => c.canvas.id)};
  document.body.setAttribute('data-report-ready', String(charts.length));
}
})();
