// 802.11 frames, bare or behind a radio header (radiotap, PPI, AVS, Prism) whose length is
// in the header. The radio headers and the 802.11 header are checked from the bytes, so
// that a damaged one leaves the record undecoded without libtins throwing for it. A data
// frame carries its IP packet behind an LLC/SNAP header.
#ifndef PCAPSTATS_DOT11_RADIO_H
#define PCAPSTATS_DOT11_RADIO_H

#include <cstdint>

#include "decode/decoded_chain.h"

// A record of link type IEEE802_11, IEEE802_11_RADIO (radiotap), PPI, IEEE802_11_RADIO_AVS or
// PRISM_HEADER. The MAC addresses of a data frame are its addresses 2 (the transmitter) and
// 1 (the receiver).
decoded_packet decode_dot11(int link_type, const std::uint8_t* data, std::uint32_t size,
                            bool see_through_vlan);

#endif  // PCAPSTATS_DOT11_RADIO_H
