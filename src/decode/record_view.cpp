#include "decode/record_view.h"

#include <array>
#include <cstring>

#include "common/wire_format.h"
#include "decode/chain_view.h"
#include "decode/link_layer.h"
#include "decode/plain_frame.h"

namespace {

// The record's own fields, everything else as in a fresh view.
void start_view(const capture_record& record, packet_view& view) {
    view = packet_view{};
    view.timestamp = record.timestamp;
    view.captured_length = record.caplen;
    view.wire_length = record.len;
    view.cut = record.len > record.caplen;
}

// The view of the outermost layers: the plain-frame reader's, or the decoded chain's.
bool view_outer(const capture_record& record, const view_settings& settings, packet_view& view) {
    start_view(record, view);
    std::uint32_t chain_size = 0;
    bool decoded = true;
    if (const std::optional<std::uint32_t> plain = read_plain_frame(
            record.link_type, record.data, record.caplen, settings.checksums, view)) {
        chain_size = *plain;
    } else {
        // The plain-frame reader may have filled part of the view.
        start_view(record, view);
        const decoded_packet packet = decode_link_layer(record.link_type, record.data,
                                                        record.caplen, settings.see_through_vlan);
        if (packet.pdu) {
            view_decoded(packet, record.data + record.caplen - packet.network_bytes,
                         settings.checksums, settings.mode, view);
            chain_size = packet.size;
        } else {
            decoded = false;
            view.cause = packet.cause;
        }
    }
    if (view.cut) {
        view.size = record.len;
    } else {
        view.size = decoded ? chain_size : record.caplen;
    }
    return decoded;
}

// The IP packet at `offset` of the record as its network layer: the view of those bytes as
// a raw-IP record, with the record's own size, lengths and time, and the MAC addresses
// given (null: the outer view's). False, and `view` as it was, when it cannot be decoded.
bool view_packet_at(const capture_record& record, std::uint32_t offset,
                    const view_settings& settings, const std::array<std::uint8_t, 6>* mac_src,
                    const std::array<std::uint8_t, 6>* mac_dst, packet_view& view) {
    capture_record inner = record;
    inner.data = record.data + offset;
    inner.caplen = record.caplen - offset;
    inner.len = record.len > offset ? record.len - offset : inner.caplen;
    inner.link_type = wire::kDltRaw;
    view_settings inside = settings;
    inside.see_through_vlan = true;
    packet_view packet;
    if (!view_outer(inner, inside, packet) || packet.network == packet_view::network_kind::none) {
        return false;
    }
    packet.timestamp = view.timestamp;
    packet.captured_length = view.captured_length;
    packet.wire_length = view.wire_length;
    packet.cut = view.cut;
    packet.size = view.size;
    if (mac_src != nullptr) {
        packet.has_mac = true;
        packet.mac_src = *mac_src;
        packet.mac_dst = *mac_dst;
    } else {
        packet.has_mac = view.has_mac;
        packet.mac_src = view.mac_src;
        packet.mac_dst = view.mac_dst;
    }
    view = packet;
    return true;
}

}  // namespace

bool view_record(const capture_record& record, const view_settings& settings, packet_view& view,
                 tunnel_path* tunnels) {
    const bool decoded = view_outer(record, settings, view);
    if (view.cause == packet_view::no_ip_cause::no_ip_layer) {
        if (const std::uint32_t at = snap_ip_offset(record.link_type, record.data, record.caplen)) {
            std::array<std::uint8_t, 6> src, dst;
            std::memcpy(dst.data(), record.data, 6);
            std::memcpy(src.data(), record.data + 6, 6);
            view_packet_at(record, at, settings, &src, &dst, view);
        }
    }
    if (tunnels == nullptr) {
        return decoded;
    }
    tunnels->depth = 0;
    if (!may_carry_tunnel(view) || !find_tunnels(record.link_type, record.data, record.caplen,
                                                 settings.see_through_vlan, *tunnels)) {
        return decoded;
    }
    if (settings.see_through_tunnels &&
        !view_packet_at(record, tunnels->ip_offset, settings,
                        tunnels->has_mac ? &tunnels->mac_src : nullptr,
                        tunnels->has_mac ? &tunnels->mac_dst : nullptr, view)) {
        tunnels->depth = 0;
    }
    return decoded;
}
