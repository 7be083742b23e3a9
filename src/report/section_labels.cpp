// The labels of a labelled database (--labels): each label's figures and flows, its share
// of each time group, and what sets it apart from the background, by the distances a
// comparison of two databases uses, inside the one database.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "report/bin_grid.h"
#include "report/figures.h"
#include "report/json_writer.h"
#include "report/sections.h"
#include "report/source_database.h"

namespace report {
namespace sections {
namespace {

// The label the others are set apart from, when the database has it; without it, each
// label is set apart from all the others together.
constexpr const char* kBackground = "background";
// The flows of each label listed by their packets.
constexpr int kLabelFlows = 5;

struct flow_figures {
    std::int64_t flows = 0, packets = 0, bytes = 0;
};
struct label_flows {
    std::map<std::int64_t, flow_figures> by_protocol;
    std::int64_t mixed = 0;
    // (packets, -flowId) of the kLabelFlows largest, smallest first.
    std::vector<std::pair<std::int64_t, std::int64_t>> top;
    void offer(std::int64_t packets, std::int64_t id) {
        const std::pair<std::int64_t, std::int64_t> e{packets, -id};
        if (top.size() < static_cast<std::size_t>(kLabelFlows)) {
            top.insert(std::upper_bound(top.begin(), top.end(), e), e);
        } else if (top.front() < e) {
            top.erase(top.begin());
            top.insert(std::upper_bound(top.begin(), top.end(), e), e);
        }
    }
};

std::string protocol_text(std::int64_t protocol) {
    switch (protocol) {
        case 1:
            return "ICMP";
        case 6:
            return "TCP";
        case 17:
            return "UDP";
        case 58:
            return "ICMPv6";
        default:
            return "protocol " + std::to_string(protocol);
    }
}

// Every label's figure set from label_values: the same dimensions as a database's, each
// from the label's own packets (sizes from each packet's size, rates from the packets each
// host sent with the label).
std::map<std::string, figure_set> label_figures(SQLite::Database& db,
                                                const std::map<std::string, std::int64_t>& hosts) {
    SQLite::Statement file(db, "SELECT CAST(captureDuration AS REAL) FROM file_statistics LIMIT 1");
    const double duration = file.executeStep() ? file.getColumn(0).getDouble() : 0;
    std::map<std::string, std::map<std::string, std::map<std::string, double>>> counts;
    std::map<std::string, double> senders;
    SQLite::Statement q(db, "SELECT label, dimension, value, count FROM label_values");
    while (q.executeStep()) {
        const std::string label = q.getColumn(0).getString();
        const std::string dimension = q.getColumn(1).getString();
        const std::int64_t value = q.getColumn(2).getInt64();
        const double count = q.getColumn(3).getDouble();
        auto& of = counts[label];
        if (dimension == "ttl" || dimension == "tos" || dimension == "mss" || dimension == "win") {
            of[dimension][std::to_string(value)] += count;
        } else if (dimension == "dstPort") {
            of["ports-in"][std::to_string(value)] += count;
        } else if (dimension == "protocol") {
            of["protocols"][protocol_text(value)] += count;
        } else if (dimension == "size") {
            of["sizes"][size_class(static_cast<double>(value))] += count;
        } else if (dimension == "sent" && duration > 0) {
            of["rates"][rate_class(static_cast<double>(value) / duration)] += count;
            senders[label] += count;
        }
    }
    std::map<std::string, figure_set> figures;
    for (const auto& [label, dimensions] : counts) {
        figure_set& f = figures[label];
        for (const auto& [key, values] : dimensions) f.by_key[key].add(values);
    }
    // A host of the label that sent nothing with it, as a database's figures count them.
    for (const auto& [label, count] : hosts) {
        const double silent = static_cast<double>(count) - senders[label];
        if (duration > 0 && silent > 0) {
            figures[label].by_key["rates"].add({{"sending nothing", silent}});
        }
    }
    return figures;
}

}  // namespace

std::string labels(const page_sources& s, std::size_t k) {
    auto db = s.open(k);
    json::writer out;
    if (!has_columns(*db, "labels",
                     {"label", "packets", "bytes", "flows", "hosts", "firstSeen", "lastSeen"})) {
        return out.null().take();
    }
    value_writer values(s.cut);
    std::vector<std::string> shown;
    std::map<std::string, std::int64_t> hosts;
    std::int64_t count = 0, packets = 0;
    bool background = false;
    {
        SQLite::Statement all(*db, "SELECT label, packets, hosts FROM labels");
        while (all.executeStep()) {
            ++count;
            packets += all.getColumn(1).getInt64();
            hosts[all.getColumn(0).getString()] = all.getColumn(2).getInt64();
            background = background || all.getColumn(0).getString() == kBackground;
        }
    }
    // A run without labels leaves the table empty: the page is then as for any database.
    if (count == 0) {
        return out.null().take();
    }
    out.begin_object().key("db").integer(static_cast<std::int64_t>(k));
    out.key("count").integer(count).key("packets").integer(packets);
    out.key("base");
    if (background) {
        out.string(kBackground);
    } else {
        out.null();
    }
    // The labels with the most records, with every figure under its column's name.
    out.key("rows").begin_array();
    {
        SQLite::Statement q(*db, "SELECT * FROM labels ORDER BY packets DESC, label LIMIT " +
                                     std::to_string(kTopN));
        while (q.executeStep()) {
            shown.push_back(q.getColumn(0).getString());
            values.row(out, q);
        }
    }
    out.end_array();
    const std::set<std::string> listed(shown.begin(), shown.end());

    // The flows of each label: per protocol, the mixed ones, and those with the most packets.
    out.key("flows");
    if (has_columns(*db, "flows",
                    {"flowId", "protocol", "pktsForward", "pktsBackward", "bytesForward",
                     "bytesBackward", "label", "labelMixed"})) {
        std::map<std::string, label_flows> by_label;
        SQLite::Statement scan(*db,
                               "SELECT label, flowId, protocol, pktsForward + pktsBackward, "
                               "bytesForward + bytesBackward, labelMixed FROM flows");
        while (scan.executeStep()) {
            const std::string label = scan.getColumn(0).getString();
            if (listed.count(label) == 0) continue;
            label_flows& f = by_label[label];
            const std::int64_t flow_packets = scan.getColumn(3).getInt64();
            flow_figures& p = f.by_protocol[scan.getColumn(2).getInt64()];
            ++p.flows;
            p.packets += flow_packets;
            p.bytes += scan.getColumn(4).getInt64();
            f.mixed += scan.getColumn(5).getInt64() != 0 ? 1 : 0;
            f.offer(flow_packets, scan.getColumn(1).getInt64());
        }
        SQLite::Statement one(*db,
                              "SELECT flowId, protocol, srcAddress, srcPort, dstAddress, dstPort, "
                              "firstSeen, duration, pktsForward + pktsBackward AS packets, "
                              "bytesForward + bytesBackward AS bytes, labelMixed FROM flows WHERE "
                              "flowId = ?");
        out.begin_array();
        for (const std::string& label : shown) {
            const label_flows& f = by_label[label];
            out.begin_object().key("label");
            values.text(out, label);
            out.key("mixed").integer(f.mixed);
            out.key("protocols").begin_array();
            for (const auto& [protocol, p] : f.by_protocol) {
                out.begin_object().key("protocol").integer(protocol).key("flows").integer(p.flows);
                out.key("packets").integer(p.packets).key("bytes").integer(p.bytes).end_object();
            }
            out.end_array().key("top").begin_array();
            for (auto it = f.top.rbegin(); it != f.top.rend(); ++it) {
                one.reset();
                one.bind(1, -it->second);
                if (!one.executeStep()) continue;
                values.row(out, one);
            }
            out.end_array().end_object();
        }
        out.end_array();
    } else {
        out.null();
    }

    // Each label's records per group of the time bins' grid; the labels not listed as one.
    out.key("bins");
    const bin_span span = bin_span_of(*db);
    if (span.present && has_columns(*db, "label_bins", {"binStart", "label", "packets"})) {
        const bin_grid grid = grid_of({span}, kMaxBins);
        const std::int64_t origin = grid.origins.empty() ? span.first : grid.origins[0];
        std::map<std::int64_t, std::map<std::string, double>> groups;
        SQLite::Statement q(*db, "SELECT binStart, label, packets FROM label_bins");
        while (q.executeStep()) {
            const std::string label = q.getColumn(1).getString();
            groups[group_of(q.getColumn(0).getInt64(), origin, grid.group)]
                  [listed.count(label) != 0 ? label : std::string()] += q.getColumn(2).getDouble();
        }
        out.begin_object().key("group").integer(grid.group).key("origin").integer(origin);
        out.key("g").begin_array();
        for (const auto& [g, by] : groups) out.integer(g);
        out.end_array().key("series").begin_array();
        std::vector<std::string> series = shown;
        if (count > static_cast<std::int64_t>(shown.size())) series.emplace_back();
        for (const std::string& label : series) {
            out.begin_object().key("label");
            if (label.empty()) {
                out.null();
            } else {
                values.text(out, label);
            }
            out.key("packets").begin_array();
            for (const auto& [g, by] : groups) {
                const auto at = by.find(label);
                out.number(at == by.end() ? 0.0 : at->second);
            }
            out.end_array().end_object();
        }
        out.end_array().end_object();
    } else {
        out.null();
    }

    // What sets each label apart from the background (or, without one, from the others).
    out.key("apart");
    if (has_columns(*db, "label_values", {"label", "dimension", "value", "count"})) {
        const std::map<std::string, figure_set> figures = label_figures(*db, hosts);
        static const figure_set kNone;
        auto of = [&figures](const std::string& label) -> const figure_set& {
            const auto at = figures.find(label);
            return at == figures.end() ? kNone : at->second;
        };
        out.begin_array();
        for (const std::string& label : shown) {
            if (background && label == kBackground) continue;
            figure_set rest;
            if (!background) {
                for (const auto& [other, f] : figures) {
                    if (other == label) continue;
                    for (const auto& [key, sh] : f.by_key) rest.by_key[key].add(sh.counts);
                }
            }
            out.begin_object().key("label");
            values.text(out, label);
            out.key("rows").begin_array();
            for (apart_row& row : set_apart(background ? of(kBackground) : rest, of(label))) {
                if (row.key == "sizes") row.from = "packets";
                write_apart_row(out, row, values);
            }
            out.end_array().end_object();
        }
        out.end_array();
    } else {
        out.null();
    }
    out.end_object();
    return out.take();
}

}  // namespace sections
}  // namespace report
