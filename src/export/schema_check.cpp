#include "export/schema_check.h"

#include <SQLiteCpp/Statement.h>

#include <set>

namespace schema {

std::vector<std::string> missing_from(SQLite::Database& db,
                                      const std::vector<const table*>& tables) {
    std::vector<std::string> missing;
    SQLite::Statement columns(db, "SELECT name FROM main.pragma_table_info(?)");
    for (const table* t : tables) {
        columns.reset();
        columns.bind(1, t->name());
        std::set<std::string> present;
        while (columns.executeStep()) present.insert(columns.getColumn(0).getString());
        if (present.empty()) {
            missing.push_back(std::string("table ") + t->name());
            continue;
        }
        for (const column& c : t->columns()) {
            if (present.count(c.name) == 0) {
                missing.push_back(std::string("column ") + t->name() + "." + c.name);
            }
        }
    }
    return missing;
}

}  // namespace schema
