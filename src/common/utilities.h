// Stateless helpers: text splitting, IPv4 classes, dotted-quad conversion and the advance
// of the overview walk.
#ifndef PCAPSTATS_UTILITIES_H
#define PCAPSTATS_UTILITIES_H

#include <cstdint>
#include <string>
#include <vector>

// Appends the fields of `s` separated by `delim` to `v`. A text without any delimiter
// (the empty text included) appends nothing.
void split_str(const std::string& s, char delim, std::vector<std::string>& v);

// Address class of an IPv4 address text ("A", "A-private", ..., "E"); "Unknown" for
// anything it cannot classify, IPv6 texts included. The texts are static: a reference stays
// valid for the life of the program.
const std::string& getIPv4Class(const std::string& ipAddress);

// Writes the four octets of a dotted quad into `IP_bytes`, one octet per element.
// Missing or unreadable fields become 0; fields past the fourth are ignored.
void convertIPv4toArray(const std::string& IP, std::uint16_t IP_bytes[4]);

// The ten-packet advance of the overview walk: `iterator` moves to the next packet and
// nine more are read and dropped through copies that share its source. Must be called
// on an iterator that is not at the end; reads past the end are harmless because every
// copy that is incremented still points at a packet.
template <class Iterator>
void snifferIteratorIncrement(Iterator& iterator) {
    // Each post-increment acts on the copy the previous one returned.
    static_cast<void>((((((((((iterator++)++)++)++)++)++)++)++)++)++);
}

#endif  // PCAPSTATS_UTILITIES_H
