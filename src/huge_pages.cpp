#include "huge_pages.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace huge_pages {

namespace {
constexpr std::string_view kTunable = "glibc.malloc.hugetlb";
}

std::optional<std::string> tunables(const char* current, std::string_view kernel_setting) {
    if (kernel_setting.find("[madvise]") == std::string_view::npos) return std::nullopt;
    const std::string given = current != nullptr ? current : "";
    // Tunables are "name=value" pairs separated by colons.
    std::size_t start = 0;
    while (start <= given.size()) {
        std::size_t end = given.find(':', start);
        if (end == std::string::npos) end = given.size();
        const std::string_view pair(given.data() + start, end - start);
        if (pair.substr(0, pair.find('=')) == kTunable) return std::nullopt;
        start = end + 1;
    }
    const std::string added = std::string(kTunable) + "=1";
    return given.empty() ? added : given + ":" + added;
}

void restart_with_huge_pages(char** argv) {
#ifdef __GLIBC__
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string text((std::istreambuf_iterator<char>(setting)),
                           std::istreambuf_iterator<char>());
    const char* current = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> original =
        current != nullptr ? std::optional<std::string>(current) : std::nullopt;
    const std::optional<std::string> value = tunables(current, text);
    if (!value || setenv("GLIBC_TUNABLES", value->c_str(), 1) != 0) return;
    execv("/proc/self/exe", argv);
    // The restart failed (no /proc, say): run on with the pages as they are, and with the
    // environment as it was, for the programs this one starts.
    if (original) {
        setenv("GLIBC_TUNABLES", original->c_str(), 1);
    } else {
        unsetenv("GLIBC_TUNABLES");
    }
#else
    (void)argv;
#endif
}

}  // namespace huge_pages
