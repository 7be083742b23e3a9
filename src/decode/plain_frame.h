// The frames most captures are made of, read straight from their bytes: Ethernet II,
// IPv4 without options, not fragmented and held whole, carrying a TCP segment or a UDP
// datagram. Decoding one with libtins builds four heap objects and copies the payload; the
// pass only needs a few fields of it. Those fields are taken here exactly as the libtins
// chain would give them; any frame of another shape, or one whose decoding by libtins
// depends on details kept out of here (TCP options it counts in its own way, say), is
// left to link_layer's decoding.
#ifndef PCAPSTATS_PLAIN_FRAME_H
#define PCAPSTATS_PLAIN_FRAME_H

#include <cstdint>
#include <optional>

#include "decode/packet_view.h"

// Fills the packet fields of `view` from the `size` bytes of a frame of link type
// `link_type` (a DLT value) when the frame is plain as above, with `check_checksum` the TCP
// checksum's verdict, and returns the size of the frame's chain as libtins counts it
// (padded to the 60 bytes of a minimal Ethernet frame, without bytes past the datagram's
// total length). Nothing for any other frame; the packet fields may then hold part of it,
// and are to be filled again by the other reader. The record's own fields, its size among
// them, are left as they are.
std::optional<std::uint32_t> read_plain_frame(int link_type, const std::uint8_t* data,
                                              std::uint32_t size, bool check_checksum,
                                              packet_view& view);

#endif  // PCAPSTATS_PLAIN_FRAME_H
