#include "export/wire_export.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "export/schema.h"
#include "store/record_labels.h"
#include "store/text_prefix.h"

namespace wire_export {

namespace {

using table_rows = statistics_db::table_rows;

void bindCount(SQLite::Statement& q, int index, std::uint64_t value) {
    q.bind(index, static_cast<std::int64_t>(value));
}

// The place (from 1) of the column `name` in `t`: the label columns come after the others,
// wherever those end.
int column_number(const schema::table& t, const char* name) {
    const auto& columns = t.columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (std::string_view(columns[i].name) == name) return static_cast<int>(i + 1);
    }
    throw std::logic_error(std::string("no column ") + name + " in " + t.name());
}

table_rows flowsTable(const wire_statistics& wire) {
    const schema::table& t = wire.labels ? schema::labelled_flows() : schema::flows();
    const int label_column = wire.labels ? column_number(t, "label") : 0;
    return {t.name(), t.create_sql(), t.insert_sql(),
            [&wire, label_column](SQLite::Statement& q) {
                wire.flows.for_each([&](const flow_table::flow& f) {
                    bindCount(q, 1, f.id);
                    q.bind(2, f.protocol);
                    q.bind(3, wire.hosts.text(f.src));
                    q.bind(4, f.sport);
                    q.bind(5, wire.hosts.text(f.dst));
                    q.bind(6, f.dport);
                    q.bind(7, static_cast<std::int64_t>(f.first_seen));
                    q.bind(8, static_cast<std::int64_t>(f.last_seen));
                    q.bind(9, static_cast<std::int64_t>(f.last_seen - f.first_seen));
                    bindCount(q, 10, f.pkts[0]);
                    bindCount(q, 11, f.bytes[0]);
                    bindCount(q, 12, f.pkts[1]);
                    bindCount(q, 13, f.bytes[1]);
                    bindCount(q, 14, f.syn);
                    bindCount(q, 15, f.fin);
                    bindCount(q, 16, f.rst);
                    q.bind(17, f.flags[0]);
                    q.bind(18, f.flags[1]);
                    q.bindNoCopy(19, flow_table::reason_text(f.reason));
                    if (f.tunnel != 0) {
                        q.bindNoCopy(20, wire.tunnels.kinds(f.tunnel));
                    } else {
                        q.bind(20);
                    }
                    if (wire.labels) {
                        q.bindNoCopy(label_column, wire.labels->name(f.label));
                        q.bind(label_column + 1, f.label_mixed() ? 1 : 0);
                    }
                    q.exec();
                    q.reset();
                });
            },
            static_cast<std::size_t>(wire.flows.flows())};
}

table_rows binsTable(const wire_statistics& wire) {
    const schema::table& t = schema::time_bins();
    return {t.name(), t.create_sql(), t.insert_sql(),
            [&wire](SQLite::Statement& q) {
                const bool checksums = wire.bins.checksums();
                const std::int64_t width = wire.bins.width();
                wire.bins.for_each([&](std::int64_t start, const time_bins::bin& b) {
                    q.bind(1, start);
                    q.bind(2, start > INT64_MAX - width ? INT64_MAX : start + width);
                    bindCount(q, 3, b.packets);
                    bindCount(q, 4, b.bytes);
                    bindCount(q, 5, b.ipv4);
                    bindCount(q, 6, b.ipv6);
                    bindCount(q, 7, b.tcp);
                    bindCount(q, 8, b.udp);
                    bindCount(q, 9, b.icmp);
                    bindCount(q, 10, b.syn);
                    bindCount(q, 11, b.sources);
                    bindCount(q, 12, b.destinations);
                    bindCount(q, 13, b.new_sources);
                    bindCount(q, 14, b.new_destinations);
                    if (b.src_entropy) {
                        q.bind(15, *b.src_entropy);
                        q.bind(16, *b.dst_entropy);
                    } else {
                        q.bind(15);
                        q.bind(16);
                    }
                    bindCount(q, 17, b.flows_started);
                    bindCount(q, 18, b.out_of_order);
                    bindCount(q, 19, b.cut);
                    bindCount(q, 20, b.undecoded);
                    if (checksums) {
                        bindCount(q, 21, b.checksum_correct);
                        bindCount(q, 22, b.checksum_incorrect);
                    } else {
                        q.bind(21);
                        q.bind(22);
                    }
                    q.exec();
                    q.reset();
                });
            },
            static_cast<std::size_t>(wire.bins.size())};
}

table_rows hostsTable(const wire_statistics& wire) {
    const schema::table& t = schema::hosts();
    return {t.name(), t.create_sql(), t.insert_sql(),
            [&wire](SQLite::Statement& q) {
                const auto& hosts = wire.hosts.hosts();
                // In the order of the key, so that each row is appended to its index: a
                // flood's million addresses in the order met would land on pages all over it.
                // The texts are made again only on a tie of their prefixes.
                const std::vector<host_table::id> order = ids_in_text_order<host_table::id>(
                    hosts.size(), [&wire](host_table::id i) { return wire.hosts.text(i); });
                for (const host_table::id i : order) {
                    const host_table::host& h = hosts[i];
                    q.bind(1, wire.hosts.text(i));
                    bindCount(q, 2, h.pkts_sent);
                    bindCount(q, 3, h.pkts_received);
                    bindCount(q, 4, h.bytes_sent);
                    bindCount(q, 5, h.bytes_received);
                    q.bind(6, static_cast<std::int64_t>(h.first_seen));
                    q.bind(7, static_cast<std::int64_t>(h.last_seen));
                    const host_table::reach reach = wire.hosts.reach_of(i);
                    bindCount(q, 8, reach.peers);
                    bindCount(q, 9, reach.dst_ports);
                    bindCount(q, 10, h.flows_initiated);
                    bindCount(q, 11, h.flows_accepted);
                    q.exec();
                    q.reset();
                }
            },
            wire.hosts.size()};
}

table_rows infoTable(const wire_statistics& wire) {
    const schema::table& t = wire.labels ? schema::labelled_capture_info() : schema::capture_info();
    const int labels_column = wire.labels ? column_number(t, "labelsFile") : 0;
    return {
        t.name(), t.create_sql(), t.insert_sql(), [&wire, labels_column](SQLite::Statement& q) {
            capture_info c = wire.info;
            if (c.identify_file) c.identify_file(c);
            q.bind(1, c.file_name);
            if (c.file_bytes) {
                bindCount(q, 2, *c.file_bytes);
            } else {
                q.bind(2);
            }
            if (c.sha256) {
                q.bind(3, *c.sha256);
            } else {
                q.bind(3);
            }
            q.bind(4, c.format);
            q.bind(5, c.link_types);
            q.bind(6, c.snap_lengths);
            bindCount(q, 7, c.records);
            bindCount(q, 8, c.cut);
            bindCount(q, 9, c.out_of_order);
            bindCount(q, 10, c.undecoded);
            bindCount(q, 11, c.no_ip);
            bindCount(q, 12, c.vlan_tagged);
            if (c.first_timestamp) {
                q.bind(13, static_cast<std::int64_t>(*c.first_timestamp));
                q.bind(14, static_cast<std::int64_t>(*c.last_timestamp));
                q.bind(15, iso8601_utc(*c.first_timestamp));
                q.bind(16, iso8601_utc(*c.last_timestamp));
            } else {
                for (int i = 13; i <= 16; ++i) q.bind(i);
            }
            q.bind(17, static_cast<std::int64_t>(c.bin_width));
            q.bind(18, static_cast<std::int64_t>(c.flow_idle));
            q.bind(19, static_cast<std::int64_t>(c.flow_active));
            q.bind(20, c.options);
            q.bind(21, c.time_zone);
            q.bind(22, c.version);
            q.bind(23, c.run_started);
            q.bind(24, c.run_seconds);
            std::string warnings;
            for (const std::string& line : c.warnings) {
                if (!warnings.empty()) warnings += '\n';
                warnings += line;
            }
            q.bind(25, warnings);
            bindCount(q, 26, c.bad_timestamps);
            if (c.filter.empty()) {
                q.bind(27);
            } else {
                q.bind(27, c.filter);
            }
            for (const auto& [column, bound] : {std::pair{28, c.range_from}, {29, c.range_to}}) {
                if (bound) {
                    q.bind(column, static_cast<std::int64_t>(*bound));
                } else {
                    q.bind(column);
                }
            }
            bindCount(q, 30, c.filtered_out);
            bindCount(q, 31, c.out_of_range);
            q.bind(32, c.tunnels ? 1 : 0);
            bindCount(q, 33, c.tunnelled);
            if (labels_column > 0) {
                q.bind(labels_column, c.labels_file.value_or(""));
                q.bind(labels_column + 1, c.labels_sha256.value_or(""));
            }
            q.exec();
        }};
}

// Every label the labels file names; `unlabelled` when some record got it.
table_rows labelsTable(const label_statistics& labels) {
    const schema::table& t = schema::labels();
    std::size_t rows = 0;
    for (std::size_t id = 0; id < labels.names().size(); ++id) {
        if (id != record_labels::kUnlabelledId ||
            labels.of(static_cast<label_statistics::label_id>(id)).packets > 0)
            ++rows;
    }
    return {t.name(), t.create_sql(), t.insert_sql(),
            [&labels](SQLite::Statement& q) {
                for (std::size_t id = 0; id < labels.names().size(); ++id) {
                    const auto label = static_cast<label_statistics::label_id>(id);
                    const label_statistics::totals& l = labels.of(label);
                    if (label == record_labels::kUnlabelledId && l.packets == 0) continue;
                    q.bindNoCopy(1, labels.name(label));
                    bindCount(q, 2, l.packets);
                    bindCount(q, 3, l.bytes);
                    bindCount(q, 4, l.flows);
                    bindCount(q, 5, l.hosts);
                    if (l.first) {
                        q.bind(6, static_cast<std::int64_t>(*l.first));
                        q.bind(7, static_cast<std::int64_t>(*l.last));
                    } else {
                        q.bind(6);
                        q.bind(7);
                    }
                    q.exec();
                    q.reset();
                }
            },
            rows};
}

table_rows labelBinsTable(const label_statistics& labels, std::int64_t width) {
    const schema::table& t = schema::label_bins();
    return {t.name(), t.create_sql(), t.insert_sql(),
            [&labels, width](SQLite::Statement& q) {
                labels.for_each_bin([&](std::int64_t start, label_statistics::label_id label,
                                        const label_statistics::bin& b) {
                    q.bind(1, start);
                    q.bind(2, start > INT64_MAX - width ? INT64_MAX : start + width);
                    q.bindNoCopy(3, labels.name(label));
                    bindCount(q, 4, b.packets);
                    bindCount(q, 5, b.bytes);
                    bindCount(q, 6, b.flows_started);
                    bindCount(q, 7, b.syn);
                    q.exec();
                    q.reset();
                });
            },
            labels.bin_rows()};
}

table_rows labelValuesTable(const label_statistics& labels) {
    const schema::table& t = schema::label_values();
    // In the order of the key: label texts, then dimension names.
    std::vector<label_statistics::label_id> order(labels.names().size());
    for (std::size_t id = 0; id < order.size(); ++id)
        order[id] = static_cast<label_statistics::label_id>(id);
    std::sort(order.begin(), order.end(),
              [&labels](auto a, auto b) { return labels.name(a) < labels.name(b); });
    std::vector<label_statistics::dimension> dimensions(std::begin(label_statistics::kDimensions),
                                                        std::end(label_statistics::kDimensions));
    std::sort(dimensions.begin(), dimensions.end(), [](auto a, auto b) {
        return std::string(label_statistics::dimension_name(a)) <
               label_statistics::dimension_name(b);
    });
    return {t.name(), t.create_sql(), t.insert_sql(),
            [&labels, order, dimensions](SQLite::Statement& q) {
                for (const label_statistics::label_id label : order) {
                    for (const label_statistics::dimension d : dimensions) {
                        labels.for_each_value(
                            label, d, [&](std::uint64_t value, std::uint64_t count) {
                                q.bindNoCopy(1, labels.name(label));
                                q.bindNoCopy(2, label_statistics::dimension_name(d));
                                bindCount(q, 3, value);
                                bindCount(q, 4, count);
                                q.exec();
                                q.reset();
                            });
                    }
                }
            },
            labels.value_rows()};
}

}  // namespace

std::vector<table_rows> tables(const wire_statistics& wire) {
    std::vector<table_rows> all{flowsTable(wire), binsTable(wire), hostsTable(wire)};
    if (wire.labels) {
        all.push_back(labelsTable(*wire.labels));
        all.push_back(labelBinsTable(*wire.labels, wire.bins.width()));
        all.push_back(labelValuesTable(*wire.labels));
    }
    all.push_back(infoTable(wire));
    return all;
}

}  // namespace wire_export
