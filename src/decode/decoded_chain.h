// What every family of link types makes of a record: a decoded_packet, built from a libtins
// chain (its size, its network layer, why it has none) or around an IP packet found behind
// a link header read from the bytes.
#ifndef PCAPSTATS_DECODED_CHAIN_H
#define PCAPSTATS_DECODED_CHAIN_H

#include <cstdint>

#include "decode/link_layer.h"
#include "decode/tolerant_layers.h"

// A record whose outermost header cannot be parsed.
decoded_packet undecoded();

// A record whose link layer holds no IP packet that is read: it counts whole, as raw bytes.
decoded_packet without_network_layer(const std::uint8_t* data, std::uint32_t size);

// `ip`, parsed from the `ip_bytes` bytes at `ip_at` of a record of `size` bytes, as the
// record's chain: the bytes of the record around it count as they are.
decoded_packet around_network_layer(pdu_ptr ip, std::uint32_t ip_at, std::uint32_t ip_bytes,
                                    const std::uint8_t* data, std::uint32_t size);

// Bytes of the record from its first IP header on; 0 when the chain holds none. The
// headers before it are parsed exactly, so their sizes are their bytes, and the record
// holds `bytes_not_in_chain` bytes more in front of them than the chain shows.
std::uint32_t bytes_from_network_layer(const Tins::PDU& outer, std::uint32_t bytes_not_in_chain,
                                       std::uint32_t size);

// The chain libtins (or the tolerant parsers) made of the `size` bytes at `data`, null when
// its outermost header cannot be parsed, as the dissection counts it: its IPv6 walk ended
// where it ends (end_ipv6_walk); the chain's size plus `bytes_not_in_chain`, also when a
// layer inside it was rejected, so that a record captured whole counts the same whether a
// layer in it is malformed or not; a PPPoE session's IP packet; VLAN tags seen through or
// not; the network layer or why there is none.
decoded_packet decoded_chain(pdu_ptr pdu, const std::uint8_t* data, std::uint32_t size,
                             std::uint32_t bytes_not_in_chain, bool see_through_vlan);

// --- Short link headers in front of an IP packet ---------------------------------------
//
// Serial links, Frame Relay, netfilter logs, Solaris' ipnet and FDDI put a header of a few
// bytes in front of the IP packet. libtins knows none of them; they are read from the
// bytes, without exceptions, and the IP packet is decoded as for the raw-IP link types.

struct link_header {
    enum kind_type : std::uint8_t { damaged, ip, no_ip };
    kind_type kind = damaged;
    std::uint32_t offset = 0;  // where the IP packet starts
    std::uint32_t length = 0;  // and its bytes
};

// The IP packet from `offset` to `end`.
link_header ip_from(std::uint32_t offset, std::uint32_t end);
// A sound header in front of something other than IP.
link_header no_ip();
// The IP packet behind an ethertype at `at`; damaged when the record ends before it.
link_header ip_by_ethertype_at(const std::uint8_t* data, std::uint32_t size, std::uint32_t at);

// A record of `size` bytes with the link header `header` read from its bytes: undecoded
// when the header is damaged, its IP packet decoded, or the record counted whole as raw
// bytes.
decoded_packet decode_behind_header(const link_header& header, const std::uint8_t* data,
                                    std::uint32_t size);

#endif  // PCAPSTATS_DECODED_CHAIN_H
