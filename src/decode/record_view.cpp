#include "decode/record_view.h"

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

}  // namespace

bool view_record(const capture_record& record, const view_settings& settings, packet_view& view) {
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
