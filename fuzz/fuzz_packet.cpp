// The first byte picks the link type (its top bit: see through VLAN tags); the rest is the
// packet as captured. Below 0x60 (without the top bit), one of the six link types of the
// first seeds; from 0x60 on, the link types with a header of their own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "pcap_processor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static const int kLinkTypes[] = {1, 113, 276, 12, 228, 229};
    static const int kHeaderLinkTypes[] = {0,   8,   9,   50,  104, 105, 107, 108,
                                           119, 127, 163, 192, 226, 239, 258};
    const unsigned pick = data[0] & 0x7Fu;
    const int link_type = pick < 0x60
                              ? kLinkTypes[pick % 6]
                              : kHeaderLinkTypes[(pick - 0x60) % std::size(kHeaderLinkTypes)];
    const bool vlan = (data[0] & 0x80) != 0;
    const std::uint8_t* packet = data + 1;
    const auto length = static_cast<std::uint32_t>(size - 1);

    // One store per input keeps runs independent; tests on exercises every check.
    pcap_processor processor("fuzz", "True");
    const std::chrono::microseconds t0(1700000000000000);
    processor.seeThroughVlan = vlan;
    for (int k = 0; k < 2; ++k) {
        capture_record record;
        record.timestamp = t0 + std::chrono::microseconds(k * 1000);
        record.data = packet;
        record.caplen = length;
        record.len = length;
        record.link_type = link_type;
        processor.process_record(record);
        processor.stats.addIntervalStat(500, t0, t0 + std::chrono::microseconds(k * 1000 + 500));
    }
    processor.stats.getStatsForIP("10.0.0.1");
    return 0;
}
