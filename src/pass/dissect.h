// The dissection: every per-packet rule of the eleven tables, applied to one packet view
// whichever reader filled it, as one fixed order of store calls. That order fixes the
// address ids, and with them the order of the float sums of the export.
#ifndef PCAPSTATS_DISSECT_H
#define PCAPSTATS_DISSECT_H

#include "decode/packet_view.h"
#include "pass/address_text_cache.h"
#include "store/statistics.h"

// Feeds a store packet by packet. It keeps the text forms of recently seen addresses, so
// that a capture's few distinct addresses are written out once each.
class dissector {
  public:
    // One record into `store`: counted; an undecoded one with its size only; otherwise its
    // size, its network layer's addresses and fields, and its transport layer.
    void dissect(const packet_view& view, statistics& store);

  private:
    address_text_cache<4> ipv4Texts;
    address_text_cache<16> ipv6Texts;
    address_text_cache<6> macTexts;
};

#endif  // PCAPSTATS_DISSECT_H
