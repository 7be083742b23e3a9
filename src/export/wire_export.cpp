#include "export/wire_export.h"

#include <string>
#include <utility>

#include "export/schema.h"
#include "export/table_rows.h"
#include "store/text_prefix.h"

namespace wire_export {

namespace {

namespace columns = schema::columns;

table_rows flowsTable(const wire_statistics& wire) {
    return rows_of<columns::flows>(
        [&wire](auto& r) {
            wire.flows.for_each([&](const flow_table::flow& f) {
                r.count("flowId", f.id);
                r.integer("protocol", f.protocol);
                r.copy("srcAddress", wire.hosts.text(f.src));
                r.integer("srcPort", f.sport);
                r.copy("dstAddress", wire.hosts.text(f.dst));
                r.integer("dstPort", f.dport);
                r.integer("firstSeen", f.first_seen);
                r.integer("lastSeen", f.last_seen);
                r.integer("duration", f.last_seen - f.first_seen);
                r.count("pktsForward", f.pkts[0]);
                r.count("bytesForward", f.bytes[0]);
                r.count("pktsBackward", f.pkts[1]);
                r.count("bytesBackward", f.bytes[1]);
                r.count("synCount", f.syn);
                r.count("finCount", f.fin);
                r.count("rstCount", f.rst);
                r.integer("flagsForward", f.flags[0]);
                r.integer("flagsBackward", f.flags[1]);
                r.text("endReason", flow_table::reason_text(f.reason));
                if (f.tunnel != 0) {
                    r.text("tunnel", wire.tunnels.kinds(f.tunnel));
                } else {
                    r.null("tunnel");
                }
                r.insert();
            });
        },
        static_cast<std::size_t>(wire.flows.flows()));
}

table_rows binsTable(const wire_statistics& wire) {
    return rows_of<columns::time_bins>(
        [&wire](auto& r) {
            const bool checksums = wire.bins.checksums();
            const std::int64_t width = wire.bins.width();
            wire.bins.for_each([&](std::int64_t start, const time_bins::bin& b) {
                r.integer("binStart", start);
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
                if (checksums) {
                    r.count("checksumCorrect", b.checksum_correct);
                    r.count("checksumIncorrect", b.checksum_incorrect);
                } else {
                    r.null("checksumCorrect");
                    r.null("checksumIncorrect");
                }
                r.insert();
            });
        },
        static_cast<std::size_t>(wire.bins.size()));
}

table_rows hostsTable(const wire_statistics& wire) {
    return rows_of<columns::hosts>(
        [&wire](auto& r) {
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
                const host_table::reach reach = wire.hosts.reach_of(i);
                r.count("peers", reach.peers);
                r.count("dstPorts", reach.dst_ports);
                r.count("flowsInitiated", h.flows_initiated);
                r.count("flowsAccepted", h.flows_accepted);
                r.insert();
            }
        },
        wire.hosts.size());
}

table_rows infoTable(const wire_statistics& wire) {
    return rows_of<columns::capture_info>([&wire](auto& r) {
        // A copy that ends with this function, before its row goes in: its texts are copied.
        capture_info c = wire.info;
        if (c.identify_file) c.identify_file(c);
        r.copy("fileName", c.file_name);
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
        r.insert();
    });
}

}  // namespace

std::vector<table_rows> tables(const wire_statistics& wire) {
    return {flowsTable(wire), binsTable(wire), hostsTable(wire), infoTable(wire)};
}

}  // namespace wire_export
