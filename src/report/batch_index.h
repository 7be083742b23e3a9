// The index page of a batch's reports: one row per capture with its headline figures and
// a link to its report, sortable by any column. Like the reports, one file that needs
// nothing else.
#ifndef PCAPSTATS_BATCH_INDEX_H
#define PCAPSTATS_BATCH_INDEX_H

#include <cstdint>
#include <string>
#include <vector>

// What became of one capture of a batch, as the batch runner tells it.
struct batch_outcome {
    enum state_t { not_run, written, skipped, failed, interrupted } state = not_run;
    std::uint64_t packets = 0;
    std::uint64_t hosts = 0;
    double seconds = 0;
    std::vector<std::string> warnings;  // the child's warning lines, as printed
    std::string error;                  // its first error line, when it failed
};

struct index_entry {
    std::string capture;   // as given
    std::string database;  // read, only, when the capture was written
    std::string report;    // its report, in the directory of the index
    batch_outcome outcome;
};

// The page's data: figures read from the databases of the captures written (a `flows`
// count only where the database has that table), as JSON that is safe inside a script
// element. A database that cannot be read gets its error instead of figures.
std::string batch_index_json(const std::vector<index_entry>& entries);

// Writes the page to `path`, under a temporary name in the same directory renamed when
// complete. Throws std::runtime_error naming the file when it cannot be written.
void write_batch_index(const std::string& path, const std::vector<index_entry>& entries);

#endif  // PCAPSTATS_BATCH_INDEX_H
