// Stage 7, the reports (src/report, above the export): the HTML page of one or several
// databases, the batch index page, the text report of one address, the JSON writer.
//
// The HTML report: one self-contained page drawn from one statistics database, or from
// several side by side, the first being the one the others are compared with.
#ifndef PCAPSTATS_REPORT_H
#define PCAPSTATS_REPORT_H

#include <string>
#include <vector>

namespace report {

// Chart.js as Debian ships it (package libjs-chart.js); it is copied into every page so
// that the page needs nothing else.
inline constexpr const char* kChartLibrary = "/usr/share/javascript/chart.js/chart.min.js";

// True when the file begins with the SQLite 3 file header; false when it does not or
// cannot be read.
bool is_sqlite_database(const std::string& path);

// Refuses, before any work, databases a report could not be made of, or a missing chart
// library. Throws std::runtime_error with one line naming the file.
void check_sources(const std::vector<std::string>& databases,
                   const std::string& chart_library = kChartLibrary);

// Refuses, before any work, a report that could not be written: the chart library is
// unreadable, one of `databases` is not a database pcapstats wrote, or the report would
// replace one of them or of `other_inputs` (the capture and the database it is written to).
// Throws std::runtime_error with one line naming the file.
void check_report(const std::string& out_path, const std::vector<std::string>& databases,
                  const std::vector<std::string>& other_inputs = {},
                  const std::string& chart_library = kChartLibrary);

// Where the report of `database` goes for --html HTML: HTML itself, or, when HTML is a
// directory, the file there named as the database with ".html", as in a batch.
std::string report_path(const std::string& html, const std::string& database);

// Writes the report of `databases` (any number) to `out_path`, reading them only. The page
// is written under a temporary name in the same directory and renamed when complete, so a
// failure leaves no report behind. Throws std::runtime_error with one line naming the file
// and the reason (not a database, a missing table or column, a journal left by a killed
// write that only a read-write open can roll back, an unreadable library).
void write_report(const std::string& out_path, const std::vector<std::string>& databases,
                  const std::string& chart_library = kChartLibrary);

}  // namespace report

#endif  // PCAPSTATS_REPORT_H
