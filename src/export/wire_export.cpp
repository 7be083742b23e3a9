/*
 * Turns the finished statistics of a capture into table descriptions for the export. A builder per
 * table pairs a column list with a closure and an approximate row count, and tables() picks the
 * builders and their order from whether the run is labelled and whether flow features were kept.
 * No row is made while tables() runs: the closures hold references into the statistics and read
 * them later, when insert_rows is called with a database. Each closure then walks its part of the
 * store, sets the columns of a row through the row_binder and ends the row with insert().
 */
#include "export/wire_export.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/saturating.h"
#include "export/schema.h"
#include "export/table_rows.h"
#include "store/flow_features.h"
#include "store/record_labels.h"
#include "store/text_prefix.h"

namespace wire_export {

namespace {

namespace columns = schema::columns;

// The flows, with their label columns in a labelled run (Columns: labelled_flows).
template <const auto& Columns>
table_rows flowsTable(const wire_statistics& wire) {
    // The lambda only runs when the table is written, whereas the row count after it is taken at
    // once, as a hint of the table's size.
    return rows_of<Columns>(
        [&wire](auto& r) {
            // The second argument is left unnamed because these columns need only the flow itself;
            // featuresTable walks the same flows and does use it.
            wire.flows.for_each_ended(
                [&](const flow_table::ended& e, const flow_features::wide_state*) {
                    const flow_table::flow& f = e.f;
                    // count() is for unsigned 64-bit figures and keeps their bits: a value of 2^64
                    // - 1 would be read back from SQLite as -1. integer() takes values that
                    // already fit a signed 64-bit number.
                    r.count("flowId", f.id);
                    r.integer("protocol", f.protocol);
                    // The address text is made for this row, while binding waits until up to 64
                    // rows have gathered, so the binder has to keep a copy of it.
                    r.copy("srcAddress", wire.hosts.text(f.src));
                    r.integer("srcPort", f.src_port());
                    r.copy("dstAddress", wire.hosts.text(f.dst));
                    r.integer("dstPort", f.dst_port());
                    r.integer("firstSeen", f.first_seen);
                    r.integer("lastSeen", f.last_seen);
                    // Held at the ends of the range for absurd timestamps, never wrapped.
                    r.integer("duration", saturating_sub(f.last_seen, f.first_seen));
                    // Index 0 of pkts, bytes and flags is the forward direction and index 1 the
                    // backward one.
                    r.count("pktsForward", f.pkts[0]);
                    r.count("bytesForward", f.bytes[0]);
                    r.count("pktsBackward", f.pkts[1]);
                    r.count("bytesBackward", f.bytes[1]);
                    r.count("synCount", f.syn);
                    r.count("finCount", f.fin);
                    r.count("rstCount", f.rst);
                    r.integer("flagsForward", f.flags[0]);
                    r.integer("flagsBackward", f.flags[1]);
                    // text() keeps just a pointer until the batch goes in, so what reason_text
                    // returns must outlast the row. The history further down is built per flow and
                    // therefore goes through copy().
                    r.text("endReason", flow_table::reason_text(f.reason()));
                    // A tunnel number of 0 means the flow was in no tunnel and is stored as NULL,
                    // so kinds() is not asked about it.
                    if (e.tunnel != 0) {
                        r.text("tunnel", wire.tunnels.kinds(e.tunnel));
                    } else {
                        r.null("tunnel");
                    }
                    r.text("state", flow_table::state_text(e));
                    r.copy("history", flow_table::history_text(e.history));
                    // NULL rather than 0 for the other flows, since 0 is itself a possible ICMP
                    // identifier.
                    if (f.icmp_query()) {
                        r.integer("icmpId", f.icmp_id());
                    } else {
                        r.null("icmpId");
                    }
                    // A list longer than the plain flows columns marks the labelled instantiation,
                    // and the choice falls at compile time. wire.labels is dereferenced here
                    // without a test, so this instantiation may be used only when labels are
                    // present, as tables() does.
                    if constexpr (std::size(Columns) > std::size(columns::flows)) {
                        r.text("label", wire.labels->name(e.label));
                        r.integer("labelMixed", e.label_mixed);
                    }
                    r.insert();
                });
        },
        static_cast<std::size_t>(wire.flows.flows()));
}

// Writes one row of computed features per ended flow. flow_features::row() delivers the values by
// position, and the table's columns are found by name, so the two are matched through
// flow_features::columns.
table_rows featuresTable(const wire_statistics& wire) {
    return rows_of<columns::flow_features>(
        [&wire](auto& r) {
            using column = schema::column_in<columns::flow_features>;
            // The columns of the values row() makes, in its order, looked up once.
            std::vector<column> named;
            for (const flow_features::column& c : flow_features::columns) {
                named.push_back(column::named(c.name));
            }
            // Declared outside the walk so that one vector serves all flows instead of a new one
            // being made for each.
            std::vector<flow_features::value> values;
            wire.flows.for_each_ended(
                [&](const flow_table::ended& e, const flow_features::wide_state* state) {
                    // The flow's identifier is not taken from the computed values; it is the same
                    // f.id that flowsTable writes, which lets the rows of both tables be joined.
                    r.count("flowId", e.f.id);
                    // The state is dereferenced without a null test: this builder relies on the
                    // features having been kept, which tables() checks through flows.features()
                    // before calling it.
                    flow_features::row(e.f, *state, values);
                    // values[k] belongs to the column named[k]. An order in row() that differs
                    // from flow_features::columns would put figures into the wrong columns without
                    // an error.
                    for (std::size_t k = 0; k < values.size(); ++k) {
                        const flow_features::value& v = values[k];
                        switch (v.kind) {
                            case flow_features::value::integer:
                                r.integer(named[k], v.i);
                                break;
                            case flow_features::value::real:
                                r.real(named[k], v.r);
                                break;
                            case flow_features::value::null:
                                r.null(named[k]);
                                break;
                        }
                    }
                    r.insert();
                });
        },
        static_cast<std::size_t>(wire.flows.flows()));
}

table_rows binsTable(const wire_statistics& wire) {
    return rows_of<columns::time_bins>(
        [&wire](auto& r) {
            // Whether checksums were verified holds for the whole capture, so it is asked once and
            // decides the two checksum columns of all rows alike.
            const bool checksums = wire.bins.checksums();
            const std::int64_t width = wire.bins.width();
            wire.bins.for_each([&](std::int64_t start, const time_bins::bin& b) {
                r.integer("binStart", start);
                // The test subtracts because start + width could overflow, which is undefined for
                // signed integers. With a width of 60, a start of 120 ends at 180, while a start
                // of INT64_MAX - 10 exceeds INT64_MAX - 60 and gets INT64_MAX as its end.
                r.integer("binEnd", start > INT64_MAX - width ? INT64_MAX : start + width);
                r.count("packets", b.packets);
                r.count("bytes", b.bytes);
                r.count("ipv4Packets", b.ipv4);
                r.count("ipv6Packets", b.ipv6);
                r.count("tcpPackets", b.tcp);
                r.count("udpPackets", b.udp);
                r.count("icmpPackets", b.icmp);
                r.count("synPackets", b.syn);
                r.count("sources", b.sources);
                r.count("destinations", b.destinations);
                r.count("newSources", b.new_sources);
                r.count("newDestinations", b.new_destinations);
                // One test covers both entropies: the destination's is dereferenced because the
                // source's is set, so the store must set or leave out the two together.
                if (b.src_entropy) {
                    r.real("srcEntropy", *b.src_entropy);
                    r.real("dstEntropy", *b.dst_entropy);
                } else {
                    r.null("srcEntropy");
                    r.null("dstEntropy");
                }
                r.count("flowsStarted", b.flows_started);
                r.count("outOfOrder", b.out_of_order);
                r.count("cutRecords", b.cut);
                r.count("undecodedRecords", b.undecoded);
                // NULL tells a capture whose checksums were not verified from a bin in which none
                // was correct or incorrect, which is stored as 0.
                if (checksums) {
                    r.count("checksumCorrect", b.checksum_correct);
                    r.count("checksumIncorrect", b.checksum_incorrect);
                } else {
                    r.null("checksumCorrect");
                    r.null("checksumIncorrect");
                }
                r.count("tcpBytes", b.tcp_bytes);
                r.count("udpBytes", b.udp_bytes);
                r.count("icmpBytes", b.icmp_bytes);
                r.count("otherIpBytes", b.other_ip_bytes);
                r.insert();
            });
        },
        static_cast<std::size_t>(wire.bins.size()));
}

table_rows hostsTable(const wire_statistics& wire) {
    return rows_of<columns::hosts>(
        [&wire](auto& r) {
            // A host's id is its index in this container as well as the argument of text() and
            // reach_of(), so the sorted ids are enough to reach all of its data.
            const auto& hosts = wire.hosts.hosts();
            // In the order of the key, so that each row is appended to its index: a
            // flood's million addresses in the order met would land on pages all over it.
            // The texts are made again only on a tie of their prefixes.
            const std::vector<host_table::id> order = ids_in_text_order<host_table::id>(
                hosts.size(), [&wire](host_table::id i) { return wire.hosts.text(i); });
            for (const host_table::id i : order) {
                const host_table::host& h = hosts[i];
                r.copy("ipAddress", wire.hosts.text(i));
                r.count("pktsSent", h.pkts_sent);
                r.count("pktsReceived", h.pkts_received);
                r.count("bytesSent", h.bytes_sent);
                r.count("bytesReceived", h.bytes_received);
                r.integer("firstSeen", h.first_seen);
                r.integer("lastSeen", h.last_seen);
                // Fetched once per host, as four columns of the row come from it.
                const host_table::reach reach = wire.hosts.reach_of(i);
                r.count("peers", reach.peers);
                r.count("dstPorts", reach.dst_ports);
                r.count("flowsInitiated", h.flows_initiated);
                r.count("flowsAccepted", h.flows_accepted);
                r.count("hostsContacted", reach.hosts_contacted);
                r.count("portsContacted", reach.ports_contacted);
                r.insert();
            }
        },
        wire.hosts.size());
}

// The capture's record, with the labels file in a labelled run (Columns:
// labelled_capture_info).
template <const auto& Columns>
table_rows infoTable(const wire_statistics& wire) {
    return rows_of<Columns>([&wire](auto& r) {
        // A copy that ends with this function, before its row goes in: its texts are copied.
        capture_info c = wire.info;
        // Called on the copy before any field is read, so that whatever it fills in reaches the
        // row while the shared statistics stay unchanged. It runs when the table is written, not
        // when tables() is called.
        if (c.identify_file) c.identify_file(c);
        r.copy("fileName", c.file_name);
        // An unknown size becomes NULL, which keeps it apart from a file of 0 bytes.
        if (c.file_bytes) {
            r.count("fileBytes", *c.file_bytes);
        } else {
            r.null("fileBytes");
        }
        if (c.sha256) {
            r.copy("sha256", *c.sha256);
        } else {
            r.null("sha256");
        }
        r.copy("format", c.format);
        r.copy("linkTypes", c.link_types);
        r.copy("snapLengths", c.snap_lengths);
        r.count("records", c.records);
        r.count("cutRecords", c.cut);
        r.count("outOfOrderRecords", c.out_of_order);
        r.count("undecodedRecords", c.undecoded);
        r.count("noIpRecords", c.no_ip);
        r.count("vlanTaggedRecords", c.vlan_tagged);
        const std::string first = c.first_timestamp ? iso8601_utc(*c.first_timestamp) : "";
        const std::string last = c.last_timestamp ? iso8601_utc(*c.last_timestamp) : "";
        // The first timestamp stands for both: the last one is dereferenced on the strength of
        // this test, so they must be set together. Without them the numbers and their texts are
        // all NULL.
        if (c.first_timestamp) {
            r.integer("firstTimestamp", *c.first_timestamp);
            r.integer("lastTimestamp", *c.last_timestamp);
            r.copy("firstTime", first);
            r.copy("lastTime", last);
        } else {
            r.null("firstTimestamp");
            r.null("lastTimestamp");
            r.null("firstTime");
            r.null("lastTime");
        }
        r.integer("binWidth", c.bin_width);
        r.integer("flowIdle", c.flow_idle);
        r.integer("flowActive", c.flow_active);
        r.copy("options", c.options);
        r.copy("timeZone", c.time_zone);
        r.copy("version", c.version);
        r.copy("runStarted", c.run_started);
        r.real("runSeconds", c.run_seconds);
        // The warnings share one column, with a newline between them and none at the end: "a" and
        // "b" become "a", newline, "b". A run without warnings stores an empty text, not NULL.
        std::string warnings;
        for (const std::string& line : c.warnings) {
            if (!warnings.empty()) warnings += '\n';
            warnings += line;
        }
        r.copy("warnings", warnings);
        r.count("badTimestampRecords", c.bad_timestamps);
        if (c.filter.empty()) {
            r.null("filter");
        } else {
            r.copy("filter", c.filter);
        }
        // The two limits are tested separately, so a range open at one end has NULL at that end
        // only.
        if (c.range_from) {
            r.integer("timeFrom", *c.range_from);
        } else {
            r.null("timeFrom");
        }
        if (c.range_to) {
            r.integer("timeTo", *c.range_to);
        } else {
            r.null("timeTo");
        }
        r.count("filteredRecords", c.filtered_out);
        r.count("outOfRangeRecords", c.out_of_range);
        r.integer("tunnels", c.tunnels ? 1 : 0);
        r.count("tunnelledRecords", c.tunnelled);
        // As in flowsTable, the length of the column list tells the labelled instantiation, which
        // alone has the two columns for the labels file.
        if constexpr (std::size(Columns) > std::size(columns::capture_info)) {
            r.copy("labelsFile", c.labels_file.value_or(""));
            r.copy("labelsSha256", c.labels_sha256.value_or(""));
        }
        r.insert();
    });
}

// Every label the labels file names; `unlabelled` when some record got it.
table_rows labelsTable(const label_statistics& labels) {
    // The rows are counted beforehand with the same condition the closure uses to skip one; a
    // change to either belongs in both. Three names, one of them the unlabelled one with no
    // packets, give 2.
    std::size_t rows = 0;
    for (std::size_t id = 0; id < labels.names().size(); ++id) {
        const auto label = static_cast<label_statistics::label_id>(id);
        if (label != record_labels::kUnlabelledId || labels.of(label).packets > 0) ++rows;
    }
    return rows_of<columns::labels>(
        [&labels](auto& r) {
            for (std::size_t id = 0; id < labels.names().size(); ++id) {
                const auto label = static_cast<label_statistics::label_id>(id);
                const label_statistics::totals& l = labels.of(label);
                if (label == record_labels::kUnlabelledId && l.packets == 0) continue;
                r.text("label", labels.name(label));
                r.count("packets", l.packets);
                r.count("bytes", l.bytes);
                r.count("flows", l.flows);
                r.count("hosts", l.hosts);
                // A label without a first time still gets its row, with NULL for both times. The
                // last time is read on the strength of the first being set.
                if (l.first) {
                    r.integer("firstSeen", *l.first);
                    r.integer("lastSeen", *l.last);
                } else {
                    r.null("firstSeen");
                    r.null("lastSeen");
                }
                r.insert();
            }
        },
        rows);
}

// The bin width comes in as a parameter and is captured by value; tables() passes that of
// time_bins, so the bins of both tables end alike.
table_rows labelBinsTable(const label_statistics& labels, std::int64_t width) {
    return rows_of<columns::label_bins>(
        [&labels, width](auto& r) {
            labels.for_each_bin([&](std::int64_t start, label_statistics::label_id label,
                                    const label_statistics::bin& b) {
                r.integer("binStart", start);
                // Held at INT64_MAX when the sum would overflow, as in binsTable.
                r.integer("binEnd", start > INT64_MAX - width ? INT64_MAX : start + width);
                r.text("label", labels.name(label));
                r.count("packets", b.packets);
                r.count("bytes", b.bytes);
                r.count("flowsStarted", b.flows_started);
                r.count("synPackets", b.syn);
                r.insert();
            });
        },
        labels.bin_rows());
}

table_rows labelValuesTable(const label_statistics& labels) {
    // In the order of the key: label texts, then dimension names.
    std::vector<label_statistics::label_id> order(labels.names().size());
    // Starts as the ids 0, 1, 2 and so on, which the sort then arranges by their names.
    for (std::size_t id = 0; id < order.size(); ++id) {
        order[id] = static_cast<label_statistics::label_id>(id);
    }
    std::sort(order.begin(), order.end(),
              [&labels](auto a, auto b) { return labels.name(a) < labels.name(b); });
    std::vector<label_statistics::dimension> dimensions(std::begin(label_statistics::kDimensions),
                                                        std::end(label_statistics::kDimensions));
    // Making one side a std::string ensures that characters are compared; two plain char pointers
    // would be compared by address.
    std::sort(dimensions.begin(), dimensions.end(), [](auto a, auto b) {
        return std::string(label_statistics::dimension_name(a)) <
               label_statistics::dimension_name(b);
    });
    // The sorted vectors are locals of this function and the closure runs after it has returned,
    // so they are captured by value; the label statistics are captured by reference.
    return rows_of<columns::label_values>(
        [&labels, order, dimensions](auto& r) {
            for (const label_statistics::label_id label : order) {
                for (const label_statistics::dimension d : dimensions) {
                    labels.for_each_value(label, d, [&](std::uint64_t value, std::uint64_t count) {
                        r.text("label", labels.name(label));
                        r.text("dimension", label_statistics::dimension_name(d));
                        r.count("value", value);
                        r.count("count", count);
                        r.insert();
                    });
                }
            }
        },
        labels.value_rows());
}

}  // namespace

// Builds the list in the order in which replace() reports outcomes, with capture_info last in both
// kinds of run. The presence of wire.labels selects the labelled column lists and adds the three
// label tables.
std::vector<table_rows> tables(const wire_statistics& wire) {
    std::vector<table_rows> all;
    if (!wire.labels) {
        all.push_back(flowsTable<columns::flows>(wire));
    } else {
        all.push_back(flowsTable<columns::labelled_flows>(wire));
    }
    all.push_back(binsTable(wire));
    all.push_back(hostsTable(wire));
    // featuresTable dereferences the per-flow feature state, so it is left out when the run kept
    // none.
    if (wire.flows.features()) all.push_back(featuresTable(wire));
    if (!wire.labels) {
        all.push_back(infoTable<columns::capture_info>(wire));
        return all;
    }
    // Reached only in a labelled run, because the branch above returns; that makes the
    // dereferences of wire.labels from here on valid.
    all.push_back(labelsTable(*wire.labels));
    all.push_back(labelBinsTable(*wire.labels, wire.bins.width()));
    all.push_back(labelValuesTable(*wire.labels));
    all.push_back(infoTable<columns::labelled_capture_info>(wire));
    return all;
}

}  // namespace wire_export
