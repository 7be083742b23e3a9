#include "statistics_db.h"

statistics_db::statistics_db(std::string database_path) {
    if (database_path.find(".sqlite3") == std::string::npos) {
        database_path += ".sqlite3";
    }
    db = std::make_unique<SQLite::Database>(database_path,
                                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0, "");
}

void statistics_db::writeStatisticsIP(std::unordered_map<std::string, entry_ipStat>) {}
void statistics_db::writeStatisticsTTL(std::unordered_map<ipAddress_ttl, int>) {}
void statistics_db::writeStatisticsProtocols(std::unordered_map<ipAddress_protocol, int>) {}
void statistics_db::writeStatisticsPorts(std::unordered_map<ipAddress_inOut_port, int>) {}
void statistics_db::writeStatisticsIpMac(std::unordered_map<std::string, std::string>) {}
void statistics_db::writeStatisticsFile(std::int64_t, float, std::string, std::string, float,
                                        float, float, float, float) {}
void statistics_db::writeStatisticsMss_dist(std::unordered_map<ipAddress_mss, int>) {}
void statistics_db::writeStatisticsTos_dist(std::unordered_map<ipAddress_tos, int>) {}
void statistics_db::writeStatisticsWin(std::unordered_map<ipAddress_win, int>) {}
void statistics_db::writeStatisticsConv(std::unordered_map<conv, entry_convStat>) {}
void statistics_db::writeStatisticsInterval(std::unordered_map<std::string, entry_intervalStat>) {}
