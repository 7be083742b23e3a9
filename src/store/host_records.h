// The records a store keeps of each host, by address id: its counts and rates, and the
// timestamps of its packets, which only the interval closes read.
#ifndef PCAPSTATS_HOST_RECORDS_H
#define PCAPSTATS_HOST_RECORDS_H

#include <chrono>

#include "store/timestamp_list.h"

// Statistics of one IP address, one cache line: an interval close reads the counts, the
// latest timestamps and the rates of every host, and a flood has millions of hosts. The
// address's class is not kept: it follows from the address text (hostClass), and no
// anomaly score is computed (the table's columns hold 0).
struct alignas(64) entry_ipStat {
    long pkts_received = 0;
    long pkts_sent = 0;
    float kbytes_received = 0;
    float kbytes_sent = 0;
    float max_pkt_rate = 0;
    float min_pkt_rate = 0;
    // The latest timestamp of each of the address's lists (host_timestamps) and the first
    // position that holds it: an interval that starts at or after it finds the closest
    // entry there without reading the list.
    std::chrono::microseconds latestSent{0};
    std::chrono::microseconds latestReceived{0};
    long latestSentPosition = 0;
    long latestReceivedPosition = 0;
};
static_assert(sizeof(entry_ipStat) == 64, "a host record is one cache line");

// The timestamps of the packets an IP address sent and received, in capture order.
struct host_timestamps {
    timestamp_list sent;
    timestamp_list received;
};
static_assert(sizeof(host_timestamps) == 32, "two small lists");

#endif  // PCAPSTATS_HOST_RECORDS_H
