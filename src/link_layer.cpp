#include "link_layer.h"

#include <pcap/pcap.h>
#include <tins/detail/pdu_helpers.h>
#include <tins/loopback.h>
#include <tins/pktap.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "wire_format.h"

namespace {

using namespace wire;

constexpr std::uint32_t kSll2HeaderSize = 20;
constexpr std::uint32_t kSllHeaderSize = 16;

// An IP header without link layer: the version nibble tells IPv4 from IPv6.
Tins::PDU* decode_raw_ip(const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    switch (data[0] >> 4) {
        case 4:
            return new Tins::IP(data, size);
        case 6:
            return new Tins::IPv6(data, size);
        default:
            return nullptr;
    }
}

// Linux cooked v2 rewritten as the v1 header libtins knows: same protocol, packet type,
// hardware type and address, without the interface index. Empty when the header is cut.
std::vector<std::uint8_t> sll2_as_sll(const std::uint8_t* data, std::uint32_t size) {
    if (size < kSll2HeaderSize) {
        return {};
    }
    std::vector<std::uint8_t> v1(size - kSll2HeaderSize + kSllHeaderSize);
    v1[0] = 0;
    v1[1] = data[10];                  // packet type
    std::memcpy(&v1[2], &data[8], 2);  // ARPHRD type
    v1[4] = 0;
    v1[5] = data[11];                   // address length
    std::memcpy(&v1[6], &data[12], 8);  // address
    std::memcpy(&v1[14], &data[0], 2);  // protocol
    std::memcpy(&v1[16], data + kSll2HeaderSize, size - kSll2HeaderSize);
    return v1;
}

// Removes 802.1Q / 802.1ad tags that directly follow the outermost header.
void strip_vlan_tags(Tins::PDU& outer) {
    while (outer.inner_pdu() != nullptr && outer.inner_pdu()->pdu_type() == Tins::PDU::DOT1Q) {
        Tins::PDU* tag = outer.inner_pdu();
        Tins::PDU* inside = tag->release_inner_pdu();
        outer.inner_pdu(inside);  // frees the tag
    }
}
// --- Layers libtins rejects -------------------------------------------------------------
//
// libtins parses a chain in one go and rejects all of it when any layer is cut short, has
// a length field past the captured bytes or a malformed option. What was captured still
// counts: a layer is parsed the way libtins parses it, and when that throws, its header
// alone is parsed and the layer inside it the same way; a layer whose own header is
// rejected becomes a raw payload of the bytes it was given (none when given none).

using pdu_ptr = std::unique_ptr<Tins::PDU>;

constexpr std::uint32_t kIpv4MinHeader = 20;
constexpr std::uint32_t kIpv6Header = 40;
constexpr std::uint32_t kAhMinHeader = 12;
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::uint32_t kDot1qHeader = 4;
constexpr std::uint32_t kLoopbackHeader = 4;
constexpr std::uint32_t kLoopbackInet = 2;
constexpr std::uint32_t kLoopbackLlc = 26;

pdu_ptr raw_payload(const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    return std::make_unique<Tins::RawPDU>(data, size);
}

// `outer` with `inner` inside it.
pdu_ptr enclose(pdu_ptr outer, pdu_ptr inner) {
    if (inner) {
        outer->inner_pdu(inner.release());
    }
    return outer;
}

// `Layer` parsed from its header bytes alone; null when libtins rejects them.
template <class Layer>
pdu_ptr header_alone(const std::uint8_t* data, std::uint32_t header_size) {
    try {
        return std::make_unique<Layer>(data, header_size);
    } catch (const Tins::exception_base&) {
        return nullptr;
    }
}

pdu_ptr inner_by_ethertype(std::uint16_t type, const std::uint8_t* data, std::uint32_t size);
pdu_ptr inner_by_ip_protocol(std::uint8_t protocol, const std::uint8_t* data, std::uint32_t size);

// The tolerant parsers below parse the header of their layer alone and the layer inside it
// by the rules above; they return null when the header itself is rejected.

pdu_ptr ipv4_tolerant(const std::uint8_t* data, std::uint32_t size) {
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
        payload = std::min<std::uint32_t>(payload, total - header_size);
    }
    const std::uint8_t* inside = data + header_size;
    if (static_cast<const Tins::IP&>(*header).is_fragmented()) {
        return enclose(std::move(header), raw_payload(inside, payload));
    }
    return enclose(std::move(header), inner_by_ip_protocol(data[9], inside, payload));
}

pdu_ptr ipv6_tolerant(const std::uint8_t* data, std::uint32_t size) {
    if (size < kIpv6Header) {
        return nullptr;
    }
    // The extension headers that were wholly captured.
    std::uint8_t next = data[6];
    std::uint32_t offset = kIpv6Header;
    bool fragmented = false;
    bool extension_cut = false;
    while (ipv6_extension(next)) {
        const std::uint32_t left = size - offset;
        const std::uint32_t length = left >= 2 ? (data[offset + 1] + 1u) * 8 : 0;
        if (left < 2 || length > left) {
            extension_cut = true;
            break;
        }
        fragmented = fragmented || next == kIpv6Fragment;
        next = data[offset];
        offset += length;
    }
    // The fixed header and those extension headers, with a payload length that holds
    // exactly them, so that libtins reads them and nothing else; the field is set back after.
    std::vector<std::uint8_t> headers(data, data + offset);
    const std::uint32_t extensions = offset - kIpv6Header;
    if (extensions > 0xFFFF) {
        return nullptr;
    }
    headers[4] = static_cast<std::uint8_t>(extensions >> 8);
    headers[5] = static_cast<std::uint8_t>(extensions & 0xFF);
    pdu_ptr header = header_alone<Tins::IPv6>(headers.data(), offset);
    if (!header) {
        return nullptr;
    }
    const std::uint16_t payload_length = be16(data + 4);
    static_cast<Tins::IPv6&>(*header).payload_length(payload_length);

    const std::uint8_t* inside = data + offset;
    std::uint32_t payload = size - offset;
    if (extension_cut) {
        return enclose(std::move(header), raw_payload(inside, payload));
    }
    // What the payload length holds beyond the extension headers, when the capture holds more
    // (an Ethernet frame's padding); a length of 0 or one within the extensions holds no limit.
    if (payload_length > extensions) {
        payload = std::min<std::uint32_t>(payload, payload_length - extensions);
    }
    if (fragmented) {
        return enclose(std::move(header), raw_payload(inside, payload));
    }
    return enclose(std::move(header), inner_by_ip_protocol(next, inside, payload));
}

pdu_ptr ah_tolerant(const std::uint8_t* data, std::uint32_t size) {
    if (size < kAhMinHeader) {
        return nullptr;
    }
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

// `Layer` from a header of `header_size` bytes, with what `inner` makes of the rest inside it.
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

// A header of `header_size` bytes whose ethertype stands at `type_at`.
template <class Layer>
pdu_ptr ethertype_header_tolerant(const std::uint8_t* data, std::uint32_t size,
                                  std::uint32_t header_size, std::uint32_t type_at) {
    return fixed_header_tolerant<Layer>(
        data, size, header_size, [&](const std::uint8_t* inside, std::uint32_t left) {
            return inner_by_ethertype(be16(data + type_at), inside, left);
        });
}

pdu_ptr dot1q_tolerant(const std::uint8_t* data, std::uint32_t size) {
    return ethertype_header_tolerant<Tins::Dot1Q>(data, size, kDot1qHeader, 2);
}

pdu_ptr ethernet_ii_tolerant(const std::uint8_t* data, std::uint32_t size) {
    return ethertype_header_tolerant<Tins::EthernetII>(data, size, kEthernetHeader, 12);
}

// 802.2 LLC: three header bytes in unnumbered format, four otherwise; what follows is raw
// payload when libtins rejects it.
pdu_ptr llc_tolerant(const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    try {
        return std::make_unique<Tins::LLC>(data, size);
    } catch (const Tins::exception_base&) {
    }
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

pdu_ptr dot3_tolerant(const std::uint8_t* data, std::uint32_t size) {
    return fixed_header_tolerant<Tins::Dot3>(data, size, kEthernetHeader, llc_tolerant);
}

pdu_ptr sll_tolerant(const std::uint8_t* data, std::uint32_t size) {
    return ethertype_header_tolerant<Tins::SLL>(data, size, kSllHeaderSize, 14);
}

// BSD loopback: the address family in host byte order, as libtins reads it; libtins
// dissects IPv4 and LLC and keeps anything else as raw payload.
pdu_ptr loopback_tolerant(const std::uint8_t* data, std::uint32_t size) {
    if (size < kLoopbackHeader) {
        return nullptr;
    }
    std::uint32_t family = 0;
    std::memcpy(&family, data, sizeof family);
    // Built rather than parsed: libtins parses an IPv4 layer after the header even when no
    // byte follows it.
    auto header = std::make_unique<Tins::Loopback>();
    header->family(family);
    const std::uint8_t* inside = data + kLoopbackHeader;
    const std::uint32_t left = size - kLoopbackHeader;
    pdu_ptr inner;
    if (family == kLoopbackInet) {
        inner = inner_by_ip_protocol(kProtoIpv4, inside, left);
    } else if (family == kLoopbackLlc) {
        inner = llc_tolerant(inside, left);
    } else {
        inner = raw_payload(inside, left);
    }
    return enclose(pdu_ptr(std::move(header)), std::move(inner));
}

// The layer an Ethernet type announces, as libtins parses it, or by the rules above.
pdu_ptr inner_by_ethertype(std::uint16_t type, const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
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

// The layer an IP protocol number announces, likewise; 4 is IP in IP.
pdu_ptr inner_by_ip_protocol(std::uint8_t protocol, const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    try {
        return pdu_ptr(Tins::Internals::pdu_from_flag(static_cast<Tins::Constants::IP::e>(protocol),
                                                      data, size, true));
    } catch (const Tins::exception_base&) {
    }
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

// The outermost header parsed alone and the rest by the rules above, for a record libtins
// rejects; null when the outermost header itself is rejected or the link type has no
// tolerant parser.
pdu_ptr decode_tolerant(int link_type, const std::uint8_t* data, std::uint32_t size) {
    switch (link_type) {
        case kDltEthernet:
            return Tins::Internals::is_dot3(data, size) ? dot3_tolerant(data, size)
                                                        : ethernet_ii_tolerant(data, size);
        case kDltRaw:
        case kDltRawBsd:
        case kDltLinktypeRaw:
        case kDltIpv4:
        case kDltIpv6:
            if (size == 0) {
                return nullptr;
            }
            switch (data[0] >> 4) {
                case 4:
                    return ipv4_tolerant(data, size);
                case 6:
                    return ipv6_tolerant(data, size);
                default:
                    return nullptr;
            }
        case kDltLinuxSll:
            return sll_tolerant(data, size);
        case kDltLinuxSll2: {
            const std::vector<std::uint8_t> v1 = sll2_as_sll(data, size);
            return sll_tolerant(v1.data(), static_cast<std::uint32_t>(v1.size()));
        }
        case kDltNull:
            return loopback_tolerant(data, size);
        default:
            return nullptr;
    }
}

// Bytes of the record from its first IP header on; 0 when the chain holds none. The
// headers before it are parsed exactly, so their sizes are their bytes.
std::uint32_t bytes_from_network_layer(const Tins::PDU& outer, int link_type, std::uint32_t size) {
    std::uint32_t offset = link_type == kDltLinuxSll2 ? kSll2HeaderSize - kSllHeaderSize : 0;
    for (const Tins::PDU* pdu = &outer; pdu != nullptr; pdu = pdu->inner_pdu()) {
        const Tins::PDU::PDUType type = pdu->pdu_type();
        if (type == Tins::PDU::IP || type == Tins::PDU::IPv6) {
            return offset <= size ? size - offset : 0;
        }
        offset += pdu->header_size();
    }
    return 0;
}

}  // namespace

bool supported_link_type(int dlt) {
    switch (dlt) {
        case kDltNull:
        case kDltEthernet:
        case kDltRaw:
        case kDltRawBsd:
        case kDltLinktypeRaw:
        case kDltIeee80211:
        case kDltLinuxSll:
        case kDltRadiotap:
        case kDltPpi:
        case kDltIpv4:
        case kDltIpv6:
        case kDltPktap:
        case kDltLinuxSll2:
            return true;
        default:
            return false;
    }
}

std::string describe_link_type(int dlt) {
    std::string text = std::to_string(dlt);
    const char* name = pcap_datalink_val_to_name(dlt);
    const char* description = pcap_datalink_val_to_description(dlt);
    if (name != nullptr) {
        text += std::string(" (") + name;
        if (description != nullptr) {
            text += std::string(", ") + description;
        }
        text += ")";
    }
    return text;
}

decoded_packet decode_link_layer(int link_type, const std::uint8_t* data, std::uint32_t size,
                                 bool see_through_vlan) {
    std::unique_ptr<Tins::PDU> pdu;
    bool rejected = false;
    try {
        switch (link_type) {
            case kDltEthernet:
                if (Tins::Internals::is_dot3(data, size)) {
                    pdu.reset(new Tins::Dot3(data, size));
                } else {
                    pdu.reset(new Tins::EthernetII(data, size));
                }
                break;
            case kDltRaw:
            case kDltRawBsd:
            case kDltLinktypeRaw:
            case kDltIpv4:
            case kDltIpv6:
                pdu.reset(decode_raw_ip(data, size));
                break;
            case kDltPktap:
                pdu.reset(new Tins::PKTAP(data, size));
                break;
            case kDltLinuxSll2: {
                const std::vector<std::uint8_t> v1 = sll2_as_sll(data, size);
                if (!v1.empty()) {
                    pdu = std::make_unique<Tins::SLL>(v1.data(),
                                                      static_cast<std::uint32_t>(v1.size()));
                }
                break;
            }
            default:
                pdu.reset(Tins::Internals::pdu_from_dlt_flag(link_type, data, size, false));
                break;
        }
    } catch (const Tins::exception_base&) {
        pdu.reset();
        rejected = true;
    }
    decoded_packet decoded;
    if (rejected) {
        // A layer libtins rejects: the layers above it still count. A record whose outermost
        // header cannot be parsed stays undecoded.
        pdu = decode_tolerant(link_type, data, size);
        if (!pdu) {
            return decoded;
        }
        decoded.size = size;
    } else if (pdu) {
        decoded.size = pdu->size();
        if (link_type == kDltLinuxSll2) {
            decoded.size += kSll2HeaderSize - kSllHeaderSize;
        }
    }
    if (pdu) {
        decoded.network_bytes = bytes_from_network_layer(*pdu, link_type, size);
        if (see_through_vlan) {
            strip_vlan_tags(*pdu);
        }
        decoded.pdu = std::move(pdu);
    }
    return decoded;
}
