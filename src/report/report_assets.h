// The pages' scripts and style sheet, built into the binary so that a page needs no file
// but the chart library: the helpers both pages use (page.js), the report's (report.js),
// the batch index's (batch_index.js) and the style sheet of both (report.css).
#ifndef PCAPSTATS_REPORT_ASSETS_H
#define PCAPSTATS_REPORT_ASSETS_H

#include <string_view>

namespace report::assets {

extern const std::string_view kCommonScript;
extern const std::string_view kScript;
extern const std::string_view kIndexScript;
extern const std::string_view kStyle;

}  // namespace report::assets

#endif  // PCAPSTATS_REPORT_ASSETS_H
