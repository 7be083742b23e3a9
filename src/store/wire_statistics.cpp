/*
 * Feeds each decoded record through the tables in one pass. Addresses become host ids first, and
 * those ids key the bins, flows and labels; what the hosts and flows report as new then drives
 * further counts. add runs once per record, and finish once after the last.
 */
#include "store/wire_statistics.h"

wire_statistics::wire_statistics(const wire_settings& settings)
    : flows(settings.timeouts), bins(settings.bin_width, settings.checksums) {
    info.bin_width = settings.bin_width;
    info.flow_idle = settings.timeouts.idle;
    info.flow_active = settings.timeouts.active;
}

std::uint32_t tunnel_table::id_of(const tunnel_path& path) {
    std::string key(reinterpret_cast<const char*>(path.kinds.data()), path.depth);
    key += static_cast<char>(path.outer_network);
    // The endpoints in one order, so that both directions of a flow share the tunnel.
    const std::size_t bytes = path.outer_network == packet_view::network_kind::ipv4 ? 4 : 16;
    std::string a(reinterpret_cast<const char*>(path.outer_src.data()), bytes);
    std::string b(reinterpret_cast<const char*>(path.outer_dst.data()), bytes);
    if (b < a) a.swap(b);
    key += a;
    key += b;
    // The id is the list's size plus one before the push, so the first path gets 1 and its text
    // sits at kinds_[0]; a known key keeps its id.
    const auto [it, inserted] = ids_.emplace(std::move(key), kinds_.size() + 1);
    if (inserted) kinds_.push_back(path.kinds_text());
    return it->second;
}

void wire_statistics::add(const packet_view& view, const tunnel_path* tunnel,
                          label_statistics::label_id label) {
    info.count(view);
    // Without a network layer there are no addresses, so hosts and flows are skipped and the bins
    // get 0 for both ids.
    if (view.network == packet_view::network_kind::none) {
        bins.add(view, 0, 0);
        if (labels) labels->add(view, label);
        return;
    }
    const std::int64_t ts = view.timestamp.count();
    const host_table::id src = hosts.source(view);
    const host_table::id dst = hosts.destination(view);
    bins.add(view, src, dst);
    const host_table::firsts firsts = hosts.count(src, dst, view.wire_length, ts);
    if (firsts.first_sent) bins.new_source(ts);
    if (firsts.first_received) bins.new_destination(ts);

    const bool started =
        flows.add(view, src, dst, tunnel != nullptr ? tunnels.id_of(*tunnel) : 0, label);
    // Only a record that opens a flow counts here, so later ones add none.
    if (started) {
        hosts.flow_started(src, dst);
        bins.flow_started(ts);
    }
    if (labels) labels->add(view, label, src, dst, started);
}

void wire_statistics::finish() {
    hosts.end_pass();
    flows.finish();
    bins.finish();
    // Needs the flows already ended above.
    hosts.count_peers_and_ports(flows);
    if (labels) labels->finish();
}
