// BSD loopback (NULL and LOOP) in either byte order, with IPv4 or IPv6 behind it. Raw IP
// is read as the entry reads every link type: link_layer_test.cpp.
#include <gtest/gtest.h>

#include "link_frames.h"

namespace link_frames {

// Each case pairs a link type, 0 for NULL or 108 for LOOP, with a lambda that builds the frame and
// the outcome expected of it. The four-byte family goes in front of the IP packet in both byte
// orders under both link types: 30 written big-endian is 00 00 00 1e, which read little-endian
// would be 503316480, so a reader that tried one order only would miss it.
INSTANTIATE_TEST_SUITE_P(
    Loopback, LinkHeaders,
    testing::Values(HeaderCase{"NullInet6Bsd", 0,
                               [] { return cat(le32_bytes(24), ipv6_udp_bytes()); }, Outcome::Ipv6},
                    HeaderCase{"NullInet6FreeBsd", 0,
                               [] { return cat(le32_bytes(28), ipv6_udp_bytes()); }, Outcome::Ipv6},
                    HeaderCase{"NullInet6DarwinOtherOrder", 0,
                               [] { return cat(be32_bytes(30), ipv6_udp_bytes()); }, Outcome::Ipv6},
                    HeaderCase{"NullInetOtherOrder", 0,
                               [] { return cat(be32_bytes(2), ipv4_udp_bytes()); }, Outcome::Ipv4},
                    HeaderCase{"NullCut", 0,
                               [] {
                                   // Half of the family field: the 2 alone must not pass for IPv4.
                                   return Bytes{2, 0};
                               },
                               Outcome::Damaged},
                    HeaderCase{"Loop", 108, [] { return cat(be32_bytes(2), ipv4_udp_bytes()); },
                               Outcome::Ipv4},
                    HeaderCase{"LoopInet6", 108,
                               [] { return cat(be32_bytes(28), ipv6_udp_bytes()); }, Outcome::Ipv6},
                    HeaderCase{"LoopInet6LittleEndian", 108,
                               [] { return cat(le32_bytes(30), ipv6_udp_bytes()); }, Outcome::Ipv6},
                    HeaderCase{"LoopOtherFamily", 108,
                               [] { return cat(be32_bytes(7), Bytes(30, 0)); }, Outcome::NoIp},
                    HeaderCase{"LoopCut", 108,
                               [] {
                                   // One byte short of a family. NoIp needs all four bytes, as in
                                   // LoopOtherFamily.
                                   return Bytes{0, 0, 0};
                               },
                               Outcome::Damaged}),
    header_case_name);

}  // namespace link_frames
