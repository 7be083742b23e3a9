// Link-layer decoding: the bytes of one record, of a given link type, into a libtins PDU
// chain. The pass and the fuzzer decode through here, so that link-layer support lives in
// one place.
#ifndef PCAPSTATS_LINK_LAYER_H
#define PCAPSTATS_LINK_LAYER_H

#include <tins/tins.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "decode/packet_view.h"

// Whether records of this link type (a DLT value, as pcap_datalink reports it) can be
// decoded.
bool supported_link_type(int dlt);

// "276 (LINUX_SLL2, Linux cooked v2)" and the like.
std::string describe_link_type(int dlt);

// A record decoded into a PDU chain, with its size as the dissection counts it: the size
// of the chain plus any link-header bytes the chain does not represent, or, when a layer
// was rejected, the bytes given. The size is taken before VLAN tags are removed, so a
// tagged frame keeps its whole size.
struct decoded_packet {
    std::unique_ptr<Tins::PDU> pdu;  // null when the outermost header cannot be parsed
    std::uint32_t size = 0;
    // The bytes given from the first IPv4 or IPv6 header on; 0 when there is none. They
    // start `network_at` bytes into the record: most often they run to its end, but a link
    // header may hold the packet as one attribute among others (NFLOG).
    std::uint32_t network_bytes = 0;
    std::uint32_t network_at = 0;
    // The IPv4 or IPv6 layer inside `pdu` whose addresses count, or null: the outermost
    // layer or the one right inside it, or the layer under an 802.11 data frame's LLC/SNAP
    // header or under a PPPoE session's PPP header.
    const Tins::PDU* network = nullptr;
    // Why `network` is null.
    packet_view::no_ip_cause cause = packet_view::no_ip_cause::none;
    // The sender's and receiver's MAC addresses of an 802.11 data frame (its addresses 2 and
    // 1); Ethernet II frames carry theirs in `pdu`.
    bool has_mac = false;
    std::array<std::uint8_t, 6> mac_src{};
    std::array<std::uint8_t, 6> mac_dst{};
};

// Decodes `size` bytes of link type `link_type` as libtins would. Where libtins rejects a
// layer below the outermost header (cut short, a length past the bytes given, a malformed
// option), that layer becomes a Tins::RawPDU of the bytes it was given, or no PDU when it
// was given none, and the layers above it stay; an IPv6 payload shorter than its payload
// length keeps what there is. With `see_through_vlan`, 802.1Q and 802.1ad tags right
// after an Ethernet header are removed from the chain. Never throws for what the bytes hold:
// a damaged outermost header leaves `pdu` null.
decoded_packet decode_link_layer(int link_type, const std::uint8_t* data, std::uint32_t size,
                                 bool see_through_vlan);

#endif  // PCAPSTATS_LINK_LAYER_H
