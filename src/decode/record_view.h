// One record into its packet view, the one way the pass decodes: the plain-frame reader for
// the frames it reads, link_layer and chain_view for every other one. The size a record
// counts in the eleven tables is decided here, for every record.
#ifndef PCAPSTATS_RECORD_VIEW_H
#define PCAPSTATS_RECORD_VIEW_H

#include "common/run_mode.h"
#include "decode/packet_view.h"
#include "read/capture_reader.h"

struct view_settings {
    bool see_through_vlan = false;           // 802.1Q and 802.1ad tags after the Ethernet header
    bool checksums = false;                  // TCP checksums get a verdict (tests)
    run_mode mode = run_mode::fixed_driver;  // where the checksum's error line goes
};

// Fills `view` (all of it) from `record`. The size it counts: its decoded chain's when the
// record was captured whole, its original length when the capture cut it short, its
// captured length when it could not be decoded at all. False for such a record: it counts
// with its size only, and `view.cause` says why.
bool view_record(const capture_record& record, const view_settings& settings, packet_view& view);

#endif  // PCAPSTATS_RECORD_VIEW_H
