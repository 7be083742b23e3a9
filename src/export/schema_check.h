// Whether a database holds what pcapstats writes: every table of a list with every column
// its description names (other tables and columns may be there too).
#ifndef PCAPSTATS_SCHEMA_CHECK_H
#define PCAPSTATS_SCHEMA_CHECK_H

#include <SQLiteCpp/Database.h>

#include <string>
#include <vector>

#include "export/schema.h"

namespace schema {

// What `db`'s main schema lacks of `tables`: "table NAME" for a missing table, "column
// TABLE.NAME" for a missing column of a table that is there; empty when nothing.
std::vector<std::string> missing_from(SQLite::Database& db,
                                      const std::vector<const table*>& tables);

}  // namespace schema

#endif  // PCAPSTATS_SCHEMA_CHECK_H
