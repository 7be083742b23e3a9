// The statistics database: one SQLite file, eleven tables, each replaced whole by its writer.
#ifndef PCAPSTATS_STATISTICS_DB_H
#define PCAPSTATS_STATISTICS_DB_H

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "statistics.h"

class statistics_db {
  public:
    // Appends ".sqlite3" when the path holds that text nowhere, then opens the file
    // read-write, creating it when missing. Throws SQLite::Exception when it cannot.
    explicit statistics_db(std::string database_path);
    // The file the constructor opens for `database_path`.
    static std::string filePath(std::string database_path);

    statistics_db(const statistics_db&) = delete;
    statistics_db& operator=(const statistics_db&) = delete;

    // Each writer replaces its table inside one transaction. The maps are read in place:
    // copies of the per-packet timestamp lists would double the memory of a large capture. On
    // failure it prints "Exception in statistics_db: " and the reason, leaves the previous table as
    // it was, and returns normally.
    void writeStatisticsIP(const std::unordered_map<std::string, entry_ipStat>& ipStatistics);
    void writeStatisticsIP(const host_view& hosts);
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
    void writeStatisticsConv(const std::unordered_map<conv, entry_convStat>& convStatistics);
    void writeStatisticsInterval(
        const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics);

    // Number of writer calls that failed on this connection so far.
    int failedWriters() const { return failed_writers; }

  private:
    std::unique_ptr<SQLite::Database> db;
    int failed_writers = 0;
};

#endif  // PCAPSTATS_STATISTICS_DB_H
