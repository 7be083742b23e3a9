// Verification of the TCP checksum of segments carried in IPv4.
#ifndef PCAPSTATS_TCP_CHECKSUM_H
#define PCAPSTATS_TCP_CHECKSUM_H

#include <tins/tins.h>

#include <cstdint>
#include <string>

#include "common/run_mode.h"

// RFC 793 checksum over the IPv4 pseudo-header and the segment `buff` (one byte per
// element, `len_tcp` elements), with a zero pad byte when `padding` is set.
std::uint16_t tcp_sum_calc(std::uint16_t len_tcp, const std::uint16_t src_addr[4],
                           const std::uint16_t dest_addr[4], bool padding,
                           const std::uint16_t buff[]);

// True when the checksum stored in `tcpPkt` matches the one computed from its
// serialisation; false when it differs or the segment cannot be serialised (a line on
// standard output says so when `mode` is the fixed driver's, and the segment is counted in
// unserialisable_segments() either way).
bool check_tcpChecksum(std::string ipAddressSender, std::string ipAddressReceiver, Tins::TCP tcpPkt,
                       run_mode mode = run_mode::fixed_driver);

// Segments check_tcpChecksum could not serialise in this process: a run from the command
// line tells their count once instead of a line for each.
std::uint64_t unserialisable_segments();

// The verdict of check_tcpChecksum for the same segment between the same IPv4 addresses
// (`src` and `dst`, four bytes each in network order; the error line names them as dotted
// quads), without copying the segment: the header is written on its own and the payload of
// a RawPDU is summed in place. `tcp` is not modified.
bool tcp_checksum_matches(const std::uint8_t* src, const std::uint8_t* dst, const Tins::TCP& tcp,
                          run_mode mode);

// The same verdict for a segment held whole in the `length` bytes at `segment` whose header
// libtins writes back byte for byte as stored (options it counts as stored), carried
// between the IPv4 addresses `src` and `dst` (four bytes each, in network order): the
// stored checksum against the one of the bytes with the checksum field taken as zero.
bool segment_checksum_matches(const std::uint8_t* src, const std::uint8_t* dst,
                              const std::uint8_t* segment, std::uint32_t length);

#endif  // PCAPSTATS_TCP_CHECKSUM_H
