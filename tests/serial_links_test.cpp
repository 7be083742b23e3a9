// Serial links: PPP, PPP in HDLC framing, Cisco HDLC, SLIP and Frame Relay.
#include <gtest/gtest.h>

#include "link_frames.h"

namespace link_frames {

// Cases come in groups by link number. Beside its whole frames, each group has one whose header is
// cut short or never ends, which must count as Damaged. A complete header that leads to no IP
// packet is NoIp instead.
INSTANTIATE_TEST_SUITE_P(
    Serial, LinkHeaders,
    testing::Values(
        HeaderCase{"Ppp", 9,
                   [] {
                       // FF 03 are PPP's address and control bytes, 0x0021 the protocol number of
                       // IPv4. The next two cases shorten this header: a sender may leave out FF
                       // 03, or send a protocol number below 0x100 as one byte.
                       return cat({0xFF, 0x03, 0x00, 0x21}, ipv4_udp_bytes());
                   },
                   Outcome::Ipv4},
        HeaderCase{"PppCompressedProtocol", 9, [] { return cat({0x21}, ipv4_udp_bytes()); },
                   Outcome::Ipv4},
        HeaderCase{"PppIpv6", 9,
                   [] {
                       return cat({0x00, 0x57}, ipv6_udp_bytes());
                   },
                   Outcome::Ipv6},
        HeaderCase{"PppLcp", 9, [] { return Bytes{0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 4}; },
                   Outcome::NoIp},
        HeaderCase{"PppCut", 9,
                   [] {
                       // An odd byte ends a PPP protocol field, so 0x21 alone is whole. Here 0x00
                       // is even and calls for a second byte that the frame lacks.
                       return Bytes{0xFF, 0x03, 0x00};
                   },
                   Outcome::Damaged},
        HeaderCase{"PppHdlc", 50,
                   [] {
                       return cat({0xFF, 0x03, 0x00, 0x21}, ipv4_udp_bytes());
                   },
                   Outcome::Ipv4},
        HeaderCase{"PppHdlcCarryingCiscoHdlc", 50,
                   [] {
                       // Link number 50 takes two framings, told apart by the first bytes: FF 03
                       // begins PPP, 0F 00 begins Cisco HDLC, whose last two header bytes are an
                       // EtherType, here 0x86DD for IPv6.
                       return cat({0x0F, 0x00, 0x86, 0xDD}, ipv6_udp_bytes());
                   },
                   Outcome::Ipv6},
        HeaderCase{"PppHdlcCut", 50,
                   [] {
                       return Bytes{0xFF, 0x03};
                   },
                   Outcome::Damaged},
        HeaderCase{"CiscoHdlc", 104,
                   [] {
                       return cat({0x0F, 0x00, 0x08, 0x00}, ipv4_udp_bytes());
                   },
                   Outcome::Ipv4},
        HeaderCase{"CiscoHdlcIpv6", 104,
                   [] {
                       return cat({0x8F, 0x00, 0x86, 0xDD}, ipv6_udp_bytes());
                   },
                   Outcome::Ipv6},
        HeaderCase{"CiscoHdlcSlarp", 104,
                   [] {
                       // The header is whole, but 0x8035 is no IP EtherType, so the 18 bytes after
                       // it must not be taken for a packet.
                       return cat({0x8F, 0x00, 0x80, 0x35}, Bytes(18, 1));
                   },
                   Outcome::NoIp},
        HeaderCase{"CiscoHdlcCut", 104,
                   [] {
                       return Bytes{0x0F, 0x00, 0x08};
                   },
                   Outcome::Damaged},
        HeaderCase{"Slip", 8, [] { return cat(Bytes(16, 0), ipv4_udp_bytes()); }, Outcome::Ipv4},
        HeaderCase{"SlipIpv6", 8, [] { return cat(Bytes(16, 0), ipv6_udp_bytes()); },
                   Outcome::Ipv6},
        HeaderCase{"SlipNotIp", 8, [] { return Bytes(40, 0); }, Outcome::NoIp},
        HeaderCase{"SlipCut", 8, [] { return Bytes(12, 0); }, Outcome::Damaged},
        HeaderCase{"FrameRelayNlpid", 107,
                   [] {
                       return cat({0x18, 0x41, 0x03, 0xCC}, ipv4_udp_bytes());
                   },
                   Outcome::Ipv4},
        HeaderCase{"FrameRelayNlpidIpv6", 107,
                   [] {
                       return cat({0x18, 0x41, 0x03, 0x8E}, ipv6_udp_bytes());
                   },
                   Outcome::Ipv6},
        HeaderCase{
            "FrameRelaySnap", 107,
            [] {
                // A frame relay address ends at the first byte with its low bit set: 0x18 goes on,
                // 0x41 ends it. After control byte 0x03 come a pad byte and 0x80 for SNAP, then
                // three zero bytes and EtherType 0x0800.
                return cat({0x18, 0x41, 0x03, 0x00, 0x80, 0, 0, 0, 0x08, 0x00}, ipv4_udp_bytes());
            },
            Outcome::Ipv4},
        HeaderCase{"FrameRelayCisco", 107,
                   [] {
                       // Without the control byte 0x03 after the address, the next two bytes are
                       // an EtherType themselves.
                       return cat({0x18, 0x41, 0x86, 0xDD}, ipv6_udp_bytes());
                   },
                   Outcome::Ipv6},
        HeaderCase{"FrameRelayQ933", 107,
                   [] { return Bytes{0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x95, 0x01}; },
                   Outcome::NoIp},
        // No address byte ends the address.
        HeaderCase{"FrameRelayAddressUnended", 107,
                   [] {
                       return Bytes{0x18, 0x40, 0x02, 0x04};
                   },
                   Outcome::Damaged}),
    header_case_name);

}  // namespace link_frames
