#include "export/statistics_db.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "export/schema.h"
#include "export/table_replacement.h"
#include "store/text_prefix.h"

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

// The text a row's key starts with: the key itself or the first field of a tuple.
template <typename Key>
const std::string& leadingText(const Key& key) {
    if constexpr (std::is_convertible_v<const Key&, const std::string&>) {
        return key;
    } else {
        return std::get<0>(key);
    }
}

// Calls visit(row) for the rows of `rows` sorted by `key(row)`. Rows inserted in the order
// of the table's primary key are appended to the table and to its key index alike; in hash
// order every insert lands on another page of the index. The sort compares prefixes held
// side by side and reads the rows themselves only on a tie: the rows lie scattered over
// the heap, and reading them at every comparison costs most of the sort. (A longer prefix
// would tie less often among addresses of one subnet, at 8 more bytes a row while sorting.)
template <typename Rows, typename Key, typename Visit>
void forEachInKeyOrder(const Rows& rows, Key key, Visit visit) {
    using reference = decltype(*std::begin(rows));
    if constexpr (std::is_reference_v<reference>) {
        // Rows that live in the container: each entry points at its row.
        using row_type = std::remove_reference_t<reference>;
        struct entry {
            std::uint64_t prefix;
            row_type* row;
        };
        std::vector<entry> entries;
        entries.reserve(rows.size());
        for (auto& row : rows) entries.push_back({text_prefix(leadingText(key(row))), &row});
        std::sort(entries.begin(), entries.end(), [&key](const entry& a, const entry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return key(*a.row) < key(*b.row);
        });
        for (const entry& e : entries) visit(*e.row);
    } else {
        // Rows made as they are visited (views of the fields): kept aside, in visiting order.
        std::vector<std::remove_cvref_t<reference>> made;
        made.reserve(rows.size());
        for (auto&& row : rows) made.push_back(row);
        struct entry {
            std::uint64_t prefix;
            std::size_t index;
        };
        std::vector<entry> entries;
        entries.reserve(made.size());
        for (std::size_t i = 0; i < made.size(); ++i) {
            entries.push_back({text_prefix(leadingText(key(made[i]))), i});
        }
        std::sort(entries.begin(), entries.end(), [&](const entry& a, const entry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return key(made[a.index]) < key(made[b.index]);
        });
        for (const entry& e : entries) visit(made[e.index]);
    }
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

// The elements of `rows`, visited in the order `key` gives.
template <typename Rows, typename Key>
auto sortedRows(const Rows& rows, Key key) {
    using Row = std::remove_cvref_t<decltype(*std::begin(rows))>;
    return ordered_rows<Row>{[&rows, key](const std::function<void(const Row&)>& visit) {
                                 forEachInKeyOrder(rows, key, visit);
                             },
                             rows.size()};
}

// A table whose rows are the elements of `rows`, inserted in the order `key` gives.
template <typename Rows, typename Key, typename Binder>
table_rows mapTable(const schema::table& table, const Rows& rows, Key key, Binder bind_row) {
    return orderedTable(table, sortedRows(rows, key), bind_row);
}

}  // namespace

namespace {

// Rows of (address, entry_ipStat), from a map or from a store's host table.
template <typename Row>
table_rows hostsTable(ordered_rows<Row> hosts) {
    return orderedTable(schema::ip_statistics(), std::move(hosts),
                        [](SQLite::Statement& q, const auto& row) {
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

// The order of a host table's key.
template <typename Row>
const std::string& hostKey(const Row& row) {
    return row.first;
}

}  // namespace

table_rows statistics_db::ipTable(
    const std::unordered_map<std::string, entry_ipStat>& ipStatistics) {
    return hostsTable(
        sortedRows(ipStatistics, hostKey<std::pair<const std::string, entry_ipStat>>));
}

table_rows statistics_db::ipTable(const host_view& hosts) {
    return hostsTable(sortedRows(hosts, hostKey<host_view::row>));
}

table_rows statistics_db::ipTable(ordered_rows<host_view::row> hosts) {
    return hostsTable(std::move(hosts));
}

namespace {

// The four distribution tables share one shape: address, value, count.
template <typename Key, typename Field>
table_rows distributionTable(const schema::table& table,
                             const std::unordered_map<Key, int>& distribution, Field Key::*value) {
    return mapTable(
        table, distribution,
        [value](const auto& row) { return std::tie(row.first.ipAddress, row.first.*value); },
        [value](SQLite::Statement& q, const auto& row) {
            bindText(q, 1, row.first.ipAddress);
            bindInteger(q, 2, row.first.*value);
            bindInteger(q, 3, row.second);
        });
}

}  // namespace

table_rows statistics_db::ttlTable(const std::unordered_map<ipAddress_ttl, int>& ttlDistribution) {
    return distributionTable(schema::ip_ttl(), ttlDistribution, &ipAddress_ttl::ttlValue);
}

table_rows statistics_db::protocolsTable(
    const std::unordered_map<ipAddress_protocol, int>& protocolDistribution) {
    return mapTable(
        schema::ip_protocols(), protocolDistribution,
        [](const auto& row) { return std::tie(row.first.ipAddress, row.first.protocol); },
        [](SQLite::Statement& q, const auto& row) {
            bindText(q, 1, row.first.ipAddress);
            bindText(q, 2, row.first.protocol);
            bindInteger(q, 3, row.second);
        });
}

table_rows statistics_db::portsTable(
    const std::unordered_map<ipAddress_inOut_port, int>& portsStatistics) {
    return mapTable(
        schema::ip_ports(), portsStatistics,
        [](const auto& row) {
            return std::tie(row.first.ipAddress, row.first.trafficDirection, row.first.portNumber);
        },
        [](SQLite::Statement& q, const auto& row) {
            bindText(q, 1, row.first.ipAddress);
            bindText(q, 2, row.first.trafficDirection);
            bindInteger(q, 3, row.first.portNumber);
            bindInteger(q, 4, row.second);
        });
}

table_rows statistics_db::ipMacTable(
    const std::unordered_map<std::string, std::string>& IpMacStatistics) {
    return mapTable(
        schema::ip_mac(), IpMacStatistics,
        [](const auto& row) -> const std::string& { return row.first; },
        [](SQLite::Statement& q, const auto& row) {
            bindText(q, 1, row.first);
            bindText(q, 2, row.second);
        });
}

namespace {

// The distribution tables from rows whose texts stay in the store.
table_rows distributionRowsTable(const schema::table& table, ordered_rows<distribution_row> rows) {
    return orderedTable(table, std::move(rows),
                        [](SQLite::Statement& q, const distribution_row& row) {
                            bindText(q, 1, *row.address);
                            bindInteger(q, 2, row.value);
                            bindInteger(q, 3, row.count);
                        });
}

ordered_rows<distribution_row> sortedDistribution(const std::vector<distribution_row>& rows) {
    return sortedRows(
        rows, [](const distribution_row& row) { return std::tie(*row.address, row.value); });
}

}  // namespace

table_rows statistics_db::ttlTable(const std::vector<distribution_row>& rows) {
    return ttlTable(sortedDistribution(rows));
}
table_rows statistics_db::mssTable(const std::vector<distribution_row>& rows) {
    return mssTable(sortedDistribution(rows));
}
table_rows statistics_db::tosTable(const std::vector<distribution_row>& rows) {
    return tosTable(sortedDistribution(rows));
}
table_rows statistics_db::winTable(const std::vector<distribution_row>& rows) {
    return winTable(sortedDistribution(rows));
}

table_rows statistics_db::ttlTable(ordered_rows<distribution_row> rows) {
    return distributionRowsTable(schema::ip_ttl(), std::move(rows));
}

table_rows statistics_db::mssTable(ordered_rows<distribution_row> rows) {
    return distributionRowsTable(schema::tcp_mss_dist(), std::move(rows));
}

table_rows statistics_db::tosTable(ordered_rows<distribution_row> rows) {
    return distributionRowsTable(schema::ip_tos(), std::move(rows));
}

table_rows statistics_db::winTable(ordered_rows<distribution_row> rows) {
    return distributionRowsTable(schema::tcp_syn_win(), std::move(rows));
}

table_rows statistics_db::protocolsTable(const std::vector<protocol_row>& rows) {
    return protocolsTable(sortedRows(
        rows, [](const protocol_row& row) { return std::tie(*row.address, *row.protocol); }));
}

table_rows statistics_db::protocolsTable(ordered_rows<protocol_row> rows) {
    return orderedTable(schema::ip_protocols(), std::move(rows),
                        [](SQLite::Statement& q, const protocol_row& row) {
                            bindText(q, 1, *row.address);
                            bindText(q, 2, *row.protocol);
                            bindInteger(q, 3, row.count);
                        });
}

table_rows statistics_db::portsTable(const std::vector<port_row>& rows) {
    return portsTable(sortedRows(rows, [](const port_row& row) {
        return std::tie(*row.address, *row.direction, row.port);
    }));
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

table_rows statistics_db::ipMacTable(const std::vector<mac_row>& rows) {
    return ipMacTable(
        sortedRows(rows, [](const mac_row& row) -> const std::string& { return *row.address; }));
}

table_rows statistics_db::ipMacTable(ordered_rows<mac_row> rows) {
    return orderedTable(schema::ip_mac(), std::move(rows),
                        [](SQLite::Statement& q, const mac_row& row) {
                            bindText(q, 1, *row.address);
                            bindText(q, 2, *row.mac);
                        });
}

table_rows statistics_db::fileTable(std::int64_t packetCount, float captureDuration,
                                    std::string timestampFirstPkt, std::string timestampLastPkt,
                                    float avgPacketRate, float avgPacketSize,
                                    float avgPacketsSentPerHost, float avgBandwidthIn,
                                    float avgBandwidthOut) {
    const schema::table& table = schema::file_statistics();
    return {table.name(), table.create_sql(), table.insert_sql(), [=](SQLite::Statement& q) {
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
                q.exec();
            }};
}

table_rows statistics_db::mssTable(const std::unordered_map<ipAddress_mss, int>& mssDistribution) {
    return distributionTable(schema::tcp_mss_dist(), mssDistribution, &ipAddress_mss::mssValue);
}

table_rows statistics_db::tosTable(const std::unordered_map<ipAddress_tos, int>& tosDistribution) {
    return distributionTable(schema::ip_tos(), tosDistribution, &ipAddress_tos::tosValue);
}

table_rows statistics_db::winTable(const std::unordered_map<ipAddress_win, int>& winDistribution) {
    return distributionTable(schema::tcp_syn_win(), winDistribution, &ipAddress_win::winSize);
}

table_rows statistics_db::convTable(const std::vector<conversation_row>& rows) {
    return convTable(sortedRows(rows, [](const conversation_row& row) {
        return std::tie(*row.addressA, row.portA, *row.addressB, row.portB);
    }));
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
    return mapTable(
        schema::interval_statistics(), intervalStatistics,
        [](const auto& row) -> const std::string& { return row.first; },
        [](SQLite::Statement& q, const auto& row) {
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
