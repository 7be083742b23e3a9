// The record of one closed time interval, as the store keeps it and the export writes it
// (the columns of interval_statistics are described with its fields, export/schema.h).
#ifndef PCAPSTATS_INTERVAL_RECORD_H
#define PCAPSTATS_INTERVAL_RECORD_H

// Statistics of one closed time interval.
struct entry_intervalStat {
    int pkts_count = 0;
    float kbytes = 0;
    float ip_src_entropy = 0;
    float ip_dst_entropy = 0;
    float ip_src_cum_entropy = 0;
    float ip_dst_cum_entropy = 0;
    int payload_count = 0;
    int incorrect_checksum_count = 0;
    int correct_checksum_count = 0;
    int invalid_tos_count = 0;
    int valid_tos_count = 0;
    int new_ip_count = 0;
    int new_ttl_count = 0;
    int new_win_size_count = 0;
    int new_tos_count = 0;
    int new_mss_count = 0;
};

#endif  // PCAPSTATS_INTERVAL_RECORD_H
