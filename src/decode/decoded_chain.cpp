/*
 * Turns parsed PDUs into decoded_packet records that own their chain and point at the network
 * layer inside it. decoded_chain takes a chain that is already parsed, while decode_behind_header
 * starts from a link_header and builds the chain around the IP packet, or falls back to raw bytes.
 * Sizes include link bytes the chain itself does not show.
 */
#include "decode/decoded_chain.h"

#include "common/wire_format.h"
#include "decode/ethernet.h"

decoded_packet undecoded() {
    decoded_packet decoded;
    decoded.cause = packet_view::no_ip_cause::undecoded;
    return decoded;
}

decoded_packet without_network_layer(const std::uint8_t* data, std::uint32_t size) {
    decoded_packet decoded;
    decoded.pdu = std::make_unique<Tins::RawPDU>(data, size);
    decoded.size = size;
    decoded.cause = packet_view::no_ip_cause::no_ip_layer;
    return decoded;
}

decoded_packet around_network_layer(pdu_ptr ip, std::uint32_t ip_at, std::uint32_t ip_bytes,
                                    const std::uint8_t* data, std::uint32_t size) {
    decoded_packet decoded;
    // Bytes around the IP packet count as captured, the packet by its parsed size: 64 bytes, 60 of
    // them handed to the IP parser, and a packet of size 52 give 56. `ip_bytes` must not exceed
    // `size`.
    decoded.size = size - ip_bytes + ip->size();
    decoded.network_bytes = ip_bytes;
    // Borrowed before the moves below empty `ip`; the chain in `pdu` keeps the packet alive.
    decoded.network = ip.get();
    if (ip_at == 0) {
        decoded.pdu = std::move(ip);
    } else {
        decoded.pdu = enclose(std::make_unique<Tins::RawPDU>(data, ip_at), std::move(ip));
    }
    return decoded;
}

std::uint32_t bytes_from_network_layer(const Tins::PDU& outer, std::uint32_t bytes_not_in_chain,
                                       std::uint32_t size) {
    std::uint32_t offset = bytes_not_in_chain;
    for (const Tins::PDU* pdu = &outer; pdu != nullptr; pdu = pdu->inner_pdu()) {
        const Tins::PDU::PDUType type = pdu->pdu_type();
        if (type == Tins::PDU::IP || type == Tins::PDU::IPv6) {
            // An Ethernet header and one VLAN tag put IP at 18, so a 118-byte record gives 100.
            return offset <= size ? size - offset : 0;
        }
        offset += pdu->header_size();
    }
    return 0;
}

decoded_packet decoded_chain(pdu_ptr pdu, const std::uint8_t* data, std::uint32_t size,
                             std::uint32_t bytes_not_in_chain, bool see_through_vlan) {
    decoded_packet decoded;
    if (!pdu) {
        decoded.cause = packet_view::no_ip_cause::undecoded;
        return decoded;
    }
    const std::uint32_t ip_bytes = bytes_from_network_layer(*pdu, bytes_not_in_chain, size);
    end_ipv6_walk(pdu, data + size - ip_bytes, ip_bytes);
    // Taken before the PPPoE and VLAN steps, so what they change in the chain does not alter the
    // record's size.
    decoded.size = pdu->size() + bytes_not_in_chain;
    decode_pppoe_session(*pdu);
    // Measured again because the PPPoE step may reveal an IP packet, and before tags are stripped,
    // since their bytes belong to the offset.
    decoded.network_bytes = bytes_from_network_layer(*pdu, bytes_not_in_chain, size);
    const bool tagged_ip = !see_through_vlan && ip_behind_vlan_tags(*pdu);
    if (see_through_vlan) {
        strip_vlan_tags(*pdu);
    }
    decoded.network = network_layer_of(*pdu);
    if (decoded.network == nullptr) {
        decoded.cause = tagged_ip ? packet_view::no_ip_cause::vlan_tagged
                                  : packet_view::no_ip_cause::no_ip_layer;
    }
    decoded.pdu = std::move(pdu);
    return decoded;
}

link_header ip_from(std::uint32_t offset, std::uint32_t end) {
    return {link_header::ip, offset, end - offset};
}

link_header no_ip() {
    return {link_header::no_ip, 0, 0};
}

link_header ip_by_ethertype_at(const std::uint8_t* data, std::uint32_t size, std::uint32_t at) {
    // The first test keeps the unsigned `size - at` from wrapping.
    if (size < at || size - at < 2) {
        return {};
    }
    const std::uint16_t type = wire::be16(data + at);
    return type == wire::kEtherIpv4 || type == wire::kEtherIpv6 ? ip_from(at + 2, size) : no_ip();
}

decoded_packet decode_behind_header(const link_header& header, const std::uint8_t* data,
                                    std::uint32_t size) {
    if (header.kind == link_header::damaged) {
        return undecoded();
    }
    // A packet that ip_packet returns as null ends up like no_ip: the record counts whole as raw
    // bytes.
    pdu_ptr ip =
        header.kind == link_header::ip ? ip_packet(data + header.offset, header.length) : nullptr;
    return ip ? around_network_layer(std::move(ip), header.offset, header.length, data, size)
              : without_network_layer(data, size);
}
