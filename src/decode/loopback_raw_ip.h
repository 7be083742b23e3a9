// Links without a link-layer address: BSD loopback (NULL and LOOP, with the address family
// of the packet in front of it) and raw IP (the IP header first).
#ifndef PCAPSTATS_LOOPBACK_RAW_IP_H
#define PCAPSTATS_LOOPBACK_RAW_IP_H

#include <cstdint>

#include "decode/tolerant_layers.h"

// A record of link type RAW, LINKTYPE_RAW, IPV4 or IPV6 (and BSD's RAW of 14) as a libtins
// chain, the version nibble telling IPv4 from IPv6; null when its IP header cannot be
// parsed.
pdu_ptr raw_ip_chain(int link_type, const std::uint8_t* data, std::uint32_t size);

// A record of link type NULL or LOOP as a libtins chain: the loopback header and the layer
// its family announces; null when the header is cut.
pdu_ptr loopback_chain(int link_type, const std::uint8_t* data, std::uint32_t size);

#endif  // PCAPSTATS_LOOPBACK_RAW_IP_H
