/*
 * Stores the statistics of a capture in an SQLite file, table by table. The constructor opens the
 * connection; each writer then passes its SQL, its rows and a function that binds one row to
 * replaceTable, which drops, creates and fills the table in one transaction. The writers share the
 * connection and the failure counter but not their tables, so they can run in any order. Within a
 * writer, the column order of CREATE TABLE, the number of placeholders and the bind indices, which
 * start at 1, must change together.
 */
#include "statistics_db.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

// Works on its own copy of the path. "out/run" becomes "out/run.sqlite3", while "run.sqlite3.old"
// stays as it is, because the text is searched for anywhere and not just at the end.
std::string statistics_db::filePath(std::string database_path) {
    if (database_path.find(".sqlite3") == std::string::npos) {
        database_path += ".sqlite3";
    }
    return database_path;
}

statistics_db::statistics_db(std::string database_path) {
    // The 0 is the busy timeout in milliseconds: a statement that meets another connection's lock
    // fails at once instead of waiting.
    db = std::make_unique<SQLite::Database>(filePath(std::move(database_path)),
                                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0, "");
}

namespace {

// A figure that has no value (no packet, no address, zero duration) is stored as NULL,
// never as inf or NaN.
void bindReal(SQLite::Statement& query, int index, double value) {
    // isfinite is false for both infinities and for NaN, so one test covers x / 0 as well as 0 /
    // 0.
    if (std::isfinite(value)) {
        query.bind(index, value);
    } else {
        // bind with an index and no value binds NULL.
        query.bind(index);
    }
}

// Every INTEGER column is bound at 64 bits so that large counts are stored whole.
void bindInteger(SQLite::Statement& query, int index, std::int64_t value) {
    query.bind(index, value);
}

// Replaces one table with one row per element of `rows`; a binder that returns bool can
// skip an element by returning false. The drop runs inside the transaction, so a writer
// that fails anywhere leaves the previous table as it was. A failure is reported on
// standard output and counted in `failures`.
template <typename Rows, typename Binder>
void replaceTable(SQLite::Database& db, int& failures, const char* table, const char* create_sql,
                  const char* insert_sql, const Rows& rows, Binder bind_row) {
    try {
        // Its destructor rolls back unless commit was reached. It is declared before the
        // statement, so that on an exception the statement is finalized first and the rollback
        // follows.
        SQLite::Transaction transaction(db);
        db.exec(std::string("DROP TABLE IF EXISTS ") + table);
        db.exec(create_sql);
        // SQLite looks up the table when it prepares a statement, so the INSERT can be prepared
        // only once the new table exists.
        SQLite::Statement query(db, insert_sql);
        for (const auto& row : rows) {
            // The choice is made at compile time from the binder's return type. A plain if would
            // not compile for binders that return void, since their result cannot be tested.
            if constexpr (std::is_same_v<decltype(bind_row(query, row)), bool>) {
                // A skipped row neither runs nor resets the statement, so a binder has to decide
                // before it binds anything, as the conversation binder does.
                if (!bind_row(query, row)) continue;
            } else {
                bind_row(query, row);
            }
            query.exec();
            // SQLite refuses new bindings on a statement that has run until it is reset. The reset
            // keeps the old values, so a binder must bind every index for each row, NULLs
            // included, or the previous row's value is inserted again.
            query.reset();
        }
        // The drop and the new rows take effect together here. An exception from the commit itself
        // is handled like one from any earlier step.
        transaction.commit();
    } catch (const std::exception& e) {
        // The counter is the failed_writers member of the calling statistics_db. Because the
        // exception ends here, the caller can go on with its next table.
        ++failures;
        std::cout << "Exception in statistics_db: " << e.what() << "\n" << std::flush;
    }
}

// Delay figures of one conversation, in microseconds.
struct DelayFigures {
    std::int64_t avg = 0;
    std::int64_t variance = 0;
    // Tells an empty list from one whose delays are all 0, which the zeros in the other fields
    // cannot do.
    bool has_delays = false;
    std::int64_t min = 0;
    std::int64_t max = 0;
};

// Goes over the list twice, as the deviations need the finished mean. The variance divides by n,
// not n - 1. For delays 10, 20 and 40 the sum is 70 and the mean 23; the squares 169, 9 and 289
// add up to 467, which gives a variance of 155. An empty list returns the defaults.
DelayFigures delayFigures(const std::vector<std::chrono::microseconds>& delays) {
    DelayFigures f;
    if (delays.empty()) {
        return f;
    }
    const auto n = static_cast<std::int64_t>(delays.size());
    // No 64-bit value exceeds 2^63 in magnitude, so this sum could overflow only after about 2^64
    // delays.
    __int128 sum = 0;
    f.has_delays = true;
    // Starting from the first delay and not from 0 matters: for 5 and 8 the minimum must be 5, and
    // a list of negative values must not get a maximum of 0.
    f.min = f.max = delays.front().count();
    for (const auto& delay : delays) {
        const std::int64_t d = delay.count();
        sum += d;
        if (d < f.min) f.min = d;
        if (d > f.max) f.max = d;
    }
    // The mean of 64-bit values fits in 64 bits; division truncates toward zero.
    f.avg = static_cast<std::int64_t>(sum / n);

    // Deviations from the truncated mean lie within the delays' spread (< 2^64), so each
    // square fits in an unsigned 128-bit value; the sum saturates instead of wrapping.
    using u128 = unsigned __int128;
    const u128 u128_max = ~static_cast<u128>(0);
    u128 squares = 0;
    for (const auto& delay : delays) {
        // Widened before the subtraction, because the difference of two 64-bit values may not fit
        // in 64 bits.
        const __int128 dev = static_cast<__int128>(delay.count()) - f.avg;
        const u128 magnitude = static_cast<u128>(dev < 0 ? -dev : dev);
        const u128 square = magnitude * magnitude;
        // Compares before adding, since the sum itself would wrap. In 8 bits, with a maximum of
        // 255, adding 100 to 200 would test 200 > 155 and store 255.
        squares = (squares > u128_max - square) ? u128_max : squares + square;
    }
    const u128 variance = squares / static_cast<u128>(n);
    const auto int64_max = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
    // SQLite integers are signed 64-bit, and a larger value could turn negative in the cast. The
    // cap is reached at a standard deviation of about 3.04e9 microseconds, some 50 minutes.
    f.variance = static_cast<std::int64_t>(variance > int64_max ? int64_max : variance);
    return f;
}

}  // namespace

namespace {

// Rows of (address, entry_ipStat), from a map or from a store's host table.
template <typename Hosts>
void writeHosts(SQLite::Database& db, int& failures, const Hosts& hosts) {
    // Asks of hosts only that iterating yields an address as first and an entry_ipStat as second,
    // which lets both writeStatisticsIP overloads share the SQL and the binder.
    replaceTable(
        db, failures, "ip_statistics",
        "CREATE TABLE ip_statistics ( ipAddress TEXT, pktsReceived INTEGER, pktsSent INTEGER, "
        "kbytesReceived REAL, kbytesSent REAL, maxPktRate REAL,minPktRate REAL,ipClass TEXT, "
        "srcAnomalyScore REAL, dstAnomalyScore REAL, PRIMARY KEY(ipAddress));",
        "INSERT INTO ip_statistics VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", hosts,
        [](SQLite::Statement& q, const auto& row) {
            const entry_ipStat& e = row.second;
            q.bind(1, row.first);
            bindInteger(q, 2, e.pkts_received);
            bindInteger(q, 3, e.pkts_sent);
            bindReal(q, 4, e.kbytes_received);
            bindReal(q, 5, e.kbytes_sent);
            bindReal(q, 6, e.max_pkt_rate);
            bindReal(q, 7, e.min_pkt_rate);
            q.bind(8, e.ip_class);
            bindReal(q, 9, e.sourceAnomalyScore);
            bindReal(q, 10, e.destinationAnomalyScore);
        });
}

}  // namespace

void statistics_db::writeStatisticsIP(
    const std::unordered_map<std::string, entry_ipStat>& ipStatistics) {
    writeHosts(*db, failed_writers, ipStatistics);
}

// Fills the same table as the map overload, so a call to either replaces what the other wrote.
void statistics_db::writeStatisticsIP(const host_view& hosts) {
    writeHosts(*db, failed_writers, hosts);
}

namespace {

// The four distribution tables share one shape: address, value, count.
template <typename Key, typename Field>
void writeDistribution(SQLite::Database& db, int& failures, const char* table,
                       const char* create_sql, const char* insert_sql,
                       const std::unordered_map<Key, int>& distribution, Field Key::*value) {
    // The member pointer picks the key field for column 2, for instance ttlValue for ip_ttl, so
    // one binder serves key types that name their value differently.
    replaceTable(db, failures, table, create_sql, insert_sql, distribution,
                 [value](SQLite::Statement& q, const auto& row) {
                     q.bind(1, row.first.ipAddress);
                     bindInteger(q, 2, row.first.*value);
                     bindInteger(q, 3, row.second);
                 });
}

}  // namespace

void statistics_db::writeStatisticsTTL(
    const std::unordered_map<ipAddress_ttl, int>& ttlDistribution) {
    // The INSERT names no columns, so the table must declare address, value and count in the order
    // the shared binder uses: 1, 2, 3.
    writeDistribution(*db, failed_writers, "ip_ttl",
                      "CREATE TABLE ip_ttl (ipAddress TEXT,ttlValue INTEGER,ttlCount INTEGER,"
                      "PRIMARY KEY(ipAddress,ttlValue));",
                      "INSERT INTO ip_ttl VALUES (?, ?, ?)", ttlDistribution,
                      &ipAddress_ttl::ttlValue);
}

void statistics_db::writeStatisticsProtocols(
    const std::unordered_map<ipAddress_protocol, int>& protocolDistribution) {
    // Calls replaceTable directly because the second column is text, while the binder in
    // writeDistribution sends its value through bindInteger.
    replaceTable(*db, failed_writers, "ip_protocols",
                 "CREATE TABLE ip_protocols (ipAddress TEXT,protocolName TEXT,"
                 "protocolCount INTEGER,PRIMARY KEY(ipAddress,protocolName));",
                 "INSERT INTO ip_protocols VALUES (?, ?, ?)", protocolDistribution,
                 [](SQLite::Statement& q, const auto& row) {
                     q.bind(1, row.first.ipAddress);
                     q.bind(2, row.first.protocol);
                     bindInteger(q, 3, row.second);
                 });
}

void statistics_db::writeStatisticsPorts(
    const std::unordered_map<ipAddress_inOut_port, int>& portsStatistics) {
    // The direction is part of the primary key, so one address can have two rows for the same port
    // number, one for each direction.
    replaceTable(*db, failed_writers, "ip_ports",
                 "CREATE TABLE ip_ports (ipAddress TEXT,portDirection TEXT,portNumber INTEGER,"
                 "portCount INTEGER,PRIMARY KEY(ipAddress,portDirection,portNumber));",
                 "INSERT INTO ip_ports VALUES (?, ?, ?, ?)", portsStatistics,
                 [](SQLite::Statement& q, const auto& row) {
                     q.bind(1, row.first.ipAddress);
                     q.bind(2, row.first.trafficDirection);
                     bindInteger(q, 3, row.first.portNumber);
                     bindInteger(q, 4, row.second);
                 });
}

void statistics_db::writeStatisticsIpMac(
    const std::unordered_map<std::string, std::string>& IpMacStatistics) {
    // The address alone is the primary key, matching the map's key: an address has one MAC address
    // here.
    replaceTable(*db, failed_writers, "ip_mac",
                 "CREATE TABLE ip_mac (ipAddress TEXT,macAddress TEXT,PRIMARY KEY(ipAddress));",
                 "INSERT INTO ip_mac VALUES (?, ?)", IpMacStatistics,
                 [](SQLite::Statement& q, const auto& row) {
                     q.bind(1, row.first);
                     q.bind(2, row.second);
                 });
}

void statistics_db::writeStatisticsFile(std::int64_t packetCount, float captureDuration,
                                        std::string timestampFirstPkt, std::string timestampLastPkt,
                                        float avgPacketRate, float avgPacketSize,
                                        float avgPacketsSentPerHost, float avgBandwidthIn,
                                        float avgBandwidthOut) {
    // replaceTable inserts one row per element, so a one-element array yields the single row. The
    // element's value is ignored; the binder takes the figures from the parameters, which it
    // captures by reference and uses before this method returns.
    const std::array<int, 1> single_row{};
    replaceTable(
        *db, failed_writers, "file_statistics",
        "CREATE TABLE file_statistics (packetCount\tINTEGER,captureDuration TEXT,"
        "timestampFirstPacket TEXT,timestampLastPacket TEXT,avgPacketRate REAL,avgPacketSize "
        "REAL,avgPacketsSentPerHost REAL,avgBandwidthIn REAL,avgBandwidthOut REAL);",
        "INSERT INTO file_statistics VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", single_row,
        [&](SQLite::Statement& q, int) {
            bindInteger(q, 1, packetCount);
            // A number bound into the TEXT column is stored as its text form.
            bindReal(q, 2, captureDuration);
            q.bind(3, timestampFirstPkt);
            q.bind(4, timestampLastPkt);
            bindReal(q, 5, avgPacketRate);
            bindReal(q, 6, avgPacketSize);
            bindReal(q, 7, avgPacketsSentPerHost);
            bindReal(q, 8, avgBandwidthIn);
            bindReal(q, 9, avgBandwidthOut);
        });
}

void statistics_db::writeStatisticsMss_dist(
    const std::unordered_map<ipAddress_mss, int>& mssDistribution) {
    writeDistribution(*db, failed_writers, "tcp_mss_dist",
                      "CREATE TABLE tcp_mss_dist (ipAddress TEXT,mssValue INTEGER,mssCount INTEGER,"
                      "PRIMARY KEY(ipAddress,mssValue));",
                      "INSERT INTO tcp_mss_dist VALUES (?, ?, ?)", mssDistribution,
                      &ipAddress_mss::mssValue);
}

void statistics_db::writeStatisticsTos_dist(
    const std::unordered_map<ipAddress_tos, int>& tosDistribution) {
    writeDistribution(*db, failed_writers, "ip_tos",
                      "CREATE TABLE ip_tos (ipAddress TEXT,tosValue INTEGER,tosCount INTEGER,"
                      "PRIMARY KEY(ipAddress,tosValue));",
                      "INSERT INTO ip_tos VALUES (?, ?, ?)", tosDistribution,
                      &ipAddress_tos::tosValue);
}

void statistics_db::writeStatisticsWin(
    const std::unordered_map<ipAddress_win, int>& winDistribution) {
    writeDistribution(*db, failed_writers, "tcp_syn_win",
                      "CREATE TABLE tcp_syn_win (ipAddress TEXT,winSize INTEGER,winCount INTEGER,"
                      "PRIMARY KEY(ipAddress,winSize));",
                      "INSERT INTO tcp_syn_win VALUES (?, ?, ?)", winDistribution,
                      &ipAddress_win::winSize);
}

void statistics_db::writeStatisticsConv(
    const std::unordered_map<conv, entry_convStat>& convStatistics) {
    replaceTable(
        *db, failed_writers, "conv_statistics",
        "CREATE TABLE conv_statistics (ipAddressA TEXT,portA INTEGER,ipAddressB TEXT,portB "
        "INTEGER,pktsCount INTEGER,avgDelay INTEGER,varianceDelay INTEGER,minDelay "
        "INTEGER,maxDelay INTEGER,PRIMARY KEY(ipAddressA,portA,ipAddressB,portB));",
        "INSERT INTO conv_statistics VALUES (?, ?, ?, ?, ?,  ?, ?, ?, ?)", convStatistics,
        [](SQLite::Statement& q, const std::pair<const conv, entry_convStat>& row) {
            // The parameter spells out the map's own element type, const key included. With a
            // non-const key, each call would convert the element and copy the record with its
            // whole delay list.
            const conv& key = row.first;
            const entry_convStat& record = row.second;
            // Conversations of a single packet have no delay and get no row.
            if (record.pkts_count <= 1) return false;
            // Computed after the single-packet test, so skipped conversations cost no pass over
            // their delays.
            const DelayFigures delays = delayFigures(record.pkts_delay);
            q.bind(1, key.ipAddressA);
            bindInteger(q, 2, key.portA);
            q.bind(3, key.ipAddressB);
            bindInteger(q, 4, key.portB);
            bindInteger(q, 5, record.pkts_count);
            // For a record with several packets but no delays, the mean and variance are stored as
            // 0; only the extremes become NULL.
            bindInteger(q, 6, delays.avg);
            bindInteger(q, 7, delays.variance);
            // A record without delays has no extremes.
            if (delays.has_delays) {
                bindInteger(q, 8, delays.min);
                bindInteger(q, 9, delays.max);
            } else {
                // These NULLs have to be bound explicitly: the statement still holds the extremes
                // of the row inserted before.
                q.bind(8);
                q.bind(9);
            }
            // Both returns are bool, which is what makes replaceTable test the result and honour a
            // skip.
            return true;
        });
}

void statistics_db::writeStatisticsInterval(
    const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics) {
    replaceTable(
        *db, failed_writers, "interval_statistics",
        "CREATE TABLE interval_statistics (lastPktTimestamp TEXT,pktsCount INTEGER,kBytes "
        "REAL,ipSrcEntropy REAL,ipDstEntropy REAL,ipSrcCumEntropy REAL,ipDstCumEntropy "
        "REAL,payloadCount INTEGER,incorrectTCPChecksumCount INTEGER,correctTCPChecksumCount "
        "INTEGER,newIPCount INTEGER,newTTLCount INTEGER,newWinSizeCount INTEGER,newToSCount "
        "INTEGER,newMSSCount INTEGER,PRIMARY KEY(lastPktTimestamp));",
        "INSERT INTO interval_statistics VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        intervalStatistics, [](SQLite::Statement& q, const auto& row) {
            const entry_intervalStat& e = row.second;
            // The map key is the primary key, so each interval is one row under its timestamp
            // text.
            q.bind(1, row.first);
            bindInteger(q, 2, e.pkts_count);
            bindReal(q, 3, e.kbytes);
            // The entropies go through bindReal, so one that came out as NaN is stored as NULL and
            // not as a number.
            bindReal(q, 4, e.ip_src_entropy);
            bindReal(q, 5, e.ip_dst_entropy);
            bindReal(q, 6, e.ip_src_cum_entropy);
            bindReal(q, 7, e.ip_dst_cum_entropy);
            bindInteger(q, 8, e.payload_count);
            bindInteger(q, 9, e.incorrect_checksum_count);
            bindInteger(q, 10, e.correct_checksum_count);
            bindInteger(q, 11, e.new_ip_count);
            bindInteger(q, 12, e.new_ttl_count);
            bindInteger(q, 13, e.new_win_size_count);
            bindInteger(q, 14, e.new_tos_count);
            bindInteger(q, 15, e.new_mss_count);
        });
}
