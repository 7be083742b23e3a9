// Time of the database export of a store shaped like a SYN flood from spoofed sources:
// every host sends one SYN to the same server, so each table but the conversations gets a
// row per host (about 9 rows a host). Side by side in the same run, the same rows written
// the plain way, as a baseline: each table dropped, created and filled in the maps' own
// order through one prepared insert, one transaction per table.
//
//   export_share HOSTS [ROUNDS] [DIR]
//
// Prints one line per round: "baseline_s export_s" on standard output.
#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "export/statistics_db.h"
#include "store/statistics.h"

namespace {

// Drives the store through its own update calls instead of reading a capture, so main can build it
// once, untimed, and both exports work from the same contents.
statistics floodStore(int hosts) {
    statistics s;
    const std::int64_t start = 1700000000LL * 1000000;
    s.setTimestampFirstPacket(Tins::Timestamp(std::chrono::microseconds(start)));
    const std::string server = "192.0.2.1";
    for (int i = 0; i < hosts; ++i) {
        const std::string source = std::to_string(1 + (i >> 24 & 0xff)) + "." +
                                   std::to_string(i >> 16 & 0xff) + "." +
                                   std::to_string(i >> 8 & 0xff) + "." + std::to_string(i & 0xff);
        const std::chrono::microseconds ts(start + i * 10);
        // Ports run from 1024 to 61023 and then start over: host 60000 gets 1024 again, but from
        // another address, so its conversation is still a new one.
        const int port = 1024 + i % 60000;
        s.incrementPacketCount();
        s.addPacketSize(60);
        s.addIpStat_packetSent(source, server, 60, ts);
        s.incrementTTLcount(source, 64);
        s.incrementToScount(source, 0);
        s.incrementProtocolCount(source, "IPv4");
        s.assignMacAddress(source, "02:00:00:00:00:01");
        // A second protocol name for the same source. The table's key is the address with the
        // name, so each source takes two rows of ip_protocols.
        s.incrementProtocolCount(source, "TCP");
        s.addConvStat(source, port, server, 80, ts);
        s.incrementWinCount(source, 1024);
        s.incrementMSScount(source, 1460);
        s.incrementPortCount(source, port, server, 80);
    }
    // One step of 10 microseconds past the last packet: with 3 hosts the packets lie at 0, 10 and
    // 20 after the start, and this is 30.
    s.setTimestampLastPacket(
        Tins::Timestamp(std::chrono::microseconds(start + std::int64_t{hosts} * 10)));
    return s;
}

// The conversations that get a row: those of two segments or more.
std::vector<conversation_row> conversations(const statistics& s) {
    // The binding in plainExport later dereferences addressA and addressB of these copied rows, so
    // the store has to stay alive and unchanged until they are written.
    std::vector<conversation_row> rows;
    s.convStatistics().for_each([&](const conversation_row& row) {
        if (row.pkts_count > 1) rows.push_back(row);
    });
    return rows;
}

// One table the plain way.
template <typename Map, typename Bind>
void plainTable(SQLite::Database& db, const char* drop, const char* create, const char* insert,
                const Map& rows, Bind bind) {
    // Runs before the transaction opens, so it takes effect by itself and a later rollback does
    // not bring the old table back.
    db.exec(drop);
    // Unless commit is reached, the destructor rolls back: an insert that throws leaves neither
    // the new table nor part of its rows.
    SQLite::Transaction transaction(db);
    db.exec(create);
    // Preparing the insert looks the table up, so this has to come after the create.
    SQLite::Statement q(db, insert);
    for (const auto& row : rows) {
        // A callback that returns false leaves its row out; otherwise it must have bound every
        // placeholder.
        if (!bind(q, row)) continue;
        q.exec();
        // SQLite refuses new bindings on a statement that has run until it is reset. The reset
        // keeps the old values, so a placeholder left unbound would repeat the previous row's
        // value.
        q.reset();
    }
    transaction.commit();
}

// Writes a table of address, value and count, where `field` is a pointer to the key's member that
// holds the value. For ip_ttl the key becomes PRIMARY KEY(ipAddress,ttlValue), matching the map's
// key.
template <typename Map, typename Field>
void plainDistribution(SQLite::Database& db, const std::string& table, const std::string& value,
                       const std::string& count, const Map& rows, Field field) {
    // The joined strings are temporaries that live until the whole plainTable call has returned,
    // which keeps the c_str() pointers valid inside it.
    plainTable(db, ("DROP TABLE IF EXISTS " + table).c_str(),
               ("CREATE TABLE " + table + " (ipAddress TEXT," + value + " INTEGER," + count +
                " INTEGER,PRIMARY KEY(ipAddress," + value + "));")
                   .c_str(),
               ("INSERT INTO " + table + " VALUES (?, ?, ?)").c_str(), rows,
               [field](SQLite::Statement& q, const auto& row) {
                   q.bind(1, row.first.ipAddress);
                   q.bind(2, row.first.*field);
                   q.bind(3, row.second);
                   return true;
               });
}

// The baseline: the ten map tables (the single-row capture table costs nothing).
void plainExport(statistics& s, const std::string& path) {
    // A local connection, so closing the database also falls within the time main measures.
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    plainTable(db, "DROP TABLE IF EXISTS ip_statistics",
               "CREATE TABLE ip_statistics ( ipAddress TEXT, pktsReceived INTEGER, pktsSent "
               "INTEGER, kbytesReceived REAL, kbytesSent REAL, maxPktRate REAL,minPktRate "
               "REAL,ipClass TEXT, srcAnomalyScore REAL, dstAnomalyScore REAL, PRIMARY "
               "KEY(ipAddress));",
               "INSERT INTO ip_statistics VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", s.ipStatistics(),
               [](SQLite::Statement& q, const auto& row) {
                   const entry_ipStat& e = row.second;
                   q.bind(1, row.first);
                   // The cast settles which bind overload is used, whatever integer type the
                   // counter has.
                   q.bind(2, static_cast<std::int64_t>(e.pkts_received));
                   q.bind(3, static_cast<std::int64_t>(e.pkts_sent));
                   q.bind(4, e.kbytes_received);
                   q.bind(5, e.kbytes_sent);
                   q.bind(6, e.max_pkt_rate);
                   q.bind(7, e.min_pkt_rate);
                   // The class is worked out while the row is written, so its cost is part of the
                   // baseline.
                   q.bind(8, hostClass(row.first, e));
                   q.bind(9, 0.0);
                   q.bind(10, 0.0);
                   return true;
               });
    plainDistribution(db, "ip_ttl", "ttlValue", "ttlCount", s.ttlDistribution(),
                      &ipAddress_ttl::ttlValue);
    plainTable(db, "DROP TABLE IF EXISTS ip_mac",
               "CREATE TABLE ip_mac (ipAddress TEXT,macAddress TEXT,PRIMARY KEY(ipAddress));",
               "INSERT INTO ip_mac VALUES (?, ?)", s.ipMacMapping(),
               [](SQLite::Statement& q, const auto& row) {
                   q.bind(1, row.first);
                   q.bind(2, row.second);
                   return true;
               });
    plainTable(db, "DROP TABLE IF EXISTS ip_ports",
               "CREATE TABLE ip_ports (ipAddress TEXT,portDirection TEXT,portNumber "
               "INTEGER,portCount INTEGER,PRIMARY KEY(ipAddress,portDirection,portNumber));",
               "INSERT INTO ip_ports VALUES (?, ?, ?, ?)", s.ipPorts(),
               [](SQLite::Statement& q, const auto& row) {
                   q.bind(1, row.first.ipAddress);
                   q.bind(2, row.first.trafficDirection);
                   q.bind(3, row.first.portNumber);
                   q.bind(4, row.second);
                   return true;
               });
    plainTable(db, "DROP TABLE IF EXISTS ip_protocols",
               "CREATE TABLE ip_protocols (ipAddress TEXT,protocolName TEXT,protocolCount "
               "INTEGER,PRIMARY KEY(ipAddress,protocolName));",
               "INSERT INTO ip_protocols VALUES (?, ?, ?)", s.protocolDistribution(),
               [](SQLite::Statement& q, const auto& row) {
                   q.bind(1, row.first.ipAddress);
                   q.bind(2, row.first.protocol);
                   q.bind(3, row.second);
                   return true;
               });
    plainDistribution(db, "tcp_mss_dist", "mssValue", "mssCount", s.mssDistribution(),
                      &ipAddress_mss::mssValue);
    plainDistribution(db, "ip_tos", "tosValue", "tosCount", s.tosDistribution(),
                      &ipAddress_tos::tosValue);
    plainDistribution(db, "tcp_syn_win", "winSize", "winCount", s.winDistribution(),
                      &ipAddress_win::winSize);
    // conversations(s) is evaluated as an argument, before the table is dropped, and its walk and
    // copying count towards the baseline too.
    plainTable(db, "DROP TABLE IF EXISTS conv_statistics",
               "CREATE TABLE conv_statistics (ipAddressA TEXT,portA INTEGER,ipAddressB "
               "TEXT,portB INTEGER,pktsCount INTEGER,avgDelay INTEGER,varianceDelay "
               "INTEGER,minDelay INTEGER,maxDelay "
               "INTEGER,PRIMARY KEY(ipAddressA,portA,ipAddressB,portB));",
               "INSERT INTO conv_statistics VALUES (?, ?, ?, ?, ?,  ?, ?, ?, ?)", conversations(s),
               [](SQLite::Statement& q, const conversation_row& row) {
                   q.bind(1, *row.addressA);
                   q.bind(2, row.portA);
                   q.bind(3, *row.addressB);
                   q.bind(4, row.portB);
                   // With one segment per conversation the vector is empty and this callback does
                   // not run; the zeros just fill the five remaining placeholders.
                   for (int c = 5; c <= 9; ++c) q.bind(c, 0);
                   return true;
               });
}

// The steady clock never goes back, so setting the system time during a run cannot distort a
// result.
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: export_share HOSTS [ROUNDS] [DIR]\n";
        return 2;
    }
    try {
        const int hosts = std::stoi(argv[1]);
        const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
        const std::filesystem::path dir =
            argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
        // The process id in the names keeps runs going on at the same time in one directory from
        // using each other's files.
        const std::string tag = std::to_string(::getpid());
        const std::string plain_path = (dir / ("export_share-plain-" + tag + ".sqlite3")).string();
        const std::string export_path = (dir / ("export_share-" + tag + ".sqlite3")).string();
        statistics store = floodStore(hosts);
        for (int r = 0; r < rounds; ++r) {
            // Both exports start each round without a file, so neither gains or loses from the
            // round before. Removing a file that does not exist is no error, which covers the
            // first round.
            std::filesystem::remove(plain_path);
            std::filesystem::remove(export_path);
            auto start = std::chrono::steady_clock::now();
            plainExport(store, plain_path);
            const double plain = seconds(start);
            start = std::chrono::steady_clock::now();
            const bool complete = store.writeToDatabase(export_path);
            const double exported = seconds(start);
            // Checked after the clock was read and before printing, so a failed export ends the
            // run with status 1 and no line for that round.
            if (!complete) throw std::runtime_error("the export failed");
            std::cout << plain << " " << exported << std::endl;
        }
        // The loop removes files only at the start of a round, so those of the last round are
        // still there.
        std::filesystem::remove(plain_path);
        std::filesystem::remove(export_path);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "export_share: " << e.what() << "\n";
        return 1;
    }
}
