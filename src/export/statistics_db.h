// Stage 6, the export (src/export, above the merge): the store and the wire-true tables
// written into an SQLite database, each table replaced whole through scratch databases.
//
// The statistics database: one SQLite file, eleven tables, each replaced whole by its writer.
#ifndef PCAPSTATS_STATISTICS_DB_H
#define PCAPSTATS_STATISTICS_DB_H

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/run_mode.h"
#include "export/database_connection.h"
#include "export/export_rows.h"
#include "export/table_rows.h"

class statistics_db {
  public:
    // Appends ".sqlite3" when the path holds that text nowhere, then opens the file
    // read-write, creating it when missing. Throws SQLite::Exception when it cannot. A table
    // that cannot be written is reported as `mode` says (replaceTables).
    // A database that does not exist yet is made as `how` says (database_connection, as is
    // `lock`): an export's, apart, shows only once finish() has moved it into place.
    explicit statistics_db(
        std::string database_path, run_mode mode = run_mode::fixed_driver,
        database_connection::new_database how = database_connection::new_database::in_place,
        export_lock* lock = nullptr);

    // The rules of the database file, which the run and the reports use as well (defined
    // with the connection, database_connection.cpp).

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

    // The table of each writer, as replaceTables takes them: the export's path, which
    // builds them all at once. The rows are read in place from the store (copies of the
    // per-packet timestamp lists would double the memory of a large capture) and come in
    // the order of the table's key, so that each is appended to the table and its index.
    static table_rows fileTable(const file_figures& figures);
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
    // table is either the previous one or the new one, whole (table_replacement::replace).
    // A table that cannot be written is reported on standard output as "Exception in
    // statistics_db: " and the reason (in the fixed driver's mode; a line on standard error
    // otherwise), keeps its previous content, and counts as a failed writer; the others are
    // written all the same. The reports come in the order given.
    void replaceTables(const std::vector<table_rows>& tables);

    // The eleven writers, each replacing its one table as replaceTables does, from the
    // store's records keyed by text: the tables above, their rows sorted from the map.
    void writeStatisticsIP(const std::unordered_map<std::string, entry_ipStat>& ipStatistics);
    void writeStatisticsTTL(const std::unordered_map<ipAddress_ttl, int>& ttlDistribution);
    void writeStatisticsProtocols(
        const std::unordered_map<ipAddress_protocol, int>& protocolDistribution);
    void writeStatisticsPorts(const std::unordered_map<ipAddress_inOut_port, int>& portsStatistics);
    void writeStatisticsIpMac(const std::unordered_map<std::string, std::string>& IpMacStatistics);
    void writeStatisticsFile(std::int64_t packetCount, float captureDuration,
                             std::string timestampFirstPkt, std::string timestampLastPkt,
                             float avgPacketRate, float avgPacketSize, float avgPacketsSentPerHost,
                             float avgBandwidthIn, float avgBandwidthOut);
    void writeStatisticsMss_dist(const std::unordered_map<ipAddress_mss, int>& mssDistribution);
    void writeStatisticsTos_dist(const std::unordered_map<ipAddress_tos, int>& tosDistribution);
    void writeStatisticsWin(const std::unordered_map<ipAddress_win, int>& winDistribution);
    // The conversations as the store keeps them; only those of two segments or more get
    // a row.
    void writeStatisticsConv(const std::vector<conversation_row>& convStatistics);
    void writeStatisticsInterval(
        const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics);

    // Deletes the rows of the table when it is there (its indexes and triggers stay), in a
    // transaction of its own; a failure is reported and counted as replaceTables does.
    void emptyTable(const std::string& name);
    // Drops the table when it is there, in a transaction of its own; a failure is reported
    // and counted as replaceTables does.
    void dropTable(const std::string& name);

    // Number of tables that could not be written on this connection so far.
    int failedWriters() const { return failed_writers; }

    // Ends the export of a new database built apart: moves it into place, whole. When another
    // database has taken its name meanwhile (another run's), the tables go into that one
    // instead, each as replaceTables writes it, `record` (when not empty) emptied first and
    // written last, only when every other table went in; failures count as failed writers.
    // Nothing for a database that was opened in place. Throws std::system_error when the
    // file cannot be synced or moved.
    void finish(const std::string& record = "");

  private:
    run_mode mode;
    // The one connection that writes the database, for the object's lifetime: every table
    // of an export goes in through it.
    database_connection db;
    int failed_writers = 0;
};

#endif  // PCAPSTATS_STATISTICS_DB_H
