// The page writer: one self-contained HTML file (style sheet, scripts and data inside it),
// written under a temporary name in the target's directory and renamed when complete, so
// that a failure leaves no page behind and an earlier one untouched.
#ifndef PCAPSTATS_PAGE_FILE_H
#define PCAPSTATS_PAGE_FILE_H

#include <string>
#include <string_view>
#include <vector>

namespace report {

// A library to inline: its text, refused when it cannot be read or would end its script
// element early. `what` names it in the error ("Chart.js (install ...)").
std::string read_library(const std::string& path);

struct page {
    std::string title;
    std::string root_id;  // the element the scripts fill
    std::string data_id;  // the script element of the JSON data
    std::string data;     // safe inside a script element (json::writer)
    // Inlined in order, each in a script element of its own.
    std::vector<std::string_view> scripts;
};

// Writes `p` to `path` with the pages' style sheet. `what` names the page in an error:
// "PATH: cannot write the report: REASON".
void write_page(const std::string& path, const page& p, const std::string& what);

}  // namespace report

#endif  // PCAPSTATS_PAGE_FILE_H
