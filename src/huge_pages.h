// Transparent huge pages for the store: a million hosts spread their records, counters and
// texts over gigabytes of small heap blocks, and with 4 KiB pages nearly every random access
// of the pass, the interval closes and the export also misses the TLB. glibc backs its heap
// with huge pages only when told so at start-up (the glibc.malloc.hugetlb tunable), so the
// program starts itself again with the tunable set.
#ifndef PCAPSTATS_HUGE_PAGES_H
#define PCAPSTATS_HUGE_PAGES_H

#include <optional>
#include <string>
#include <string_view>

namespace huge_pages {

// The GLIBC_TUNABLES value that adds glibc.malloc.hugetlb=1 to `current` (null when the
// variable is unset), given the kernel's transparent huge page setting (the text of
// /sys/kernel/mm/transparent_hugepage/enabled, e.g. "always [madvise] never"). Nothing
// when no restart would change anything: the setting is not "madvise" (with "always" the
// heap gets huge pages anyway, with "never" it cannot), or the tunable is already given,
// whatever its value, which leaves the choice to whoever gave it.
std::optional<std::string> tunables(const char* current, std::string_view kernel_setting);

// Starts the program again from /proc/self/exe with the same arguments, environment and
// descriptors and the tunable added, when tunables() asks for it. Returns only when no
// restart is needed or it could not be done; the run then goes on as it is. Call it first
// in main, before any thread, signal handler or output exists.
void restart_with_huge_pages(char** argv);

}  // namespace huge_pages

#endif  // PCAPSTATS_HUGE_PAGES_H
