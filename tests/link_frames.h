// Frames of every family of link types, and the test of what the pass counts of the IP
// packet behind a link header: LinkHeaders (link_layer_test.cpp), run over one table of
// cases for each family, in that family's test file.
#ifndef PCAPSTATS_TESTS_LINK_FRAMES_H
#define PCAPSTATS_TESTS_LINK_FRAMES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace link_frames {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(Bytes head, const Bytes& tail);
Bytes first_bytes(const Bytes& bytes, std::size_t n);
Bytes le32_bytes(std::uint32_t v);
Bytes be32_bytes(std::uint32_t v);

// A UDP datagram from 10.0.0.1 to 10.0.0.2 (one byte of payload), and one from 2001:db8::1
// to 2001:db8::2 (none), each with its IP header.
Bytes ipv4_udp_bytes();
Bytes ipv6_udp_bytes();

enum class Outcome { Ipv4, Ipv6, NoIp, Damaged };

struct HeaderCase {
    std::string name;
    int dlt;
    std::function<Bytes()> frame;
    Outcome outcome;
    std::string mac = {};    // the sender's MAC address, for frames that name one
    std::uint32_t size = 0;  // what each record counts; 0: its bytes
};
void PrintTo(const HeaderCase& c, std::ostream* os);
std::string header_case_name(const testing::TestParamInfo<HeaderCase>& info);

// Two records of each frame, captured whole: an IP packet counts with its host (10.0.0.1 or
// 2001:db8::1) and protocols; a frame without one counts its size only, and a damaged
// header leaves the record undecoded.
class LinkHeaders : public testing::TestWithParam<HeaderCase> {};

}  // namespace link_frames

#endif  // PCAPSTATS_TESTS_LINK_FRAMES_H
