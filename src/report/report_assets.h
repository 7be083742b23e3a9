// The report page's script and style sheet (src/report/report.js and report.css), built
// into the binary so that a page needs no file but the chart library.
#ifndef PCAPSTATS_REPORT_ASSETS_H
#define PCAPSTATS_REPORT_ASSETS_H

#include <string_view>

namespace report::assets {

extern const std::string_view kScript;
extern const std::string_view kStyle;

}  // namespace report::assets

#endif  // PCAPSTATS_REPORT_ASSETS_H
