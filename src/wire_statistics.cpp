/*
 * Passes each packet on to file totals, time bins, hosts and flows. A packet without a network
 * layer reaches the totals and the bins only. For the others the host table gives the ids first,
 * and its first-seen answers then go back to the bins.
 */
#include "wire_statistics.h"

wire_statistics::wire_statistics(const wire_settings& settings)
    : flows(settings.timeouts), bins(settings.bin_width, settings.checksums) {
    info.bin_width = settings.bin_width;
    info.flow_idle = settings.timeouts.idle;
    info.flow_active = settings.timeouts.active;
}

void wire_statistics::add(const packet_view& view) {
    info.count(view);
    if (view.network == packet_view::network_kind::none) {
        bins.add(view, 0, 0);
        return;
    }
    const std::int64_t ts = view.timestamp.count();
    const host_table::id src = hosts.source(view);
    const host_table::id dst = hosts.destination(view);
    bins.add(view, src, dst);
    const host_table::firsts firsts = hosts.count(src, dst, view.wire_length, ts);
    if (firsts.first_sent) bins.new_source(ts);
    if (firsts.first_received) bins.new_destination(ts);

    const flow_table::outcome out = flows.add(view, src, dst);
    const bool ports = view.transport == packet_view::transport_kind::tcp ||
                       view.transport == packet_view::transport_kind::udp;
    if (out.started) {
        hosts.flow_started(out.f->src, out.f->dst);
        bins.flow_started(ts);
        if (ports) hosts.sent_to_port(src, view.ip_protocol, view.dport);
    } else if (out.first_backward && ports) {
        // The first packet back counts its own destination port: a flow from 40000 to 443 gives
        // 443 to its starter and 40000 to the answering host.
        hosts.sent_to_port(src, view.ip_protocol, view.dport);
    }
}

void wire_statistics::finish() {
    flows.finish();
    bins.finish();
    hosts.end_pass();
}
