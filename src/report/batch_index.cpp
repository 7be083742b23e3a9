/*
 * Builds the JSON behind a batch's index page and hands it to the page writer. For captures
 * written or skipped, the figures come from their databases, opened one after another; for other
 * states the outcome's own error is used. Texts, rows and warning lines are capped, and the totals
 * of what was cut go into the JSON beside the caps. A database that SQLite cannot read costs its
 * own row the figures, not the whole index.
 */
#include "report/batch_index.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "export/statistics_db.h"
#include "report/json_writer.h"
#include "report/page_file.h"
#include "report/page_values.h"
#include "report/report_assets.h"

namespace {

// These names serve both as a row's state and as the keys of the state totals. The switch has no
// default, so a compiler can warn of a state added without a name.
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

// JSON has no NaN or infinity, so these become null. Seventeen significant digits bring a double
// back exactly, and the longest such text, 24 characters, fits the buffer.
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
    // Collected locally, so that an exception halfway drops the members gathered so far and the
    // row gets either figures or an error, not both.
    std::string out;
    try {
        SQLite::Database db = statistics_db::openForReading(path);
        SQLite::Statement file(db,
                               "SELECT packetCount, captureDuration FROM file_statistics LIMIT 1");
        // An empty file_statistics leaves out packets and duration but is no error.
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
// did not see. The first kMaxWarningLines are kept; `count` receives how many there are.
std::vector<std::string> recorded_warnings(const std::string& path, std::size_t& count) {
    std::vector<std::string> lines;
    count = 0;
    try {
        SQLite::Database db = statistics_db::openForReading(path);
        if (!db.tableExists("capture_info")) return lines;
        SQLite::Statement record(db, "SELECT warnings FROM capture_info LIMIT 1");
        if (!record.executeStep() || record.getColumn(0).isNull()) return lines;
        // A view into the statement's own memory, valid only while `record` stays on this row; the
        // lines kept are therefore copies.
        const std::string_view text(static_cast<const char*>(record.getColumn(0).getBlob()),
                                    static_cast<std::size_t>(record.getColumn(0).getBytes()));
        for (std::size_t at = 0; at < text.size();) {
            // The last line may lack a newline, so npos is brought down to the size. "a\n\nb"
            // gives "a" at 0 to 1, an empty piece at 2 that is not counted, and "b" at 3 to 4, so
            // `count` is 2.
            const std::size_t end = std::min(text.find('\n', at), text.size());
            if (end > at) {
                if (lines.size() < report::kMaxWarningLines) {
                    lines.push_back("pcapstats: " + std::string(text.substr(at, end - at)));
                }
                ++count;
            }
            at = end + 1;
        }
    } catch (const SQLite::Exception&) {
        // The figures of the same database say why it cannot be read.
    }
    return lines;
}

}  // namespace

std::string batch_index_json(const std::vector<index_entry>& entries) {
    // Raised by the lambda below once per text that is too long, however much of it is lost.
    std::size_t cut = 0;
    // An outside text, cut to the report's length.
    auto text = [&cut](std::string_view value) {
        if (value.size() > report::kMaxText) {
            ++cut;
        }
        return json::quoted(report::cut_text(value));
    };
    std::string out = "{\"captures\":[";
    // Databases of captures past the row limit are not opened; those captures appear only in the
    // totals further down.
    for (std::size_t n = 0; n < entries.size() && n < report::kMaxIndexRows; ++n) {
        const index_entry& e = entries[n];
        out += n ? ",{" : "{";
        out += "\"capture\":" + text(e.capture);
        out += ",\"state\":" + json::quoted(state_name(e.outcome.state));
        // A skipped capture's database and report are those of the run that made them.
        if (e.outcome.state == batch_outcome::written ||
            e.outcome.state == batch_outcome::skipped) {
            // The file name alone, since the report lies in the index's directory; the link
            // survives moving that directory.
            out += ",\"report\":" + text(std::filesystem::path(e.report).filename().string());
            out += database_figures(e.database);
        } else if (!e.outcome.error.empty()) {
            std::string_view error = e.outcome.error;
            if (error.starts_with("pcapstats: ")) {
                // 11 is the length of "pcapstats: ", so the two must change together.
                error.remove_prefix(11);
            }
            out += ",\"error\":" + text(error);
        }
        // The batch's own count, unless recorded_warnings is called below, which replaces it with
        // the number recorded in the database. That number can exceed the size of `warnings`, as
        // the list it returns is already capped.
        std::size_t count = e.outcome.warnings.size();
        const std::vector<std::string> warnings =
            e.outcome.state == batch_outcome::skipped && e.outcome.warnings.empty()
                ? recorded_warnings(e.database, count)
                : e.outcome.warnings;
        out += ",\"warnings\":[";
        for (std::size_t k = 0; k < warnings.size() && k < report::kMaxWarningLines; ++k) {
            out += (k ? "," : "") + text(warnings[k]);
        }
        out += "]";
        if (count > report::kMaxWarningLines) {
            out += ",\"warningCount\":" + std::to_string(count);
        }
        out += "}";
    }
    out += "]";
    // What the page leaves out, so that it can say so.
    if (entries.size() > report::kMaxIndexRows) {
        // Indexed by the value of state_t, not_run being 0 and interrupted 4. A new state needs a
        // larger array and a higher bound in the loop below. The totals cover all entries, the
        // rows shown included.
        std::size_t states[5] = {};
        for (const index_entry& e : entries) {
            ++states[e.outcome.state];
        }
        out += ",\"captureCount\":" + std::to_string(entries.size()) + ",\"states\":{";
        for (int s = 0; s < 5; ++s) {
            out += std::string(s ? "," : "") + "\"" +
                   state_name(static_cast<batch_outcome::state_t>(s)) +
                   "\":" + std::to_string(states[s]);
        }
        out += "}";
    }
    if (cut > 0) {
        out += ",\"cutTexts\":" + std::to_string(cut);
    }
    out += ",\"caps\":{\"maxText\":" + std::to_string(report::kMaxText) +
           ",\"maxWarningLines\":" + std::to_string(report::kMaxWarningLines) +
           ",\"maxRows\":" + std::to_string(report::kMaxIndexRows) + "}";
    return out + "}";
}

void write_batch_index(const std::string& path, const std::vector<index_entry>& entries) {
    report::page p;
    p.title = "pcapstats reports";
    p.root_id = "index";
    p.data_id = "index-data";
    // Reads the databases before write_page is called, so an exception here leaves the file at
    // `path` untouched.
    p.data = batch_index_json(entries);
    const std::string script = std::string(report::assets::kCommonScript) + "\n" +
                               std::string(report::assets::kIndexScript);
    p.scripts = {script};
    report::write_page(path, p, "index");
}
