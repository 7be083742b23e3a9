/*
 * Turns captured bytes into chains of libtins layers, keeping what can be read when libtins throws
 * on part of a chain. The two dispatchers, by ethertype and by IP protocol number, first let
 * libtins parse everything from a layer inward. Only when that throws do they pick a tolerant
 * parser, which reads one header alone and passes the bytes after it back to a dispatcher, so the
 * recursion goes one header deeper each time. A null result from a tolerant parser means its
 * header was rejected, and the dispatcher then keeps those bytes as a raw payload. Ownership moves
 * inward to outward through enclose.
 */
#include "decode/tolerant_layers.h"

#include <tins/detail/pdu_helpers.h>

#include <algorithm>
#include <vector>

namespace {

using namespace wire;

// The fixed part of an authentication header: next header, length, reserved, SPI and sequence
// number.
constexpr std::uint32_t kAhMinHeader = 12;

pdu_ptr ah_tolerant(const std::uint8_t* data, std::uint32_t size) {
    if (size < kAhMinHeader) {
        return nullptr;
    }
    // The length byte counts 4-byte words less two: a value of 4 gives 4 * (4 + 2) = 24 bytes.
    const std::uint32_t header_size = 4 * (data[1] + 2u);
    if (header_size > size) {
        return nullptr;
    }
    pdu_ptr header = header_alone<Tins::IPSecAH>(data, header_size);
    if (!header) {
        return nullptr;
    }
    return enclose(std::move(header),
                   inner_by_ip_protocol(data[0], data + header_size, size - header_size));
}

// The ethertype follows the two bytes of tag control. Stacked tags come back here through
// inner_by_ethertype, one tag per call.
pdu_ptr dot1q_tolerant(const std::uint8_t* data, std::uint32_t size) {
    return ethertype_header_tolerant<Tins::Dot1Q>(data, size, kDot1qHeader, 2);
}

// Whether libtins read a header of `ip6` as an extension header that the walk does not read.
bool walked_past_extensions(const Tins::IPv6& ip6) {
    for (const Tins::IPv6::ext_header& header : ip6.headers()) {
        if (!ipv6_extension(header.option())) {
            return true;
        }
    }
    return false;
}

}  // namespace

pdu_ptr raw_payload(const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    return std::make_unique<Tins::RawPDU>(data, size);
}

pdu_ptr enclose(pdu_ptr outer, pdu_ptr inner) {
    // The outer layer takes ownership of the inner one; with a null inner it stays the last layer
    // of the chain.
    if (inner) {
        outer->inner_pdu(inner.release());
    }
    return outer;
}

pdu_ptr ipv4_tolerant(const std::uint8_t* data, std::uint32_t size) {
    // The low nibble counts 4-byte words, so 0x45 gives 20 bytes. The size is tested first because
    // an empty buffer has no first byte to read.
    const std::uint32_t header_size = size > 0 ? (data[0] & 0x0Fu) * 4 : 0;
    if (size < kIpv4MinHeader || header_size < kIpv4MinHeader || header_size > size) {
        return nullptr;
    }
    pdu_ptr header = header_alone<Tins::IP>(data, header_size);
    if (!header) {
        return nullptr;
    }
    // As libtins limits the payload: to the total length unless that is 0 (segmentation
    // offload) or below the header.
    std::uint32_t payload = size - header_size;
    const std::uint16_t total = be16(data + 2);
    if (total != 0 && total >= header_size) {
        // With 60 bytes captured, a 20-byte header and a total length of 46, the payload is
        // min(40, 26) = 26 bytes and the 14 bytes of padding are left out.
        payload = std::min<std::uint32_t>(payload, total - header_size);
    }
    const std::uint8_t* inside = data + header_size;
    // A fragment holds only part of the inner packet, so its bytes stay raw instead of being
    // parsed by protocol. The flag has to be read before the header is moved from.
    if (static_cast<const Tins::IP&>(*header).is_fragmented()) {
        return enclose(std::move(header), raw_payload(inside, payload));
    }
    return enclose(std::move(header), inner_by_ip_protocol(data[9], inside, payload));
}

pdu_ptr ipv6_tolerant(const std::uint8_t* data, std::uint32_t size) {
    if (size < kIpv6Header) {
        return nullptr;
    }
    const ipv6_extensions walk = walk_ipv6_extensions(data, size);
    // The fixed header and the extension headers captured whole, with a payload length that
    // holds exactly them, so that libtins reads them and nothing else; the field is set back
    // after.
    std::vector<std::uint8_t> headers(data, data + walk.end);
    // walk.end counts from the start of the fixed header, so this is the length of the extension
    // headers alone.
    const std::uint32_t extensions = walk.end - kIpv6Header;
    // The payload length field written below has only 16 bits.
    if (extensions > 0xFFFF) {
        return nullptr;
    }
    // Written to the copy in network order, leaving the captured bytes untouched: 8 bytes of
    // extensions give 0 and 8.
    headers[4] = static_cast<std::uint8_t>(extensions >> 8);
    headers[5] = static_cast<std::uint8_t>(extensions & 0xFF);
    pdu_ptr header = header_alone<Tins::IPv6>(headers.data(), walk.end);
    if (!header) {
        return nullptr;
    }
    const std::uint16_t payload_length = be16(data + 4);
    static_cast<Tins::IPv6&>(*header).payload_length(payload_length);

    const std::uint8_t* inside = data + walk.end;
    std::uint32_t payload = size - walk.end;
    // The walk stopped at an extension header the capture cuts short, so no protocol is known for
    // the rest.
    if (walk.cut) {
        return enclose(std::move(header), raw_payload(inside, payload));
    }
    // What the payload length holds beyond the extension headers, when the capture holds more
    // (an Ethernet frame's padding); a length of 0 or one within the extensions holds no limit.
    if (payload_length > extensions) {
        // With a payload length of 28, 8 bytes of extensions and 26 bytes left after them, min(26,
        // 20) keeps 20.
        payload = std::min<std::uint32_t>(payload, payload_length - extensions);
    }
    if (walk.fragment) {
        return enclose(std::move(header), raw_payload(inside, payload));
    }
    return enclose(std::move(header), inner_by_ip_protocol(walk.next, inside, payload));
}

pdu_ptr inner_by_ethertype(std::uint16_t type, const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    // The last argument makes libtins return a raw layer for a type it does not know, so the
    // switch below is reached only when parsing threw.
    try {
        return pdu_ptr(Tins::Internals::pdu_from_flag(
            static_cast<Tins::Constants::Ethernet::e>(type), data, size, true));
    } catch (const Tins::exception_base&) {
    }
    pdu_ptr layer;
    switch (type) {
        case kEtherIpv4:
            layer = ipv4_tolerant(data, size);
            break;
        case kEtherIpv6:
            layer = ipv6_tolerant(data, size);
            break;
        case kEtherVlan:
        case kEtherQinq:
        case kEtherQinqOld:
            layer = dot1q_tolerant(data, size);
            break;
        default:
            break;
    }
    return layer ? std::move(layer) : raw_payload(data, size);
}

pdu_ptr inner_by_ip_protocol(std::uint8_t protocol, const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    try {
        return pdu_ptr(Tins::Internals::pdu_from_flag(static_cast<Tins::Constants::IP::e>(protocol),
                                                      data, size, true));
    } catch (const Tins::exception_base&) {
    }
    // A protocol without a case here ends as raw bytes: a TCP header cut to 10 bytes makes libtins
    // throw and becomes a 10-byte payload.
    pdu_ptr layer;
    switch (protocol) {
        case kProtoIpv4:
            layer = ipv4_tolerant(data, size);
            break;
        case kProtoIpv6:
            layer = ipv6_tolerant(data, size);
            break;
        case kProtoAh:
            layer = ah_tolerant(data, size);
            break;
        default:
            break;
    }
    return layer ? std::move(layer) : raw_payload(data, size);
}

bool is_network_layer(const Tins::PDU* pdu) {
    return pdu != nullptr &&
           (pdu->pdu_type() == Tins::PDU::IP || pdu->pdu_type() == Tins::PDU::IPv6);
}

void end_ipv6_walk(pdu_ptr& chain, const std::uint8_t* ip_at, std::uint32_t ip_bytes) {
    Tins::PDU* outer = nullptr;
    Tins::PDU* ip = chain.get();
    // Stops at the outermost network layer and remembers its parent, whose link must change if
    // that layer is replaced.
    while (ip != nullptr && !is_network_layer(ip)) {
        outer = ip;
        ip = ip->inner_pdu();
    }
    if (ip == nullptr || ip->pdu_type() != Tins::PDU::IPv6 ||
        !walked_past_extensions(static_cast<const Tins::IPv6&>(*ip))) {
        return;
    }
    pdu_ptr again = ipv6_tolerant(ip_at, ip_bytes);
    if (!again) {
        return;  // libtins read its header: so does the tolerant parser
    }
    if (outer != nullptr) {
        outer->inner_pdu(again.release());  // frees the layer libtins made
    } else {
        chain = std::move(again);
    }
}

pdu_ptr network_layer(bool ipv6, const std::uint8_t* data, std::uint32_t size) {
    try {
        if (!ipv6) {
            return std::make_unique<Tins::IP>(data, size);
        }
        auto ip6 = std::make_unique<Tins::IPv6>(data, size);
        // A packet read past such a header is dropped and parsed again below, on the same path as
        // one libtins rejected.
        if (!walked_past_extensions(*ip6)) {
            return ip6;
        }
    } catch (const Tins::exception_base&) {
    }
    return ipv6 ? ipv6_tolerant(data, size) : ipv4_tolerant(data, size);
}

pdu_ptr ip_packet(const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    // The high nibble of the first byte: 0x45 gives 4 and 0x60 gives 6.
    const unsigned version = data[0] >> 4;
    if (version != 4 && version != 6) {
        return nullptr;
    }
    return network_layer(version == 6, data, size);
}
