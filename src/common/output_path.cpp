/*
 * Answers questions about an output path before the file is made, and builds the name of a
 * temporary file in the same directory. The limit on a name is asked of the directory part, while
 * lengths are measured in bytes on the part after the last slash. Both the check of names and the
 * shortening of temporary names use that same limit.
 */
#include "common/output_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace output_path {

namespace {

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_symlink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::size_t longest_name(const std::string& path) {
    // pathconf returns -1 both on failure, as for a missing directory, and when there is no limit;
    // NAME_MAX then serves for either.
    const long longest = ::pathconf(directory_of(path).c_str(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

std::string name_problem(const std::string& path, const std::vector<std::string>& suffixes) {
    const std::size_t longest = longest_name(path);
    const std::string name = file_name_of(path);
    std::vector<std::string> names{name};
    for (const std::string& suffix : suffixes) names.push_back(name + suffix);
    for (const std::string& n : names) {
        if (n.size() > longest) {
            const std::string limit =
                " is longer than the " + std::to_string(longest) + " bytes its directory allows";
            return n == name ? "its file name" + limit
                             : "its file name with \"" + n.substr(name.size()) +
                                   "\" (a file written beside it)" + limit;
        }
        // The difference of sizes is the length of the suffix, 0 for the name itself. PATH_MAX
        // counts the terminating NUL, so a path of exactly that many bytes is already too long.
        if (path.size() + (n.size() - name.size()) >= PATH_MAX) {
            return "the path is longer than the system allows";
        }
    }
    return {};
}

std::string temporary_beside(const std::string& target, const std::string& tag) {
    const std::string name = file_name_of(target);
    const std::string tail = "." + tag + ".tmp";
    const std::size_t longest = longest_name(target);
    std::size_t keep = name.size();
    // The 1 is the leading dot. With a limit of 255 and the tag "ab", the tail ".ab.tmp" takes 7
    // bytes and 247 of the name remain. The test before the subtraction keeps the unsigned result
    // from wrapping when the tail alone fills the limit.
    if (1 + keep + tail.size() > longest) {
        keep = longest > 1 + tail.size() ? longest - 1 - tail.size() : 0;
        // Not inside a character of several bytes.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    const std::size_t slash = target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    return directory + "." + name.substr(0, keep) + tail;
}

}  // namespace output_path
