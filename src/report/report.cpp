/*
 * Checks that a report can be made, then makes it. write_report runs check_report, builds the data
 * in memory with page_json and only then calls write_page, so a database that cannot be read stops
 * the run before an output file is begun. The checks return nothing and answer by throwing.
 */
#include "report/report.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "report/page_data.h"
#include "report/page_file.h"
#include "report/report_assets.h"
#include "report/source_database.h"

namespace report {

bool is_sqlite_database(const std::string& path) {
    static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                     'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    std::ifstream in(path, std::ios::binary);
    char header[16] = {};
    return in.read(header, sizeof header) && std::memcmp(header, kHeader, sizeof header) == 0;
}

void check_sources(const std::vector<std::string>& databases, const std::string& chart_library) {
    // Called for its errors alone; the text is dropped.
    read_library(chart_library);
    for (const auto& path : databases) {
        check_database(path);
    }
}

void check_report(const std::string& out_path, const std::vector<std::string>& databases,
                  const std::vector<std::string>& other_inputs, const std::string& chart_library) {
    read_library(chart_library);
    std::error_code ec;
    if (std::filesystem::is_directory(out_path, ec)) {
        throw std::runtime_error(out_path + ": is a directory");
    }
    const auto parent = std::filesystem::path(out_path).parent_path();
    // An empty parent means the current directory. With ec given, a path that cannot be examined
    // counts as no directory instead of raising a filesystem error.
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        throw std::runtime_error(out_path + ": no such directory");
    }
    // Files that do not exist yet (the database of this run) are compared by their paths.
    const auto out = std::filesystem::weakly_canonical(out_path, ec);
    for (const auto* inputs : {&databases, &other_inputs}) {
        for (const auto& input : *inputs) {
            // equivalent finds one file under two names, such as a hard link, but needs files that
            // exist. weakly_canonical returns an empty path on error, so the empty test keeps two
            // failures from passing for a match.
            if (std::filesystem::equivalent(out_path, input, ec) ||
                (!out.empty() && out == std::filesystem::weakly_canonical(input, ec))) {
                throw std::runtime_error(out_path + ": the report would replace its own input");
            }
        }
    }
    for (const auto& path : databases) {
        check_database(path);
    }
}

std::string report_path(const std::string& html, const std::string& database) {
    std::error_code ec;
    if (!std::filesystem::is_directory(html, ec)) {
        return html;
    }
    // With the directory out, data/a.pcap.db gives out/a.pcap.html: only the last extension is
    // replaced.
    return (std::filesystem::path(html) / std::filesystem::path(database).filename())
        .replace_extension(".html")
        .string();
}

void write_report(const std::string& out_path, const std::vector<std::string>& databases,
                  const std::string& chart_library) {
    if (databases.empty()) {
        throw std::runtime_error(out_path + ": no database to report on");
    }
    check_report(out_path, databases, {}, chart_library);
    const std::string library = read_library(chart_library);
    page p;
    p.title = "pcapstats report";
    p.root_id = "report";
    p.data_id = "report-data";
    p.data = page_json(databases, display_names(databases));
    const std::string script =
        std::string(assets::kCommonScript) + "\n" + std::string(assets::kScript);
    // These are views, so library and script must live until write_page returns. The library comes
    // first, to be ready when the report's script runs.
    p.scripts = {library, script};
    write_page(out_path, p, "report");
}

}  // namespace report
