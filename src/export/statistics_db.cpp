/*
 * Turns the figures of a capture into rows of the export's tables and hands them to
 * table_replacement, which puts them into the database. The Table functions each join a described
 * table to a source of rows and a function that binds one row; the write methods sort a container
 * into such a source and pass the result to replaceTables. Making a table_rows inserts nothing:
 * its callback runs later, during the replacement, so whatever the rows point to has to live until
 * then. The results of all replacements add up in failed_writers, and finish settles a database
 * that was built apart from its final path.
 */
#include "export/statistics_db.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "export/schema.h"
#include "export/table_replacement.h"
#include "export/table_rows.h"

statistics_db::statistics_db(std::string database_path, run_mode mode,
                             database_connection::new_database how, export_lock* lock)
    : mode(mode), db(filePath(std::move(database_path)), how, lock) {}

void statistics_db::finish(const std::string& record) {
    // The order of the tests matters: a move is tried only for a database built apart. When there
    // is nothing to move, or the move succeeds, the work is done; otherwise the tables are copied
    // below.
    if (!db.apart() || db.moveIntoPlace()) return;
    // A second connection, to the final path, receives the tables from the file built apart. What
    // the copy reports is added to the failures of the earlier writes, so the total covers both
    // stages.
    database_connection into(db.path());
    failed_writers += table_replacement::copyAll(into, db.apartPath(), record, mode);
}

void statistics_db::replaceTables(const std::vector<table_rows>& tables) {
    // Added, not assigned: a later replacement that succeeds must not wipe out the failures of an
    // earlier one.
    failed_writers += table_replacement::replace(db, tables, mode);
}

void statistics_db::emptyTable(const std::string& name) {
    failed_writers += table_replacement::empty(db, name, mode);
}

void statistics_db::dropTable(const std::string& name) {
    failed_writers += table_replacement::drop(db, name, mode);
}

namespace {

namespace columns = schema::columns;

// The table of schema::columns `Columns` whose rows come in key order, each bound by
// bind_row(binder, row); a bind_row that returns bool skips a row by returning false.
template <const auto& Columns, typename Row, typename Binder>
table_rows orderedTable(ordered_rows<Row> rows, Binder bind_row) {
    // Taken before the call because the lambda's capture moves `rows` away. The order in which
    // arguments are evaluated is unspecified, so `rows.size` written as the last argument could be
    // read from an object already moved from.
    const std::size_t count = rows.size;
    return rows_of<Columns>(
        [rows = std::move(rows), bind_row](row_binder<Columns>& binder) {
            rows.for_each([&](const Row& row) {
                if constexpr (std::is_same_v<decltype(bind_row(binder, row)), bool>) {
                    // Leaves the visitor for this one row, before insert(), and the walk goes on
                    // with the next. Since skipped rows were counted in `rows.size`, the count
                    // given to rows_of is an upper bound for such a table, not the exact number of
                    // rows.
                    if (!bind_row(binder, row)) return;
                } else {
                    bind_row(binder, row);
                }
                binder.insert();
            });
        },
        count);
}

// The rows `row(entry)` of the entries of `entries` (a map or a list, alive until the rows
// are written), in the order of `key(entry)`.
template <typename Entries, typename Key, typename MakeRow>
auto inKeyOrder(const Entries& entries, Key key, MakeRow row) {
    using Entry = typename Entries::value_type;
    using Row = std::remove_cvref_t<decltype(row(std::declval<const Entry&>()))>;
    // Shared, because the lambda returned below outlives this function, and copies of that lambda
    // then use the one sorted vector instead of each duplicating it.
    auto sorted = std::make_shared<std::vector<const Entry*>>();
    sorted->reserve(entries.size());
    // Only addresses are sorted; the entries stay where they are. The container must therefore not
    // be changed before the rows are written: growing a vector can move its elements, and erasing
    // an entry leaves a dangling pointer here.
    for (const Entry& e : entries) sorted->push_back(&e);
    std::sort(sorted->begin(), sorted->end(),
              [&key](const Entry* a, const Entry* b) { return key(*a) < key(*b); });
    // `key` is needed only for the sort above, but `row` is captured by value because it runs
    // later. Each row is made at the moment it is visited, so a row built as a temporary is gone
    // when `visit` returns; a visitor must not keep its address.
    return ordered_rows<Row>{[sorted, row](const std::function<void(const Row&)>& visit) {
                                 for (const Entry* e : *sorted) visit(row(*e));
                             },
                             sorted->size()};
}

// The distribution rows of a map keyed by (address, value) in key order.
template <typename Key>
ordered_rows<distribution_row> distributionRows(const std::unordered_map<Key, int>& distribution,
                                                int Key::*value) {
    // The pointer to member lets one function serve the four key types. std::tie compares
    // references without copying the address: first by address, then by the value as a number, so
    // for one address 64 comes before 128, which as text would be the other way round.
    return inKeyOrder(
        distribution,
        [value](const auto& e) { return std::tie(e.first.ipAddress, e.first.*value); },
        [value](const auto& e) {
            // The row points at the address inside the map's key, while value and count are plain
            // copies.
            return distribution_row{&e.first.ipAddress, e.first.*value, e.second};
        });
}

// The four distribution tables share one shape: address, value, count; the value and count
// columns have names of their own in each.
template <const auto& Columns>
table_rows distributionTable(ordered_rows<distribution_row> rows, schema::column_in<Columns> value,
                             schema::column_in<Columns> count) {
    // The lambda takes its binder as `auto` because row_binder is a different type for each table.
    // The address column has the same name in all four, so it alone can be written out here.
    return orderedTable<Columns>(std::move(rows),
                                 [value, count](auto& r, const distribution_row& row) {
                                     r.text("ipAddress", *row.address);
                                     r.integer(value, row.value);
                                     r.integer(count, row.count);
                                 });
}

}  // namespace

table_rows statistics_db::fileTable(const file_figures& f) {
    // `f` is captured by value: writeStatisticsFile passes a temporary that is gone before the
    // callback runs. The table has a single row, so there is no sorted source and the callback
    // calls insert() itself.
    return rows_of<columns::file_statistics>([f](auto& r) {
        r.integer("packetCount", f.packetCount);
        // A number bound into the TEXT column is stored as its text form.
        r.real("captureDuration", f.captureDuration);
        r.copy("timestampFirstPacket", f.timestampFirstPacket);
        r.copy("timestampLastPacket", f.timestampLastPacket);
        r.real("avgPacketRate", f.avgPacketRate);
        r.real("avgPacketSize", f.avgPacketSize);
        r.real("avgPacketsSentPerHost", f.avgPacketsSentPerHost);
        r.real("avgBandwidthIn", f.avgBandwidthIn);
        r.real("avgBandwidthOut", f.avgBandwidthOut);
        r.insert();
    });
}

table_rows statistics_db::ipTable(ordered_rows<host_view::row> hosts) {
    return orderedTable<columns::ip_statistics>(std::move(hosts),
                                                [](auto& r, const host_view::row& row) {
                                                    // The row pairs the address with its record; all the
                                                    // figures below come from the record, while the
                                                    // class needs both.
                                                    const entry_ipStat& e = row.second;
                                                    r.text("ipAddress", row.first);
                                                    r.integer("pktsReceived", e.pkts_received);
                                                    r.integer("pktsSent", e.pkts_sent);
                                                    r.real("kbytesReceived", e.kbytes_received);
                                                    r.real("kbytesSent", e.kbytes_sent);
                                                    r.real("maxPktRate", e.max_pkt_rate);
                                                    r.real("minPktRate", e.min_pkt_rate);
                                                    r.text("ipClass", hostClass(row.first, e));
                                                    // No anomaly score is computed.
                                                    r.real("srcAnomalyScore", 0.0f);
                                                    r.real("dstAnomalyScore", 0.0f);
                                                });
}

table_rows statistics_db::ttlTable(ordered_rows<distribution_row> rows) {
    // Both names are looked up while compiling, against the columns of this table, so a name from
    // another distribution does not build. Exchanging the two would still compile, and would store
    // counts as values.
    return distributionTable<columns::ip_ttl>(std::move(rows), "ttlValue", "ttlCount");
}

table_rows statistics_db::mssTable(ordered_rows<distribution_row> rows) {
    return distributionTable<columns::tcp_mss_dist>(std::move(rows), "mssValue", "mssCount");
}

table_rows statistics_db::tosTable(ordered_rows<distribution_row> rows) {
    return distributionTable<columns::ip_tos>(std::move(rows), "tosValue", "tosCount");
}

table_rows statistics_db::winTable(ordered_rows<distribution_row> rows) {
    return distributionTable<columns::tcp_syn_win>(std::move(rows), "winSize", "winCount");
}

table_rows statistics_db::protocolsTable(ordered_rows<protocol_row> rows) {
    return orderedTable<columns::ip_protocols>(std::move(rows),
                                               [](auto& r, const protocol_row& row) {
                                                   // Address and protocol are held as pointers and
                                                   // dereferenced unchecked, so whoever supplies the
                                                   // rows must set both.
                                                   r.text("ipAddress", *row.address);
                                                   r.text("protocolName", *row.protocol);
                                                   r.integer("protocolCount", row.count);
                                               });
}

table_rows statistics_db::portsTable(ordered_rows<port_row> rows) {
    return orderedTable<columns::ip_ports>(std::move(rows), [](auto& r, const port_row& row) {
        r.text("ipAddress", *row.address);
        r.text("portDirection", *row.direction);
        r.integer("portNumber", row.port);
        r.integer("portCount", row.count);
    });
}

table_rows statistics_db::ipMacTable(ordered_rows<mac_row> rows) {
    return orderedTable<columns::ip_mac>(std::move(rows), [](auto& r, const mac_row& row) {
        r.text("ipAddress", *row.address);
        r.text("macAddress", *row.mac);
    });
}

table_rows statistics_db::convTable(ordered_rows<conversation_row> rows) {
    // The lambda returns bool in both places, which is what makes orderedTable choose the branch
    // that can skip a row. A conversation of one packet is left out, one of two packets is the
    // smallest that gets a row.
    return orderedTable<columns::conv_statistics>(
        std::move(rows), [](auto& r, const conversation_row& row) {
            // Conversations of a single packet have no delay and get no row.
            if (row.pkts_count <= 1) return false;
            // A record with no delay object gets a default delay_figures, so the code below reads
            // one type and needs no further null check; has_delays then decides about the
            // extremes.
            const delay_figures delays =
                row.delays != nullptr ? row.delays->figures() : delay_figures{};
            r.text("ipAddressA", *row.addressA);
            r.integer("portA", row.portA);
            r.text("ipAddressB", *row.addressB);
            r.integer("portB", row.portB);
            r.integer("pktsCount", row.pkts_count);
            r.integer("avgDelay", delays.avg);
            r.integer("varianceDelay", delays.variance);
            // A record without delays has no extremes.
            if (delays.has_delays) {
                r.integer("minDelay", delays.min);
                r.integer("maxDelay", delays.max);
            } else {
                // NULL rather than a number: SQLite's MIN and MAX pass over NULL, while a 0 stored
                // here would win as the smallest delay of the whole table.
                r.null("minDelay");
                r.null("maxDelay");
            }
            return true;
        });
}

table_rows statistics_db::intervalTable(
    const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics) {
    using entry = std::pair<const std::string, entry_intervalStat>;
    using column = schema::column_in<columns::interval_statistics>;
    // Intervals are ordered by the text of their end, not by a parsed time. The second lambda
    // returns a reference, so the records reach the binder without being copied.
    return orderedTable<columns::interval_statistics>(
        inKeyOrder(
            intervalStatistics, [](const entry& e) -> const std::string& { return e.first; },
            [](const entry& e) -> const entry& { return e; }),
        [](auto& r, const entry& row) {
            r.text("lastPktTimestamp", row.first);
            // The rest as the description lists them: an interval's rows are few.
            for (const schema::interval_field& f : schema::interval_fields) {
                // The name comes from a list walked at run time, so it cannot use the compile-time
                // lookup and is searched for in each row. It is always found, because the table's
                // columns are made from the same list: "pktsCount" is parameter 2, after the
                // timestamp, and "newMSSCount", the fourteenth field, is parameter 15.
                const column c = column::named(f.column);
                // Each constructor of interval_field sets one of the two member pointers and
                // leaves the other null. The schema makes the same test to choose INTEGER or REAL,
                // so the bound value agrees with the column's type.
                if (f.count != nullptr) {
                    r.integer(c, row.second.*f.count);
                } else {
                    r.real(c, row.second.*f.figure);
                }
            }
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
    // The member pointer names the second half of the sort key and of the row; the address is the
    // first half in every distribution.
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
            // Sorting by address, then direction, then port keeps the ports of one host and
            // direction together. The lambda returns references into the map's key, not to
            // anything local, so they stay valid for the comparison.
            return std::tie(e.first.ipAddress, e.first.trafficDirection, e.first.portNumber);
        },
        [](const auto& e) {
            return port_row{&e.first.ipAddress, &e.first.trafficDirection, e.first.portNumber,
                            e.second};
        }))});
}

void statistics_db::writeStatisticsIpMac(
    const std::unordered_map<std::string, std::string>& IpMacStatistics) {
    // The map is keyed by address, so an address has at most one row here and the address alone
    // settles the order.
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
    // The figures are filled in by position and must keep the order of file_figures. The last five
    // are all floats, so exchanging two of them would compile and put each under the other's
    // column.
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
    // Unlike the maps, a list may hold two conversations with equal keys; both then get rows, in
    // no fixed order between them.
    replaceTables({convTable(inKeyOrder(
        convStatistics,
        [](const conversation_row& r) {
            // The addresses are dereferenced so that their texts are compared, not the pointers.
            // Port A decides before address B: for the same address A, port 80 with any partner
            // comes before port 443.
            return std::tie(*r.addressA, r.portA, *r.addressB, r.portB);
        },
        [](const conversation_row& r) -> const conversation_row& { return r; }))});
}

void statistics_db::writeStatisticsInterval(
    const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics) {
    // intervalTable takes the map itself and does its own sorting, so no row source is prepared
    // here; the map still has to live until the replacement is over.
    replaceTables({intervalTable(intervalStatistics)});
}
