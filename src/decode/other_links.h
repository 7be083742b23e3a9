// The link types of no family of their own: the headers a capturing host writes in front of
// a packet (Linux cooked v1 and v2, netfilter's NFLOG, Solaris' ipnet, Apple's PKTAP) and
// FDDI.
#ifndef PCAPSTATS_OTHER_LINKS_H
#define PCAPSTATS_OTHER_LINKS_H

#include <cstdint>

#include "decode/decoded_chain.h"

// A record of link type LINUX_SLL as a libtins chain; null when its header cannot be parsed.
pdu_ptr sll_chain(int link_type, const std::uint8_t* data, std::uint32_t size);

// A record of link type LINUX_SLL2, rewritten as the v1 header libtins knows (the interface
// index left out: kSll2Header - kSllHeader bytes the chain does not show); null when its
// header cannot be parsed.
pdu_ptr sll2_chain(int link_type, const std::uint8_t* data, std::uint32_t size);

// Records of link type NFLOG, IPNET and FDDI, whose headers are read from the bytes.
decoded_packet decode_nflog(int link_type, const std::uint8_t* data, std::uint32_t size,
                            bool see_through_vlan);
decoded_packet decode_ipnet(int link_type, const std::uint8_t* data, std::uint32_t size,
                            bool see_through_vlan);
decoded_packet decode_fddi(int link_type, const std::uint8_t* data, std::uint32_t size,
                           bool see_through_vlan);

// A record of link type PKTAP: the frame behind its header is decoded as a record of the
// link type the header names, when that type is read.
decoded_packet decode_pktap(int link_type, const std::uint8_t* data, std::uint32_t size,
                            bool see_through_vlan);

#endif  // PCAPSTATS_OTHER_LINKS_H
