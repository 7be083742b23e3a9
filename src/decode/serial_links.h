// Serial links: PPP (with or without HDLC framing), Cisco HDLC, Frame Relay and SLIP. Their
// headers are read from the bytes; libtins knows none of them.
#ifndef PCAPSTATS_SERIAL_LINKS_H
#define PCAPSTATS_SERIAL_LINKS_H

#include <cstdint>

#include "decode/decoded_chain.h"

// A record of link type PPP, PPP_HDLC, C_HDLC, FRELAY or SLIP.
decoded_packet decode_serial_link(int link_type, const std::uint8_t* data, std::uint32_t size,
                                  bool see_through_vlan);

// A PPP protocol field at `at`: one byte when its low bit is set (protocol field
// compression), two otherwise; the IP packet behind it when it announces IPv4 or IPv6.
link_header ppp_protocol_at(const std::uint8_t* data, std::uint32_t size, std::uint32_t at);

#endif  // PCAPSTATS_SERIAL_LINKS_H
