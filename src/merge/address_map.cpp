#include "merge/address_map.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/wire_format.h"
#include "decode/link_layer.h"

namespace {

// A one's-complement sum of changes: each 16-bit word that goes from `m` to `m'` adds
// ~m + m' (RFC 1624), folded as it goes.
class ones_sum {
  public:
    void add(std::uint32_t value) {
        sum_ += value;
        while (sum_ >> 16) sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
    }
    void change(std::uint16_t from, std::uint16_t to) {
        if (from != to) add(static_cast<std::uint16_t>(~from) + std::uint32_t{to});
    }
    // The changes of `count` bytes (even) from `before` to `after`.
    void change(const std::uint8_t* before, const std::uint8_t* after, std::size_t count) {
        for (std::size_t i = 0; i + 1 < count; i += 2)
            change(wire::be16(before + i), wire::be16(after + i));
    }
    std::uint32_t value() const { return sum_; }
    // Whether the changes add up to nothing: a checksum over them stays as it is.
    bool none() const { return sum_ == 0 || sum_ == 0xFFFF; }

  private:
    std::uint32_t sum_ = 0;
};

void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Updates the checksum stored at `field` by the changes `delta` (RFC 1624, eqn. 3:
// HC' = ~(~HC + ~m + m')); adds the change of the field itself to `outer`, the sum of a
// checksum that covers this one. A checksum of UDP is 0 when none was sent: it stays 0, and
// one that comes to 0 is sent as 0xFFFF.
void update(std::uint8_t* field, const ones_sum& delta, bool udp, ones_sum& outer, bool& changed) {
    if (delta.none()) return;
    const std::uint16_t stored = wire::be16(field);
    if (udp && stored == 0) return;
    ones_sum s;
    s.add(static_cast<std::uint16_t>(~stored));
    s.add(delta.value());
    auto updated = static_cast<std::uint16_t>(~s.value());
    if (udp && updated == 0) updated = 0xFFFF;
    if (updated == stored) return;
    store16(field, updated);
    outer.change(stored, updated);
    changed = true;
}

constexpr std::uint8_t kIcmpv6 = wire::kProtoIcmpv6;

bool icmp_error(std::uint8_t type) {
    // Destination unreachable, source quench, redirect, time exceeded, parameter problem.
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

bool icmpv6_error(std::uint8_t type) {
    // Destination unreachable, packet too big, time exceeded, parameter problem.
    return type >= 1 && type <= 4;
}

// "192.168.0.0/16" into its bytes and prefix length.
void parse_prefix(const std::string& side, const std::string& rule, bool& v6, int& prefix,
                  std::array<std::uint8_t, 16>& bytes) {
    const std::size_t slash = side.find('/');
    const std::string address = side.substr(0, slash);
    bytes.fill(0);
    if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
        v6 = false;
    } else if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
        v6 = true;
    } else {
        throw std::invalid_argument("--map " + rule + ": '" + address +
                                    "' is not an IPv4 or IPv6 address");
    }
    const int bits = v6 ? 128 : 32;
    prefix = bits;
    if (slash != std::string::npos) {
        const std::string length = side.substr(slash + 1);
        if (length.empty() || length.size() > 3 ||
            !std::all_of(length.begin(), length.end(),
                         [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(length) > bits) {
            throw std::invalid_argument("--map " + rule + ": '/" + length +
                                        "' is not a prefix length of 0 to " + std::to_string(bits));
        }
        prefix = std::stoi(length);
    }
}

bool parse_mac(const std::string& text, std::array<std::uint8_t, 6>& mac) {
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const std::string part = text.substr(static_cast<std::size_t>(i) * 3, 2);
        if (i < 5 && text[static_cast<std::size_t>(i) * 3 + 2] != ':') return false;
        if (!std::isxdigit(static_cast<unsigned char>(part[0])) ||
            !std::isxdigit(static_cast<unsigned char>(part[1]))) {
            return false;
        }
        mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::stoul(part, nullptr, 16));
    }
    return true;
}

}  // namespace

void address_map::add_ip(const std::string& rule) {
    const std::size_t eq = rule.find('=');
    if (eq == std::string::npos || rule.find('=', eq + 1) != std::string::npos) {
        throw std::invalid_argument("--map " + rule +
                                    ": give OLD=NEW (10.66.0.0/16=192.168.7.0/16)");
    }
    ip_rule r{};
    bool to_v6 = false;
    int to_prefix = 0;
    parse_prefix(rule.substr(0, eq), rule, r.v6, r.prefix, r.from);
    parse_prefix(rule.substr(eq + 1), rule, to_v6, to_prefix, r.to);
    if (r.v6 != to_v6) {
        throw std::invalid_argument("--map " + rule + ": both sides must be IPv4, or both IPv6");
    }
    if (r.prefix != to_prefix) {
        throw std::invalid_argument("--map " + rule +
                                    ": both sides must have the same prefix length");
    }
    // Bits past the prefix on either side would be dropped without a word.
    for (int bit = r.prefix; bit < (r.v6 ? 128 : 32); ++bit) {
        const int mask = 0x80 >> (bit % 8);
        if ((r.from[static_cast<std::size_t>(bit / 8)] & mask) != 0 ||
            (r.to[static_cast<std::size_t>(bit / 8)] & mask) != 0) {
            throw std::invalid_argument("--map " + rule + ": an address has bits set past its /" +
                                        std::to_string(r.prefix) + " prefix");
        }
    }
    for (const ip_rule& other : ip_) {
        if (other.v6 == r.v6 && other.prefix == r.prefix && other.from == r.from) {
            throw std::invalid_argument("--map " + rule + ": that prefix is mapped twice");
        }
    }
    // Longest prefix first; among equal ones, the order given (there is no overlap then).
    const auto at =
        std::find_if(ip_.begin(), ip_.end(), [&](const ip_rule& o) { return o.prefix < r.prefix; });
    ip_.insert(at, r);
}

void address_map::add_mac(const std::string& rule) {
    const std::size_t eq = rule.find('=');
    mac_rule r{};
    if (eq == std::string::npos || !parse_mac(rule.substr(0, eq), r.from) ||
        !parse_mac(rule.substr(eq + 1), r.to)) {
        throw std::invalid_argument("--map-mac " + rule +
                                    ": give OLD=NEW as two MAC addresses "
                                    "(02:00:00:00:00:01=00:16:3e:00:00:01)");
    }
    for (const mac_rule& other : mac_) {
        if (other.from == r.from) {
            throw std::invalid_argument("--map-mac " + rule + ": that address is mapped twice");
        }
    }
    mac_.push_back(r);
}

bool address_map::map_address(std::uint8_t* p, bool v6) const {
    for (const ip_rule& r : ip_) {
        if (r.v6 != v6) continue;
        const int whole = r.prefix / 8;
        const int rest = r.prefix % 8;
        if (!std::equal(p, p + whole, r.from.begin())) continue;
        const auto mask = static_cast<std::uint8_t>(0xFF00 >> rest);
        if (rest != 0 && (p[whole] & mask) != r.from[static_cast<std::size_t>(whole)]) continue;
        bool changed = false;
        for (int i = 0; i < whole; ++i) {
            changed |= p[i] != r.to[static_cast<std::size_t>(i)];
            p[i] = r.to[static_cast<std::size_t>(i)];
        }
        if (rest != 0) {
            const auto b = static_cast<std::uint8_t>((p[whole] & ~mask) |
                                                     r.to[static_cast<std::size_t>(whole)]);
            changed |= b != p[whole];
            p[whole] = b;
        }
        return changed;
    }
    return false;
}

bool address_map::rewrite(int link_type, std::uint8_t* data, std::uint32_t caplen) const {
    bool changed = false;
    if (!mac_.empty() && link_type == wire::kDltEthernet) {
        for (std::uint32_t at : {0u, 6u}) {
            if (caplen < at + 6) break;
            for (const mac_rule& r : mac_) {
                if (std::equal(r.from.begin(), r.from.end(), data + at)) {
                    std::copy(r.to.begin(), r.to.end(), data + at);
                    changed |= r.from != r.to;
                    break;
                }
            }
        }
    }
    if (ip_.empty()) return changed;
    // Where the IP header is, as the pass finds it, VLAN tags and all.
    const decoded_packet decoded = decode_link_layer(link_type, data, caplen, true);
    if (decoded.network_bytes == 0 || decoded.network_bytes > caplen) return changed;
    return rewrite_ip(data + (caplen - decoded.network_bytes), decoded.network_bytes) || changed;
}

bool address_map::rewrite_ip(std::uint8_t* ip, std::uint32_t bytes) const {
    if (bytes == 0) return false;
    bool changed = false;
    const int version = ip[0] >> 4;
    if (version == 4) {
        rewrite_ipv4(ip, bytes, false, changed);
    } else if (version == 6) {
        rewrite_ipv6(ip, bytes, false, changed);
    }
    return changed;
}

std::uint32_t address_map::rewrite_ipv4(std::uint8_t* p, std::uint32_t n, bool quoted,
                                        bool& changed) const {
    ones_sum outer;   // every change to the packet's bytes
    ones_sum pseudo;  // the changes of the addresses, which the pseudo-header holds
    const std::uint32_t ihl = (p[0] & 0x0Fu) * 4;
    if (n < 12 || ihl < 20) return outer.value();
    for (const std::uint32_t at : {12u, 16u}) {
        if (n < at + 4) break;
        std::uint8_t before[4];
        std::copy(p + at, p + at + 4, before);
        if (map_address(p + at, false)) {
            pseudo.change(before, p + at, 4);
            changed = true;
        }
    }
    outer.add(pseudo.value());
    update(p + 10, pseudo, false, outer, changed);
    // Only a datagram's first fragment holds its transport header.
    const bool first_fragment = (wire::be16(p + 6) & 0x1FFF) == 0;
    if (!first_fragment || n <= ihl) return outer.value();
    std::uint8_t protocol = p[9];
    std::uint8_t* t = p + ihl;
    std::uint32_t left = n - ihl;
    // An authentication header sits between IP and the transport header.
    while (protocol == wire::kProtoAh && left >= 2) {
        const std::uint32_t length = (t[1] + 2u) * 4;
        if (left <= length) return outer.value();
        protocol = t[0];
        t += length;
        left -= length;
    }
    outer.add(rewrite_transport(protocol, t, left, pseudo.value(), quoted, changed));
    return outer.value();
}

std::uint32_t address_map::rewrite_ipv6(std::uint8_t* p, std::uint32_t n, bool quoted,
                                        bool& changed) const {
    ones_sum outer;
    ones_sum source, destination;
    if (n < 24) return outer.value();
    std::uint8_t before[16];
    std::copy(p + 8, p + 24, before);
    if (map_address(p + 8, true)) {
        source.change(before, p + 8, 16);
        changed = true;
    }
    if (n >= 40) {
        std::copy(p + 24, p + 40, before);
        if (map_address(p + 24, true)) {
            destination.change(before, p + 24, 16);
            changed = true;
        }
    }
    outer.add(source.value());
    outer.add(destination.value());
    if (n <= 40) return outer.value();
    std::uint8_t next = p[6];
    std::uint8_t* t = p + 40;
    std::uint32_t left = n - 40;
    // The transport's pseudo-header holds the final destination: with a routing header still
    // to be followed, that is the routing header's last address, which stays as it is.
    bool final_destination_here = true;
    for (;;) {
        if (next == 0 || next == 43 || next == 60 || next == 135) {
            if (left < 8) return outer.value();
            if (next == 43 && t[3] != 0) final_destination_here = false;
            const std::uint32_t length = (t[1] + 1u) * 8;
            if (left <= length) return outer.value();
            next = t[0];
            t += length;
            left -= length;
        } else if (next == wire::kIpv6Fragment) {
            if (left <= 8) return outer.value();
            if ((wire::be16(t + 2) & 0xFFF8) != 0) return outer.value();  // not the first
            next = t[0];
            t += 8;
            left -= 8;
        } else if (next == wire::kProtoAh) {
            if (left < 2) return outer.value();
            const std::uint32_t length = (t[1] + 2u) * 4;
            if (left <= length) return outer.value();
            next = t[0];
            t += length;
            left -= length;
        } else {
            break;
        }
    }
    ones_sum pseudo = source;
    if (final_destination_here) pseudo.add(destination.value());
    outer.add(rewrite_transport(next, t, left, pseudo.value(), quoted, changed));
    return outer.value();
}

std::uint32_t address_map::rewrite_transport(std::uint8_t protocol, std::uint8_t* t,
                                             std::uint32_t left, std::uint32_t pseudo_sum,
                                             bool quoted, bool& changed) const {
    ones_sum outer;
    ones_sum pseudo;
    pseudo.add(pseudo_sum);
    switch (protocol) {
        case wire::kProtoTcp:
            if (left >= 18) update(t + 16, pseudo, false, outer, changed);
            break;
        case wire::kProtoUdp:
            if (left >= 8) update(t + 6, pseudo, true, outer, changed);
            break;
        case wire::kProtoIcmp:
        case kIcmpv6: {
            const bool v6 = protocol == kIcmpv6;
            // ICMPv6 sums a pseudo-header, ICMP only its own bytes; an error sums the header
            // it quotes too. An error is not sent about an error, so a quote is not followed
            // further.
            ones_sum sum;
            if (v6) sum.add(pseudo.value());
            if (left < 1) break;
            const std::uint8_t type = t[0];
            if (!quoted && left > 8 && (v6 ? icmpv6_error(type) : icmp_error(type))) {
                std::uint8_t* q = t + 8;
                const std::uint32_t n = left - 8;
                bool quote_changed = false;
                std::uint32_t quote = 0;
                if (!v6 && (q[0] >> 4) == 4) {
                    quote = rewrite_ipv4(q, n, true, quote_changed);
                } else if (v6 && (q[0] >> 4) == 6) {
                    quote = rewrite_ipv6(q, n, true, quote_changed);
                }
                if (quote_changed) {
                    sum.add(quote);
                    outer.add(quote);
                    changed = true;
                }
            }
            if (left >= 4) update(t + 2, sum, false, outer, changed);
            break;
        }
        default:
            break;
    }
    return outer.value();
}
