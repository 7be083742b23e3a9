/*
 * Builds the byte strings from which tests put link headers in front of small IP packets, and
 * names the cases of the LinkHeaders suite.
 */
#include "link_frames.h"

#include <tins/tins.h>

namespace link_frames {

Bytes cat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes first_bytes(const Bytes& bytes, std::size_t n) {
    // n must not exceed the size of bytes; nothing here checks it.
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes le32_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes be32_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes ipv4_udp_bytes() {
    Tins::IP ip = Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 5000) / Tins::RawPDU("q");
    return ip.serialize();
}

Bytes ipv6_udp_bytes() {
    Tins::IPv6 ip = Tins::IPv6("2001:db8::2", "2001:db8::1") / Tins::UDP(53, 5000);
    return ip.serialize();
}

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

std::string header_case_name(const testing::TestParamInfo<HeaderCase>& info) {
    return info.param.name;
}

}  // namespace link_frames
