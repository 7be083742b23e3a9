/*
 * Turns a store's raw figures into what a summary shows: a signed microsecond count as clock text,
 * and one address's traffic totals as rates and average packet sizes.
 */
#include "store/capture_summary.h"

#include <cinttypes>
#include <cstdio>

std::string duration_text(std::int64_t microseconds) {
    // The magnitude in unsigned arithmetic, valid for the most negative value too.
    const std::uint64_t magnitude = microseconds < 0 ? 0 - static_cast<std::uint64_t>(microseconds)
                                                     : static_cast<std::uint64_t>(microseconds);
    // For -3661000005 the magnitude splits into T = 3661 whole seconds and U = 5 microseconds,
    // giving "-01:01:01.000005 "; hours are not wrapped at 24 and simply grow wider.
    const std::uint64_t T = magnitude / 1000000;
    const std::uint64_t U = magnitude % 1000000;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer,
                  "%s%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%06" PRIu64 " ",
                  microseconds < 0 ? "-" : "", T / 3600, (T % 3600) / 60, T % 60, U);
    return buffer;
}

ip_stats host_rates(const entry_ipStat& e, float duration) {
    ip_stats s;
    // The factor 8 turns kilobytes per second into kilobits per second.
    s.bandwidthKBitsIn = (e.kbytes_received / duration) * 8;
    s.bandwidthKBitsOut = (e.kbytes_sent / duration) * 8;
    s.packetPerSecondIn = static_cast<float>(e.pkts_received) / duration;
    s.packetPerSecondOut = static_cast<float>(e.pkts_sent) / duration;
    s.AvgPacketSizeSent = e.kbytes_sent / static_cast<float>(e.pkts_sent);
    s.AvgPacketSizeRecv = e.kbytes_received / static_cast<float>(e.pkts_received);
    return s;
}
