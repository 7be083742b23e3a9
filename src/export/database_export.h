// The export of one run: the eleven tables of a store, the wire-true tables beside them, and
// the capture's record last, each table replaced whole.
#ifndef PCAPSTATS_DATABASE_EXPORT_H
#define PCAPSTATS_DATABASE_EXPORT_H

#include <string>
#include <vector>

#include "common/run_mode.h"
#include "export/table_rows.h"
#include "pass/pcap_processor.h"
#include "store/statistics.h"

class export_lock;

// Tables written after the eleven by exportToDatabase.
struct extra_tables {
    std::vector<table_rows> tables;
    // The table that records the run, when not empty: its rows are deleted before any table
    // is replaced, and, when it is among `tables`, written again only once every other table
    // has gone in, so that a record vouches for the tables beside it even after an export
    // that failed or was killed, or one that did not write it.
    std::string record;
    // Tables of an earlier run that this one does not write (the labels of a labelled run):
    // their rows are deleted, so that they tell of no other run than the record's.
    std::vector<std::string> stale;
    // Tables of an earlier run that this one does not write and whose presence would tell
    // of what this run did not make (flow_features without --features): dropped after the
    // record is emptied.
    std::vector<std::string> dropped;
};

// Writes the eleven tables of `store` into the database at `database_path`, then the tables
// of `more` when given, all replaced alike; returns true when every table was written. A
// table that fails is reported as `mode` says (statistics_db::replaceTables). A new
// database is built apart and moved into place whole; `lock`, when given, is the export's
// writer's lock the caller holds on the database, which then stays on the file under the
// name (database_connection).
bool exportToDatabase(const statistics& store, std::string database_path,
                      const extra_tables* more = nullptr, run_mode mode = run_mode::fixed_driver,
                      export_lock* lock = nullptr);

// Writes what the pass of `processor` gathered: its store's eleven tables and, unless they
// were switched off, the four wire-true tables, the capture's record once every other table
// is in, under `lock` as exportToDatabase takes it. Returns true when every table was
// written.
bool exportCapture(pcap_processor& processor, const std::string& database_path,
                   export_lock* lock = nullptr);

#endif  // PCAPSTATS_DATABASE_EXPORT_H
