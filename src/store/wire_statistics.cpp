#include "store/wire_statistics.h"

wire_statistics::wire_statistics(const wire_settings& settings)
    : flows(settings.timeouts), bins(settings.bin_width, settings.checksums) {
    info.bin_width = settings.bin_width;
    info.flow_idle = settings.timeouts.idle;
    info.flow_active = settings.timeouts.active;
}

void wire_statistics::add(const packet_view& view, label_statistics::label_id label) {
    info.count(view);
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

    const bool started = flows.add(view, src, dst, label);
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
    hosts.count_peers_and_ports(flows);
    if (labels) labels->finish();
}
