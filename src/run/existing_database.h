// Whether a capture's database from an earlier run can stand: a batch run again after an
// interruption writes only what is missing.
#ifndef PCAPSTATS_EXISTING_DATABASE_H
#define PCAPSTATS_EXISTING_DATABASE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct existing_database {
    std::uint64_t packets = 0;  // file_statistics' packetCount
    std::uint64_t hosts = 0;    // rows of ip_statistics
};

// The figures of `database` when it holds every table of a run with the wire-true tables
// and its capture_info record names a file of the size and SHA-256 of `capture` as it is
// now; nullopt otherwise (no such file, another capture's or a changed capture's database,
// one written without capture_info, by an older version or with --no-wire-tables, or
// one that is not a database). The capture is hashed only when its size matches. A run
// with a labels file whose SHA-256 is `labels_sha256` stands only when the record names
// that file's digest, with the tables of the labels; a run without (empty) only when the
// record names none. The database is read under the export's lock (a reader's): while
// another pcapstats writes it, the check waits at most `wait` for that export to end, so
// that it never takes a half export for a whole one; throws export_busy when the time runs
// out.
std::optional<existing_database> finished_database(
    const std::string& capture, const std::string& database, const std::string& labels_sha256 = {},
    std::chrono::milliseconds wait = std::chrono::seconds(30));

// What standard error says of a capture left as it was: "CAPTURE: skipped: DATABASE is
// complete and was made from this capture", without the program's name.
std::string skipped_text(const std::string& capture, const std::string& database);

#endif  // PCAPSTATS_EXISTING_DATABASE_H
