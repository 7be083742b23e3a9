// The layers inside a link header, parsed the way libtins parses them and, where libtins
// rejects one, tolerantly. libtins parses a chain in one go and rejects all of it when any
// layer is cut short, has a length field past the captured bytes or a malformed option.
// What was captured still counts: a layer is parsed the way libtins parses it, and when that
// throws, its header alone is parsed and the layer inside it the same way; a layer whose own
// header is rejected becomes a raw payload of the bytes it was given (none when given none).
//
// Every family of link types reaches the layers inside its header through here, by
// ethertype or by IP protocol number: a new encapsulation is one case of
// inner_by_ethertype or inner_by_ip_protocol and a tolerant parser of its header.
#ifndef PCAPSTATS_TOLERANT_LAYERS_H
#define PCAPSTATS_TOLERANT_LAYERS_H

#include <tins/tins.h>

#include <cstdint>
#include <memory>

#include "common/wire_format.h"

using pdu_ptr = std::unique_ptr<Tins::PDU>;

// The bytes as one raw layer; null when there are none.
pdu_ptr raw_payload(const std::uint8_t* data, std::uint32_t size);

// `outer` with `inner` inside it.
pdu_ptr enclose(pdu_ptr outer, pdu_ptr inner);

// `Layer` parsed from its header bytes alone; null when libtins rejects them.
template <class Layer>
pdu_ptr header_alone(const std::uint8_t* data, std::uint32_t header_size) {
    try {
        return std::make_unique<Layer>(data, header_size);
    } catch (const Tins::exception_base&) {
        return nullptr;
    }
}

// The layer an Ethernet type announces, as libtins parses it, or by the rules above; null
// when given no bytes.
pdu_ptr inner_by_ethertype(std::uint16_t type, const std::uint8_t* data, std::uint32_t size);
// The layer an IP protocol number announces, likewise; 4 is IP in IP.
pdu_ptr inner_by_ip_protocol(std::uint8_t protocol, const std::uint8_t* data, std::uint32_t size);

// `Layer` from a header of `header_size` bytes, with what `inner` makes of the rest inside
// it; null when the bytes do not hold the header or libtins rejects it.
template <class Layer, class Inner>
pdu_ptr fixed_header_tolerant(const std::uint8_t* data, std::uint32_t size,
                              std::uint32_t header_size, Inner inner) {
    if (size < header_size) {
        return nullptr;
    }
    pdu_ptr header = header_alone<Layer>(data, header_size);
    if (!header) {
        return nullptr;
    }
    return enclose(std::move(header), inner(data + header_size, size - header_size));
}

// A header of `header_size` bytes whose ethertype stands at `type_at`, and the layer that
// type announces.
template <class Layer>
pdu_ptr ethertype_header_tolerant(const std::uint8_t* data, std::uint32_t size,
                                  std::uint32_t header_size, std::uint32_t type_at) {
    return fixed_header_tolerant<Layer>(
        data, size, header_size, [&](const std::uint8_t* inside, std::uint32_t left) {
            return inner_by_ethertype(wire::be16(data + type_at), inside, left);
        });
}

// The tolerant parsers of the network layers: the header parsed alone and the layer inside
// it by the rules above; null when the header itself is rejected.
pdu_ptr ipv4_tolerant(const std::uint8_t* data, std::uint32_t size);
pdu_ptr ipv6_tolerant(const std::uint8_t* data, std::uint32_t size);

// libtins reads ESP and no next header as IPv6 extension headers and parses what follows
// them as the layer their first byte would announce (wire_format.h). The first IP layer of
// `chain`, when libtins parsed it so, is parsed again by ipv6_tolerant from its `ip_bytes`
// bytes at `ip_at`: its walk ends at that header, which holds the layer inside it.
void end_ipv6_walk(pdu_ptr& chain, const std::uint8_t* ip_at, std::uint32_t ip_bytes);

// Whether `pdu` is an IPv4 or IPv6 layer.
bool is_network_layer(const Tins::PDU* pdu);

// An IPv4 or IPv6 packet as libtins parses it, or by the rules above when libtins rejects
// it; null when its header is rejected.
pdu_ptr network_layer(bool ipv6, const std::uint8_t* data, std::uint32_t size);

// The same, the version nibble telling IPv4 from IPv6; null for any other version.
pdu_ptr ip_packet(const std::uint8_t* data, std::uint32_t size);

#endif  // PCAPSTATS_TOLERANT_LAYERS_H
