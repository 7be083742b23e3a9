// Stage 5, the merge (src/merge, above the pass): two captures interleaved by timestamp into
// a new pcap file.
//
// The merge of two captures by timestamp into a new pcap file: the attack capture placed in
// time and its addresses mapped when asked, and the origin of every record written beside.
#ifndef PCAPSTATS_MERGE_H
#define PCAPSTATS_MERGE_H

#include <optional>
#include <string>

#include "merge/address_map.h"
#include "read/capture_moment.h"

// `reads` names the files the captures are read from when those are not their own paths
// (the spool of a compressed capture or of standard input); messages and the merged file's
// name keep the captures' own.
struct merge_reads {
    std::string base, attack;
};

struct merge_options {
    // Where the attack's first record goes: every attack record's timestamp moves by the
    // one offset that puts it there (a share is of the base capture's duration, a number of
    // seconds after the base's first record). None: the timestamps stay.
    std::optional<capture_moment> at;
    // The attack's addresses; the base capture is never rewritten.
    address_map map;
    // Whether to write the origin of every record beside the merged capture
    // (labels_path_of), with `attack_label` for the attack's records and "background" for
    // the base's.
    bool write_labels = false;
    std::string attack_label = "attack";
};

struct merge_result {
    std::string capture;
    std::string labels;  // empty when not written
    // Without --at, when the two captures do not overlap in time: what the warning says.
    std::string warning;
};

// The record file of the merged capture at `capture`: its name with the extension replaced
// by ".labels.csv" ("mixed.pcap": "mixed.labels.csv").
std::string labels_path_of(const std::string& capture);

// Merges the records of the capture at `attack_path` into those of `base_path` by
// timestamp, the attack record first on equal times, and returns what it wrote: the new
// capture, written next to the base capture as "<base without extension>_<local time>.pcap",
// or at `output_path` when one is given, and with `options.write_labels` its record file,
// both or neither. Throws capture_error, leaving no file behind, when the captures differ in
// link type or one holds records of several (a pcapng file with interfaces of different link
// types), cannot be read to their end, a file to write exists (an existing file is never
// replaced), a placed record falls outside the times a pcap file holds, or a file cannot be
// written.
merge_result merge_captures(const std::string& base_path, const std::string& attack_path,
                            const std::string& output_path, const merge_reads& reads,
                            const merge_options& options);
// The same without placement, mapping or record file: the merged capture's path.
std::string merge_captures(const std::string& base_path, const std::string& attack_path,
                           const std::string& output_path = {}, const merge_reads& reads = {});

#endif  // PCAPSTATS_MERGE_H
