/*
 * Writes statistics into SQLite files in a temporary directory, then opens those files again on a
 * separate read-only connection and compares what arrived. The first half drives the writers of
 * statistics_db one at a time and checks paths, schemas, row values and what a failed write leaves
 * behind. The second half fills a whole store and exports it at once, alone or against locks, file
 * size limits and other databases under the same name. Failures are read in two ways, from the
 * count the database object keeps and from the lines it prints to standard output. Writers mostly
 * live in an inner block, so that their connection is closed before the file is examined.
 */
#include "export/statistics_db.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "export/database_export.h"
#include "export/export_lock.h"
#include "export/schema.h"
#include "fixtures.h"
#include "store/statistics.h"

namespace {

namespace fs = std::filesystem;

// 2147483648 is the first value that a signed 32-bit integer can't hold. 4294967301 cut down to 32
// bits would be 5, a believable small count, so a comparison with the full number catches a
// narrowing that a glance at the row would miss.
constexpr std::int64_t k2p31 = std::int64_t{1} << 31;
constexpr std::int64_t k2p32plus5 = (std::int64_t{1} << 32) + 5;
const std::string kFailurePrefix = "Exception in statistics_db: ";

// The order of a directory iterator is unspecified and the names are not sorted, so compare the
// result only with an empty list or a list of one name, as the tests do. Journals and scratch
// files count as entries too, which is how leftovers are found.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The CREATE text the engine keeps for a table, or "" when the table is absent.
std::string schemaOf(SQLite::Database& db, const std::string& table) {
    // The filter on type leaves views out: where a test puts a view named ip_mac in the way, this
    // returns "" for ip_mac. The comparison text is exact, spaces and tabs included.
    SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, table);
    return q.executeStep() ? q.getColumn(0).getString() : "";
}

// SQL can't bind a table name as a parameter, so the name is joined into the text. A table that is
// absent makes the query throw, so a caller that expects gaps must ask schemaOf first.
int rowCount(SQLite::Database& db, const std::string& table) {
    return db.execAndGet("SELECT count(*) FROM " + table).getInt();
}

// A newline ends a line instead of separating two, so "a\nb\n" gives "a" and "b" with no empty
// third entry: after "b" start is 4, the size of the text, and the loop stops. An empty line in
// the middle is kept, a last line without a newline still counts, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Every line must be a writer's failure line.
void expectFailureLines(const std::string& out, std::size_t count) {
    // Guards the call of back() below, which is undefined on an empty string. A failed ASSERT in a
    // helper returns from the helper only, so the calling test runs on and must repeat a check
    // that its own indexing depends on.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const auto got = lines(out);
    ASSERT_EQ(got.size(), count) << out;
    for (const auto& line : got) {
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix.
        EXPECT_EQ(line.rfind(kFailurePrefix, 0), 0u) << line;
        EXPECT_GT(line.size(), kFailurePrefix.size()) << "no reason given: " << line;
    }
}

// Each test gets a directory of its own. The path is built from it, so dir must stay declared
// before path: members are initialized in the order of their declaration. No database exists there
// until a test opens one for writing.
class StatisticsDbTest : public ::testing::Test {
  protected:
    fixtures::TempDir dir;
    std::string path = dir.file("stats.sqlite3");

    // Without the create flag a missing file throws here, where it would otherwise turn into a new
    // empty database and hide a failed export. The path is read at the time of the call, so a test
    // may point it at another file first.
    SQLite::Database reader() { return SQLite::Database(path, SQLite::OPEN_READONLY); }
};

// --- Opening -------------------------------------------------------------------------

struct PathCase {
    // The name handed to the constructor, and the one name that may then be found in the
    // directory.
    std::string given;
    std::string created;
};

class StatisticsDbPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(StatisticsDbPathTest, CompletesThePathOnlyWhenTheSuffixIsMissing) {
    fixtures::TempDir dir;
    {
        // The inner block ends the writer before the directory is listed, so the listing shows
        // what remains once its connection is closed.
        statistics_db db(dir.file(GetParam().given));
        db.writeStatisticsIpMac({{"10.0.0.1", "00:00:00:00:00:01"}});
        EXPECT_EQ(db.failedWriters(), 0);
    }
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{GetParam().created});
    SQLite::Database check(dir.file(GetParam().created), SQLite::OPEN_READONLY);
    EXPECT_EQ(rowCount(check, "ip_mac"), 1);
}

// The last case has ".sqlite3" in the middle of the name and is still taken as complete, so the
// rule is wider than a look at the ending: "a.sqlite3.db" does not become "a.sqlite3.db.sqlite3".
INSTANTIATE_TEST_SUITE_P(Paths, StatisticsDbPathTest,
                         ::testing::Values(PathCase{"stats", "stats.sqlite3"},
                                           PathCase{"stats.sqlite3", "stats.sqlite3"},
                                           PathCase{"a.sqlite3.db", "a.sqlite3.db"}));

TEST_F(StatisticsDbTest, MissingDirectoryFailsInTheConstructorAndCreatesNothing) {
    // SQLite makes files but no directories. The error has to come out of the constructor as an
    // exception, because at that point there is no object yet whose failedWriters() could be
    // asked.
    EXPECT_THROW(statistics_db(dir.file("missing/stats")), SQLite::Exception);
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

// --- Schema --------------------------------------------------------------------------

struct SchemaCase {
    // Also serves as the suffix of the test's name, so it must be unique among the cases and made
    // of letters, digits and underscores.
    std::string table;
    std::string create;  // as the engine keeps it: the statement without its ';'
    // Calls the writer of this table with an empty container. Each writer takes another type, so a
    // function hides the difference from the test body.
    std::function<void(statistics_db&)> writeEmpty;
};

// The fixture already derives from testing::Test. WithParamInterface adds the parameter alone,
// where TestWithParam would bring in a second Test base.
class StatisticsDbSchemaTest : public StatisticsDbTest,
                               public ::testing::WithParamInterface<SchemaCase> {};

TEST_P(StatisticsDbSchemaTest, EmptyInputGivesTheFullSchemaAndNoRow) {
    {
        statistics_db db(path);
        GetParam().writeEmpty(db);
        EXPECT_EQ(db.failedWriters(), 0);
    }
    SQLite::Database check = reader();
    // SQLite keeps the statement's own spacing, so even a harmless reformatting of a CREATE text
    // in the writers breaks this comparison. Programs that read the schema text see the same
    // change.
    EXPECT_EQ(schemaOf(check, GetParam().table), GetParam().create);
    EXPECT_EQ(rowCount(check, GetParam().table), 0);
}

// Ten of the eleven exported tables are here. file_statistics is left to the next test, because
// its writer takes plain figures instead of a container and adds a row even when all of them are
// zero.
INSTANTIATE_TEST_SUITE_P(
    Tables, StatisticsDbSchemaTest,
    ::testing::Values(
        SchemaCase{"ip_statistics",
                   "CREATE TABLE ip_statistics ( ipAddress TEXT, pktsReceived INTEGER, pktsSent "
                   "INTEGER, kbytesReceived REAL, kbytesSent REAL, maxPktRate REAL,minPktRate "
                   "REAL,ipClass TEXT, srcAnomalyScore REAL, dstAnomalyScore REAL, PRIMARY "
                   "KEY(ipAddress))",
                   [](statistics_db& db) { db.writeStatisticsIP({}); }},
        SchemaCase{"ip_mac",
                   "CREATE TABLE ip_mac (ipAddress TEXT,macAddress TEXT,PRIMARY KEY(ipAddress))",
                   [](statistics_db& db) { db.writeStatisticsIpMac({}); }},
        SchemaCase{"ip_protocols",
                   "CREATE TABLE ip_protocols (ipAddress TEXT,protocolName TEXT,protocolCount "
                   "INTEGER,PRIMARY KEY(ipAddress,protocolName))",
                   [](statistics_db& db) { db.writeStatisticsProtocols({}); }},
        SchemaCase{"ip_ports",
                   "CREATE TABLE ip_ports (ipAddress TEXT,portDirection TEXT,portNumber "
                   "INTEGER,portCount INTEGER,PRIMARY KEY(ipAddress,portDirection,portNumber))",
                   [](statistics_db& db) { db.writeStatisticsPorts({}); }},
        SchemaCase{"ip_ttl",
                   "CREATE TABLE ip_ttl (ipAddress TEXT,ttlValue INTEGER,ttlCount "
                   "INTEGER,PRIMARY KEY(ipAddress,ttlValue))",
                   [](statistics_db& db) { db.writeStatisticsTTL({}); }},
        SchemaCase{"tcp_mss_dist",
                   "CREATE TABLE tcp_mss_dist (ipAddress TEXT,mssValue INTEGER,mssCount "
                   "INTEGER,PRIMARY KEY(ipAddress,mssValue))",
                   [](statistics_db& db) { db.writeStatisticsMss_dist({}); }},
        SchemaCase{"ip_tos",
                   "CREATE TABLE ip_tos (ipAddress TEXT,tosValue INTEGER,tosCount "
                   "INTEGER,PRIMARY KEY(ipAddress,tosValue))",
                   [](statistics_db& db) { db.writeStatisticsTos_dist({}); }},
        SchemaCase{"tcp_syn_win",
                   "CREATE TABLE tcp_syn_win (ipAddress TEXT,winSize INTEGER,winCount "
                   "INTEGER,PRIMARY KEY(ipAddress,winSize))",
                   [](statistics_db& db) { db.writeStatisticsWin({}); }},
        SchemaCase{"conv_statistics",
                   "CREATE TABLE conv_statistics (ipAddressA TEXT,portA INTEGER,ipAddressB "
                   "TEXT,portB INTEGER,pktsCount INTEGER,avgDelay INTEGER,varianceDelay "
                   "INTEGER,minDelay INTEGER,maxDelay "
                   "INTEGER,PRIMARY KEY(ipAddressA,portA,ipAddressB,portB))",
                   [](statistics_db& db) { db.writeStatisticsConv({}); }},
        SchemaCase{"interval_statistics",
                   "CREATE TABLE interval_statistics (lastPktTimestamp TEXT,pktsCount "
                   "INTEGER,kBytes REAL,ipSrcEntropy REAL,ipDstEntropy REAL,ipSrcCumEntropy "
                   "REAL,ipDstCumEntropy REAL,payloadCount INTEGER,incorrectTCPChecksumCount "
                   "INTEGER,correctTCPChecksumCount INTEGER,newIPCount INTEGER,newTTLCount "
                   "INTEGER,newWinSizeCount INTEGER,newToSCount INTEGER,newMSSCount "
                   "INTEGER,PRIMARY KEY(lastPktTimestamp))",
                   [](statistics_db& db) { db.writeStatisticsInterval({}); }}),
    [](const auto& info) { return info.param.table; });

TEST_F(StatisticsDbTest, FileTableSchemaHasATabAndExactlyOneRow) {
    {
        statistics_db db(path);
        db.writeStatisticsFile(0, 0, "", "", 0, 0, 0, 0, 0);
    }
    SQLite::Database check = reader();
    // The tab sits between packetCount and its type. captureDuration is declared TEXT although the
    // writer is given a number, which decides how the value is stored further on.
    EXPECT_EQ(schemaOf(check, "file_statistics"),
              "CREATE TABLE file_statistics (packetCount\tINTEGER,captureDuration "
              "TEXT,timestampFirstPacket TEXT,timestampLastPacket TEXT,avgPacketRate "
              "REAL,avgPacketSize REAL,avgPacketsSentPerHost REAL,avgBandwidthIn "
              "REAL,avgBandwidthOut REAL)");
    EXPECT_EQ(rowCount(check, "file_statistics"), 1);
}

// --- Rows ----------------------------------------------------------------------------

TEST_F(StatisticsDbTest, IpStatisticsRowsKeepLargeCountsAndWidenFloats) {
    // The counts lie past 32 bits. Of the floats, 2.5, 7 and 0.5 are exact in binary and compare
    // directly, while 0.1f is not and shows how a float becomes a double.
    entry_ipStat big;
    big.pkts_received = k2p31;
    big.pkts_sent = k2p32plus5;
    big.kbytes_received = 0.1f;
    big.kbytes_sent = 2.5f;
    big.max_pkt_rate = 7.0f;
    big.min_pkt_rate = 0.5f;
    entry_ipStat receiverOnly;
    // Only the received count is set, so the second row also shows that an untouched sent count
    // arrives as 0.
    receiverOnly.pkts_received = 4;
    {
        statistics_db db(path);
        db.writeStatisticsIP({{"10.0.0.1", big}, {"192.168.0.9", receiverOnly}});
    }
    SQLite::Database check = reader();
    SQLite::Statement q(check, "SELECT * FROM ip_statistics ORDER BY ipAddress");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "10.0.0.1");
    EXPECT_EQ(q.getColumn(1).getInt64(), k2p31);
    EXPECT_EQ(q.getColumn(2).getInt64(), k2p32plus5);
    // 0.1f widened to double is about 0.10000000149, not 0.1. The pair of checks pins plain
    // widening: a writer that went through decimal text would store 0.1 and fail both.
    EXPECT_EQ(q.getColumn(3).getDouble(), static_cast<double>(0.1f));
    EXPECT_NE(q.getColumn(3).getDouble(), 0.1);
    EXPECT_EQ(q.getColumn(4).getDouble(), 2.5);
    EXPECT_EQ(q.getColumn(5).getDouble(), 7.0);
    EXPECT_EQ(q.getColumn(6).getDouble(), 0.5);
    // The class follows from the address; no anomaly score is computed.
    EXPECT_EQ(q.getColumn(7).getString(), "A-private");
    // getDouble() gives 0.0 for NULL as well, so the type check is what proves that a real zero
    // was stored.
    EXPECT_TRUE(q.getColumn(8).isFloat());
    EXPECT_EQ(q.getColumn(8).getDouble(), 0.0);
    EXPECT_TRUE(q.getColumn(9).isFloat());
    EXPECT_EQ(q.getColumn(9).getDouble(), 0.0);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "192.168.0.9");
    EXPECT_EQ(q.getColumn(1).getInt64(), 4);
    EXPECT_EQ(q.getColumn(2).getInt64(), 0);
    EXPECT_EQ(q.getColumn(7).getString(), "C-private");
    EXPECT_FALSE(q.executeStep());
}

TEST_F(StatisticsDbTest, NonFiniteFloatsAreStoredAsNull) {
    entry_ipStat e;
    // SQLite turns a bound NaN into NULL by itself but can store infinity, so the NULL expected
    // for this field needs a conversion before the value reaches the database.
    e.max_pkt_rate = std::numeric_limits<float>::infinity();
    e.min_pkt_rate = std::nanf("");
    entry_intervalStat interval;
    interval.ip_src_entropy = std::nanf("");
    interval.ip_dst_entropy = 0.5f;
    {
        statistics_db db(path);
        db.writeStatisticsIP({{"10.0.0.1", e}});
        db.writeStatisticsInterval({{"1", interval}});
    }
    SQLite::Database check = reader();
    SQLite::Statement ip(check, "SELECT maxPktRate, minPktRate, kbytesSent FROM ip_statistics");
    ASSERT_TRUE(ip.executeStep());
    // isNull() is asked because reading the value would give 0.0 and look like a measured zero.
    // The finite fields beside it show that only the value concerned is lost, not the row.
    EXPECT_TRUE(ip.getColumn(0).isNull());
    EXPECT_TRUE(ip.getColumn(1).isNull());
    EXPECT_EQ(ip.getColumn(2).getDouble(), 0.0);
    SQLite::Statement iv(check, "SELECT ipSrcEntropy, ipDstEntropy FROM interval_statistics");
    ASSERT_TRUE(iv.executeStep());
    EXPECT_TRUE(iv.getColumn(0).isNull());
    EXPECT_EQ(iv.getColumn(1).getDouble(), 0.5);
}

// The tables in these cases have the same shape, an address, a number and a count, so one test
// body serves them by joining the column names into its query.
struct DistributionCase {
    std::string table;
    std::string valueColumn;
    std::string countColumn;
    // Writes (10.0.0.1, 64) -> 3, (10.0.0.1, 128) -> 2^31 - 1, (10.0.0.2, 64) -> 7.
    std::function<void(statistics_db&)> write;
};

class StatisticsDbDistributionTest : public StatisticsDbTest,
                                     public ::testing::WithParamInterface<DistributionCase> {};

template <typename Key>
std::unordered_map<Key, int> sampleDistribution() {
    // Works for any key type that can be built from an address and a number and can be hashed. The
    // counts are int in the map, so the middle entry carries the greatest count that can be handed
    // over. Address and number each repeat, which shows that only the pair has to be unique.
    return {{Key{"10.0.0.1", 64}, 3},
            {Key{"10.0.0.1", 128}, std::numeric_limits<int>::max()},
            {Key{"10.0.0.2", 64}, 7}};
}

TEST_P(StatisticsDbDistributionTest, OneRowPerAddressAndValue) {
    {
        statistics_db db(path);
        GetParam().write(db);
        EXPECT_EQ(db.failedWriters(), 0);
    }
    SQLite::Database check = reader();
    // The maps have no order, so the query sorts by its first and second column. The number column
    // sorts as an integer, 64 before 128; as text it would be the other way round and the expected
    // list would not match.
    SQLite::Statement q(check, "SELECT ipAddress, " + GetParam().valueColumn + ", " +
                                   GetParam().countColumn + " FROM " + GetParam().table +
                                   " ORDER BY 1, 2");
    struct Row {
        std::string ip;
        std::int64_t value, count;
    };
    const std::vector<Row> expected = {{"10.0.0.1", 64, 3},
                                       {"10.0.0.1", 128, std::numeric_limits<int>::max()},
                                       {"10.0.0.2", 64, 7}};
    // The ASSERT inside the loop ends the test at the first missing row, before a column is read
    // from it. The step after the loop must find nothing, which rules out a fourth row.
    for (const Row& row : expected) {
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), row.ip);
        EXPECT_EQ(q.getColumn(1).getInt64(), row.value);
        EXPECT_EQ(q.getColumn(2).getInt64(), row.count);
    }
    EXPECT_FALSE(q.executeStep());
}

INSTANTIATE_TEST_SUITE_P(
    Tables, StatisticsDbDistributionTest,
    ::testing::Values(
        DistributionCase{
            "ip_ttl", "ttlValue", "ttlCount",
            [](statistics_db& db) { db.writeStatisticsTTL(sampleDistribution<ipAddress_ttl>()); }},
        DistributionCase{"tcp_mss_dist", "mssValue", "mssCount",
                         [](statistics_db& db) {
                             db.writeStatisticsMss_dist(sampleDistribution<ipAddress_mss>());
                         }},
        DistributionCase{"ip_tos", "tosValue", "tosCount",
                         [](statistics_db& db) {
                             db.writeStatisticsTos_dist(sampleDistribution<ipAddress_tos>());
                         }},
        DistributionCase{
            "tcp_syn_win", "winSize", "winCount",
            [](statistics_db& db) { db.writeStatisticsWin(sampleDistribution<ipAddress_win>()); }}),
    [](const auto& info) { return info.param.table; });

TEST_F(StatisticsDbTest, ProtocolPortAndMacRows) {
    {
        statistics_db db(path);
        // Protocols are given as TCP, then IPv4, and ports as out, then in. The queries below sort
        // by name, so the rows come back the other way round: "IPv4" before "TCP", "in" before
        // "out".
        db.writeStatisticsProtocols({{{"10.0.0.1", "TCP"}, 5}, {{"10.0.0.1", "IPv4"}, 6}});
        // Both entries have the same address and port. They stay two rows because the direction is
        // part of the primary key.
        db.writeStatisticsPorts({{{"10.0.0.1", "out", 443}, 2}, {{"10.0.0.1", "in", 443}, 1}});
        db.writeStatisticsIpMac(
            {{"10.0.0.1", "aa:bb:cc:dd:ee:ff"}, {"fe80::1", "00:00:5e:00:53:01"}});
    }
    SQLite::Database check = reader();
    SQLite::Statement prot(check, "SELECT * FROM ip_protocols ORDER BY protocolName");
    ASSERT_TRUE(prot.executeStep());
    EXPECT_EQ(prot.getColumn(1).getString(), "IPv4");
    EXPECT_EQ(prot.getColumn(2).getInt64(), 6);
    ASSERT_TRUE(prot.executeStep());
    EXPECT_EQ(prot.getColumn(0).getString(), "10.0.0.1");
    EXPECT_EQ(prot.getColumn(1).getString(), "TCP");
    EXPECT_EQ(prot.getColumn(2).getInt64(), 5);
    EXPECT_FALSE(prot.executeStep());

    SQLite::Statement ports(check, "SELECT * FROM ip_ports ORDER BY portDirection");
    ASSERT_TRUE(ports.executeStep());
    EXPECT_EQ(ports.getColumn(1).getString(), "in");
    EXPECT_EQ(ports.getColumn(2).getInt64(), 443);
    EXPECT_EQ(ports.getColumn(3).getInt64(), 1);
    ASSERT_TRUE(ports.executeStep());
    EXPECT_EQ(ports.getColumn(0).getString(), "10.0.0.1");
    EXPECT_EQ(ports.getColumn(1).getString(), "out");
    EXPECT_EQ(ports.getColumn(3).getInt64(), 2);
    EXPECT_FALSE(ports.executeStep());

    SQLite::Statement mac(check, "SELECT * FROM ip_mac ORDER BY ipAddress");
    ASSERT_TRUE(mac.executeStep());
    EXPECT_EQ(mac.getColumn(1).getString(), "aa:bb:cc:dd:ee:ff");
    ASSERT_TRUE(mac.executeStep());
    EXPECT_EQ(mac.getColumn(0).getString(), "fe80::1");
    EXPECT_EQ(mac.getColumn(1).getString(), "00:00:5e:00:53:01");
    EXPECT_FALSE(mac.executeStep());
}

TEST_F(StatisticsDbTest, FileRowKeepsLargeCountAndStoresDurationAsText) {
    {
        statistics_db db(path);
        // Each figure differs from the others, so two swapped columns can't pass unseen. The last
        // one, the outgoing bandwidth, is NaN and must arrive as NULL.
        db.writeStatisticsFile(k2p32plus5, 2.5f, "2016-03-01 14:05:09.000123",
                               "2016-03-01 14:05:11.500123", 0.1f, 1.0f, 3.0f, 20.0f,
                               std::nanf(""));
    }
    SQLite::Database check = reader();
    // typeof() reports how the value itself is stored, which in SQLite may differ from the
    // declared column type. It tells the number 2.5 from the text "2.5", which the getters would
    // convert into each other.
    SQLite::Statement q(check,
                        "SELECT packetCount, typeof(packetCount), captureDuration, "
                        "typeof(captureDuration), timestampFirstPacket, timestampLastPacket, "
                        "avgPacketRate, typeof(avgPacketRate), avgPacketSize, "
                        "avgPacketsSentPerHost, avgBandwidthIn, avgBandwidthOut "
                        "FROM file_statistics");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), k2p32plus5);
    EXPECT_EQ(q.getColumn(1).getString(), "integer");
    // The column's TEXT declaration makes SQLite turn a number into text, so 2.5 is kept as "2.5"
    // and a whole duration would keep its decimal, as in "2.0".
    EXPECT_EQ(q.getColumn(2).getString(), "2.5");
    EXPECT_EQ(q.getColumn(3).getString(), "text");
    EXPECT_EQ(q.getColumn(4).getString(), "2016-03-01 14:05:09.000123");
    EXPECT_EQ(q.getColumn(5).getString(), "2016-03-01 14:05:11.500123");
    EXPECT_EQ(q.getColumn(6).getDouble(), static_cast<double>(0.1f));
    EXPECT_EQ(q.getColumn(7).getString(), "real");
    EXPECT_EQ(q.getColumn(8).getDouble(), 1.0);
    EXPECT_EQ(q.getColumn(9).getDouble(), 3.0);
    EXPECT_EQ(q.getColumn(10).getDouble(), 20.0);
    EXPECT_TRUE(q.getColumn(11).isNull());
    EXPECT_FALSE(q.executeStep());
}

TEST_F(StatisticsDbTest, IntervalRowsCarryEveryCounter) {
    entry_intervalStat e;
    e.pkts_count = 11;
    e.kbytes = 0.1f;
    e.ip_src_entropy = 0.25f;
    e.ip_dst_entropy = 0.75f;
    e.ip_src_cum_entropy = 1.5f;
    e.ip_dst_cum_entropy = 2.5f;
    e.payload_count = 3;
    e.incorrect_checksum_count = 4;
    e.correct_checksum_count = 5;
    // These two counters have no column in the table. Their values occur nowhere else in the
    // entry, so one of them turning up in a row would be noticed.
    e.invalid_tos_count = 99;
    e.valid_tos_count = 98;
    e.new_ip_count = 6;
    e.new_ttl_count = 7;
    e.new_win_size_count = 8;
    e.new_tos_count = 9;
    e.new_mss_count = std::numeric_limits<int>::max();
    {
        statistics_db db(path);
        // The second interval is an entry with nothing set and must still give a row, of zeros.
        // The two keys have the same length, so sorting them as text also sorts them by time.
        db.writeStatisticsInterval({{"1456837509.000123", e}, {"1456837510.000123", {}}});
    }
    SQLite::Database check = reader();
    SQLite::Statement q(check, "SELECT * FROM interval_statistics ORDER BY lastPktTimestamp");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumnCount(), 15);
    EXPECT_EQ(q.getColumn(0).getString(), "1456837509.000123");
    EXPECT_EQ(q.getColumn(1).getInt64(), 11);
    EXPECT_EQ(q.getColumn(2).getDouble(), static_cast<double>(0.1f));
    EXPECT_EQ(q.getColumn(3).getDouble(), 0.25);
    EXPECT_EQ(q.getColumn(4).getDouble(), 0.75);
    EXPECT_EQ(q.getColumn(5).getDouble(), 1.5);
    EXPECT_EQ(q.getColumn(6).getDouble(), 2.5);
    // Columns 7 to 14 in table order, from payloadCount to newMSSCount. Entry i belongs to column
    // 7 + i, so the last, i = 7, is column 14 and holds the greatest int.
    const std::vector<std::int64_t> counters = {3, 4, 5, 6,
                                                7, 8, 9, std::numeric_limits<int>::max()};
    for (std::size_t i = 0; i < counters.size(); ++i) {
        EXPECT_EQ(q.getColumn(static_cast<int>(7 + i)).getInt64(), counters[i])
            << "column " << 7 + i;
    }
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "1456837510.000123");
    EXPECT_EQ(q.getColumn(1).getInt64(), 0);
    EXPECT_FALSE(q.executeStep());
}

// --- Conversations -------------------------------------------------------------------

const std::string kAddressA = "10.0.0.1", kAddressB = "10.0.0.2";

// Feeds the delays one by one, as microseconds, in the order given. An empty list leaves the
// summary as it was constructed.
delay_summary summaryOf(const std::vector<std::int64_t>& delays) {
    delay_summary summary;
    for (std::int64_t d : delays) summary.add(std::chrono::microseconds(d));
    return summary;
}

// The name becomes the test's suffix. The four figures are whole microseconds, the variance whole
// squared microseconds, as they are expected in the columns.
struct ConvCase {
    std::string name;
    std::vector<std::int64_t> delays;
    std::int64_t avg, variance, min, max;
};

class StatisticsDbConvTest : public StatisticsDbTest,
                             public ::testing::WithParamInterface<ConvCase> {};

TEST_P(StatisticsDbConvTest, DelayFigures) {
    const ConvCase& c = GetParam();
    const delay_summary delays = summaryOf(c.delays);
    {
        statistics_db db(path);
        // The row holds pointers to the addresses and to the summary, so all three must outlive
        // the call. The packet count is one more than the number of delays, since n packets have n
        // - 1 gaps between them.
        db.writeStatisticsConv({conversation_row{&kAddressA, 1234, &kAddressB, 80,
                                                 static_cast<std::int64_t>(c.delays.size()) + 1,
                                                 std::chrono::microseconds(0), &delays}});
    }
    SQLite::Database check = reader();
    SQLite::Statement q(check, "SELECT * FROM conv_statistics");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "10.0.0.1");
    EXPECT_EQ(q.getColumn(1).getInt64(), 1234);
    EXPECT_EQ(q.getColumn(2).getString(), "10.0.0.2");
    EXPECT_EQ(q.getColumn(3).getInt64(), 80);
    EXPECT_EQ(q.getColumn(4).getInt64(), static_cast<std::int64_t>(c.delays.size()) + 1);
    EXPECT_EQ(q.getColumn(5).getInt64(), c.avg);
    EXPECT_EQ(q.getColumn(6).getInt64(), c.variance);
    EXPECT_EQ(q.getColumn(7).getInt64(), c.min);
    EXPECT_EQ(q.getColumn(8).getInt64(), c.max);
    EXPECT_FALSE(q.executeStep());
}

// Both serve as input delays, and the maximum is also the ceiling at which a variance too large
// for the column is expected to stop.
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Delays, StatisticsDbConvTest,
    ::testing::Values(ConvCase{"OneDelay", {1500}, 1500, 0, 1500, 1500},
                      ConvCase{"TwoDelays", {100, 300}, 200, 10000, 100, 300},
                      ConvCase{"TruncatedMean", {1, 2}, 1, 0, 1, 2},
                      ConvCase{"NegativeDelays", {-1, -2}, -1, 0, -2, -1},
                      ConvCase{"MaximumBelowMinusOne", {-5, -3}, -4, 1, -5, -3},
                      ConvCase{"SumPast2p31", {k2p31, k2p31 + 2}, k2p31 + 1, 1, k2p31, k2p31 + 2},
                      ConvCase{"VariancePast2p31", {0, 200000}, 100000, 10000000000, 0, 200000},
                      ConvCase{"VariancePastInt64Clamped",
                               {-(std::int64_t{1} << 62), std::int64_t{1} << 62},
                               0,
                               kMax64,
                               -(std::int64_t{1} << 62),
                               std::int64_t{1} << 62},
                      ConvCase{"ExtremeDelays", {kMin64, kMax64}, 0, kMax64, kMin64, kMax64}),
    [](const auto& info) { return info.param.name; });

TEST_F(StatisticsDbTest, ConversationsWithoutDelayGetNoRow) {
    // Declared outside the block because the rows only point at them.
    const std::string c = "10.0.0.3", d = "10.0.0.4";
    {
        statistics_db db(path);
        // One conversation has no packet and one has a single packet, so neither has a gap to
        // measure. Leaving them out is tied to the count: the next test has no summary either but
        // a large count, and its row is written.
        db.writeStatisticsConv(
            {conversation_row{&kAddressA, 1, &kAddressB, 2, 0, std::chrono::microseconds(0),
                              nullptr},
             conversation_row{&c, 3, &d, 4, 1, std::chrono::microseconds(0), nullptr}});
    }
    SQLite::Database check = reader();
    EXPECT_EQ(rowCount(check, "conv_statistics"), 0);
}

TEST_F(StatisticsDbTest, ConversationCountWithoutDelaysHasNoExtremes) {
    {
        statistics_db db(path);
        db.writeStatisticsConv({conversation_row{&kAddressA, 1, &kAddressB, 2, k2p32plus5,
                                                 std::chrono::microseconds(0), nullptr}});
    }
    SQLite::Database check = reader();
    SQLite::Statement q(check,
                        "SELECT pktsCount, avgDelay, varianceDelay, minDelay, maxDelay FROM "
                        "conv_statistics");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), k2p32plus5);
    // With no summary, the mean and the variance are stored as 0 but the extremes as NULL, because
    // no delay was ever the smallest or the largest. The NULL has to be asked for, as reading it
    // as a number gives 0 too.
    EXPECT_EQ(q.getColumn(1).getInt64(), 0);
    EXPECT_EQ(q.getColumn(2).getInt64(), 0);
    EXPECT_TRUE(q.getColumn(3).isNull());
    EXPECT_TRUE(q.getColumn(4).isNull());
}

// --- Replacement and failures --------------------------------------------------------

TEST_F(StatisticsDbTest, SecondWriteReplacesTheTableAndLeavesOthersAlone) {
    {
        statistics_db db(path);
        db.writeStatisticsIpMac({{"10.0.0.1", "aa"}, {"10.0.0.2", "bb"}});
    }
    {
        // Opened between two writers, each in its own block, so no two connections are open at
        // once and a lock can't be the reason for what the test sees.
        SQLite::Database other(path, SQLite::OPEN_READWRITE);
        other.exec("CREATE TABLE notes (text TEXT)");
        other.exec("INSERT INTO notes VALUES ('kept')");
    }
    {
        statistics_db db(path);
        // None of the earlier addresses is written again. A writer that merged rows instead of
        // replacing the table would leave three of them.
        db.writeStatisticsIpMac({{"10.0.0.3", "cc"}});
        EXPECT_EQ(db.failedWriters(), 0);
    }
    SQLite::Database check = reader();
    SQLite::Statement q(check, "SELECT * FROM ip_mac");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "10.0.0.3");
    EXPECT_FALSE(q.executeStep());
    EXPECT_EQ(check.execAndGet("SELECT text FROM notes").getString(), "kept");
}

// Indexes and triggers a user added to a table outlive its replacement, whether the table
// is built in place or copied in from a scratch database, and the copy does not fire them.
TEST_F(StatisticsDbTest, ReplacedTablesKeepTheIndexesAndTriggersAUserAdded) {
    // The program runs in the test's directory on a copy of the sample, so whatever it writes
    // beside its input stays within the temporary directory.
    const std::string capture = dir.file("sample.pcap");
    std::filesystem::copy_file(SAMPLE_CAPTURE, capture);
    const std::string run = "--no-progress -q -o " + path + " " + capture;
    ASSERT_EQ(fixtures::run_pcapstats(run, dir.path(), 60).exit_status, 0);
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("CREATE INDEX by_sent ON ip_statistics (pktsSent)");
        db.exec("CREATE TABLE ttl_log (n INTEGER)");
        // The trigger would log a row for each row inserted into ip_ttl. The second run fills that
        // table anew, so ttl_log shows whether the filling fired it.
        db.exec(
            "CREATE TRIGGER log_ttl AFTER INSERT ON ip_ttl BEGIN "
            "INSERT INTO ttl_log VALUES (NEW.ttlValue); END");
    }
    // The whole export, through scratch databases.
    ASSERT_EQ(fixtures::run_pcapstats(run, dir.path(), 60).exit_status, 0);
    // One table on its own, built in place.
    {
        // ip_mac is not the table with the index or the trigger. This write checks that replacing
        // one table on its own leaves what is attached to the others in place.
        statistics_db db(path);
        db.writeStatisticsIpMac({{"10.0.0.3", "cc"}});
        ASSERT_EQ(db.failedWriters(), 0);
    }
    SQLite::Database check = reader();
    EXPECT_EQ(check
                  .execAndGet("SELECT count(*) FROM sqlite_master WHERE name IN "
                              "('by_sent', 'log_ttl')")
                  .getInt(),
              2);
    EXPECT_EQ(check.execAndGet("SELECT count(*) FROM ttl_log").getInt(), 0);
    // With INDEXED BY, SQLite refuses the query unless it can use that very index, and the
    // condition on pktsSent is what makes it usable. A count above zero therefore shows that the
    // index exists and holds entries for the new rows.
    EXPECT_GT(check
                  .execAndGet("SELECT count(*) FROM ip_statistics INDEXED BY by_sent "
                              "WHERE pktsSent >= 0")
                  .getInt(),
              0);
}

// Caps the size of every file the process writes, so that a transaction fails once it
// grows the database; writes past the cap fail with EFBIG instead of raising SIGXFSZ.
class FileSizeCap {
  public:
    explicit FileSizeCap(rlim_t bytes) {
        // The old limit must be read before it is changed, since the destructor can only put back
        // what was saved here.
        getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process. It has to be ignored before the cap is
        // set, so that no write can meet the cap while the signal is still deadly.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Starting from the saved values keeps the hard limit as it was. Only the soft limit is
        // lowered, and a process may raise that again up to the hard limit without privileges.
        rlimit cap = saved_;
        cap.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    // Undoes the steps in reverse: the limit goes back first, so that no write can exceed the cap
    // once the earlier signal handler is in force again.
    ~FileSizeCap() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    // The limit and the handler belong to the whole process. A copy would restore them a second
    // time, perhaps after another object had set its own.
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

  private:
    rlimit saved_{};
    void (*previous_handler_)(int) = SIG_DFL;
};

// The tables are built apart from the database they go into; a database of another text
// encoding than the default must get them all the same.
TEST_F(StatisticsDbTest, DatabaseOfAnotherTextEncodingGetsItsTables) {
    {
        SQLite::Database other(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // SQLite accepts a change of encoding only while the database is still empty, so this must
        // come before the first table.
        other.exec("PRAGMA encoding = 'UTF-16le'");
        other.exec("CREATE TABLE notes (text TEXT)");
        other.exec("INSERT INTO notes VALUES ('kept')");
    }
    {
        statistics_db db(path);
        // The second text is a letter outside ASCII in UTF-8, two bytes long. In a UTF-16 database
        // it is stored as other bytes and must read back as the same two.
        db.writeStatisticsIpMac({{"10.0.0.1", "aa:bb:cc:dd:ee:ff"}, {"fe80::1", "\xc3\xa9"}});
        EXPECT_EQ(db.failedWriters(), 0);
    }
    SQLite::Database check = reader();
    EXPECT_EQ(check.execAndGet("PRAGMA encoding").getString(), "UTF-16le");
    EXPECT_EQ(
        check.execAndGet("SELECT macAddress FROM ip_mac WHERE ipAddress = '10.0.0.1'").getString(),
        "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(
        check.execAndGet("SELECT macAddress FROM ip_mac WHERE ipAddress = 'fe80::1'").getString(),
        "\xc3\xa9");
    EXPECT_EQ(check.execAndGet("SELECT text FROM notes").getString(), "kept");
}

// 20000 rows of ip_ttl, some 700 KiB: more than a small database may grow by.
std::unordered_map<ipAddress_ttl, int> manyTtlRows() {
    std::unordered_map<ipAddress_ttl, int> many;
    for (int i = 0; i < 20000; ++i) {
        many[{"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), i}] = i;
    }
    return many;
}

struct SizeCapCase {
    std::string name;
    // With a large other table in the database, the new table fits in a file of its own but
    // not into the database; without, it fits nowhere.
    bool largeOtherTable;
};

class StatisticsDbSizeCapTest : public StatisticsDbTest,
                                public ::testing::WithParamInterface<SizeCapCase> {};

// The drop and create succeed, the rows do not fit: the whole replacement, drop included,
// must be undone, nothing may be left behind, and the connection must stay usable.
TEST_P(StatisticsDbSizeCapTest, WriterFailingAfterTheDropKeepsThePreviousTable) {
    if (GetParam().largeOtherTable) {
        SQLite::Database other(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE notes (text BLOB)");
        // A blob of zeros is the cheapest way to a file of more than 4 MiB. The cap is set just
        // above the file's size, so it then lies far above what the new table needs by itself.
        other.exec("INSERT INTO notes VALUES (zeroblob(4 * 1024 * 1024))");
    }
    statistics_db db(path);
    // The row that has to survive. It is written without a cap, and the ASSERT ends the test if
    // this set-up fails.
    db.writeStatisticsTTL({{{"10.0.0.1", 64}, 3}});
    ASSERT_EQ(db.failedWriters(), 0);

    const auto many = manyTtlRows();
    // Measured after the first write, so there is room for 16 KiB more: enough for the transaction
    // to begin, too little for about 700 KiB of rows.
    const std::uintmax_t cap = fs::file_size(path) + 16 * 1024;
    {
        // Writes the same rows to a file of their own and compares its size with the cap. If the
        // row format or the page size changes one day, this stops the test instead of letting both
        // cases quietly check the same thing.
        fixtures::TempDir alone;
        statistics_db sized(alone.file("alone.sqlite3"));
        sized.writeStatisticsTTL(many);
        ASSERT_EQ(fs::file_size(alone.file("alone.sqlite3")) < cap, GetParam().largeOtherTable)
            << "the case does not set up what it means to";
    }
    std::string out;
    {
        // The cap holds for the whole process, also for the file into which the test framework
        // captures the output. A few lines fit easily, but long output in this block could be
        // lost.
        FileSizeCap capped(cap);
        testing::internal::CaptureStdout();
        db.writeStatisticsTTL(many);
        out = testing::internal::GetCapturedStdout();
    }
    expectFailureLines(out, 1);
    // The connection is still open here, so the listing below shows that the failed writer cleans
    // up at once, not when the object goes away.
    EXPECT_EQ(db.failedWriters(), 1);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"stats.sqlite3"});

    // The same object must be able to write again. It prints nothing, and the count stays at 1,
    // because it adds up over the object's life and is not reset by a success.
    testing::internal::CaptureStdout();
    db.writeStatisticsIpMac({{"10.0.0.1", "aa"}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(db.failedWriters(), 1);

    // Reads through another connection, so what it finds is what was committed: the single row
    // from before, not a part of the 20000.
    SQLite::Database check = reader();
    SQLite::Statement q(check, "SELECT * FROM ip_ttl");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "10.0.0.1");
    EXPECT_EQ(q.getColumn(1).getInt64(), 64);
    EXPECT_EQ(q.getColumn(2).getInt64(), 3);
    EXPECT_FALSE(q.executeStep());
    EXPECT_EQ(rowCount(check, "ip_mac"), 1);
    if (GetParam().largeOtherTable) {
        // The large table is untouched, at its full 4 MiB. A rollback that cut the file back too
        // far would show here.
        EXPECT_EQ(check.execAndGet("SELECT length(text) FROM notes").getInt64(), 4 * 1024 * 1024);
    }
}

// Eight such tables in one export: some are built in scratch files and copied, some right in
// the database, as the threads come to them. Each fails alone, keeps its previous rows and
// leaves nothing behind, and the export goes on.
TEST_P(StatisticsDbSizeCapTest, EachTableOfAnExportThatDoesNotFitKeepsItsPreviousRows) {
    if (GetParam().largeOtherTable) {
        SQLite::Database other(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE TABLE notes (text BLOB)");
        other.exec("INSERT INTO notes VALUES (zeroblob(4 * 1024 * 1024))");
    }
    // Both lists are complete before tables are described, and must not grow afterwards: each
    // description keeps a pointer into a CREATE text and a reference to an INSERT text, which a
    // reallocation would leave dangling.
    std::vector<std::string> names, creates;
    for (int t = 0; t < 8; ++t) {
        names.push_back("t" + std::to_string(t));
        creates.push_back("CREATE TABLE " + names.back() + " (k INTEGER, v TEXT, PRIMARY KEY(k));");
    }
    std::vector<std::string> inserts;
    for (const auto& name : names) inserts.push_back("INSERT INTO " + name + " VALUES (?, ?)");
    // Some 700 KiB of rows per table, or one row.
    auto tables = [&](int rows) {
        std::vector<table_rows> out;
        for (std::size_t t = 0; t < names.size(); ++t) {
            out.push_back({names[t], creates[t].c_str(),
                           [rows, &insert = inserts[t]](SQLite::Database& db) {
                               // Compiled once per table and run again for each row. The function
                               // is given the database to fill, which may be a scratch file or the
                               // final one, so it must not reach for a connection of its own.
                               SQLite::Statement q(db, insert);
                               for (int k = 0; k < rows; ++k) {
                                   q.bind(1, k);
                                   q.bind(2, "row " + std::to_string(k) + std::string(24, '.'));
                                   q.exec();
                                   // A finished statement has to be reset before it can take new
                                   // values. The bound values survive the reset, but each pass
                                   // overwrites both.
                                   q.reset();
                               }
                           },
                           static_cast<std::size_t>(rows)});
        }
        return out;
    };
    statistics_db db(path);
    // One row in each table is the state to fall back to, made with the same function as the large
    // tables that follow.
    db.replaceTables(tables(1));
    ASSERT_EQ(db.failedWriters(), 0);

    std::string out;
    {
        // The cap counts from the database's present size, so each table meets nearly the same
        // small room. As none of them fits, the order in which the threads arrive doesn't change
        // the result.
        FileSizeCap capped(fs::file_size(path) + 16 * 1024);
        testing::internal::CaptureStdout();
        db.replaceTables(tables(20000));
        out = testing::internal::GetCapturedStdout();
    }
    expectFailureLines(out, names.size());
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"stats.sqlite3"});

    SQLite::Database check = reader();
    for (const auto& name : names) {
        // Joins key and text of all rows into one string. Only the single old row, key 0 with "row
        // 0" and 24 dots, gives this text, so a row of the failed write would show as well as a
        // missing one.
        EXPECT_EQ(check.execAndGet("SELECT group_concat(k || v) FROM " + name).getString(),
                  "0row 0........................")
            << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, StatisticsDbSizeCapTest,
                         ::testing::Values(SizeCapCase{"NewTableFitsNowhere", false},
                                           SizeCapCase{"NewTableDoesNotFitIntoTheDatabase", true}),
                         [](const auto& info) { return info.param.name; });

// Rows in the maps' own order, keys that share long prefixes or end where others go on,
// texts with bytes above 0x7f: every row arrives whole, with its own values.
TEST_F(StatisticsDbTest, ManyRowsArriveWholeWhateverTheirKeys) {
    std::vector<std::string> addresses;
    for (int i = 0; i < 3000; ++i) {
        // The running number at the end makes each address unique, while the remainder gives many
        // of them the same start. For i = 18 this gives "4.18", and the next line gives
        // "2001:db8:0:0:0:0:5:18".
        addresses.push_back(std::to_string(i % 7) + "." + std::to_string(i));
        addresses.push_back("2001:db8:0:0:0:0:" + std::to_string(i % 13) + ":" + std::to_string(i));
    }
    // The hard keys: the empty text, two that are the beginning of many others, bytes above 0x7f,
    // and two that differ in length alone, 40 and 41 letters.
    addresses.insert(addresses.end(),
                     {"", "2001:db8:0:0:0:0", "2001:db8:0:0:0:0:", "\xc3\xa9t\xc3\xa9", "\xff",
                      std::string(40, 'a'), std::string(41, 'a')});
    std::unordered_map<std::string, entry_ipStat> ip;
    std::unordered_map<ipAddress_ttl, int> ttl;
    std::unordered_map<ipAddress_inOut_port, int> ports;
    std::set<std::string> expectedIp, expectedTtl, expectedPorts;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string& a = addresses[i];
        const int n = static_cast<int>(i);
        entry_ipStat e;
        e.pkts_sent = n;
        ip[a] = e;
        // The expected row as one text. The first entry has no packet sent or received, and such a
        // record gets an empty class instead of the one its address would have.
        expectedIp.insert(a + "|" + std::to_string(n) + "|" + (n > 0 ? getIPv4Class(a) : ""));
        // Between one and three values per address: -1, 63 and 127. Entry 5 has 5 % 3 = 2 and so
        // gets all three, with counts 5, 6 and 7. The -1 shows that a negative number is kept as
        // it is.
        for (int v = 0; v <= n % 3; ++v) {
            ttl[{a, 64 * v - 1}] = n + v;
            expectedTtl.insert(a + "|" + std::to_string(64 * v - 1) + "|" + std::to_string(n + v));
        }
        // "out" is the beginning of "outgoing", so a comparison of keys that stops at the shorter
        // text would mix the two up.
        for (const char* direction : {"in", "out", "outgoing"}) {
            ports[{a, direction, n % 1000}] = n;
            expectedPorts.insert(a + "|" + direction + "|" + std::to_string(n % 1000) + "|" +
                                 std::to_string(n));
        }
    }
    {
        statistics_db db(path);
        db.writeStatisticsIP(ip);
        db.writeStatisticsTTL(ttl);
        db.writeStatisticsPorts(ports);
        EXPECT_EQ(db.failedWriters(), 0);
    }
    SQLite::Database check = reader();
    // Collects the first column into a set, so order doesn't matter. In SQL a NULL in any joined
    // part makes the whole text NULL, so a lost value can't go unnoticed.
    auto rows = [&](const std::string& sql) {
        std::set<std::string> got;
        SQLite::Statement q(check, sql);
        while (q.executeStep()) got.insert(q.getColumn(0).getString());
        return got;
    };
    EXPECT_EQ(rows("SELECT ipAddress || '|' || pktsSent || '|' || ipClass FROM ip_statistics"),
              expectedIp);
    // A set hides duplicates. The count from the database is needed to show that no row was
    // written twice.
    EXPECT_EQ(rowCount(check, "ip_statistics"), static_cast<int>(expectedIp.size()));
    EXPECT_EQ(rows("SELECT ipAddress || '|' || ttlValue || '|' || ttlCount FROM ip_ttl"),
              expectedTtl);
    EXPECT_EQ(rowCount(check, "ip_ttl"), static_cast<int>(expectedTtl.size()));
    EXPECT_EQ(rows("SELECT ipAddress || '|' || portDirection || '|' || portNumber || '|' || "
                   "portCount FROM ip_ports"),
              expectedPorts);
    EXPECT_EQ(rowCount(check, "ip_ports"), static_cast<int>(expectedPorts.size()));
}

// --- Export of the store -------------------------------------------------------------

const std::vector<std::string> kAllTables = {
    "file_statistics",    "ip_statistics", "ip_ttl", "ip_mac",      "ip_ports",
    "ip_protocols",       "tcp_mss_dist",  "ip_tos", "tcp_syn_win", "conv_statistics",
    "interval_statistics"};

// Two addresses: 10.0.0.1 sent 3 packets (10 KiB) to 10.0.0.2, which sent none; ten
// packets of 1500 bytes over 2 seconds.
statistics smallStore() {
    statistics s;
    s.setTimestampFirstPacket(Tins::Timestamp(fixtures::us(1456837509, 123)));
    s.setTimestampLastPacket(Tins::Timestamp(fixtures::us(1456837511, 123)));
    // The capture's total and the hosts' records are fed by separate calls. That is why the store
    // can count ten packets while its only sender has three.
    for (int i = 0; i < 10; ++i) {
        s.incrementPacketCount();
        s.addPacketSize(1500);
    }
    // 4096 + 4096 + 2048 = 10240 bytes, which is the 10 KiB the bandwidth figures are worked out
    // from.
    s.addIpStat_packetSent("10.0.0.1", "10.0.0.2", 4096, fixtures::us(1456837509, 123));
    s.addIpStat_packetSent("10.0.0.1", "10.0.0.2", 4096, fixtures::us(1456837510, 0));
    s.addIpStat_packetSent("10.0.0.1", "10.0.0.2", 2048, fixtures::us(1456837511, 123));
    s.incrementTTLcount("10.0.0.1", 64);
    s.assignMacAddress("10.0.0.1", "aa:bb:cc:dd:ee:ff");
    s.incrementProtocolCount("10.0.0.1", "TCP");
    s.addConvStat("10.0.0.1", 1234, "10.0.0.2", 80, fixtures::us(1456837509, 123));
    // Later than the call before by 1623 - 123 = 1500 microseconds, the only delay of the
    // conversation and so also its mean.
    s.addConvStat("10.0.0.1", 1234, "10.0.0.2", 80, fixtures::us(1456837509, 1623));
    return s;
}

class WriteToDatabaseTest : public StatisticsDbTest {};

TEST_F(WriteToDatabaseTest, WritesCaptureFiguresAndEveryTable) {
    statistics s = smallStore();
    testing::internal::CaptureStdout();
    // The name has no suffix, so the export completes it. The path is then pointed at the
    // completed name, because reader() opens whatever path says.
    EXPECT_TRUE(s.writeToDatabase(dir.file("export")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    path = dir.file("export.sqlite3");
    SQLite::Database check = reader();
    for (const auto& table : kAllTables) {
        EXPECT_NE(schemaOf(check, table), "") << table;
    }
    SQLite::Statement q(check, "SELECT * FROM file_statistics");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), 10);
    EXPECT_EQ(q.getColumn(1).getString(), "2.0");
    // The expected text comes from the store's own formatter, so this checks that the formatted
    // time is stored unchanged, not what the format looks like.
    EXPECT_EQ(q.getColumn(2).getString(), s.getFormattedTimestamp(1456837509, 123));
    EXPECT_EQ(q.getColumn(3).getString(), s.getFormattedTimestamp(1456837511, 123));
    EXPECT_EQ(q.getColumn(4).getDouble(), 5.0);   // 10 packets / 2 s
    EXPECT_EQ(q.getColumn(5).getDouble(), 1.0);   // 1500 / 1024 truncated
    EXPECT_EQ(q.getColumn(6).getDouble(), 1.0);   // 3 sent / 2 addresses truncated
    // 10 KiB over 2 seconds is 5, divided by 2 addresses 2.5, and times 8 for bits 20. The
    // incoming and the outgoing figure agree because each byte sent by one address is received by
    // the other.
    EXPECT_EQ(q.getColumn(7).getDouble(), 20.0);  // 10 KiB / 2 s / 2 addresses * 8
    EXPECT_EQ(q.getColumn(8).getDouble(), 20.0);
    EXPECT_FALSE(q.executeStep());

    EXPECT_EQ(rowCount(check, "ip_statistics"), 2);
    EXPECT_EQ(check.execAndGet("SELECT pktsSent FROM ip_statistics WHERE ipAddress = '10.0.0.2'")
                  .getInt64(),
              0);
    EXPECT_EQ(rowCount(check, "ip_ttl"), 1);
    EXPECT_EQ(rowCount(check, "ip_mac"), 1);
    EXPECT_EQ(rowCount(check, "ip_protocols"), 1);
    EXPECT_EQ(check.execAndGet("SELECT avgDelay FROM conv_statistics").getInt64(), 1500);
    // The export reads the store without changing it.
    ASSERT_EQ(s.convStatistics().size(), 1u);
    // The summary still has its one delay of 1500 microseconds after the export. Had the export
    // moved or cleared anything, a second export of the same store would differ.
    const conversation_row record = s.convStatistics().at("10.0.0.1", 1234, "10.0.0.2", 80);
    EXPECT_EQ(record.pkts_count, 2);
    ASSERT_NE(record.delays, nullptr);
    EXPECT_EQ(record.delays->count(), 1u);
    EXPECT_EQ(record.delays->sum(), 1500);
}

TEST_F(WriteToDatabaseTest, EmptyStoreStoresUndefinedFiguresAsNull) {
    statistics s;
    EXPECT_TRUE(s.writeToDatabase(path));
    SQLite::Database check = reader();
    for (const auto& table : kAllTables) {
        EXPECT_NE(schemaOf(check, table), "") << table;
        // The figures of the capture are a row even when nothing was captured. All other tables
        // exist but stay empty, so a reader can query them without checking first.
        EXPECT_EQ(rowCount(check, table), table == "file_statistics" ? 1 : 0) << table;
    }
    SQLite::Statement q(check, "SELECT * FROM file_statistics");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), 0);
    // Columns 4 to 8 are the averages, which would divide by a duration, packet count or address
    // count of zero. NULL keeps them apart from an average that really is 0.
    for (int column = 4; column <= 8; ++column) {
        EXPECT_TRUE(q.getColumn(column).isNull()) << q.getColumnName(column);
    }
}

TEST_F(WriteToDatabaseTest, OneFailingWriterDoesNotStopTheOthers) {
    {
        // A view of the same name makes the drop of ip_mac fail.
        SQLite::Database other(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // SQLite refuses to drop a view with DROP TABLE, so the replacement fails at its first
        // step. Nothing else in the database is affected.
        other.exec("CREATE VIEW ip_mac AS SELECT 1 AS ipAddress");
    }
    statistics s = smallStore();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.writeToDatabase(path));
    expectFailureLines(testing::internal::GetCapturedStdout(), 1);

    SQLite::Database check = reader();
    for (const auto& table : kAllTables) {
        // ip_mac is skipped because the look-up sees tables only and would find nothing under a
        // name that a view holds.
        if (table != "ip_mac") {
            EXPECT_NE(schemaOf(check, table), "") << table;
        }
    }
    EXPECT_EQ(rowCount(check, "ip_statistics"), 2);
    // The small store never adds an interval, so 0 is right here and no sign of failure.
    EXPECT_EQ(rowCount(check, "interval_statistics"), 0);
    EXPECT_EQ(rowCount(check, "conv_statistics"), 1);
}

// The host rows come from the store's host table, whose rows are made as they are read.
TEST_F(WriteToDatabaseTest, EveryHostArrivesWithItsOwnRecord) {
    statistics s;
    for (int i = 0; i < 3000; ++i) {
        // The running number at the end makes each sender unique. Past 255 these are no valid IPv4
        // addresses, but the store takes them as text. Each sends between one and four packets, so
        // neighbouring records differ in their counts as well.
        const std::string sender = "10." + std::to_string(i % 3) + ".0." + std::to_string(i);
        for (int p = 0; p <= i % 4; ++p) {
            s.addIpStat_packetSent(sender, "192.168.0.1", 100 + i, fixtures::us(1000 + i));
        }
    }
    // A look-up enters a record of no packet, whose class stays empty.
    s.getStatsForIP("8.8.8.8");
    // Written by hand, because this record's class has to be empty, while the loop below works out
    // a class for each address it meets.
    std::set<std::string> expected = {"8.8.8.8|0|0|"};
    for (const auto& row : s.ipStatistics()) {
        if (row.first == "8.8.8.8") continue;
        expected.insert(row.first + "|" + std::to_string(row.second.pkts_sent) + "|" +
                        std::to_string(row.second.pkts_received) + "|" + getIPv4Class(row.first));
    }
    // 3000 senders, the one receiver and the address that was only looked up. The check stops a
    // store that lost hosts from passing merely because the export agrees with it.
    ASSERT_EQ(expected.size(), 3002u);
    ASSERT_TRUE(s.writeToDatabase(path));
    SQLite::Database check = reader();
    SQLite::Statement q(check,
                        "SELECT ipAddress || '|' || pktsSent || '|' || pktsReceived || '|' || "
                        "ipClass FROM ip_statistics");
    std::set<std::string> got;
    while (q.executeStep()) got.insert(q.getColumn(0).getString());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(rowCount(check, "ip_statistics"), 3002);
}

// A new database is built apart and moved under its name once whole: with the mode a file
// made under that name would have, and nothing beside it.
TEST_F(WriteToDatabaseTest, NewDatabaseArrivesWholeWithTheModeOfItsName) {
    // With this mask a new file loses group write and all rights of others, which leaves 0640. A
    // file kept private while it is built would show 0600 unless its mode is adjusted.
    const mode_t saved = umask(027);
    statistics s = smallStore();
    const bool written = s.writeToDatabase(path);
    // The mask belongs to the process, so it is put back before the first ASSERT, which could
    // leave the test early.
    umask(saved);
    ASSERT_TRUE(written);
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"stats.sqlite3"});
    SQLite::Database check = reader();
    EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
    // The journal mode and page size are read from the finished file. Settings used only while it
    // was built must not stay behind in it; a database left in WAL mode, for example, would report
    // "wal" here.
    EXPECT_EQ(check.execAndGet("PRAGMA journal_mode").getString(), "delete");
    EXPECT_EQ(check.execAndGet("PRAGMA page_size").getInt(), 16384);
    for (const auto& table : kAllTables) EXPECT_NE(schemaOf(check, table), "") << table;
    EXPECT_EQ(rowCount(check, "ip_statistics"), 2);
}

// Tables of a few hundred KiB each, under a file size limit that the scratch database of
// each one fits but the new database does not: the tables that do not fit any more fail
// whole, and the database built apart stays sound and arrives with the others, whole.
TEST_F(WriteToDatabaseTest, TablesThatDoNotFitANewDatabaseFailWholeAndTheOthersArrive) {
    statistics s;
    for (int i = 0; i < 3000; ++i) {
        const std::string host = "10." + std::to_string(i % 7) + "." + std::to_string(i / 250) +
                                 "." + std::to_string(i % 250);
        s.incrementPacketCount();
        s.addIpStat_packetSent(host, "192.168.0.1", 100, fixtures::us(1000 + i));
        s.incrementTTLcount(host, 64);
        s.incrementToScount(host, 0);
        s.incrementProtocolCount(host, "IPv4");
        s.assignMacAddress(host, "02:00:00:00:00:01");
        s.incrementPortCount(host, 1024 + i, "192.168.0.1", 80);
    }
    // The same export with room for all of it, for the rows each table has whole.
    fixtures::TempDir roomy;
    ASSERT_TRUE(s.writeToDatabase(roomy.file("whole.sqlite3")));
    SQLite::Database whole(roomy.file("whole.sqlite3"), SQLite::OPEN_READONLY);

    std::string out;
    // Starts as true, so that the later check for false can only pass through the export's own
    // answer.
    bool written = true;
    {
        FileSizeCap capped(600 * 1024);
        testing::internal::CaptureStdout();
        written = s.writeToDatabase(path);
        out = testing::internal::GetCapturedStdout();
    }
    EXPECT_FALSE(written);
    // How many tables fail depends on which are ready first, so the number is taken from the
    // output and then compared with the tables that are missing.
    const std::size_t failed = lines(out).size();
    EXPECT_GT(failed, 0u);
    // Although the export reports failure, the file must be under its name: a partial success is
    // delivered, not thrown away.
    ASSERT_TRUE(fs::exists(path));
    SQLite::Database check = reader();
    EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
    std::size_t missing = 0;
    for (const auto& table : kAllTables) {
        // A table that failed must be absent altogether. One that exists has to have as many rows
        // as in the export with room for all, so a half-filled table is caught.
        if (schemaOf(check, table).empty()) {
            ++missing;
        } else {
            EXPECT_EQ(rowCount(check, table), rowCount(whole, table)) << table;
        }
    }
    // Checks the set-up: at least this table is large enough for the limit to matter.
    EXPECT_GT(rowCount(whole, "ip_ports"), 2000);
    EXPECT_EQ(missing, failed);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"stats.sqlite3"});
}

// Another database took the name while this one was built apart (another run's, or one
// made after the empty file that the export's lock held the name with went): the tables go
// into that one, each replaced whole, and what else it holds stays.
class BuiltApartTest : public StatisticsDbTest, public testing::WithParamInterface<bool> {};

TEST_P(BuiltApartTest, GoesIntoADatabaseThatTookItsNameMeanwhile) {
    const bool locked = GetParam();
    const std::unordered_map<std::string, entry_ipStat> hosts = {{"10.0.0.1", {}},
                                                                 {"10.0.0.2", {}}};
    // Empty in the case without a lock. Declared before the database object, which is given its
    // address, so that it is destroyed after it.
    export_lock lock;
    if (locked) lock = export_lock::for_writing(path, std::chrono::milliseconds(0));
    {
        // The two writes that follow go into a database that doesn't have its final name yet. The
        // checks on path before finish() prove it: the name holds an empty file under the lock,
        // and nothing without one.
        statistics_db db(path, run_mode::fixed_driver, database_connection::new_database::apart,
                         locked ? &lock : nullptr);
        db.writeStatisticsIP(hosts);
        db.writeStatisticsFile(7, 1.5f, "first", "last", 1, 2, 3, 4, 5);
        if (locked) {
            EXPECT_EQ(fs::file_size(path), 0u);
            // Takes the placeholder away, so that in both cases the name is free when the other
            // database is made.
            fs::remove(path);
        }
        EXPECT_FALSE(fs::exists(path));
        {
            SQLite::Database other(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            other.exec("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')");
            // A table of the same name with other columns and two rows. If the export only added
            // its row to it, the count and the schema at the end would both be wrong.
            other.exec("CREATE TABLE file_statistics (packetCount INTEGER)");
            other.exec("INSERT INTO file_statistics VALUES (1), (2)");
        }
        testing::internal::CaptureStdout();
        // Up to here the other database could appear unnoticed. This call has to find the name
        // taken and put the tables into that file instead of moving its own over it.
        db.finish("file_statistics");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(db.failedWriters(), 0);
    }
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"stats.sqlite3"});
    SQLite::Database check = reader();
    EXPECT_EQ(check.execAndGet("SELECT text FROM notes").getString(), "mine");
    EXPECT_EQ(rowCount(check, "ip_statistics"), 2);
    EXPECT_EQ(rowCount(check, "file_statistics"), 1);
    // The values 1 and 2 belonged to the other database, 7 to the export.
    EXPECT_EQ(check.execAndGet("SELECT packetCount FROM file_statistics").getInt(), 7);
    // The table as made by its own CREATE text, which SQLite keeps without the semicolon.
    std::string created = schema::file_statistics().create_sql();
    created.pop_back();
    EXPECT_EQ(schemaOf(check, "file_statistics"), created);
}

INSTANTIATE_TEST_SUITE_P(Lock, BuiltApartTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             // testing::Bool() runs the test with false and then true; the names
                             // say which is which.
                             return info.param ? "UnderTheExportLock" : "WithoutLock";
                         });

// Under the export's lock, a new database is the empty file the lock made to hold the name:
// the database built apart replaces it, with its mode, and takes the lock over before it
// has the name. A run that waited for the empty file waits on until the export lets the
// lock go, and then finds the database whole.
TEST_F(WriteToDatabaseTest, NewDatabaseTakesTheExportLockOverUntilItIsLetGo) {
    using namespace std::chrono_literals;
    export_lock lock = export_lock::for_writing(path, 0ms);
    ASSERT_TRUE(lock.created());
    // Set by hand so that the mode of the placeholder isn't simply what the process would give a
    // new file. The finished database must take it from there.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat empty {};
    ASSERT_EQ(::stat(path.c_str(), &empty), 0);

    // Can be fulfilled only once; a second call would throw. The test therefore also relies on the
    // notice of waiting being given a single time.
    std::promise<void> waiting;
    // Runs on its own thread from the start. The future's destructor waits for that thread, so if
    // an ASSERT leaves this test early, the test ends only when the second run gets the lock or
    // its 30 seconds are over.
    auto second = std::async(std::launch::async, [&] {
        return export_lock::for_writing(path, 30s, {}, [&] { waiting.set_value(); });
    });
    // The export may start only when the second run is already waiting for the empty file. Started
    // sooner, that run might meet the finished database at once, and the handing over would not be
    // tested.
    waiting.get_future().wait();

    statistics s = smallStore();
    testing::internal::CaptureStdout();
    const bool written = exportToDatabase(s, path, nullptr, run_mode::fixed_driver, &lock);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(written);

    struct stat whole {};
    ASSERT_EQ(::stat(path.c_str(), &whole), 0);
    EXPECT_NE(whole.st_ino, empty.st_ino);  // built apart and moved over the empty file
    EXPECT_EQ(whole.st_mode & 07777, 0640u);
    // The file under the name is now another one, so a lock on the old file would be worthless. A
    // reader that doesn't want to wait must be turned away, and the waiting run must still be
    // waiting.
    EXPECT_TRUE(lock.holds(path));
    EXPECT_THROW(export_lock::for_reading(path, 0ms), export_busy);
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"stats.sqlite3"});

    lock.release();
    export_lock next = second.get();
    // The second run began with a file that has since been replaced. It must end up with the lock
    // of the file that has the name now, and know that it didn't create it.
    EXPECT_TRUE(next.holds(path));
    EXPECT_FALSE(next.created());
    SQLite::Database check = reader();
    EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
    for (const auto& table : kAllTables) EXPECT_NE(schemaOf(check, table), "") << table;
    EXPECT_EQ(rowCount(check, "ip_statistics"), 2);
}

// The tables are built side by side and written as they are ready, but reported in the
// writers' order.
TEST_F(WriteToDatabaseTest, FailuresAreReportedInTheWritersOrder) {
    {
        // Three views block three tables, so three failures arise on threads whose timing varies
        // from run to run.
        SQLite::Database other(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        other.exec("CREATE VIEW ip_mac AS SELECT 1 AS ipAddress");
        other.exec("CREATE VIEW ip_ttl AS SELECT 1 AS ipAddress");
        other.exec("CREATE VIEW interval_statistics AS SELECT 1 AS lastPktTimestamp");
    }
    statistics s = smallStore();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.writeToDatabase(path));
    const std::string out = testing::internal::GetCapturedStdout();
    expectFailureLines(out, 3);
    const auto got = lines(out);
    // Repeated from the helper, whose ASSERT can't stop this test, because the lines below index
    // into the list.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("ip_ttl"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("ip_mac"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("interval_statistics"), std::string::npos) << got[2];
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"stats.sqlite3"});
}

// Sets how long this process's connections wait for a lock, for one test.
class BusyTimeout {
  public:
    explicit BusyTimeout(std::chrono::milliseconds timeout) {
        // The setting is shared by the whole process, so it has to be made before the connections
        // it is meant for are opened.
        statistics_db::setBusyTimeout(timeout);
    }
    // Goes back to the default, not to the value found at the start, so two of these objects must
    // not be nested.
    ~BusyTimeout() { statistics_db::setBusyTimeout(statistics_db::kDefaultBusyTimeout); }
    BusyTimeout(const BusyTimeout&) = delete;
    BusyTimeout& operator=(const BusyTimeout&) = delete;
};

TEST_F(WriteToDatabaseTest, LockedDatabaseFailsEveryWriterAndKeepsTheEarlierExport) {
    statistics first = smallStore();
    ASSERT_TRUE(first.writeToDatabase(path));
    const BusyTimeout short_wait(std::chrono::milliseconds(100));

    SQLite::Database lockHolder(path, SQLite::OPEN_READWRITE);
    // In this journal mode an exclusive transaction keeps out readers as well as writers, so no
    // table of the export can get through.
    lockHolder.exec("BEGIN EXCLUSIVE");
    // An empty store is exported on purpose: any table that got past the lock would lose the rows
    // counted at the end.
    statistics empty;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(empty.writeToDatabase(path));
    expectFailureLines(testing::internal::GetCapturedStdout(), kAllTables.size());
    // The lock must go before the reader opens the file, or the checks would fail on the lock
    // themselves.
    lockHolder.exec("ROLLBACK");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"stats.sqlite3"});

    SQLite::Database check = reader();
    EXPECT_EQ(rowCount(check, "ip_statistics"), 2);
    EXPECT_EQ(rowCount(check, "conv_statistics"), 1);
    EXPECT_EQ(check.execAndGet("SELECT packetCount FROM file_statistics").getInt64(), 10);
}

// Another program reading the database (a dashboard, sqlite3) holds a read transaction;
// the export waits for it to end, saying so once per table that waits, and fails as at
// once when it does not end in time: then only the first wait runs its course.
struct ReaderCase {
    // The reader's transaction lasts for held and the export waits for at most timeout; written
    // follows from which of the two is longer.
    std::string name;
    std::chrono::milliseconds held;  // how long the reader keeps its transaction
    std::chrono::milliseconds timeout;
    bool written;
};
// Found by the test framework through the type's namespace and used to print the parameter by name
// instead of as raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderLockTest : public StatisticsDbTest, public testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderLockTest, ExportWaitsForAReaderAsLongAsTheTimeoutAllows) {
    const ReaderCase& c = GetParam();
    statistics first = smallStore();
    ASSERT_TRUE(first.writeToDatabase(path));
    const BusyTimeout wait(c.timeout);

    SQLite::Database dashboard(path, SQLite::OPEN_READONLY);
    // A plain BEGIN takes no lock yet. The count on the next line is the first read and is what
    // starts the transaction the export has to wait for.
    dashboard.exec("BEGIN");
    ASSERT_EQ(rowCount(dashboard, "ip_statistics"), 2);  // holds the read lock from here on
    // Ends the transaction from another thread while the export waits on this one. Keep ASSERTs
    // out of the lines up to the join: leaving the test with an unjoined thread would end the
    // whole program.
    std::thread release([&] {
        std::this_thread::sleep_for(c.held);
        dashboard.exec("COMMIT");
    });
    statistics second;
    second.incrementPacketCount();
    second.addIpStat_packetSent("10.9.9.9", "10.9.9.9", 100, fixtures::us(1));
    testing::internal::CaptureStdout();
    // The two streams are caught apart, because notices of waiting go to standard error and
    // failures to standard output.
    testing::internal::CaptureStderr();
    const bool written = second.writeToDatabase(path);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // After the join the reader's transaction is certainly over, so the checks below can't run
    // into its lock.
    release.join();

    EXPECT_EQ(written, c.written) << out;
    const auto waits = lines(err);
    // Both cases must report a wait, also the one that succeeds, so the export is shown to have
    // met the lock and not merely come after it.
    ASSERT_FALSE(waits.empty());
    for (const std::string& line : waits) {
        EXPECT_NE(line.find(path + ": "), std::string::npos) << line;
        EXPECT_NE(line.find("waits for a lock another connection holds"), std::string::npos)
            << line;
    }
    SQLite::Database check = reader();
    if (c.written) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(check.execAndGet("SELECT ipAddress FROM ip_statistics").getString(), "10.9.9.9");
        EXPECT_EQ(check.execAndGet("SELECT packetCount FROM file_statistics").getInt64(), 1);
    } else {
        // Only one wait is allowed. Were each of the eleven tables to wait its 300 ms, that would
        // take 3300 ms, longer than the reader's 3000 ms, and the last tables would slip through
        // while the first had failed.
        EXPECT_EQ(waits.size(), 1u) << err;
        expectFailureLines(out, kAllTables.size());
        EXPECT_NE(out.find("database is locked"), std::string::npos) << out;
        EXPECT_EQ(rowCount(check, "ip_statistics"), 2);
        EXPECT_EQ(check.execAndGet("SELECT packetCount FROM file_statistics").getInt64(), 10);
    }
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"stats.sqlite3"});
}

// The margins are wide so that a slow machine doesn't change the outcome: 500 ms held against 20 s
// of patience, and 3 s held against 300 ms.
INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderLockTest,
    testing::Values(ReaderCase{"ReleasedInTime", std::chrono::milliseconds(500),
                               std::chrono::milliseconds(20000), true},
                    ReaderCase{"HeldPastTheTimeout", std::chrono::milliseconds(3000),
                               std::chrono::milliseconds(300), false}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

TEST_F(WriteToDatabaseTest, SecondExportReplacesTheTables) {
    statistics first = smallStore();
    ASSERT_TRUE(first.writeToDatabase(path));
    {
        SQLite::Database other(path, SQLite::OPEN_READWRITE);
        other.exec("CREATE TABLE notes (text TEXT)");
        other.exec("INSERT INTO notes VALUES ('kept')");
    }
    statistics second;
    second.incrementPacketCount();
    // Sender and receiver are the same address, so the second store has exactly one host.
    second.addIpStat_packetSent("10.9.9.9", "10.9.9.9", 100, fixtures::us(1));
    ASSERT_TRUE(second.writeToDatabase(path));

    SQLite::Database check = reader();
    EXPECT_EQ(check.execAndGet("SELECT packetCount FROM file_statistics").getInt64(), 1);
    EXPECT_EQ(check.execAndGet("SELECT ipAddress FROM ip_statistics").getString(), "10.9.9.9");
    EXPECT_EQ(rowCount(check, "ip_statistics"), 1);
    // The second store has no conversation and no TTL. These tables must be emptied, since rows
    // kept from the first export would mix two captures in one database.
    EXPECT_EQ(rowCount(check, "conv_statistics"), 0);
    EXPECT_EQ(rowCount(check, "ip_ttl"), 0);
    EXPECT_EQ(check.execAndGet("SELECT text FROM notes").getString(), "kept");
}

}  // namespace
