#include "export/table_rows.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "export/schema.h"

namespace {

// A table of no schema of pcapstats, its columns in an order the binds below do not follow.
constexpr schema::column kScores[] = {
    {"id", "INTEGER"}, {"name", "TEXT"}, {"score", "REAL"}, {"note", "TEXT"}};

TEST(RowBinder, BindsEachValueToTheColumnItNames) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    const schema::table t("scores", kScores);
    db.exec(t.create_sql());
    row_binder<kScores> r(db, t);
    const std::string name = "first";
    r.real("score", 0.1f);
    r.copy("note", std::string("made for the row"));
    r.text("name", name);
    r.count("id", std::uint64_t{1} << 40);
    r.insert();
    // Figures without a value are NULL; a count past INT64_MAX keeps its 64 bits.
    r.text("note", "kept");
    r.real("score", std::numeric_limits<double>::infinity());
    r.null("name");
    r.count("id", UINT64_MAX);
    r.insert();
    r.integer("id", 3);
    r.real("score", std::nan(""));
    r.text("name", name);
    r.text("note", name);
    r.insert();
    // The rows wait for their batch.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM scores").getInt(), 0);
    r.finish();

    SQLite::Statement q(db, "SELECT id, name, score, note FROM scores ORDER BY rowid");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), std::int64_t{1} << 40);
    EXPECT_EQ(q.getColumn(1).getString(), "first");
    EXPECT_EQ(q.getColumn(2).getDouble(), static_cast<double>(0.1f));
    EXPECT_EQ(q.getColumn(3).getString(), "made for the row");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), -1);
    EXPECT_TRUE(q.getColumn(1).isNull());
    EXPECT_TRUE(q.getColumn(2).isNull());
    EXPECT_EQ(q.getColumn(3).getString(), "kept");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), 3);
    EXPECT_TRUE(q.getColumn(2).isNull());
    EXPECT_FALSE(q.executeStep());
}

// Rows of several batches and a last one that is not full, each with a text copied for it
// alone and one bound in place: every row arrives, in the order inserted, with its own values.
TEST(RowBinder, RowsOfSeveralBatchesArriveInOrderWithTheirOwnValues) {
    const schema::table t("scores", kScores);
    for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, row_binder<kScores>::kBatchRows,
                                   2 * row_binder<kScores>::kBatchRows + 3}) {
        SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(t.create_sql());
        const std::string in_place = "in place";
        {
            row_binder<kScores> r(db, t);
            for (std::size_t i = 0; i < rows; ++i) {
                r.integer("id", static_cast<std::int64_t>(i));
                r.copy("name", "row " + std::to_string(i));
                if (i % 3 == 0) {
                    r.null("score");
                } else {
                    r.real("score", static_cast<double>(i) / 2);
                }
                r.text("note", in_place);
                r.insert();
            }
            r.finish();
        }
        SQLite::Statement q(db, "SELECT rowid, id, name, score, note FROM scores ORDER BY rowid");
        std::size_t i = 0;
        for (; q.executeStep(); ++i) {
            EXPECT_EQ(q.getColumn(0).getInt64(), static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(q.getColumn(1).getInt64(), static_cast<std::int64_t>(i));
            EXPECT_EQ(q.getColumn(2).getString(), "row " + std::to_string(i));
            if (i % 3 == 0) {
                EXPECT_TRUE(q.getColumn(3).isNull()) << i;
            } else {
                EXPECT_EQ(q.getColumn(3).getDouble(), static_cast<double>(i) / 2);
            }
            EXPECT_EQ(q.getColumn(4).getString(), in_place);
        }
        EXPECT_EQ(i, rows);
    }
}

// A column the binder leaves out would keep the previous row's value.
TEST(RowBinderDeathTest, ColumnLeftUnboundStopsTheDebugBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "checked in the debug build only";
#else
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    const schema::table t("scores", kScores);
    db.exec(t.create_sql());
    row_binder<kScores> r(db, t);
    r.integer("id", 1);
    r.text("name", "a");
    r.real("score", 1);
    EXPECT_DEATH(r.insert(), "left unbound");
#endif
}

TEST(RowBinder, ColumnsNamedAtRunTimeAndTablesOfTheirLists) {
    using column = schema::column_in<kScores>;
    EXPECT_EQ(column("note").parameter(), 4);
    EXPECT_EQ(column::named("score").parameter(), 3);
    EXPECT_THROW(column::named("scores"), std::logic_error);
    EXPECT_THROW(schema::described_by(kScores), std::logic_error);
    // Each of the fifteen tables is the one of its own list.
    EXPECT_EQ(&schema::table_of<schema::columns::ip_ttl>(), &schema::ip_ttl());
    EXPECT_EQ(&schema::table_of<schema::columns::interval_statistics>(),
              &schema::interval_statistics());
    for (const auto* tables : {&schema::statistics_tables(), &schema::wire_tables()}) {
        for (const schema::table* t : *tables) {
            ASSERT_NE(t->described(), nullptr) << t->name();
            EXPECT_EQ(&schema::described_by(t->described()), t) << t->name();
        }
    }
}

}  // namespace
