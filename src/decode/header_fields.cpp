/*
 * Completes a partly filled packet_view from the raw bytes of the IP and transport headers. The IP
 * header gives the datagram's length and the start of the transport header, whose own fields then
 * give the payload. Payload sizes come from stated lengths, not from the captured bytes, so a cut
 * capture still reports them; fields whose bytes were not captured stay as they were.
 */
#include "decode/header_fields.h"

#include "common/wire_format.h"

namespace {

constexpr std::uint32_t kIpv4MinHeader = 20;
constexpr std::uint32_t kUdpHeader = 8;
constexpr std::uint32_t kIcmpHeader = 8;

// The ICMP and ICMPv6 messages that carry an identifier: echo, timestamp, information and
// address mask requests and their replies.
bool carries_identifier(std::uint8_t protocol, std::uint8_t type) {
    // The two protocols number their messages separately: an echo request is 8 in ICMP but 128 in
    // ICMPv6.
    if (protocol == wire::kProtoIcmpv6) return type == 128 || type == 129;
    switch (type) {
        case 0:
        case 8:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
            return true;
        default:
            return false;
    }
}

// The lengths come from the packet and may contradict each other; 20 less 32 gives 0 here instead
// of wrapping to a huge unsigned number.
std::uint32_t less_or_zero(std::uint32_t a, std::uint32_t b) {
    return a > b ? a - b : 0;
}

}  // namespace

void read_header_fields(const std::uint8_t* ip, std::uint32_t captured, std::uint32_t on_wire,
                        packet_view& view) {
    std::uint32_t header = 0, datagram = 0;
    if (view.network == packet_view::network_kind::ipv4) {
        if (captured < kIpv4MinHeader) return;
        // The low nibble counts 32-bit words: 0x45 gives 20 bytes.
        header = (ip[0] & 0x0Fu) * 4;
        datagram = wire::be16(ip + 2);
    } else if (view.network == packet_view::network_kind::ipv6) {
        if (captured < wire::kIpv6Header) return;
        header = wire::walk_ipv6_extensions(ip, captured).end;
        datagram = wire::be16(ip + 4);
        // The IPv6 field leaves out the fixed header, so 60 becomes 100. A 0 must stay 0 for the
        // fallback to the wire length below.
        if (datagram != 0) datagram += wire::kIpv6Header;
    } else {
        return;
    }
    if (datagram == 0) datagram = on_wire;
    // Set before the return below, so later fragments and headers cut by the capture still get it.
    view.ip_header_bytes = static_cast<std::uint16_t>(header);
    if ((view.fragment && !view.first_fragment) || header > captured) return;
    const std::uint8_t* transport = ip + header;
    const std::uint32_t held = captured - header;
    const std::uint32_t length = less_or_zero(datagram, header);  // the transport layer's
    switch (view.ip_protocol) {
        case wire::kProtoTcp:
            // The data offset is in byte 12, so 13 bytes are enough. A datagram of 1500 with a
            // 20-byte IP header and an offset byte of 0x80 has a 32-byte TCP header and a payload
            // of 1448.
            if (held > 12) {
                const std::uint32_t offset = (transport[12] >> 4) * 4u;
                view.transport_header_bytes = static_cast<std::uint16_t>(offset);
                view.stated_payload = less_or_zero(length, offset);
            }
            break;
        case wire::kProtoUdp:
            if (held >= 6) {
                const std::uint32_t udp = wire::be16(transport + 4);
                view.transport_header_bytes = kUdpHeader;
                // A UDP length of 108 gives 100; a length of 0 falls back to what the IP header
                // leaves.
                view.stated_payload = less_or_zero(udp != 0 ? udp : length, kUdpHeader);
            }
            break;
        case wire::kProtoIcmp:
        case wire::kProtoIcmpv6:
            if (held >= 1) view.transport_header_bytes = kIcmpHeader;
            if (held >= 6 && carries_identifier(view.ip_protocol, transport[0])) {
                view.has_icmp_id = true;
                view.icmp_id = wire::be16(transport + 4);
            }
            break;
        default:
            break;
    }
}
