// The packet view of a record decoded by libtins: the fields of its PDU chain, as the
// plain-frame reader takes them from the bytes of the frames it reads.
#ifndef PCAPSTATS_CHAIN_VIEW_H
#define PCAPSTATS_CHAIN_VIEW_H

#include <tins/tins.h>

#include <cstdint>

#include "common/run_mode.h"
#include "decode/link_layer.h"
#include "decode/packet_view.h"

// Fills the packet fields of `view` from a libtins chain whose outermost PDU is `outer`
// and whose size is `size`. The network layer is the outermost
// PDU on raw-IP link types and the one inside it otherwise; MAC addresses come from an
// Ethernet II header only. `network_bytes` is how many bytes were captured from the first
// IP header on, and `network_header` (null when unknown) where they start: an IPv4
// datagram longer than them is not whole, and its TCP segment is not checked; IPv6's
// protocol past extension headers is read from them, libtins keeping it to itself. With
// `check_checksum`, the segment of a whole IPv4 datagram gets the verdict of
// tcp_checksum_matches, its line on standard output included when `mode` is the fixed
// driver's. The record's own fields are left as they are.
void view_chain(const Tins::PDU& outer, std::uint32_t size, std::uint32_t network_bytes,
                const std::uint8_t* network_header, bool check_checksum, run_mode mode,
                packet_view& view);

// The same for a record decode_link_layer decoded (its `pdu` set): the network layer and
// the cause it found, and its MAC addresses when it found them (802.11), an Ethernet II
// header's otherwise. Without a network layer the view has no transport layer either. The
// view's size is left as it is: the record's size is decided by view_record.
void view_decoded(const decoded_packet& packet, const std::uint8_t* network_header,
                  bool check_checksum, run_mode mode, packet_view& view);

#endif  // PCAPSTATS_CHAIN_VIEW_H
