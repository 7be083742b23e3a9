// The replacement of whole tables: each new table built apart, several side by side in
// scratch databases, and copied in one transaction of its own, so that a reader sees the
// old table or the new one, never half of one; a table that cannot be written is reported
// and keeps its previous content.
#ifndef PCAPSTATS_TABLE_REPLACEMENT_H
#define PCAPSTATS_TABLE_REPLACEMENT_H

#include <string>
#include <vector>

#include "common/run_mode.h"
#include "export/database_connection.h"
#include "export/table_rows.h"

namespace table_replacement {

// Replaces the tables one after another through `db`, the only connection that writes the
// database. The new tables are built side by side in scratch files next to the database,
// which are removed again whatever happens, and each goes in once it is built; the calling
// thread builds some right in the database while it has nothing to copy. A table that
// cannot be written keeps its previous content and is reported (report), in the order
// given, as soon as the tables before it have their outcome; the others are written all the
// same. Returns how many could not be written.
int replace(database_connection& db, const std::vector<table_rows>& tables, run_mode mode);

// Replaces each table of the complete database at `source` in `db`, one after another, each
// in a transaction of its own as replace() does: the export of a database built apart,
// when another database has taken its name meanwhile. The table `record`, when not empty,
// is emptied first and written last, only when every other table went in. Returns how many
// tables could not be written, each reported.
int copyAll(database_connection& db, const std::string& source, const std::string& record,
            run_mode mode);

// Deletes the rows of the table `name` when the database has it (its indexes and triggers
// stay), in a transaction of its own. Returns 1 when that failed, after reporting it.
int empty(database_connection& db, const std::string& name, run_mode mode);
// Drops the table when it is there, in a transaction of its own; a failure is reported and
// counted as by replace.
int drop(database_connection& db, const std::string& name, run_mode mode);

// The line of a table that could not be written: "Exception in statistics_db: " and the
// reason on standard output in the fixed driver's mode, a line on standard error otherwise.
void report(run_mode mode, const std::string& database, const char* reason);

}  // namespace table_replacement

#endif  // PCAPSTATS_TABLE_REPLACEMENT_H
