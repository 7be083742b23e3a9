/*
 * Turns a store's counters into what the export writes: the single row of capture-wide averages,
 * and row sources for the tables keyed by an address. The export_rows constructor ranks addresses
 * and protocol names by text once, and the row methods share that ranking, so they compare numbers
 * instead of strings. Each row method returns a closure over the object together with a row count;
 * the rows themselves are produced only when for_each is called.
 */
#include "export/export_rows.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "export/statistics_db.h"

// Without hosts the three per-host figures stay NaN, and without packets the average size does. A
// duration of 0 does not trap, since the divisions by it are in float: they give infinity, or NaN
// for 0 / 0.
file_figures fileFigures(const statistics& store) {
    const statistics::contents_view in = store.contents();
    const std::int64_t packetCount = store.packets();
    const float undefined = std::nanf("");
    const float duration = store.getCaptureDurationSeconds();

    std::int64_t sumPacketsSent = 0;
    std::int64_t senderCountIP = 0;
    float sumBandwidthIn = 0;
    float sumBandwidthOut = 0;
    in.hostOrder.for_each([&](address_ids::id address) {
        const entry_ipStat& entry = in.hosts[address];
        sumPacketsSent += entry.pkts_sent;
        sumBandwidthIn += entry.kbytes_received / duration;
        sumBandwidthOut += entry.kbytes_sent / duration;
        // Counts each host in hostOrder, even one whose pkts_sent is 0, so the averages are not
        // over senders alone.
        ++senderCountIP;
    });

    file_figures f;
    f.packetCount = packetCount;
    f.captureDuration = duration;
    f.timestampFirstPacket = store.timestampText(store.firstPacketTime());
    f.timestampLastPacket = store.timestampText(store.lastPacketTime());
    f.avgPacketRate = static_cast<float>(packetCount) / duration;
    f.avgPacketSize = packetCount == 0 ? undefined : std::trunc(store.getAvgPacketSize());
    f.avgPacketsSentPerHost = undefined;
    f.avgBandwidthIn = undefined;
    f.avgBandwidthOut = undefined;
    if (senderCountIP != 0) {
        // Divided as integers before the cast, so the fraction is dropped: 7 packets over 2 hosts
        // give 3, not 3.5.
        f.avgPacketsSentPerHost = static_cast<float>(sumPacketsSent / senderCountIP);
        // The mean of the hosts' rates, times 8 for bits: 100 and 300 kbytes received in 10 s are
        // rates of 10 and 30, whose mean of 20 becomes 160.
        f.avgBandwidthIn = sumBandwidthIn / static_cast<float>(senderCountIP) * 8;
        f.avgBandwidthOut = sumBandwidthOut / static_cast<float>(senderCountIP) * 8;
    }
    return f;
}

namespace {
// Rows carry pointers to their texts, so the direction has to be a string that outlives the visit;
// a temporary would dangle.
const std::string& outgoing() {
    static const std::string out = "out";
    return out;
}
const std::string& incoming() {
    static const std::string in = "in";
    return in;
}
}  // namespace

export_rows::text_order::text_order(const address_ids& texts)
    : ids(texts.in_text_order()), place(ids.size()) {
    // Inverts `ids`: {2, 0, 1} gives `place` {1, 2, 0}. This needs the ids to run from 0 to size -
    // 1 without gaps.
    for (std::size_t p = 0; p < ids.size(); ++p) place[ids[p]] = static_cast<std::uint32_t>(p);
}

// The members are initialised in the order of their declaration, and both orders read in_, so in_
// must stay declared before them.
export_rows::export_rows(const statistics& store)
    : store_(store),
      in_(store.contents()),
      order_(in_.addresses),
      protocolOrder_(in_.protocolNames) {}

ordered_rows<host_view::row> export_rows::hosts() const {
    return {[this](const std::function<void(const host_view::row&)>& visit) {
                for (const address_ids::id a : order_.ids) {
                    // An address can have a text without being in hostOrder; such an address gets
                    // no row.
                    if (in_.hostOrder.contains(a)) {
                        visit(host_view::row{in_.addresses.text(a), in_.hosts[a]});
                    }
                }
            },
            in_.hostOrder.size()};
}

ordered_rows<distribution_row> export_rows::values(distributions::kind distribution) const {
    return {[this, distribution](const std::function<void(const distribution_row&)>& visit) {
                // Made inside the closure, so each call of for_each starts afresh. It is given the
                // same address ranking that the loop below follows.
                distributions::in_order entries(in_.valueCounts, distribution, order_.place);
                for (const address_ids::id a : order_.ids) {
                    for (const distributions::in_order::entry& e : entries.of(a)) {
                        visit({&in_.addresses.text(a), static_cast<int>(e.value), e.count});
                    }
                }
            },
            in_.valueCounts.size(distribution)};
}

ordered_rows<protocol_row> export_rows::protocols() const {
    return {[this](const std::function<void(const protocol_row&)>& visit) {
                // Here an entry's value is an id in protocolNames, not a number to sort by, so the
                // ranking of the names is passed too; the key orders by protocol name.
                distributions::in_order entries(in_.valueCounts, distributions::protocol,
                                                order_.place, &protocolOrder_.place);
                for (const address_ids::id a : order_.ids) {
                    for (const distributions::in_order::entry& e : entries.of(a)) {
                        visit({&in_.addresses.text(a), &in_.protocolNames.text(e.value), e.count});
                    }
                }
            },
            in_.valueCounts.size(distributions::protocol)};
}

ordered_rows<port_row> export_rows::ports() const {
    return {[this](const std::function<void(const port_row&)>& visit) {
                // "in" comes before "out".
                distributions::in_order in(in_.valueCounts, distributions::port_in, order_.place);
                // Two separate walks, asked in turn for each address, keep all rows of one address
                // together, as the key demands.
                distributions::in_order out(in_.valueCounts, distributions::port_out, order_.place);
                for (const address_ids::id a : order_.ids) {
                    for (const distributions::in_order::entry& e : in.of(a)) {
                        visit({&in_.addresses.text(a), &incoming(), static_cast<int>(e.value),
                               e.count});
                    }
                    for (const distributions::in_order::entry& e : out.of(a)) {
                        visit({&in_.addresses.text(a), &outgoing(), static_cast<int>(e.value),
                               e.count});
                    }
                }
            },
            in_.valueCounts.size(distributions::port_in) +
                in_.valueCounts.size(distributions::port_out)};
}

ordered_rows<mac_row> export_rows::macs() const {
    return {[this](const std::function<void(const mac_row&)>& visit) {
                for (const address_ids::id a : order_.ids) {
                    // macOf may be shorter than the address list, and 0 in it means no MAC. Other
                    // values are one more than the index of the text: 3 stands for text 2. Since
                    // the zeros are skipped, macOf.size() is only an upper bound on the rows.
                    if (a < in_.macOf.size() && in_.macOf[a] != 0) {
                        visit({&in_.addresses.text(a), &in_.macTexts.text(in_.macOf[a] - 1)});
                    }
                }
            },
            in_.macOf.size()};
}

ordered_rows<conversation_row> export_rows::conversations() const {
    return {[this](const std::function<void(const conversation_row&)>& visit) {
                // An endpoint as one word that orders as (address text, port): the port's
                // sign bit flipped, so that unsigned order is the ports' signed order.
                auto endpoint = [this](address_ids::id address, std::int32_t port) {
                    // Port -1 becomes 0x7fffffff, 0 becomes 0x80000000 and 80 becomes 0x80000050,
                    // so they sort as -1, 0, 80. The port stays in the low 32 bits and cannot
                    // disturb the address rank above it.
                    return static_cast<std::uint64_t>(order_.place[address]) << 32 |
                           (static_cast<std::uint32_t>(port) ^ 0x80000000u);
                };
                // Only these small entries are moved by the sort; the records stay in their table,
                // which must not change until the visit ends.
                struct entry {
                    std::uint64_t a;
                    std::uint64_t b;
                    const conversation_table::record* r;
                };
                std::vector<entry> entries;
                entries.reserve(in_.conversations.with_delays());
                in_.conversations.for_each([&](const conversation_table::record& r) {
                    if (r.delays != 0)
                        entries.push_back({endpoint(r.a, r.portA), endpoint(r.b, r.portB), &r});
                });
                std::sort(entries.begin(), entries.end(), [](const entry& x, const entry& y) {
                    return x.a != y.a ? x.a < y.a : x.b < y.b;
                });
                const conversation_view view = store_.convStatistics();
                for (const entry& e : entries) visit(view.row(*e.r));
            },
            in_.conversations.with_delays()};
}
