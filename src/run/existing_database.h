// Whether a capture's database from an earlier run can stand: a batch run again after an
// interruption writes only what is missing.
#ifndef PCAPSTATS_EXISTING_DATABASE_H
#define PCAPSTATS_EXISTING_DATABASE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// What a run asks of a capture's records, which its database's record must name too: the
// same capture read with another filter, time range or tunnels, or labelled by another
// file, gives other tables.
struct asked_records {
    std::string filter;                    // empty: every record
    std::optional<std::int64_t> from, to;  // microseconds since the epoch
    bool tunnels = false;
    std::string labels_sha256;  // empty: no labels file
};

struct existing_database {
    std::uint64_t packets = 0;  // file_statistics' packetCount
    std::uint64_t hosts = 0;    // rows of ip_statistics
};

// The figures of `database` when it holds every table of a run with the wire-true tables
// and its capture_info record names a file of the size and SHA-256 of `capture` as it is
// now; nullopt otherwise (no such file, another capture's or a changed capture's database,
// one written without capture_info, by an older version or with --no-wire-tables, or
// one that is not a database). The capture is hashed only when its size matches. The
// record must name the filter, time range and tunnels of `asked`; a run with a labels file
// stands only when the record names that file's digest, with the tables of the labels, a
// run without only when the record names none. The database is read under the export's lock (a
// reader's): while another pcapstats writes it, the check waits at most `wait` for that export to
// end, so that it never takes a half export for a whole one; throws export_busy when the time runs
// out.
std::optional<existing_database> finished_database(
    const std::string& capture, const std::string& database, const asked_records& asked = {},
    std::chrono::milliseconds wait = std::chrono::seconds(30));

// What standard error says of a capture left as it was: "CAPTURE: skipped: DATABASE is
// complete and was made from this capture", without the program's name.
std::string skipped_text(const std::string& capture, const std::string& database);

#endif  // PCAPSTATS_EXISTING_DATABASE_H
