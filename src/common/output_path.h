// The paths a run writes to, checked before any work: a symbolic link there is refused
// (writing through it would create or change a file somewhere else), and a name is checked
// with the files written beside it (SQLite's journal) against what its directory allows.
// Temporary files beside an output get names that fit whenever the output's name does.
#ifndef PCAPSTATS_OUTPUT_PATH_H
#define PCAPSTATS_OUTPUT_PATH_H

#include <cstddef>
#include <string>
#include <vector>

namespace output_path {

// Whether `path` itself is a symbolic link, whether or not its target exists.
bool is_symlink(const std::string& path);

// The longest file name the directory of `path` takes (255 where it cannot be asked).
std::size_t longest_name(const std::string& path);

// Why `path`, or `path` followed by one of `suffixes`, cannot be created: its file name is
// longer than its directory allows, or the whole path than the system allows. Empty when
// every name fits.
std::string name_problem(const std::string& path, const std::vector<std::string>& suffixes = {});

// A hidden name beside `target` for the file that becomes `target` once complete:
// ".NAME.TAG.tmp", with NAME, the target's file name, shortened (at a character boundary)
// so that the whole fits the directory whenever the target's own name does.
std::string temporary_beside(const std::string& target, const std::string& tag);

}  // namespace output_path

#endif  // PCAPSTATS_OUTPUT_PATH_H
