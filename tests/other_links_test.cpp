// The link types of no family of their own: NFLOG, ipnet, FDDI and PKTAP.
#include <gtest/gtest.h>

#include <cstring>

#include "link_frames.h"

namespace link_frames {

namespace {

// An NFLOG attribute: length and type in this host's byte order, padded to four bytes.
Bytes nflog_tlv(std::uint16_t type, const Bytes& value) {
    // The length field counts the four bytes of length and type plus the value, but not the
    // padding: the four-byte text of the prefix attribute gives 8.
    const auto length = static_cast<std::uint16_t>(4 + value.size());
    Bytes tlv(4);
    std::memcpy(tlv.data(), &length, 2);
    std::memcpy(tlv.data() + 2, &type, 2);
    tlv = cat(tlv, value);
    // Adding 3 and clearing the two low bits rounds up to a multiple of four, so a 5-byte value
    // makes 9 bytes and then 12, while the stored length stays 9. Without the padding the next
    // attribute would start at an unaligned offset.
    tlv.resize((tlv.size() + 3) & ~std::size_t{3});
    return tlv;
}

// An NFLOG record: a prefix attribute, then the payload attribute holding `ip`.
Bytes nflog(const Bytes& ip) {
    // A four-byte record header comes first, so the prefix attribute starts at offset 4 and the
    // payload attribute at offset 12.
    return cat(cat({2, 0, 0, 0}, nflog_tlv(10, {'l', 'o', 'g', 0})), nflog_tlv(9, ip));
}

// An FDDI frame from aa:00:04:00:00:02 to aa:00:04:00:00:01, with LLC/SNAP.
Bytes fddi(std::uint8_t frame_control, std::uint16_t type, const Bytes& ip) {
    // Destination comes before source, and the type is big-endian. The IP packet starts at byte
    // 21: 1 of frame control, 12 of addresses, 3 of LLC and 5 of SNAP.
    return cat({frame_control,
                0xAA,
                0,
                4,
                0,
                0,
                1,
                0xAA,
                0,
                4,
                0,
                0,
                2,
                0xAA,
                0xAA,
                3,
                0,
                0,
                0,
                static_cast<std::uint8_t>(type >> 8),
                static_cast<std::uint8_t>(type)},
               ip);
}

// Builds a 24-byte header that is zero except for its first two bytes; the family argument goes
// into byte 1.
Bytes ipnet(std::uint8_t family, const Bytes& ip) {
    Bytes header(24, 0);
    header[0] = 2;
    header[1] = family;
    return cat(header, ip);
}

}  // namespace

// The cut cases stop inside the fixed header: 20 of ipnet's 24 bytes, and 12 bytes of FDDI where
// frame control and addresses alone take 13. FddiSmt differs from Fddi just in its frame control,
// yet must give no IP.
INSTANTIATE_TEST_SUITE_P(
    OtherLinks, LinkHeaders,
    testing::Values(
        HeaderCase{"Nflog", 239, [] { return nflog(ipv4_udp_bytes()); }, Outcome::Ipv4},
        HeaderCase{"NflogIpv6", 239, [] { return nflog(ipv6_udp_bytes()); }, Outcome::Ipv6},
        HeaderCase{"NflogWithoutPayload", 239,
                   [] {
                       return cat({2, 0, 0, 0}, nflog_tlv(10, {'l', 'o', 'g', 0}));
                   },
                   Outcome::NoIp},
        // The prefix attribute says it runs past the record.
        HeaderCase{"NflogAttributePastTheRecord", 239,
                   [] {
                       Bytes b = nflog(ipv4_udp_bytes());
                       const std::uint16_t length = 400;
                       // Offset 4 is the length field of the first attribute, written in host byte
                       // order as nflog_tlv does.
                       std::memcpy(b.data() + 4, &length, 2);
                       return b;
                   },
                   Outcome::Damaged},
        HeaderCase{"Ipnet", 226, [] { return ipnet(2, ipv4_udp_bytes()); }, Outcome::Ipv4},
        HeaderCase{"IpnetIpv6", 226, [] { return ipnet(26, ipv6_udp_bytes()); }, Outcome::Ipv6},
        HeaderCase{"IpnetCut", 226, [] { return Bytes(20, 2); }, Outcome::Damaged},
        HeaderCase{"Fddi", 10, [] { return fddi(0x50, 0x0800, ipv4_udp_bytes()); }, Outcome::Ipv4,
                   "aa:00:04:00:00:02"},
        HeaderCase{"FddiIpv6", 10, [] { return fddi(0x51, 0x86DD, ipv6_udp_bytes()); },
                   Outcome::Ipv6, "aa:00:04:00:00:02"},
        HeaderCase{"FddiSmt", 10, [] { return fddi(0x41, 0x0800, ipv4_udp_bytes()); },
                   Outcome::NoIp},
        HeaderCase{"FddiCut", 10, [] { return Bytes(12, 0x50); }, Outcome::Damaged},
        HeaderCase{"PktapLengthPastTheRecord", 258,
                   [] {
                       // The leading length claims 400 bytes while the record holds 154.
                       Bytes b = cat(le32_bytes(400), Bytes(150, 0));
                       return b;
                   },
                   Outcome::Damaged}),
    header_case_name);

}  // namespace link_frames
