#include "export/sqlite_setup.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "export/statistics_db.h"
#include "fixtures.h"

namespace {

// SQLite's memory statistics are a setting of the process taken only before SQLite starts, so
// each case runs in a process of its own that nothing has started SQLite in: a death test of
// the style that starts the test program again.
struct first_use {
    const char* name;
    std::function<void(const std::string& path)> open;
    bool counted;  // whether the statistics stay on
};

void PrintTo(const first_use& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kCounted = 3;

class SqliteSetupTest : public testing::TestWithParam<first_use> {};

TEST_P(SqliteSetupTest, MemoryIsCountedOnlyWhenSomethingElseStartedSqliteFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fixtures::TempDir dir;
    const std::string path = dir.file("run.sqlite3");
    // An empty file is an empty database, and writing it does not start SQLite.
    std::ofstream(path).close();
    EXPECT_EXIT(
        {
            GetParam().open(path);
            // An export's allocations after that first connection, on threads of its own.
            statistics_db db(path);
            db.writeStatisticsFile(1, 1.0f, "first", "last", 1, 1, 1, 1, 1);
            _exit(db.failedWriters() == 0 ? (sqlite3_memory_used() > 0 ? kCounted : 0) : 1);
        },
        testing::ExitedWithCode(GetParam().counted ? kCounted : 0), "");
}

INSTANTIATE_TEST_SUITE_P(
    FirstConnections, SqliteSetupTest,
    testing::Values(
        // What the test would see if nothing switched the statistics off.
        first_use{"ALibraryConnection",
                  [](const std::string& path) {
                      SQLite::Database db(path, SQLite::OPEN_READONLY);
                      db.execAndGet("PRAGMA schema_version");
                  },
                  true},
        first_use{"TheSetUpOfMain", [](const std::string&) { EXPECT_TRUE(configure_sqlite()); },
                  false},
        // The early check of the output database and --skip-existing's look at it.
        first_use{"TheCheckOfAnExistingDatabase",
                  [](const std::string& path) { statistics_db::check(path); }, false},
        first_use{"AReader",
                  [](const std::string& path) {
                      statistics_db::openForReading(path).execAndGet("PRAGMA schema_version");
                  },
                  false},
        first_use{"TheExport", [](const std::string&) {}, false}),
    [](const testing::TestParamInfo<first_use>& info) { return info.param.name; });

}  // namespace
