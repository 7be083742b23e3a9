/*
 * Parses an Ethernet frame into a libtins chain, then searches or reshapes that chain. Parsing
 * hands the whole frame to libtins first and turns to the tolerant builders only when libtins
 * throws, so a bad inner layer does not cost the outer ones. The searches for IP recognise a PPPoE
 * session only in the form decode_pppoe_session gives it, so that call has to come before them.
 */
#include "decode/ethernet.h"

#include <tins/detail/pdu_helpers.h>

#include "common/wire_format.h"
#include "decode/serial_links.h"

namespace {

using namespace wire;

constexpr std::uint16_t kPppoeSession = 0x8864;
constexpr std::uint8_t kLlcSnap = 0xAA;
constexpr std::uint8_t kLlcUnnumbered = 0x03;

pdu_ptr ethernet_ii_tolerant(const std::uint8_t* data, std::uint32_t size) {
    return ethertype_header_tolerant<Tins::EthernetII>(data, size, kEthernetHeader, 12);
}

pdu_ptr dot3_tolerant(const std::uint8_t* data, std::uint32_t size) {
    return fixed_header_tolerant<Tins::Dot3>(data, size, kEthernetHeader, llc_tolerant);
}

// The IP layer at `pdu`, or in the PPPoE session at `pdu` (as decode_pppoe_session left it).
const Tins::PDU* ip_at_or_in_session(const Tins::PDU* pdu) {
    if (is_network_layer(pdu)) {
        return pdu;
    }
    if (pdu != nullptr && pdu->pdu_type() == Tins::PDU::PPPOE) {
        const Tins::PDU* ppp = pdu->inner_pdu();
        // A raw layer with a network layer inside it is the PPP header that decode_pppoe_session
        // split off. A session it left alone has its raw payload with nothing inside, and yields
        // null.
        if (ppp != nullptr && ppp->pdu_type() == Tins::PDU::RAW &&
            is_network_layer(ppp->inner_pdu())) {
            return ppp->inner_pdu();
        }
    }
    return nullptr;
}

}  // namespace

pdu_ptr ethernet_chain(int, const std::uint8_t* data, std::uint32_t size) {
    // Checked here rather than by libtins, whose exception would cost a damaged record many
    // times what a decoded one costs.
    if (size < kEthernetHeader) {
        return nullptr;
    }
    // Kept for the fallback too, so that both attempts read the frame as the same kind.
    const bool dot3 = Tins::Internals::is_dot3(data, size);
    try {
        if (dot3) {
            return std::make_unique<Tins::Dot3>(data, size);
        }
        return std::make_unique<Tins::EthernetII>(data, size);
    } catch (const Tins::exception_base&) {
    }
    // A layer libtins rejects: the layers above it still count.
    return dot3 ? dot3_tolerant(data, size) : ethernet_ii_tolerant(data, size);
}

pdu_ptr llc_tolerant(const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    try {
        return std::make_unique<Tins::LLC>(data, size);
    } catch (const Tins::exception_base&) {
    }
    // Both low bits of the control byte set mean the unnumbered format: 0x03 gives a header of 3
    // bytes, 0x00 one of 4. With fewer than 3 bytes the control byte is not read, and the size
    // check below turns them into raw payload.
    const std::uint32_t header_size = size >= 3 && (data[2] & 0x03) == 0x03 ? 3 : 4;
    if (size < header_size) {
        return raw_payload(data, size);
    }
    pdu_ptr header = header_alone<Tins::LLC>(data, header_size);
    if (!header) {
        return raw_payload(data, size);
    }
    return enclose(std::move(header), raw_payload(data + header_size, size - header_size));
}

bool snap_carries_ethertype(std::uint8_t dsap, std::uint8_t ssap, std::uint8_t control,
                            std::uint32_t org_code) {
    // RFC 1042's organisation code, or 802.1H's.
    return dsap == kLlcSnap && ssap == kLlcSnap && control == kLlcUnnumbered &&
           (org_code == 0 || org_code == 0xF8);
}

bool is_snap_ip(const std::uint8_t* snap) {
    // There is no size parameter, so the caller must have made sure that 8 bytes are there. AA AA
    // 03 00 00 00 08 00 gives organisation code 0 and type 0x0800, which is IPv4.
    const std::uint32_t org_code = static_cast<std::uint32_t>(snap[3]) << 16 |
                                   static_cast<std::uint32_t>(snap[4]) << 8 | snap[5];
    const std::uint16_t type = be16(snap + 6);
    return snap_carries_ethertype(snap[0], snap[1], snap[2], org_code) &&
           (type == kEtherIpv4 || type == kEtherIpv6);
}

void decode_pppoe_session(Tins::PDU& outer) {
    if (outer.pdu_type() != Tins::PDU::ETHERNET_II) {
        return;
    }
    // Follows the ethertype through the tags, so that it ends as the one announcing the layer in
    // `pppoe`: 0x8100 on the Ethernet header, then 0x8864 on the tag. It tells a session from
    // PPPoE discovery, which has another ethertype.
    std::uint16_t type = static_cast<const Tins::EthernetII&>(outer).payload_type();
    Tins::PDU* pppoe = outer.inner_pdu();
    while (pppoe != nullptr && pppoe->pdu_type() == Tins::PDU::DOT1Q) {
        type = static_cast<const Tins::Dot1Q&>(*pppoe).payload_type();
        pppoe = pppoe->inner_pdu();
    }
    if (pppoe == nullptr || pppoe->pdu_type() != Tins::PDU::PPPOE || type != kPppoeSession ||
        static_cast<const Tins::PPPoE&>(*pppoe).code() != 0) {
        return;
    }
    Tins::PDU* inner = pppoe->inner_pdu();
    if (inner == nullptr || inner->pdu_type() != Tins::PDU::RAW) {
        return;
    }
    const Tins::RawPDU::payload_type& payload = static_cast<const Tins::RawPDU&>(*inner).payload();
    const auto bytes = static_cast<std::uint32_t>(payload.size());
    const link_header header = ppp_protocol_at(payload.data(), bytes, 0);
    if (header.kind != link_header::ip) {
        return;
    }
    pdu_ptr ip = ip_packet(payload.data() + header.offset, header.length);
    if (!ip) {
        return;
    }
    // `payload` refers into the old raw layer, so both new layers must be built before that layer
    // is replaced. With an offset of 2, the first two bytes become the raw PPP header and the IP
    // layer goes inside it. The chain then owns both.
    pdu_ptr ppp =
        enclose(std::make_unique<Tins::RawPDU>(payload.data(), header.offset), std::move(ip));
    pppoe->inner_pdu(ppp.release());  // frees the raw payload
}

const Tins::PDU* network_layer_of(const Tins::PDU& outer) {
    if (is_network_layer(&outer)) {
        return &outer;
    }
    // Looks only one layer down, so IP behind VLAN tags is not found until strip_vlan_tags has
    // removed them.
    return ip_at_or_in_session(outer.inner_pdu());
}

bool ip_behind_vlan_tags(const Tins::PDU& outer) {
    const Tins::PDU* pdu = outer.inner_pdu();
    // An untagged frame gives false even when it carries IP, since at least one tag is required.
    if (pdu == nullptr || pdu->pdu_type() != Tins::PDU::DOT1Q) {
        return false;
    }
    while (pdu != nullptr && pdu->pdu_type() == Tins::PDU::DOT1Q) {
        pdu = pdu->inner_pdu();
    }
    return ip_at_or_in_session(pdu) != nullptr;
}

void strip_vlan_tags(Tins::PDU& outer) {
    while (outer.inner_pdu() != nullptr && outer.inner_pdu()->pdu_type() == Tins::PDU::DOT1Q) {
        Tins::PDU* tag = outer.inner_pdu();
        // Detached first, because freeing the tag would otherwise free the layers inside it as
        // well. With two stacked tags the second becomes the inner layer here and goes in the next
        // round.
        Tins::PDU* inside = tag->release_inner_pdu();
        outer.inner_pdu(inside);  // frees the tag
    }
}
