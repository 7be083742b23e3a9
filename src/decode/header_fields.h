// The header lengths, payload and ICMP identifier the flows read, taken from the bytes of
// the network layer the same way whichever reader filled the rest of the view.
#ifndef PCAPSTATS_HEADER_FIELDS_H
#define PCAPSTATS_HEADER_FIELDS_H

#include <cstdint>

#include "decode/packet_view.h"

// Fills ip_header_bytes, transport_header_bytes, stated_payload and the ICMP identifier of
// `view` from the `captured` bytes at `ip` (the first IP header), whose datagram had
// `on_wire` bytes from that header on. The view's network, protocol and fragment fields
// must be filled in already. A length field of 0 (segmentation offload, a jumbogram)
// stands for the datagram's bytes on the wire. A fragment after the first holds no
// transport header.
void read_header_fields(const std::uint8_t* ip, std::uint32_t captured, std::uint32_t on_wire,
                        packet_view& view);

#endif  // PCAPSTATS_HEADER_FIELDS_H
