#include "decode/link_layer.h"

#include <pcap/pcap.h>
#include <tins/detail/pdu_helpers.h>
#include <tins/loopback.h>
#include <tins/pktap.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/wire_format.h"

namespace {

// Link types, ethertypes and protocol numbers come from wire_format.h.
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

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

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

std::uint32_t le16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

bool is_network_layer(const Tins::PDU* pdu) {
    return pdu != nullptr &&
           (pdu->pdu_type() == Tins::PDU::IP || pdu->pdu_type() == Tins::PDU::IPv6);
}

// An IPv4 or IPv6 packet as libtins parses it, or by the rules above when libtins rejects
// it; null when its header is rejected.
pdu_ptr network_layer(bool ipv6, const std::uint8_t* data, std::uint32_t size) {
    try {
        if (ipv6) {
            return std::make_unique<Tins::IPv6>(data, size);
        }
        return std::make_unique<Tins::IP>(data, size);
    } catch (const Tins::exception_base&) {
    }
    return ipv6 ? ipv6_tolerant(data, size) : ipv4_tolerant(data, size);
}

// The same, the version nibble telling IPv4 from IPv6.
pdu_ptr ip_packet(const std::uint8_t* data, std::uint32_t size) {
    if (size == 0) {
        return nullptr;
    }
    const unsigned version = data[0] >> 4;
    if (version != 4 && version != 6) {
        return nullptr;
    }
    return network_layer(version == 6, data, size);
}

// A record whose link layer holds no IP packet that is read: it counts whole, as raw bytes.
decoded_packet without_network_layer(const std::uint8_t* data, std::uint32_t size) {
    decoded_packet decoded;
    decoded.pdu = std::make_unique<Tins::RawPDU>(data, size);
    decoded.size = size;
    decoded.cause = packet_view::no_ip_cause::no_ip_layer;
    return decoded;
}

decoded_packet undecoded() {
    decoded_packet decoded;
    decoded.cause = packet_view::no_ip_cause::undecoded;
    return decoded;
}

// `ip`, parsed from the `ip_bytes` bytes at `ip_at` of a record of `size` bytes, as the
// record's chain: the bytes of the record around it count as they are.
decoded_packet around_network_layer(pdu_ptr ip, std::uint32_t ip_at, std::uint32_t ip_bytes,
                                    const std::uint8_t* data, std::uint32_t size) {
    decoded_packet decoded;
    decoded.size = size - ip_bytes + ip->size();
    decoded.network_bytes = ip_bytes;
    decoded.network = ip.get();
    if (ip_at == 0) {
        decoded.pdu = std::move(ip);
    } else {
        decoded.pdu = enclose(std::make_unique<Tins::RawPDU>(data, ip_at), std::move(ip));
    }
    return decoded;
}

// --- Short link headers in front of an IP packet ---------------------------------------
//
// Serial links, Frame Relay, netfilter logs and Solaris' ipnet put a header of a few bytes
// in front of the IP packet. libtins knows none of them; they are read here from the bytes,
// without exceptions, and the IP packet is decoded as for the raw-IP link types.

struct link_header {
    enum kind_type : std::uint8_t { damaged, ip, no_ip };
    kind_type kind = damaged;
    std::uint32_t offset = 0;  // where the IP packet starts
    std::uint32_t length = 0;  // and its bytes
};

link_header ip_from(std::uint32_t offset, std::uint32_t end) {
    return {link_header::ip, offset, end - offset};
}

link_header no_ip() {
    return {link_header::no_ip, 0, 0};
}

constexpr std::uint16_t kPppIpv4 = 0x0021;
constexpr std::uint16_t kPppIpv6 = 0x0057;
constexpr std::uint8_t kHdlcAddress = 0xFF;
constexpr std::uint8_t kHdlcControl = 0x03;
constexpr std::uint8_t kChdlcUnicast = 0x0F;
constexpr std::uint8_t kChdlcBroadcast = 0x8F;
constexpr std::uint32_t kChdlcHeader = 4;
constexpr std::uint32_t kSlipHeader = 16;
constexpr std::uint32_t kIpnetHeader = 24;
constexpr std::uint8_t kIpnetInet = 2;
constexpr std::uint8_t kIpnetInet6 = 26;
constexpr std::uint32_t kNflogHeader = 4;
constexpr std::uint32_t kNflogTlvHeader = 4;
constexpr std::uint16_t kNflogPayload = 9;
constexpr std::uint8_t kFrameRelayUi = 0x03;
constexpr std::uint8_t kNlpidPad = 0x00;
constexpr std::uint8_t kNlpidSnap = 0x80;
constexpr std::uint8_t kNlpidIpv4 = 0xCC;
constexpr std::uint8_t kNlpidIpv6 = 0x8E;

link_header ip_by_ethertype_at(const std::uint8_t* data, std::uint32_t size, std::uint32_t at) {
    if (size < at || size - at < 2) {
        return {};
    }
    const std::uint16_t type = be16(data + at);
    return type == kEtherIpv4 || type == kEtherIpv6 ? ip_from(at + 2, size) : no_ip();
}

// A PPP protocol field at `at`: one byte when its low bit is set (protocol field
// compression), two otherwise.
link_header ppp_protocol_at(const std::uint8_t* data, std::uint32_t size, std::uint32_t at) {
    if (at >= size) {
        return {};
    }
    std::uint16_t protocol = data[at];
    std::uint32_t length = 1;
    if ((data[at] & 1) == 0) {
        if (size - at < 2) {
            return {};
        }
        protocol = be16(data + at);
        length = 2;
    }
    return protocol == kPppIpv4 || protocol == kPppIpv6 ? ip_from(at + length, size) : no_ip();
}

// PPP, with or without the HDLC address and control bytes in front.
link_header ppp_header(const std::uint8_t* data, std::uint32_t size) {
    const bool hdlc = size >= 2 && data[0] == kHdlcAddress && data[1] == kHdlcControl;
    return ppp_protocol_at(data, size, hdlc ? 2 : 0);
}

link_header chdlc_header(const std::uint8_t* data, std::uint32_t size) {
    if (size < kChdlcHeader) {
        return {};
    }
    return ip_by_ethertype_at(data, size, 2);
}

// Serial links in HDLC framing carry PPP or Cisco HDLC frames, told apart by the first byte.
link_header ppp_hdlc_header(const std::uint8_t* data, std::uint32_t size) {
    if (size > 0 && (data[0] == kChdlcUnicast || data[0] == kChdlcBroadcast)) {
        return chdlc_header(data, size);
    }
    return ppp_header(data, size);
}

// Frame Relay: a Q.922 address of two to four bytes, the last with its low bit set; then
// either a UI control byte and an NLPID (RFC 2427), or Cisco's Ethernet type.
link_header frame_relay_header(const std::uint8_t* data, std::uint32_t size) {
    std::uint32_t last = 0;
    while (last < 3 && last < size && (data[last] & 1) == 0) {
        ++last;
    }
    if (last == 0 || last >= size || (data[last] & 1) == 0) {
        return {};
    }
    std::uint32_t at = last + 1;
    if (at >= size) {
        return {};
    }
    if (data[at] != kFrameRelayUi) {
        return ip_by_ethertype_at(data, size, at);
    }
    ++at;
    if (at < size && data[at] == kNlpidPad) {
        ++at;
    }
    if (at >= size) {
        return {};
    }
    switch (data[at]) {
        case kNlpidIpv4:
        case kNlpidIpv6:
            return ip_from(at + 1, size);
        case kNlpidSnap:
            // An organisation code of three bytes and a protocol id, an Ethernet type when
            // the code is 0.
            if (size - at < 6) {
                return {};
            }
            if ((data[at + 1] | data[at + 2] | data[at + 3]) != 0) {
                return no_ip();
            }
            return ip_by_ethertype_at(data, size, at + 4);
        default:
            return no_ip();
    }
}

link_header slip_header(std::uint32_t size) {
    return size < kSlipHeader ? link_header{} : ip_from(kSlipHeader, size);
}

link_header ipnet_header(const std::uint8_t* data, std::uint32_t size) {
    if (size < kIpnetHeader) {
        return {};
    }
    return data[1] == kIpnetInet || data[1] == kIpnetInet6 ? ip_from(kIpnetHeader, size) : no_ip();
}

// NFLOG: a header of four bytes, then attributes of a length and a type each, padded to four
// bytes; the IP packet is the payload attribute's value. Lengths and types are in the byte
// order of the host that logged them, which libpcap turns into ours when reading.
link_header nflog_header(const std::uint8_t* data, std::uint32_t size) {
    if (size < kNflogHeader) {
        return {};
    }
    std::uint32_t at = kNflogHeader;
    while (at < size && size - at >= kNflogTlvHeader) {
        std::uint16_t length = 0;
        std::uint16_t type = 0;
        std::memcpy(&length, data + at, 2);
        std::memcpy(&type, data + at + 2, 2);
        if (length < kNflogTlvHeader || length > size - at) {
            return {};
        }
        // The two top bits of the type are flags.
        if ((type & 0x3FFF) == kNflogPayload) {
            return {link_header::ip, at + kNflogTlvHeader, length - kNflogTlvHeader};
        }
        at += (length + 3u) & ~3u;
    }
    return no_ip();
}

// FDDI: frame control, destination and source addresses, then for an LLC frame an 802.2
// header, the IP packet behind it under LLC/SNAP.
constexpr std::uint32_t kFddiHeader = 13;
constexpr std::uint8_t kFddiLlcMask = 0xF8;
constexpr std::uint8_t kFddiLlc = 0x50;

bool is_snap_ip(const std::uint8_t* snap);

link_header fddi_header(const std::uint8_t* data, std::uint32_t size) {
    if (size < kFddiHeader) {
        return {};
    }
    if ((data[0] & kFddiLlcMask) != kFddiLlc || size - kFddiHeader < 8 ||
        !is_snap_ip(data + kFddiHeader)) {
        return no_ip();
    }
    return ip_from(kFddiHeader + 8, size);
}

link_header header_of(int link_type, const std::uint8_t* data, std::uint32_t size) {
    switch (link_type) {
        case kDltPpp:
            return ppp_header(data, size);
        case kDltPppHdlc:
            return ppp_hdlc_header(data, size);
        case kDltChdlc:
            return chdlc_header(data, size);
        case kDltFrameRelay:
            return frame_relay_header(data, size);
        case kDltSlip:
            return slip_header(size);
        case kDltIpnet:
            return ipnet_header(data, size);
        case kDltNflog:
            return nflog_header(data, size);
        case kDltFddi:
            return fddi_header(data, size);
        default:
            return {};
    }
}

decoded_packet decode_behind_header(int link_type, const std::uint8_t* data, std::uint32_t size) {
    const link_header header = header_of(link_type, data, size);
    if (header.kind == link_header::damaged) {
        return undecoded();
    }
    pdu_ptr ip =
        header.kind == link_header::ip ? ip_packet(data + header.offset, header.length) : nullptr;
    decoded_packet decoded =
        ip ? around_network_layer(std::move(ip), header.offset, header.length, data, size)
           : without_network_layer(data, size);
    if (link_type == kDltFddi) {
        // The addresses as the capture holds them, destination first.
        decoded.has_mac = true;
        std::memcpy(decoded.mac_dst.data(), data + 1, 6);
        std::memcpy(decoded.mac_src.data(), data + 7, 6);
    }
    return decoded;
}

// --- BSD loopback carrying IPv6 ---------------------------------------------------------
//
// AF_INET6 is 24, 28 or 30 depending on the system that wrote the file, and the family is
// in that system's byte order (LOOP: always big-endian, though some writers did otherwise).

std::uint32_t byte_swapped(std::uint32_t v) {
    return __builtin_bswap32(v);
}

bool inet6_family(std::uint32_t family) {
    return family == 24 || family == 28 || family == 30;
}

enum class loopback_family : std::uint8_t { ipv4, ipv6, other };

loopback_family family_of(std::uint32_t family) {
    if (family == kLoopbackInet || byte_swapped(family) == kLoopbackInet) {
        return loopback_family::ipv4;
    }
    if (inet6_family(family) || inet6_family(byte_swapped(family))) {
        return loopback_family::ipv6;
    }
    return loopback_family::other;
}

// A loopback header and the IP packet its family announces; without one, raw payload.
pdu_ptr loopback_with(std::uint32_t family, loopback_family kind, const std::uint8_t* data,
                      std::uint32_t size) {
    auto header = std::make_unique<Tins::Loopback>();
    header->family(family);
    const std::uint8_t* inside = data + kLoopbackHeader;
    const std::uint32_t left = size - kLoopbackHeader;
    pdu_ptr inner;
    if (kind != loopback_family::other && left > 0) {
        inner = network_layer(kind == loopback_family::ipv6, inside, left);
    }
    if (!inner) {
        inner = raw_payload(inside, left);
    }
    return enclose(pdu_ptr(std::move(header)), std::move(inner));
}

// Whether a NULL record is one libtins does not read on its own: IPv6, or IPv4 written in
// the other byte order.
bool loopback_beyond_libtins(const std::uint8_t* data, std::uint32_t size) {
    if (size < kLoopbackHeader) {
        return false;
    }
    std::uint32_t family = 0;
    std::memcpy(&family, data, sizeof family);
    return family != kLoopbackInet && family_of(family) != loopback_family::other;
}

pdu_ptr decode_loopback(int link_type, const std::uint8_t* data, std::uint32_t size) {
    if (size < kLoopbackHeader) {
        return nullptr;
    }
    std::uint32_t family = 0;
    std::memcpy(&family, data, sizeof family);
    if (link_type == kDltLoop) {
        family = be32(data);
    }
    return loopback_with(family, family_of(family), data, size);
}

// --- 802.11 -------------------------------------------------------------------------------
//
// 802.11 frames come bare or behind a radio header (radiotap, PPI, AVS, Prism) whose length
// is in the header. The headers and the 802.11 header are checked here from the bytes, so
// that a damaged one leaves the record undecoded without libtins throwing for it. A data
// frame carries its IP packet behind an LLC/SNAP header.

constexpr std::uint32_t kRadiotapHeader = 8;
constexpr std::uint32_t kPpiHeader = 8;
constexpr std::uint32_t kRadioMinHeader = 8;
constexpr std::uint32_t kAvsMagicMask = 0xFFFFFFF0u;
constexpr std::uint32_t kAvsMagic = 0x80211000u;
constexpr std::uint32_t kPktapHeader = 108;
constexpr std::uint32_t kDot11Short = 10;  // frame control, duration, address 1
constexpr std::uint32_t kDot11Header = 24;
constexpr std::uint32_t kDot11Address4 = 6;
constexpr std::uint32_t kDot11QosControl = 2;
constexpr std::uint32_t kSnapHeader = 8;
constexpr std::uint8_t kDot11Data = 2;
constexpr std::uint8_t kDot11Management = 0;
constexpr std::uint8_t kDot11Protected = 0x40;
constexpr std::uint8_t kDot11Order = 0x80;
constexpr std::uint8_t kDot11QosSubtype = 0x80;  // in the first byte of the frame control
constexpr std::uint32_t kDot11HtControl = 4;
constexpr std::uint8_t kLlcSnap = 0xAA;

// Where the 802.11 frame starts behind the radio header; `dot11` false when the radio
// header announces another link layer.
struct radio_layout {
    bool damaged = true;
    bool dot11 = true;
    std::uint32_t frame = 0;
};

// The bytes the header of an 802.11 frame needs, from its frame control field.
std::uint32_t dot11_header_size(const std::uint8_t* frame, std::uint32_t size) {
    if (size < 2) {
        return kDot11Short;
    }
    const std::uint8_t type = (frame[0] >> 2) & 0x03;
    if (type == kDot11Management) {
        // libtins reads the subtypes it knows with their whole header, the others (action
        // frames and reserved subtypes) as bare 802.11 headers.
        switch (frame[0] >> 4) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
            case 8:
            case 10:
            case 11:
            case 12:
                return kDot11Header;
            default:
                return kDot11Short;
        }
    }
    if (type != kDot11Data) {
        return kDot11Short;
    }
    std::uint32_t header = kDot11Header;
    if ((frame[1] & 0x03) == 0x03) {  // to and from the distribution system
        header += kDot11Address4;
    }
    if ((frame[0] & kDot11QosSubtype) != 0) {
        header += kDot11QosControl;
    }
    return header;
}

radio_layout radio_header(int link_type, const std::uint8_t* data, std::uint32_t size) {
    radio_layout layout;
    switch (link_type) {
        case kDltIeee80211:
            if (size == 0) {
                return layout;
            }
            break;
        case kDltRadiotap: {
            if (size < kRadiotapHeader) {
                return layout;
            }
            const std::uint32_t length = le16(data + 2);
            if (length < kRadiotapHeader || length > size) {
                return layout;
            }
            layout.frame = length;
            break;
        }
        case kDltPpi: {
            if (size < kPpiHeader) {
                return layout;
            }
            const std::uint32_t length = le16(data + 2);
            if (length < kPpiHeader || length > size) {
                return layout;
            }
            layout.frame = length;
            layout.dot11 = le32(data + 4) == static_cast<std::uint32_t>(kDltIeee80211);
            break;
        }
        case kDltAvs:
        case kDltPrism: {
            // Prism captures hold AVS headers too; AVS lengths are big-endian, Prism's are
            // in the order of the host that wrote them.
            if (size < kRadioMinHeader) {
                return layout;
            }
            const bool avs = (be32(data) & kAvsMagicMask) == kAvsMagic;
            std::uint32_t length = avs ? be32(data + 4) : le32(data + 4);
            if (!avs && (length < kRadioMinHeader || length > size)) {
                length = be32(data + 4);
            }
            if (length < kRadioMinHeader || length > size) {
                return layout;
            }
            layout.frame = length;
            break;
        }
        default:
            return layout;
    }
    const std::uint32_t left = size - layout.frame;
    if (layout.dot11 && left != 0 && left < dot11_header_size(data + layout.frame, left)) {
        return layout;
    }
    layout.damaged = false;
    return layout;
}

// The IP packet of an unprotected 802.11 data frame, behind its LLC/SNAP header: where it
// starts in the frame and whether it is IPv6; `at` is 0 when the frame carries none.
struct dot11_network {
    std::uint32_t at = 0;
    bool ipv6 = false;
};

bool is_snap_ip(const std::uint8_t* snap) {
    // RFC 1042's organisation code, or 802.1H's.
    const bool code = snap[3] == 0 && snap[4] == 0 && (snap[5] == 0 || snap[5] == 0xF8);
    const std::uint16_t type = be16(snap + 6);
    return snap[0] == kLlcSnap && snap[1] == kLlcSnap && snap[2] == kHdlcControl && code &&
           (type == kEtherIpv4 || type == kEtherIpv6);
}

// Whether a data frame carries an HT control field: a QoS data frame with its order bit set.
bool has_ht_control(const std::uint8_t* frame, std::uint32_t size) {
    return size >= 2 && ((frame[0] >> 2) & 0x03) == kDot11Data &&
           (frame[0] & kDot11QosSubtype) != 0 && (frame[1] & kDot11Order) != 0;
}

dot11_network dot11_ip(const std::uint8_t* frame, std::uint32_t size) {
    dot11_network network;
    if (size < 2 || ((frame[0] >> 2) & 0x03) != kDot11Data || (frame[1] & kDot11Protected) != 0 ||
        (frame[0] & 0x40) != 0) {  // the subtypes without data
        return network;
    }
    std::uint32_t header = dot11_header_size(frame, size);
    if (has_ht_control(frame, size)) {
        header += kDot11HtControl;
    }
    if (size < header + kSnapHeader || !is_snap_ip(frame + header)) {
        return network;
    }
    network.at = header + kSnapHeader;
    network.ipv6 = be16(frame + header + 6) == kEtherIpv6;
    return network;
}

void set_dot11_macs(decoded_packet& decoded, const std::uint8_t* frame) {
    decoded.has_mac = true;
    std::memcpy(decoded.mac_dst.data(), frame + 4, 6);   // address 1: the receiver
    std::memcpy(decoded.mac_src.data(), frame + 10, 6);  // address 2: the transmitter
}

// The IP layer libtins found under an 802.11 data frame's LLC/SNAP header, with the
// frame's addresses; null when there is none.
const Tins::PDU* dot11_network_layer(const Tins::PDU& outer, decoded_packet& decoded) {
    for (const Tins::PDU* pdu = &outer; pdu != nullptr; pdu = pdu->inner_pdu()) {
        const Tins::PDU::PDUType type = pdu->pdu_type();
        if (type != Tins::PDU::DOT11_DATA && type != Tins::PDU::DOT11_QOS_DATA) {
            continue;
        }
        const auto& frame = static_cast<const Tins::Dot11Data&>(*pdu);
        const Tins::PDU* inner = frame.inner_pdu();
        if (inner == nullptr || inner->pdu_type() != Tins::PDU::SNAP || frame.wep() != 0) {
            return nullptr;
        }
        const auto& snap = static_cast<const Tins::SNAP&>(*inner);
        const std::uint32_t code = snap.org_code();
        if (snap.dsap() != kLlcSnap || snap.ssap() != kLlcSnap || snap.control() != kHdlcControl ||
            (code != 0 && code != 0xF8) || !is_network_layer(snap.inner_pdu())) {
            return nullptr;
        }
        decoded.has_mac = true;
        const Tins::Dot11::address_type receiver = frame.addr1();
        const Tins::Dot11::address_type transmitter = frame.addr2();
        std::copy(receiver.begin(), receiver.end(), decoded.mac_dst.begin());
        std::copy(transmitter.begin(), transmitter.end(), decoded.mac_src.begin());
        return snap.inner_pdu();
    }
    return nullptr;
}

// A record whose layers libtins rejects below a sound radio and 802.11 header: the headers
// count as raw bytes, and the IP packet of a data frame as above.
decoded_packet dot11_tolerant(const radio_layout& layout, const std::uint8_t* data,
                              std::uint32_t size) {
    const std::uint8_t* frame = data + layout.frame;
    const std::uint32_t left = size - layout.frame;
    const dot11_network network = layout.dot11 ? dot11_ip(frame, left) : dot11_network{};
    pdu_ptr ip = network.at != 0
                     ? network_layer(network.ipv6, frame + network.at, left - network.at)
                     : nullptr;
    decoded_packet decoded = ip ? around_network_layer(std::move(ip), layout.frame + network.at,
                                                       left - network.at, data, size)
                                : without_network_layer(data, size);
    if (layout.dot11 && left >= kDot11Header && ((frame[0] >> 2) & 0x03) == kDot11Data) {
        set_dot11_macs(decoded, frame);
    }
    return decoded;
}

decoded_packet decode_dot11(int link_type, const std::uint8_t* data, std::uint32_t size) {
    const radio_layout layout = radio_header(link_type, data, size);
    if (layout.damaged) {
        return undecoded();
    }
    pdu_ptr pdu;
    decoded_packet decoded;
    try {
        if (link_type == kDltAvs || link_type == kDltPrism) {
            // libtins knows neither header: it counts as raw bytes before the frame.
            pdu = std::make_unique<Tins::RawPDU>(data, layout.frame);
            if (size > layout.frame) {
                pdu->inner_pdu(Tins::Dot11::from_bytes(data + layout.frame, size - layout.frame));
            }
        } else {
            pdu.reset(Tins::Internals::pdu_from_dlt_flag(link_type, data, size, false));
        }
        if (!pdu) {
            return undecoded();
        }
        // A radiotap header's size looks up its flags field, which throws when that field
        // is malformed.
        decoded.size = pdu->size();
    } catch (const Tins::exception_base&) {
        return dot11_tolerant(layout, data, size);
    }
    decoded.network = dot11_network_layer(*pdu, decoded);
    if (decoded.network == nullptr && layout.dot11 &&
        has_ht_control(data + layout.frame, size - layout.frame)) {
        // libtins knows no HT control field: it reads it as the start of the payload and finds
        // no LLC/SNAP header behind it. The IP packet is read from the bytes instead, and the
        // record keeps the size libtins gave its chain.
        decoded_packet mended = dot11_tolerant(layout, data, size);
        if (mended.network != nullptr) {
            mended.size = decoded.size;
            return mended;
        }
    }
    if (decoded.network != nullptr) {
        decoded.network_bytes = bytes_from_network_layer(*pdu, link_type, size);
    } else {
        decoded.cause = packet_view::no_ip_cause::no_ip_layer;
    }
    decoded.pdu = std::move(pdu);
    return decoded;
}

// PKTAP: libtins rejects a header whose length is below its own size or past the record.
bool pktap_header_sound(const std::uint8_t* data, std::uint32_t size) {
    if (size < kPktapHeader) {
        return false;
    }
    const std::uint32_t length = le32(data);
    return length >= kPktapHeader && length <= size;
}

// --- What the dissection counts -----------------------------------------------------------

constexpr std::uint16_t kPppoeSession = 0x8864;

// An Ethernet frame carrying a PPPoE session whose PPP frame holds IP: libtins keeps the PPP
// frame as raw payload. Its PPP header becomes a raw layer of its own, with the IP packet in
// it.
void decode_pppoe_session(Tins::PDU& outer) {
    if (outer.pdu_type() != Tins::PDU::ETHERNET_II) {
        return;
    }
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
    pdu_ptr ppp =
        enclose(std::make_unique<Tins::RawPDU>(payload.data(), header.offset), std::move(ip));
    pppoe->inner_pdu(ppp.release());  // frees the raw payload
}

// The IP layer at `pdu`, or in the PPPoE session at `pdu` (as decode_pppoe_session left it).
const Tins::PDU* ip_at_or_in_session(const Tins::PDU* pdu) {
    if (is_network_layer(pdu)) {
        return pdu;
    }
    if (pdu != nullptr && pdu->pdu_type() == Tins::PDU::PPPOE) {
        const Tins::PDU* ppp = pdu->inner_pdu();
        if (ppp != nullptr && ppp->pdu_type() == Tins::PDU::RAW &&
            is_network_layer(ppp->inner_pdu())) {
            return ppp->inner_pdu();
        }
    }
    return nullptr;
}

// The layer whose addresses count: the outermost one or the one inside it, or the IP packet
// of a PPPoE session.
const Tins::PDU* network_layer_of(const Tins::PDU& outer) {
    if (is_network_layer(&outer)) {
        return &outer;
    }
    return ip_at_or_in_session(outer.inner_pdu());
}

// Whether IP, or a PPPoE session holding it, sits right behind the 802.1Q and 802.1ad tags
// after the outermost header: what --vlan would count.
bool ip_behind_vlan_tags(const Tins::PDU& outer) {
    const Tins::PDU* pdu = outer.inner_pdu();
    if (pdu == nullptr || pdu->pdu_type() != Tins::PDU::DOT1Q) {
        return false;
    }
    while (pdu != nullptr && pdu->pdu_type() == Tins::PDU::DOT1Q) {
        pdu = pdu->inner_pdu();
    }
    return ip_at_or_in_session(pdu) != nullptr;
}

}  // namespace

bool supported_link_type(int dlt) {
    switch (dlt) {
        case kDltNull:
        case kDltEthernet:
        case kDltSlip:
        case kDltPpp:
        case kDltFddi:
        case kDltRaw:
        case kDltRawBsd:
        case kDltPppHdlc:
        case kDltLinktypeRaw:
        case kDltChdlc:
        case kDltIeee80211:
        case kDltFrameRelay:
        case kDltLoop:
        case kDltLinuxSll:
        case kDltPrism:
        case kDltRadiotap:
        case kDltAvs:
        case kDltPpi:
        case kDltIpnet:
        case kDltIpv4:
        case kDltIpv6:
        case kDltNflog:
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

namespace {

// PKTAP: libtins reads the header alone; the frame behind it is of the link type the header
// names, and counts as it would on its own.
decoded_packet decode_behind_pktap(const std::uint8_t* data, std::uint32_t size,
                                   bool see_through_vlan) {
    const std::uint32_t length = le32(data);
    decoded_packet inner = decode_link_layer(static_cast<int>(le32(data + 8)), data + length,
                                             size - length, see_through_vlan);
    if (!inner.pdu) {
        return without_network_layer(data, size);
    }
    if (!inner.has_mac && inner.pdu->pdu_type() == Tins::PDU::ETHERNET_II) {
        const auto& eth = static_cast<const Tins::EthernetII&>(*inner.pdu);
        const Tins::EthernetII::address_type src = eth.src_addr();
        const Tins::EthernetII::address_type dst = eth.dst_addr();
        std::copy(src.begin(), src.end(), inner.mac_src.begin());
        std::copy(dst.begin(), dst.end(), inner.mac_dst.begin());
        inner.has_mac = true;
    }
    inner.size += length;
    inner.pdu = enclose(std::make_unique<Tins::RawPDU>(data, length), std::move(inner.pdu));
    return inner;
}

}  // namespace

decoded_packet decode_link_layer(int link_type, const std::uint8_t* data, std::uint32_t size,
                                 bool see_through_vlan) {
    switch (link_type) {
        case kDltSlip:
        case kDltPpp:
        case kDltFddi:
        case kDltPppHdlc:
        case kDltChdlc:
        case kDltFrameRelay:
        case kDltIpnet:
        case kDltNflog:
            return decode_behind_header(link_type, data, size);
        case kDltIeee80211:
        case kDltRadiotap:
        case kDltPpi:
        case kDltAvs:
        case kDltPrism:
            return decode_dot11(link_type, data, size);
        case kDltPktap:
            if (!pktap_header_sound(data, size)) {
                return undecoded();
            }
            if (supported_link_type(static_cast<int>(le32(data + 8))) &&
                le32(data + 8) != static_cast<std::uint32_t>(kDltPktap)) {
                return decode_behind_pktap(data, size, see_through_vlan);
            }
            break;
        default:
            if (!supported_link_type(link_type)) {
                decoded_packet decoded;
                decoded.cause = packet_view::no_ip_cause::link_type;
                return decoded;
            }
            break;
    }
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
            case kDltLoop:
                pdu = decode_loopback(link_type, data, size);
                break;
            case kDltNull:
                if (loopback_beyond_libtins(data, size)) {
                    pdu = decode_loopback(link_type, data, size);
                    break;
                }
                [[fallthrough]];
            default:
                pdu.reset(Tins::Internals::pdu_from_dlt_flag(link_type, data, size, false));
                break;
        }
    } catch (const Tins::exception_base&) {
        pdu.reset();
        rejected = true;
    }
    if (rejected) {
        // A layer libtins rejects: the layers above it still count. A record whose outermost
        // header cannot be parsed stays undecoded.
        pdu = decode_tolerant(link_type, data, size);
    }
    decoded_packet decoded;
    if (!pdu) {
        decoded.cause = packet_view::no_ip_cause::undecoded;
        return decoded;
    }
    // The chain's size, also when a layer inside it was rejected: a record captured whole
    // counts the same whether a layer in it is malformed or not.
    decoded.size = pdu->size();
    if (link_type == kDltLinuxSll2) {
        decoded.size += kSll2HeaderSize - kSllHeaderSize;
    }
    decode_pppoe_session(*pdu);
    decoded.network_bytes = bytes_from_network_layer(*pdu, link_type, size);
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
