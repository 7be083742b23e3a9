// Ethernet and what rides on it at the link layer: Ethernet II and 802.3 frames with their
// 802.2 LLC and SNAP headers, 802.1Q and 802.1ad tags, and PPPoE sessions.
#ifndef PCAPSTATS_ETHERNET_H
#define PCAPSTATS_ETHERNET_H

#include <tins/tins.h>

#include <cstdint>

#include "decode/tolerant_layers.h"

// A record of the Ethernet link type as a libtins chain: Ethernet II, or 802.3 with its LLC
// header; null when its outermost header cannot be parsed.
pdu_ptr ethernet_chain(int link_type, const std::uint8_t* data, std::uint32_t size);

// 802.2 LLC: three header bytes in unnumbered format, four otherwise; what follows is raw
// payload when libtins rejects it. Null when given no bytes.
pdu_ptr llc_tolerant(const std::uint8_t* data, std::uint32_t size);

// Whether an 802.2 header of these fields is an LLC/SNAP header whose protocol id is an
// ethertype (RFC 1042's organisation code, or 802.1H's).
bool snap_carries_ethertype(std::uint8_t dsap, std::uint8_t ssap, std::uint8_t control,
                            std::uint32_t org_code);

// Whether the 8 bytes at `snap` are such an LLC/SNAP header announcing IPv4 or IPv6.
bool is_snap_ip(const std::uint8_t* snap);

// An Ethernet frame carrying a PPPoE session whose PPP frame holds IP: libtins keeps the PPP
// frame as raw payload. Its PPP header becomes a raw layer of its own, with the IP packet in
// it. Any other chain stays as it is.
void decode_pppoe_session(Tins::PDU& outer);

// The layer whose addresses count: the outermost one or the one inside it, or the IP packet
// of a PPPoE session (as decode_pppoe_session left it); null when there is none.
const Tins::PDU* network_layer_of(const Tins::PDU& outer);

// Whether IP, or a PPPoE session holding it, sits right behind the 802.1Q and 802.1ad tags
// after the outermost header: what --vlan would count.
bool ip_behind_vlan_tags(const Tins::PDU& outer);

// Removes 802.1Q / 802.1ad tags that directly follow the outermost header.
void strip_vlan_tags(Tins::PDU& outer);

#endif  // PCAPSTATS_ETHERNET_H
