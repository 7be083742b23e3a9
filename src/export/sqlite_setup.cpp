#include "export/sqlite_setup.h"

#include <sqlite3.h>

bool configure_sqlite() {
    // A function-local static: initialised once, also when threads open connections at once.
    static const bool configured = [] {
        const bool off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
        sqlite3_initialize();
        return off;
    }();
    return configured;
}
