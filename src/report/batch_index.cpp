#include "report/batch_index.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "export/statistics_db.h"
#include "report/json_writer.h"

namespace {

const char* state_name(batch_outcome::state_t state) {
    switch (state) {
        case batch_outcome::written:
            return "written";
        case batch_outcome::skipped:
            return "skipped";
        case batch_outcome::failed:
            return "failed";
        case batch_outcome::interrupted:
            return "interrupted";
        case batch_outcome::not_run:
            break;
    }
    return "not run";
}

void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    out += text;
}

// The headline figures of one database, as JSON members after a comma.
std::string database_figures(const std::string& path) {
    std::string out;
    try {
        SQLite::Database db = statistics_db::openForReading(path);
        SQLite::Statement file(db,
                               "SELECT packetCount, captureDuration FROM file_statistics LIMIT 1");
        if (file.executeStep()) {
            out += ",\"packets\":" + std::to_string(file.getColumn(0).getInt64());
            out += ",\"duration\":";
            append_number(out, file.getColumn(1).getDouble());
        }
        out += ",\"hosts\":" +
               std::to_string(db.execAndGet("SELECT count(*) FROM ip_statistics").getInt64());
        if (db.tableExists("flows")) {
            out += ",\"flows\":" +
                   std::to_string(db.execAndGet("SELECT count(*) FROM flows").getInt64());
        }
    } catch (const SQLite::Exception& e) {
        // One database that cannot be read must not cost the index of the others.
        return ",\"error\":" + json::quoted(path + ": cannot read the database: " + e.what());
    }
    return out;
}

// The warnings of the run that wrote a database, as its capture_info record keeps them, in
// the form of the lines a batch collects: those of a skipped capture, whose run this batch
// did not see.
std::vector<std::string> recorded_warnings(const std::string& path) {
    std::vector<std::string> lines;
    try {
        SQLite::Database db = statistics_db::openForReading(path);
        if (!db.tableExists("capture_info")) return lines;
        SQLite::Statement record(db, "SELECT warnings FROM capture_info LIMIT 1");
        if (!record.executeStep() || record.getColumn(0).isNull()) return lines;
        std::istringstream text(record.getColumn(0).getString());
        for (std::string line; std::getline(text, line);) {
            if (!line.empty()) lines.push_back("pcapstats: " + line);
        }
    } catch (const SQLite::Exception&) {
        // The figures of the same database say why it cannot be read.
    }
    return lines;
}

const char* const kIndexStyle = R"page(
:root { --ink: #1f2937; --muted: #6b7280; --rule: #e5e7eb; --band: #f8fafc; --accent: #2563eb; }
* { box-sizing: border-box; }
body { margin: 0; color: var(--ink); background: #fff;
  font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
main { max-width: 1280px; margin: 0 auto; padding: 20px 28px 48px; }
header { border-bottom: 2px solid var(--ink); margin-bottom: 12px; padding-bottom: 10px; }
h1 { font-size: 24px; margin: 0 0 6px; }
.muted { color: var(--muted); font-size: 12.5px; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; margin: 8px 0 4px; font-size: 13px; font-variant-numeric: tabular-nums; }
th, td { padding: 4px 10px; border-bottom: 1px solid var(--rule); text-align: left; vertical-align: top; }
th { background: var(--band); font-weight: 600; padding: 0; }
th button { font: inherit; color: inherit; background: none; border: 0; padding: 4px 10px;
  width: 100%; text-align: inherit; cursor: pointer; white-space: nowrap; }
th button:hover { color: var(--accent); }
th[aria-sort="ascending"] button::after { content: " \25B2"; font-size: 10px; }
th[aria-sort="descending"] button::after { content: " \25BC"; font-size: 10px; }
td.num, th.num { text-align: right; white-space: nowrap; }
td.path { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 12px; white-space: nowrap; }
td .muted { max-width: 36em; }
tr.failed td { background: #fee2e2; }
td.warn { color: #92400e; }
a { color: var(--accent); }
@media print { th button::after { content: none !important; } }
)page";

const char* const kIndexScript = R"page(
'use strict';
const data = JSON.parse(document.getElementById('index-data').textContent);
const root = document.getElementById('index');
function el(tag, cls, ...children) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const c of children) e.append(c);
  return e;
}
function isNum(v) { return typeof v === 'number' && isFinite(v); }
function count(v) { return isNum(v) ? v.toLocaleString('en-US') : '\u2014'; }
function seconds(v) { return isNum(v) ? v.toFixed(3) + ' s' : '\u2014'; }
const columns = [
  {key: 'capture', text: 'Capture', value: (c) => c.capture},
  {key: 'state', text: 'Result', value: (c) => c.state},
  {key: 'packets', text: 'Packets', num: true, value: (c) => c.packets, show: count},
  {key: 'duration', text: 'Duration', num: true, value: (c) => c.duration, show: seconds},
  {key: 'hosts', text: 'Hosts', num: true, value: (c) => c.hosts, show: count},
  {key: 'flows', text: 'Flows', num: true, value: (c) => c.flows, show: count},
  {key: 'warnings', text: 'Warnings', num: true, value: (c) => c.warnings.length, show: count},
  {key: 'report', text: 'Report', value: (c) => c.report || ''},
];
const written = data.captures.filter((c) => c.state === 'written').length;
const skipped = data.captures.filter((c) => c.state === 'skipped').length;
const failed = data.captures.filter((c) => c.state === 'failed').length;
root.append(el('header', null, el('h1', null, 'pcapstats: ' + data.captures.length + ' captures'),
  el('div', 'muted', written + ' written, ' + (skipped ? skipped + ' skipped, ' : '') + failed + ' failed. Click a column heading to sort by it.')));
const tbody = el('tbody');
const head = el('tr');
const table = el('table', null, el('thead', null, head), tbody);
root.append(el('div', 'scroll', table));
const rows = data.captures.map((c, i) => {
  const tr = el('tr', c.state === 'failed' ? 'failed' : null);
  tr.dataset.capture = c.capture;
  for (const col of columns) {
    const td = el('td', col.num ? 'num' : (col.key === 'capture' ? 'path' : null));
    if (col.key === 'report') {
      if (c.report) {
        const a = el('a', null, c.report);
        a.href = encodeURIComponent(c.report);
        td.append(a);
      } else {
        td.append('\u2014');
      }
    } else if (col.key === 'state') {
      td.append(c.state);
      if (c.error) td.append(el('div', 'muted', c.error));
    } else if (col.key === 'warnings') {
      td.append(count(c.warnings.length));
      if (c.warnings.length) { td.className = 'num warn'; td.title = c.warnings.join('\n'); }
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
  const th = el('th', col.num ? 'num' : null);
  th.dataset.key = col.key;
  const button = el('button', null, col.text);
  button.type = 'button';
  button.addEventListener('click', () => sortBy(col, th));
  th.append(button);
  head.append(th);
}
for (const r of rows) tbody.append(r.tr);
document.body.setAttribute('data-report-ready', '0');
)page";

}  // namespace

std::string batch_index_json(const std::vector<index_entry>& entries) {
    std::string out = "{\"captures\":[";
    bool first = true;
    for (const index_entry& e : entries) {
        out += first ? "{" : ",{";
        first = false;
        out += "\"capture\":" + json::quoted(e.capture);
        out += ",\"state\":" + json::quoted(state_name(e.outcome.state));
        // A skipped capture's database and report are those of the run that made them.
        if (e.outcome.state == batch_outcome::written ||
            e.outcome.state == batch_outcome::skipped) {
            out +=
                ",\"report\":" + json::quoted(std::filesystem::path(e.report).filename().string());
            out += database_figures(e.database);
        } else if (!e.outcome.error.empty()) {
            std::string_view error = e.outcome.error;
            if (error.starts_with("pcapstats: ")) {
                error.remove_prefix(11);
            }
            out += ",\"error\":" + json::quoted(error);
        }
        const std::vector<std::string> warnings =
            e.outcome.state == batch_outcome::skipped && e.outcome.warnings.empty()
                ? recorded_warnings(e.database)
                : e.outcome.warnings;
        out += ",\"warnings\":[";
        for (std::size_t k = 0; k < warnings.size(); ++k) {
            out += (k ? "," : "") + json::quoted(warnings[k]);
        }
        out += "]}";
    }
    return out + "]}";
}

void write_batch_index(const std::string& path, const std::vector<index_entry>& entries) {
    const std::string page =
        std::string(
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>pcapstats reports</title>\n<style>") +
        kIndexStyle + "</style>\n</head>\n<body>\n<main id=\"index\"></main>\n" +
        "<script type=\"application/json\" id=\"index-data\">" + batch_index_json(entries) +
        "</script>\n<script>" + kIndexScript + "</script>\n</body>\n</html>\n";

    const std::filesystem::path target(path);
    const std::string temp = (target.parent_path() / ("." + target.filename().string() + "." +
                                                      std::to_string(::getpid()) + ".tmp"))
                                 .string();
    const auto fail = [&](int error) {
        ::unlink(temp.c_str());
        return std::runtime_error(path + ": cannot write the index: " + std::strerror(error));
    };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw fail(errno);
    }
    std::string_view left(page);
    while (!left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::close(fd);
            throw fail(error);
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
        throw fail(errno);
    }
}
