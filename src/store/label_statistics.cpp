/*
 * Adds up, packet by packet, what each label of a capture carries, then hands the sums out in
 * sorted order. Both forms of add go through record, which keeps the totals and the time bins; the
 * form for packets with an IP layer goes on to flows, hosts and value mixes. Packets come first,
 * then one call of finish, which turns the per-host arrays into counts and frees them, and then
 * the reading. Label ids index the vectors directly, so a label must be below the number of names
 * given.
 */
#include "store/label_statistics.h"

#include <algorithm>

#include "store/time_bins.h"

// The sizes are taken from names_, since the parameter is already moved from; this holds because
// names_ is declared before the other members and is thus initialised first.
label_statistics::label_statistics(std::vector<std::string> names, std::int64_t bin_width)
    : names_(std::move(names)),
      width_(bin_width),
      totals_(names_.size()),
      hosts_(names_.size()),
      values_(names_.size()) {}

const char* label_statistics::dimension_name(dimension d) {
    switch (d) {
        case dimension::ttl:
            return "ttl";
        case dimension::tos:
            return "tos";
        case dimension::mss:
            return "mss";
        case dimension::win:
            return "win";
        case dimension::dst_port:
            return "dstPort";
        case dimension::protocol:
            return "protocol";
        case dimension::size:
            return "size";
        // Leaves the switch for the return below it, so that each path returns a name.
        case dimension::sent:
            break;
    }
    return "sent";
}

// Needs a packet with an IP layer: the TTL and protocol are counted without a test.
void label_statistics::count_values(const packet_view& view, label_id label, std::uint32_t src) {
    values& v = values_[label];
    ++v.ttl[view.ttl];
    if (view.network == packet_view::network_kind::ipv4) ++v.tos[view.tos];
    ++v.protocol[view.ip_protocol];
    // Sizes of 0 to 2047 bytes index the array; 2048 and above go to the map, which keeps the
    // array short however large a packet is.
    if (view.wire_length < kSmallSizes) {
        ++v.size[view.wire_length];
    } else {
        ++v.large_size[view.wire_length];
    }
    const packet_view::transport_kind t = view.flow_transport();
    if (t == packet_view::transport_kind::tcp || t == packet_view::transport_kind::udp) {
        // The 65536 counters, 256 KiB, are made at the first port, so a label without TCP or UDP
        // packets does without them.
        if (v.dst_port.empty()) v.dst_port.resize(65536);
        // Half the room of 64-bit counts, so that the ports stay in the processor's cache.
        if (++v.dst_port[view.dport] == 0) v.dst_port_more[view.dport] += std::uint64_t{1} << 32;
    }
    if (view.transport == packet_view::transport_kind::tcp) {
        if ((view.tcp_flags & packet_view::kSyn) != 0) ++v.win[view.window];
        if (view.has_mss) ++v.mss[view.mss];
    }
    // At least doubles, so that ids rising one by one do not copy the array each time: with 100
    // entries, id 100 makes 200 and id 500 makes 501.
    if (src >= v.sent.size()) v.sent.resize(std::max<std::size_t>(src + 1, v.sent.size() * 2));
    // Stops at the highest count; wrapping to 0 would make finish take the host for one that sent
    // nothing.
    if (v.sent[src] != UINT32_MAX) ++v.sent[src];
}

// Keeps the last bin at hand, as packets close in time mostly share one. The pointer survives new
// bins, because an unordered_map does not move its elements when it grows. A bin holds the counts
// of all labels, so a change of label within it needs no new lookup.
label_statistics::bin& label_statistics::at(std::int64_t timestamp, label_id label) {
    const std::int64_t index = time_bins::bin_of(timestamp, width_);
    if (cached_ == nullptr || index != cached_index_) {
        cached_index_ = index;
        cached_ = &bins_[index];
        // A bin just made by the lookup is empty; it gets a zero entry for each label.
        if (cached_->empty()) cached_->resize(names_.size());
    }
    return (*cached_)[label];
}

void label_statistics::record(const packet_view& view, label_id label) {
    const std::int64_t ts = view.timestamp.count();
    totals& t = totals_[label];
    ++t.packets;
    t.bytes += view.wire_length;
    // Takes the minimum and maximum because timestamps may run backwards; an unset optional keeps
    // "no packet yet" apart from time 0.
    t.first = t.first ? std::min(*t.first, ts) : ts;
    t.last = t.last ? std::max(*t.last, ts) : ts;
    bin& b = at(ts, label);
    ++b.packets;
    b.bytes += view.wire_length;
}

void label_statistics::add(const packet_view& view, label_id label) {
    record(view, label);
}

void label_statistics::add(const packet_view& view, label_id label, std::uint32_t src,
                           std::uint32_t dst, bool flow_started) {
    record(view, label);
    // record has just pointed cached_ at this packet's bin, so it has to run first.
    bin& b = (*cached_)[label];
    if (flow_started) {
        ++totals_[label].flows;
        ++b.flows_started;
    }
    // As the time bins count SYN packets: SYN without ACK.
    if (view.flow_transport() == packet_view::transport_kind::tcp &&
        (view.tcp_flags & (packet_view::kSyn | packet_view::kAck)) == packet_view::kSyn) {
        ++b.syn;
    }
    count_values(view, label, src);
    std::vector<bool>& seen = hosts_[label];
    // Growing for the larger id covers both hosts with one resize. A host seen again, or as both
    // source and destination, stays one bit and counts once.
    const std::uint32_t most = std::max(src, dst);
    if (most >= seen.size()) seen.resize(std::max<std::size_t>(most + 1, seen.size() * 2));
    seen[src] = true;
    seen[dst] = true;
}

// To be called once, after the last packet: hosts_ is left without entries, and add and a second
// finish would index into it.
void label_statistics::finish() {
    for (std::size_t id = 0; id < names_.size(); ++id) {
        totals_[id].hosts =
            static_cast<std::uint64_t>(std::count(hosts_[id].begin(), hosts_[id].end(), true));
    }
    // Swapping with an empty vector gives the memory back, which clear would not.
    std::vector<std::vector<bool>>().swap(hosts_);
    cached_ = nullptr;
    for (values& v : values_) {
        for (const std::uint32_t sent : v.sent) {
            // Turns packets by host into hosts by packet count: sent counts of 3, 0, 3 and 1 give
            // two senders of 3 and one of 1. Zeros are ids that sent nothing with this label.
            if (sent > 0) ++v.senders[sent];
        }
        std::vector<std::uint32_t>().swap(v.sent);
    }
}

void label_statistics::for_each_value(
    label_id label, dimension d,
    const std::function<void(std::uint64_t, std::uint64_t)>& visit) const {
    const values& v = values_[label];
    auto dense = [&visit](const std::vector<std::uint64_t>& counts) {
        for (std::size_t value = 0; value < counts.size(); ++value) {
            if (counts[value] > 0) visit(value, counts[value]);
        }
    };
    auto sparse = [&visit](const std::unordered_map<std::uint64_t, std::uint64_t>& counts) {
        // The map has no order, so its pairs are copied and sorted by value.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted(counts.begin(), counts.end());
        std::sort(sorted.begin(), sorted.end());
        for (const auto& [value, count] : sorted) visit(value, count);
    };
    switch (d) {
        case dimension::ttl:
            return dense(v.ttl);
        case dimension::tos:
            return dense(v.tos);
        case dimension::protocol:
            return dense(v.protocol);
        case dimension::dst_port:
            for (std::size_t port = 0; port < v.dst_port.size(); ++port) {
                const auto more = v.dst_port_more.find(port);
                // The sum is tested rather than the array's counter, which is 0 after exactly 2^32
                // packets.
                const std::uint64_t count =
                    v.dst_port[port] + (more == v.dst_port_more.end() ? 0 : more->second);
                if (count > 0) visit(port, count);
            }
            return;
        case dimension::size:
            // The array first, then the map, whose sizes start where the array ends, keeps the
            // whole in value order.
            dense(v.size);
            return sparse(v.large_size);
        case dimension::mss:
            return sparse(v.mss);
        case dimension::win:
            return sparse(v.win);
        case dimension::sent:
            return sparse(v.senders);
    }
}

// Counts by making the same visits as a reader would, so the two cannot differ; the maps are
// sorted for it too.
std::size_t label_statistics::value_rows() const {
    std::size_t rows = 0;
    for (std::size_t id = 0; id < values_.size(); ++id) {
        for (const dimension d : kDimensions) {
            for_each_value(static_cast<label_id>(id), d,
                           [&rows](std::uint64_t, std::uint64_t) { ++rows; });
        }
    }
    return rows;
}

void label_statistics::for_each_bin(
    const std::function<void(std::int64_t, label_id, const bin&)>& visit) const {
    std::vector<std::int64_t> indexes;
    indexes.reserve(bins_.size());
    for (const auto& [index, counts] : bins_) indexes.push_back(index);
    std::sort(indexes.begin(), indexes.end());
    for (const std::int64_t index : indexes) {
        const std::vector<bin>& counts = bins_.at(index);
        // The product can leave 64 bits at the ends of the range: index -9223372036855 with a
        // width of 1000000 gives -9223372036855000000, which is passed on as INT64_MIN.
        const __int128 start = static_cast<__int128>(index) * width_;
        const std::int64_t start64 = start > INT64_MAX   ? INT64_MAX
                                     : start < INT64_MIN ? INT64_MIN
                                                         : static_cast<std::int64_t>(start);
        for (std::size_t id = 0; id < counts.size(); ++id) {
            if (counts[id].packets > 0) visit(start64, static_cast<label_id>(id), counts[id]);
        }
    }
}

// Must keep the test of for_each_bin, so that the number equals its visits; the order does not
// matter here.
std::size_t label_statistics::bin_rows() const {
    std::size_t rows = 0;
    for (const auto& [index, counts] : bins_) {
        for (const bin& b : counts) rows += b.packets > 0 ? 1 : 0;
    }
    return rows;
}
