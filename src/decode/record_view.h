// One record into its packet view, the one way the pass decodes: the plain-frame reader for
// the frames it reads, link_layer and chain_view for every other one; the IP packet inside
// tunnels (tunnels.h) when they are seen through. The size a record counts in the eleven
// tables is decided here, for every record.
#ifndef PCAPSTATS_RECORD_VIEW_H
#define PCAPSTATS_RECORD_VIEW_H

#include "common/run_mode.h"
#include "decode/packet_view.h"
#include "decode/tunnels.h"
#include "read/capture_reader.h"

struct view_settings {
    bool see_through_vlan = false;           // 802.1Q and 802.1ad tags after the Ethernet header
    bool checksums = false;                  // TCP checksums get a verdict (tests)
    run_mode mode = run_mode::fixed_driver;  // where the checksum's error line goes
    // The innermost IP packet inside encapsulations is the network layer (--tunnels).
    bool see_through_tunnels = false;
};

// Fills `view` (all of it) from `record`. The size it counts: its decoded chain's when the
// record was captured whole, its original length when the capture cut it short, its
// captured length when it could not be decoded at all. False for such a record: it counts
// with its size only, and `view.cause` says why.
//
// An 802.3 frame whose LLC/SNAP header spells IPv4 or IPv6 is viewed by that packet. With
// `tunnels` given, the record is also looked into for encapsulations: `tunnels->depth` is
// how many it crossed to reach an IP packet inside (0: none). With see_through_tunnels the
// view is then of that packet: its addresses, ports and fields, the MACs of the last
// Ethernet header before it, and the record's own size, lengths and time; when it cannot
// be decoded, the view stays the outer one and `tunnels->depth` is 0.
bool view_record(const capture_record& record, const view_settings& settings, packet_view& view,
                 tunnel_path* tunnels = nullptr);

#endif  // PCAPSTATS_RECORD_VIEW_H
