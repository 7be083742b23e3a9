#include "export/statistics_db.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "export/schema.h"
#include "export/table_replacement.h"

statistics_db::statistics_db(std::string database_path, run_mode mode)
    : mode(mode), db(filePath(std::move(database_path))) {}

void statistics_db::replaceTables(const std::vector<table_rows>& tables) {
    failed_writers += table_replacement::replace(db, tables, mode);
}

void statistics_db::emptyTable(const std::string& name) {
    failed_writers += table_replacement::empty(db, name, mode);
}

namespace {

// A figure that has no value (no packet, no address, zero duration) is stored as NULL,
// never as inf or NaN.
void bindReal(SQLite::Statement& query, int index, double value) {
    if (std::isfinite(value)) {
        query.bind(index, value);
    } else {
        query.bind(index);
    }
}

// Every INTEGER column is bound at 64 bits so that large counts are stored whole.
void bindInteger(SQLite::Statement& query, int index, std::int64_t value) {
    query.bind(index, value);
}

// Texts of the store are bound in place: they outlive the statement and stay unchanged.
void bindText(SQLite::Statement& query, int index, const std::string& text) {
    query.bindNoCopy(index, text);
}

// A table of rows that come in key order; a binder that returns bool can skip a row by
// returning false.
template <typename Row, typename Binder>
table_rows orderedTable(const schema::table& table, ordered_rows<Row> rows, Binder bind_row) {
    const std::size_t count = rows.size;
    return {table.name(), table.create_sql(), table.insert_sql(),
            [rows = std::move(rows), bind_row](SQLite::Statement& query) {
                rows.for_each([&](const Row& row) {
                    if constexpr (std::is_same_v<decltype(bind_row(query, row)), bool>) {
                        if (!bind_row(query, row)) return;
                    } else {
                        bind_row(query, row);
                    }
                    query.exec();
                    query.reset();
                });
            },
            count};
}

// The rows `row(entry)` of the entries of `entries` (a map or a list, alive until the rows
// are written), in the order of `key(entry)`.
template <typename Entries, typename Key, typename MakeRow>
auto inKeyOrder(const Entries& entries, Key key, MakeRow row) {
    using Entry = typename Entries::value_type;
    using Row = std::remove_cvref_t<decltype(row(std::declval<const Entry&>()))>;
    auto sorted = std::make_shared<std::vector<const Entry*>>();
    sorted->reserve(entries.size());
    for (const Entry& e : entries) sorted->push_back(&e);
    std::sort(sorted->begin(), sorted->end(),
              [&key](const Entry* a, const Entry* b) { return key(*a) < key(*b); });
    return ordered_rows<Row>{[sorted, row](const std::function<void(const Row&)>& visit) {
                                 for (const Entry* e : *sorted) visit(row(*e));
                             },
                             sorted->size()};
}

// The distribution rows of a map keyed by (address, value) in key order.
template <typename Key>
ordered_rows<distribution_row> distributionRows(const std::unordered_map<Key, int>& distribution,
                                                int Key::*value) {
    return inKeyOrder(
        distribution,
        [value](const auto& e) { return std::tie(e.first.ipAddress, e.first.*value); },
        [value](const auto& e) {
            return distribution_row{&e.first.ipAddress, e.first.*value, e.second};
        });
}

// The four distribution tables share one shape: address, value, count.
table_rows distributionTable(const schema::table& table, ordered_rows<distribution_row> rows) {
    return orderedTable(table, std::move(rows),
                        [](SQLite::Statement& q, const distribution_row& row) {
                            bindText(q, 1, *row.address);
                            bindInteger(q, 2, row.value);
                            bindInteger(q, 3, row.count);
                        });
}

}  // namespace

table_rows statistics_db::fileTable(const file_figures& f) {
    const schema::table& table = schema::file_statistics();
    return {table.name(), table.create_sql(), table.insert_sql(), [f](SQLite::Statement& q) {
                bindInteger(q, 1, f.packetCount);
                // A number bound into the TEXT column is stored as its text form.
                bindReal(q, 2, f.captureDuration);
                q.bind(3, f.timestampFirstPacket);
                q.bind(4, f.timestampLastPacket);
                bindReal(q, 5, f.avgPacketRate);
                bindReal(q, 6, f.avgPacketSize);
                bindReal(q, 7, f.avgPacketsSentPerHost);
                bindReal(q, 8, f.avgBandwidthIn);
                bindReal(q, 9, f.avgBandwidthOut);
                q.exec();
            }};
}

table_rows statistics_db::ipTable(ordered_rows<host_view::row> hosts) {
    return orderedTable(schema::ip_statistics(), std::move(hosts),
                        [](SQLite::Statement& q, const host_view::row& row) {
                            const entry_ipStat& e = row.second;
                            bindText(q, 1, row.first);
                            bindInteger(q, 2, e.pkts_received);
                            bindInteger(q, 3, e.pkts_sent);
                            bindReal(q, 4, e.kbytes_received);
                            bindReal(q, 5, e.kbytes_sent);
                            bindReal(q, 6, e.max_pkt_rate);
                            bindReal(q, 7, e.min_pkt_rate);
                            bindText(q, 8, hostClass(row.first, e));
                            // No anomaly score is computed.
                            bindReal(q, 9, 0.0f);
                            bindReal(q, 10, 0.0f);
                        });
}

table_rows statistics_db::ttlTable(ordered_rows<distribution_row> rows) {
    return distributionTable(schema::ip_ttl(), std::move(rows));
}

table_rows statistics_db::mssTable(ordered_rows<distribution_row> rows) {
    return distributionTable(schema::tcp_mss_dist(), std::move(rows));
}

table_rows statistics_db::tosTable(ordered_rows<distribution_row> rows) {
    return distributionTable(schema::ip_tos(), std::move(rows));
}

table_rows statistics_db::winTable(ordered_rows<distribution_row> rows) {
    return distributionTable(schema::tcp_syn_win(), std::move(rows));
}

table_rows statistics_db::protocolsTable(ordered_rows<protocol_row> rows) {
    return orderedTable(schema::ip_protocols(), std::move(rows),
                        [](SQLite::Statement& q, const protocol_row& row) {
                            bindText(q, 1, *row.address);
                            bindText(q, 2, *row.protocol);
                            bindInteger(q, 3, row.count);
                        });
}

table_rows statistics_db::portsTable(ordered_rows<port_row> rows) {
    return orderedTable(schema::ip_ports(), std::move(rows),
                        [](SQLite::Statement& q, const port_row& row) {
                            bindText(q, 1, *row.address);
                            bindText(q, 2, *row.direction);
                            bindInteger(q, 3, row.port);
                            bindInteger(q, 4, row.count);
                        });
}

table_rows statistics_db::ipMacTable(ordered_rows<mac_row> rows) {
    return orderedTable(schema::ip_mac(), std::move(rows),
                        [](SQLite::Statement& q, const mac_row& row) {
                            bindText(q, 1, *row.address);
                            bindText(q, 2, *row.mac);
                        });
}

table_rows statistics_db::convTable(ordered_rows<conversation_row> rows) {
    return orderedTable(schema::conv_statistics(), std::move(rows),
                        [](SQLite::Statement& q, const conversation_row& row) {
                            // Conversations of a single packet have no delay and get no row.
                            if (row.pkts_count <= 1) return false;
                            const delay_figures delays =
                                row.delays != nullptr ? row.delays->figures() : delay_figures{};
                            bindText(q, 1, *row.addressA);
                            bindInteger(q, 2, row.portA);
                            bindText(q, 3, *row.addressB);
                            bindInteger(q, 4, row.portB);
                            bindInteger(q, 5, row.pkts_count);
                            bindInteger(q, 6, delays.avg);
                            bindInteger(q, 7, delays.variance);
                            // A record without delays has no extremes.
                            if (delays.has_delays) {
                                bindInteger(q, 8, delays.min);
                                bindInteger(q, 9, delays.max);
                            } else {
                                q.bind(8);
                                q.bind(9);
                            }
                            return true;
                        });
}

table_rows statistics_db::intervalTable(
    const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics) {
    using entry = std::pair<const std::string, entry_intervalStat>;
    return orderedTable(
        schema::interval_statistics(),
        inKeyOrder(
            intervalStatistics, [](const entry& e) -> const std::string& { return e.first; },
            [](const entry& e) -> const entry& { return e; }),
        [](SQLite::Statement& q, const entry& row) {
            const entry_intervalStat& e = row.second;
            bindText(q, 1, row.first);
            bindInteger(q, 2, e.pkts_count);
            bindReal(q, 3, e.kbytes);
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

// The writers: each sorts its map's entries into the rows of its table. The rows borrow
// the texts of the map, which outlives the replacement.

void statistics_db::writeStatisticsIP(
    const std::unordered_map<std::string, entry_ipStat>& ipStatistics) {
    using entry = std::pair<const std::string, entry_ipStat>;
    replaceTables({ipTable(inKeyOrder(
        ipStatistics, [](const entry& e) -> const std::string& { return e.first; },
        [](const entry& e) {
            return host_view::row{e.first, e.second};
        }))});
}

void statistics_db::writeStatisticsTTL(
    const std::unordered_map<ipAddress_ttl, int>& ttlDistribution) {
    replaceTables({ttlTable(distributionRows(ttlDistribution, &ipAddress_ttl::ttlValue))});
}

void statistics_db::writeStatisticsProtocols(
    const std::unordered_map<ipAddress_protocol, int>& protocolDistribution) {
    replaceTables({protocolsTable(inKeyOrder(
        protocolDistribution,
        [](const auto& e) { return std::tie(e.first.ipAddress, e.first.protocol); },
        [](const auto& e) {
            return protocol_row{&e.first.ipAddress, &e.first.protocol, e.second};
        }))});
}

void statistics_db::writeStatisticsPorts(
    const std::unordered_map<ipAddress_inOut_port, int>& portsStatistics) {
    replaceTables({portsTable(inKeyOrder(
        portsStatistics,
        [](const auto& e) {
            return std::tie(e.first.ipAddress, e.first.trafficDirection, e.first.portNumber);
        },
        [](const auto& e) {
            return port_row{&e.first.ipAddress, &e.first.trafficDirection, e.first.portNumber,
                            e.second};
        }))});
}

void statistics_db::writeStatisticsIpMac(
    const std::unordered_map<std::string, std::string>& IpMacStatistics) {
    replaceTables({ipMacTable(inKeyOrder(
        IpMacStatistics, [](const auto& e) -> const std::string& { return e.first; },
        [](const auto& e) {
            return mac_row{&e.first, &e.second};
        }))});
}

void statistics_db::writeStatisticsFile(std::int64_t packetCount, float captureDuration,
                                        std::string timestampFirstPkt, std::string timestampLastPkt,
                                        float avgPacketRate, float avgPacketSize,
                                        float avgPacketsSentPerHost, float avgBandwidthIn,
                                        float avgBandwidthOut) {
    replaceTables({fileTable({packetCount, captureDuration, std::move(timestampFirstPkt),
                              std::move(timestampLastPkt), avgPacketRate, avgPacketSize,
                              avgPacketsSentPerHost, avgBandwidthIn, avgBandwidthOut})});
}

void statistics_db::writeStatisticsMss_dist(
    const std::unordered_map<ipAddress_mss, int>& mssDistribution) {
    replaceTables({mssTable(distributionRows(mssDistribution, &ipAddress_mss::mssValue))});
}

void statistics_db::writeStatisticsTos_dist(
    const std::unordered_map<ipAddress_tos, int>& tosDistribution) {
    replaceTables({tosTable(distributionRows(tosDistribution, &ipAddress_tos::tosValue))});
}

void statistics_db::writeStatisticsWin(
    const std::unordered_map<ipAddress_win, int>& winDistribution) {
    replaceTables({winTable(distributionRows(winDistribution, &ipAddress_win::winSize))});
}

void statistics_db::writeStatisticsConv(const std::vector<conversation_row>& convStatistics) {
    replaceTables({convTable(inKeyOrder(
        convStatistics,
        [](const conversation_row& r) {
            return std::tie(*r.addressA, r.portA, *r.addressB, r.portB);
        },
        [](const conversation_row& r) -> const conversation_row& { return r; }))});
}

void statistics_db::writeStatisticsInterval(
    const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics) {
    replaceTables({intervalTable(intervalStatistics)});
}
