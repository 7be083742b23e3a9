// Stage 5, the merge (src/merge, above the pass): two captures interleaved by timestamp into
// a new pcap file.
//
// The merge of two captures by timestamp into a new pcap file.
#ifndef PCAPSTATS_MERGE_H
#define PCAPSTATS_MERGE_H

#include <string>

// Merges the records of the capture at `attack_path` into those of `base_path` by
// timestamp, the attack record first on equal times, and returns the path of the new file,
// written next to the base capture as "<base without extension>_<local time>.pcap", or at
// `output_path` when one is given. Throws capture_error, leaving no file behind, when the
// captures differ in link type or one holds records of several (a pcapng file with
// interfaces of different link types), cannot be read to their end, `output_path` exists
// (an existing file is never replaced) or the new file cannot be written.
//
// `reads` names the files the captures are read from when those are not their own paths
// (the spool of a compressed capture or of standard input); messages and the merged file's
// name keep the captures' own.
struct merge_reads {
    std::string base, attack;
};
std::string merge_captures(const std::string& base_path, const std::string& attack_path,
                           const std::string& output_path = {}, const merge_reads& reads = {});

#endif  // PCAPSTATS_MERGE_H
