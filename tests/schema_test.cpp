/*
 * Checks the table descriptions against SQLite itself and against fixed texts. A shared helper
 * creates a described table in an in-memory database, reads back the columns and key SQLite
 * understood, then runs the table's INSERT. The tests send the statistics tables, the wire tables
 * and a few small hand-made ones through it. Literal comparisons cover what the helper cannot see,
 * such as spacing, since SQLite accepts differently spaced texts as the same table.
 */
#include "export/schema.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// What SQLite makes of a table's CREATE text must be the description: the columns in order
// with their types, the key in key order, and an INSERT with one value per column.
void expectSqliteAgrees(const schema::table& t) {
    // Puts the table's name into each failure message, as callers run this helper in loops.
    SCOPED_TRACE(t.name());
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(t.create_sql());
    SQLite::Statement info(db, "SELECT name, type, pk FROM pragma_table_info(?) ORDER BY cid");
    info.bind(1, t.name());
    std::vector<std::string> names;
    // Sized from the description, so a key column SQLite does not report leaves an empty string
    // behind and the comparison below fails.
    std::vector<std::string> key(t.key().size());
    for (std::size_t i = 0; info.executeStep(); ++i) {
        // Stops before columns() is indexed past its end. A failed ASSERT leaves only this helper;
        // the calling test goes on with its next table.
        ASSERT_LT(i, t.columns().size());
        EXPECT_EQ(info.getColumn(0).getString(), t.columns()[i].name);
        EXPECT_EQ(info.getColumn(1).getString(), t.columns()[i].type);
        const int pk = info.getColumn(2).getInt();
        if (pk > 0) {
            ASSERT_LE(static_cast<std::size_t>(pk), key.size()) << t.columns()[i].name;
            // For `pair`, a has pk 1 and b has pk 2, which fills key with {"a", "b"}; n has pk 0
            // and is skipped. Placing by pk keeps key order even where it differs from column
            // order.
            key[pk - 1] = t.columns()[i].name;
        }
        names.push_back(info.getColumn(0).getString());
    }
    EXPECT_EQ(names.size(), t.columns().size());
    EXPECT_EQ(key, std::vector<std::string>(t.key().begin(), t.key().end()));

    SQLite::Statement insert(db, t.insert_sql());
    EXPECT_EQ(insert.getBindParameterCount(), static_cast<int>(t.columns().size()));
    // Integers do for every column type here, as SQLite converts them by column affinity. The
    // table is new and empty, so the row cannot clash with an existing key.
    for (int i = 1; i <= insert.getBindParameterCount(); ++i) insert.bind(i, i);
    EXPECT_EQ(insert.exec(), 1);
}

TEST(Schema, EveryTableIsWhatSqliteMakesOfItsTexts) {
    // Shared by both loops, so a name used in both lists is caught too. The second count includes
    // the first: 11 statistics tables and 4 wire tables make 15.
    std::set<std::string> names;
    for (const schema::table* t : schema::statistics_tables()) {
        expectSqliteAgrees(*t);
        EXPECT_TRUE(names.insert(t->name()).second) << "twice: " << t->name();
    }
    EXPECT_EQ(names.size(), 11u);
    for (const schema::table* t : schema::wire_tables()) {
        expectSqliteAgrees(*t);
        EXPECT_TRUE(names.insert(t->name()).second) << "twice: " << t->name();
    }
    EXPECT_EQ(names.size(), 15u);
}

// The texts stored databases hold for the wire-true tables (those of the eleven are checked
// where the writer stores them).
TEST(Schema, WireTablesKeepTheirStoredTexts) {
    const std::vector<std::pair<const schema::table*, const char*>> cases = {
        {&schema::flows(),
         "CREATE TABLE flows (flowId INTEGER PRIMARY KEY,protocol INTEGER,srcAddress TEXT,"
         "srcPort INTEGER,dstAddress TEXT,dstPort INTEGER,firstSeen INTEGER,lastSeen "
         "INTEGER,duration INTEGER,pktsForward INTEGER,bytesForward INTEGER,pktsBackward "
         "INTEGER,bytesBackward INTEGER,synCount INTEGER,finCount INTEGER,rstCount "
         "INTEGER,flagsForward INTEGER,flagsBackward INTEGER,endReason TEXT,tunnel TEXT,state "
         "TEXT,history TEXT,icmpId INTEGER);"},
        {&schema::time_bins(),
         "CREATE TABLE time_bins (binStart INTEGER PRIMARY KEY,binEnd INTEGER,packets "
         "INTEGER,bytes INTEGER,ipv4Packets INTEGER,ipv6Packets INTEGER,tcpPackets "
         "INTEGER,udpPackets INTEGER,icmpPackets INTEGER,synPackets INTEGER,sources "
         "INTEGER,destinations INTEGER,newSources INTEGER,newDestinations INTEGER,srcEntropy "
         "REAL,dstEntropy REAL,flowsStarted INTEGER,outOfOrder INTEGER,cutRecords "
         "INTEGER,undecodedRecords INTEGER,checksumCorrect INTEGER,checksumIncorrect "
         "INTEGER,tcpBytes INTEGER,udpBytes INTEGER,icmpBytes INTEGER,otherIpBytes INTEGER);"},
        {&schema::hosts(),
         "CREATE TABLE hosts (ipAddress TEXT PRIMARY KEY,pktsSent INTEGER,pktsReceived "
         "INTEGER,bytesSent INTEGER,bytesReceived INTEGER,firstSeen INTEGER,lastSeen "
         "INTEGER,peers INTEGER,dstPorts INTEGER,flowsInitiated INTEGER,flowsAccepted "
         "INTEGER,hostsContacted INTEGER,portsContacted INTEGER);"},
        {&schema::capture_info(),
         "CREATE TABLE capture_info (fileName TEXT,fileBytes INTEGER,sha256 TEXT,format "
         "TEXT,linkTypes TEXT,snapLengths TEXT,records INTEGER,cutRecords "
         "INTEGER,outOfOrderRecords INTEGER,undecodedRecords INTEGER,noIpRecords "
         "INTEGER,vlanTaggedRecords INTEGER,firstTimestamp INTEGER,lastTimestamp "
         "INTEGER,firstTime TEXT,lastTime TEXT,binWidth INTEGER,flowIdle INTEGER,flowActive "
         "INTEGER,options TEXT,timeZone TEXT,version TEXT,runStarted TEXT,runSeconds "
         "REAL,warnings TEXT,badTimestampRecords INTEGER,filter TEXT,timeFrom INTEGER,timeTo "
         "INTEGER,filteredRecords INTEGER,outOfRangeRecords INTEGER,tunnels "
         "INTEGER,tunnelledRecords INTEGER);"},
    };
    // Compares characters, not pointers, so a changed blank or column order fails even if SQLite
    // would build the same table.
    for (const auto& [table, create] : cases) EXPECT_STREQ(table->create_sql(), create);
}

TEST(Schema, TextsFollowTheDescriptionsSpacingAndKeyForms) {
    struct text_case {
        schema::table table;
        const char* create;
        const char* insert;
    };
    // In `odd`, the blank given with a goes before its name, the tab given with b stands between
    // name and type, and the table's last argument precedes the key clause. Its key is passed as a
    // list, so even a single column is written as a clause.
    const std::vector<text_case> cases = {
        {schema::table("one", {{"a", "TEXT"}}), "CREATE TABLE one (a TEXT);",
         "INSERT INTO one VALUES (?)"},
        // A key column of its own is written after its type; a key of several as a clause.
        {schema::table("own_key", {{"id", "INTEGER", true}, {"v", "REAL"}}),
         "CREATE TABLE own_key (id INTEGER PRIMARY KEY,v REAL);",
         "INSERT INTO own_key VALUES (?, ?)"},
        {schema::table("pair", {{"a", "TEXT"}, {"b", "INTEGER"}, {"n", "INTEGER"}}, {"a", "b"}),
         "CREATE TABLE pair (a TEXT,b INTEGER,n INTEGER,PRIMARY KEY(a,b));",
         "INSERT INTO pair VALUES (?, ?, ?)"},
        {schema::table("odd", {{"a", "TEXT", false, " "}, {"b", "INTEGER", false, "", "\t"}}, {"a"},
                       " "),
         "CREATE TABLE odd ( a TEXT,b\tINTEGER, PRIMARY KEY(a));", "INSERT INTO odd VALUES (?, ?)"},
    };
    for (const text_case& c : cases) {
        EXPECT_STREQ(c.table.create_sql(), c.create);
        EXPECT_STREQ(c.table.insert_sql(), c.insert);
        expectSqliteAgrees(c.table);
    }
    // own_key marks its key only by the flag on id, yet key() has to list it. The size is asserted
    // first because the next line indexes the key.
    ASSERT_EQ(cases[1].table.key().size(), 1u);
    EXPECT_STREQ(cases[1].table.key()[0], "id");
    // Several rows in one INSERT, each row's parameters after the row before.
    EXPECT_EQ(cases[2].table.insert_sql(3),
              "INSERT INTO pair VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)");
    EXPECT_EQ(cases[0].table.insert_sql(1), cases[0].table.insert_sql());
}

}  // namespace
