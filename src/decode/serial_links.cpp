#include "decode/serial_links.h"

#include "common/wire_format.h"

namespace {

using namespace wire;

constexpr std::uint16_t kPppIpv4 = 0x0021;
constexpr std::uint16_t kPppIpv6 = 0x0057;
constexpr std::uint8_t kHdlcAddress = 0xFF;
constexpr std::uint8_t kHdlcControl = 0x03;
constexpr std::uint8_t kChdlcUnicast = 0x0F;
constexpr std::uint8_t kChdlcBroadcast = 0x8F;
constexpr std::uint32_t kChdlcHeader = 4;
constexpr std::uint32_t kSlipHeader = 16;
constexpr std::uint8_t kFrameRelayUi = 0x03;
constexpr std::uint8_t kNlpidPad = 0x00;
constexpr std::uint8_t kNlpidSnap = 0x80;
constexpr std::uint8_t kNlpidIpv4 = 0xCC;
constexpr std::uint8_t kNlpidIpv6 = 0x8E;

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

link_header serial_header(int link_type, const std::uint8_t* data, std::uint32_t size) {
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
        default:
            return {};
    }
}

}  // namespace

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

decoded_packet decode_serial_link(int link_type, const std::uint8_t* data, std::uint32_t size,
                                  bool) {
    return decode_behind_header(serial_header(link_type, data, size), data, size);
}
