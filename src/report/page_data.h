// The data of a report page: the parts of sections.h read side by side, each on
// connections of its own (on a database of a million hosts every part scans a table of a
// million rows or more), put together as one JSON object.
#ifndef PCAPSTATS_PAGE_DATA_H
#define PCAPSTATS_PAGE_DATA_H

#include <string>
#include <vector>

namespace report {

// `names` are the databases' names on the page, in the order of `databases`. Throws
// std::runtime_error naming the database a part could not read.
std::string page_json(const std::vector<std::string>& databases,
                      const std::vector<std::string>& names);

// Each database named by its file name; by the path given when two file names agree.
std::vector<std::string> display_names(const std::vector<std::string>& databases);

}  // namespace report

#endif  // PCAPSTATS_PAGE_DATA_H
