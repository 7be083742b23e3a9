// The addresses of an attack capture made to fit the background it is merged into: IPv4 and
// IPv6 addresses or prefixes, and Ethernet addresses, each mapped to another. The checksums
// the addresses enter are updated incrementally (RFC 1624), so that one that was right stays
// right and one that was wrong stays wrong by the same amount.
#ifndef PCAPSTATS_ADDRESS_MAP_H
#define PCAPSTATS_ADDRESS_MAP_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class address_map {
  public:
    // "10.66.0.0/16=192.168.7.0/16", "10.66.66.66=192.168.1.66", "2001:db8::/32=fd00:1::/32":
    // the two sides of one family and of one prefix length (a single address is a whole
    // prefix); the bits past the prefix are kept. Throws std::invalid_argument naming what is
    // wrong. Where several prefixes hold an address, the longest maps it.
    void add_ip(const std::string& rule);
    // "02:00:00:00:00:01=00:16:3e:00:00:01".
    void add_mac(const std::string& rule);

    bool empty() const { return ip_.empty() && mac_.empty(); }
    bool maps_macs() const { return !mac_.empty(); }

    // Rewrites one record of link type `link_type` in place: the source and destination
    // addresses of its outermost IPv4 or IPv6 header and of an IP header quoted in an ICMP
    // or ICMPv6 error, and, of an Ethernet frame, its two MAC addresses. Only the `caplen`
    // bytes captured are touched: an address is mapped when it was captured whole, and a
    // checksum is updated when its field was captured, from the changes alone. Returns
    // whether a byte changed.
    bool rewrite(int link_type, std::uint8_t* data, std::uint32_t caplen) const;

    // The same from an IPv4 or IPv6 header at `ip` on, `bytes` of it captured.
    bool rewrite_ip(std::uint8_t* ip, std::uint32_t bytes) const;

  private:
    struct ip_rule {
        bool v6;
        int prefix;  // bits
        std::array<std::uint8_t, 16> from, to;
    };
    struct mac_rule {
        std::array<std::uint8_t, 6> from, to;
    };

    // Maps the address at `p` (4 or 16 bytes); true when it changed.
    bool map_address(std::uint8_t* p, bool v6) const;
    // The rewrites of one IP packet; the return is the one's-complement sum of the changes
    // to its bytes, for a checksum that covers them (an ICMP error's quoting them).
    std::uint32_t rewrite_ipv4(std::uint8_t* p, std::uint32_t n, bool quoted, bool& changed) const;
    std::uint32_t rewrite_ipv6(std::uint8_t* p, std::uint32_t n, bool quoted, bool& changed) const;
    // The transport header at `p`: its checksum updated by `pseudo` (the change of the
    // pseudo-header) and by what rewriting a quoted header changed; the return as above.
    std::uint32_t rewrite_transport(std::uint8_t protocol, std::uint8_t* p, std::uint32_t n,
                                    std::uint32_t pseudo, bool quoted, bool& changed) const;

    std::vector<ip_rule> ip_;  // longest prefix first
    std::vector<mac_rule> mac_;
};

#endif  // PCAPSTATS_ADDRESS_MAP_H
