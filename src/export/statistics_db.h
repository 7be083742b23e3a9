// Stage 5, the export (src/export): the store written into an SQLite database, each table
// replaced whole through scratch databases.
//
// The statistics database: one SQLite file, eleven tables, each replaced whole by its writer.
#ifndef PCAPSTATS_STATISTICS_DB_H
#define PCAPSTATS_STATISTICS_DB_H

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/run_mode.h"
#include "export/export_rows.h"

class statistics_db {
  public:
    // Appends ".sqlite3" when the path holds that text nowhere, then opens the file
    // read-write, creating it when missing. Throws SQLite::Exception when it cannot. A table
    // that cannot be written is reported as `mode` says (replaceTables).
    explicit statistics_db(std::string database_path, run_mode mode = run_mode::fixed_driver);
    // The file the constructor opens for `database_path`.
    static std::string filePath(std::string database_path);
    // Makes sure, without creating or changing anything, that an export into
    // `database_path` (completed as the constructor does) can open its file and write its
    // journal: an existing file must be a database this process may write, a new one needs
    // a directory it may create files in. Throws std::runtime_error naming the file and the
    // reason otherwise.
    static void check(std::string database_path);

    // How long a connection of this process waits for a lock that another connection holds
    // on the database (a reader's, or another writer's) before the step that needs it fails
    // with "database is locked"; 0 fails at once. Once one wait of an export has run out,
    // the export's later steps do not wait again. Set it before opening.
    static void setBusyTimeout(std::chrono::milliseconds timeout);
    static constexpr std::chrono::milliseconds kDefaultBusyTimeout{30000};
    // A read-only connection to the database at `path` that waits as long for a writer's
    // lock: a report or a check of a database that a batch is writing waits for the
    // writer's commit instead of failing with "database is locked".
    static SQLite::Database openForReading(const std::string& path);

    statistics_db(const statistics_db&) = delete;
    statistics_db& operator=(const statistics_db&) = delete;

    // The new content of one table: its name, its CREATE and INSERT texts, a function that
    // runs the prepared INSERT once per row, in the order of the table's key, and about how
    // many rows that makes (the largest tables are built first). It reads the map it was made
    // from, which must stay alive and unchanged until it is written.
    struct table_rows {
        std::string name;
        const char* create_sql;
        const char* insert_sql;
        std::function<void(SQLite::Statement& insert)> insert_rows;
        std::size_t rows = 1;
    };

    // The rows of each table, read in place from the store's maps: copies of the
    // per-packet timestamp lists would double the memory of a large capture.
    static table_rows ipTable(const std::unordered_map<std::string, entry_ipStat>& ipStatistics);
    static table_rows ipTable(const host_view& hosts);
    static table_rows ttlTable(const std::unordered_map<ipAddress_ttl, int>& ttlDistribution);
    // The same tables from rows, as the store keeps its flat tables.
    static table_rows ttlTable(const std::vector<distribution_row>& rows);
    static table_rows mssTable(const std::vector<distribution_row>& rows);
    static table_rows tosTable(const std::vector<distribution_row>& rows);
    static table_rows winTable(const std::vector<distribution_row>& rows);
    static table_rows protocolsTable(const std::vector<protocol_row>& rows);
    static table_rows portsTable(const std::vector<port_row>& rows);
    static table_rows ipMacTable(const std::vector<mac_row>& rows);
    static table_rows protocolsTable(
        const std::unordered_map<ipAddress_protocol, int>& protocolDistribution);
    static table_rows portsTable(
        const std::unordered_map<ipAddress_inOut_port, int>& portsStatistics);
    static table_rows ipMacTable(
        const std::unordered_map<std::string, std::string>& IpMacStatistics);
    static table_rows fileTable(std::int64_t packetCount, float captureDuration,
                                std::string timestampFirstPkt, std::string timestampLastPkt,
                                float avgPacketRate, float avgPacketSize,
                                float avgPacketsSentPerHost, float avgBandwidthIn,
                                float avgBandwidthOut);
    static table_rows mssTable(const std::unordered_map<ipAddress_mss, int>& mssDistribution);
    static table_rows tosTable(const std::unordered_map<ipAddress_tos, int>& tosDistribution);
    static table_rows winTable(const std::unordered_map<ipAddress_win, int>& winDistribution);
    static table_rows convTable(const std::vector<conversation_row>& rows);
    // The same tables from rows that come in key order already, as the store makes them.
    static table_rows ipTable(ordered_rows<host_view::row> rows);
    static table_rows ttlTable(ordered_rows<distribution_row> rows);
    static table_rows mssTable(ordered_rows<distribution_row> rows);
    static table_rows tosTable(ordered_rows<distribution_row> rows);
    static table_rows winTable(ordered_rows<distribution_row> rows);
    static table_rows protocolsTable(ordered_rows<protocol_row> rows);
    static table_rows portsTable(ordered_rows<port_row> rows);
    static table_rows ipMacTable(ordered_rows<mac_row> rows);
    static table_rows convTable(ordered_rows<conversation_row> rows);
    static table_rows intervalTable(
        const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics);

    // Replaces the tables one after another, each inside one transaction of its own: a
    // table is either the previous one or the new one, whole. The new tables are built side
    // by side in scratch files next to the database, which are removed again whatever
    // happens, and each goes in once it is built; the calling thread builds some right in
    // the database while it has nothing to copy. A table that cannot be written is reported
    // on standard output as "Exception in statistics_db: " and the reason (in the fixed
    // driver's mode; a line on standard error otherwise), keeps its previous content, and counts as
    // a failed writer; the others are written all the same. The reports come in the order given.
    void replaceTables(const std::vector<table_rows>& tables);

    // Each writer replaces its table as replaceTables does.
    void writeStatisticsIP(const std::unordered_map<std::string, entry_ipStat>& ipStatistics) {
        replaceTables({ipTable(ipStatistics)});
    }
    void writeStatisticsIP(const host_view& hosts) { replaceTables({ipTable(hosts)}); }
    void writeStatisticsTTL(const std::unordered_map<ipAddress_ttl, int>& ttlDistribution) {
        replaceTables({ttlTable(ttlDistribution)});
    }
    void writeStatisticsTTL(const std::vector<distribution_row>& rows) {
        replaceTables({ttlTable(rows)});
    }
    void writeStatisticsMss_dist(const std::vector<distribution_row>& rows) {
        replaceTables({mssTable(rows)});
    }
    void writeStatisticsTos_dist(const std::vector<distribution_row>& rows) {
        replaceTables({tosTable(rows)});
    }
    void writeStatisticsWin(const std::vector<distribution_row>& rows) {
        replaceTables({winTable(rows)});
    }
    void writeStatisticsProtocols(const std::vector<protocol_row>& rows) {
        replaceTables({protocolsTable(rows)});
    }
    void writeStatisticsPorts(const std::vector<port_row>& rows) {
        replaceTables({portsTable(rows)});
    }
    void writeStatisticsIpMac(const std::vector<mac_row>& rows) {
        replaceTables({ipMacTable(rows)});
    }
    void writeStatisticsProtocols(
        const std::unordered_map<ipAddress_protocol, int>& protocolDistribution) {
        replaceTables({protocolsTable(protocolDistribution)});
    }
    void writeStatisticsPorts(
        const std::unordered_map<ipAddress_inOut_port, int>& portsStatistics) {
        replaceTables({portsTable(portsStatistics)});
    }
    void writeStatisticsIpMac(const std::unordered_map<std::string, std::string>& IpMacStatistics) {
        replaceTables({ipMacTable(IpMacStatistics)});
    }
    void writeStatisticsFile(std::int64_t packetCount, float captureDuration,
                             std::string timestampFirstPkt, std::string timestampLastPkt,
                             float avgPacketRate, float avgPacketSize, float avgPacketsSentPerHost,
                             float avgBandwidthIn, float avgBandwidthOut) {
        replaceTables({fileTable(packetCount, captureDuration, std::move(timestampFirstPkt),
                                 std::move(timestampLastPkt), avgPacketRate, avgPacketSize,
                                 avgPacketsSentPerHost, avgBandwidthIn, avgBandwidthOut)});
    }
    void writeStatisticsMss_dist(const std::unordered_map<ipAddress_mss, int>& mssDistribution) {
        replaceTables({mssTable(mssDistribution)});
    }
    void writeStatisticsTos_dist(const std::unordered_map<ipAddress_tos, int>& tosDistribution) {
        replaceTables({tosTable(tosDistribution)});
    }
    void writeStatisticsWin(const std::unordered_map<ipAddress_win, int>& winDistribution) {
        replaceTables({winTable(winDistribution)});
    }
    void writeStatisticsConv(const std::vector<conversation_row>& rows) {
        replaceTables({convTable(rows)});
    }
    void writeStatisticsInterval(
        const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics) {
        replaceTables({intervalTable(intervalStatistics)});
    }

    // Deletes the rows of the table when it is there (its indexes and triggers stay), in a
    // transaction of its own; a failure is reported and counted as replaceTables does.
    void emptyTable(const std::string& name);

    // Number of tables that could not be written on this connection so far.
    int failedWriters() const { return failed_writers; }

    // What a connection's waits for locks know: its file, the table being written (empty
    // when none) and whether a wait has run out.
    struct lock_wait {
        std::string database;
        std::string table;
        std::chrono::milliseconds timeout;
        std::chrono::steady_clock::time_point began;
        bool told = false;  // the line for this table has been written
        bool ran_out = false;
        void waitFor(SQLite::Database& connection);
    };

  private:
    run_mode mode;
    lock_wait lock_waits;  // declared before the connection, which refers to it
    std::unique_ptr<SQLite::Database> db;
    std::string directory;  // where the scratch files go: next to the database
    int failed_writers = 0;
};

// Tables written after the eleven by exportToDatabase.
struct extra_tables {
    std::vector<statistics_db::table_rows> tables;
    // The table that records the run, when not empty: its rows are deleted before any table
    // is replaced, and, when it is among `tables`, written again only once every other table
    // has gone in, so that a record vouches for the tables beside it even after an export
    // that failed or was killed, or one that did not write it.
    std::string record;
    // Tables of an earlier run that this one does not write (the labels of a labelled run):
    // their rows are deleted, so that they tell of no other run than the record's.
    std::vector<std::string> stale;
};

#endif  // PCAPSTATS_STATISTICS_DB_H
