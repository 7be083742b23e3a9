// Shared builders for the tests: temporary directories, frames and small captures.
#ifndef PCAPSTATS_TESTS_FIXTURES_H
#define PCAPSTATS_TESTS_FIXTURES_H

#include <tins/tins.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/packet_view.h"
#include "pass/pcap_processor.h"
#include "read/capture_reader.h"

namespace fixtures {

// A fresh directory under the system's temporary directory, removed with its content
// when the object goes out of scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Microseconds since the epoch from seconds and microseconds.
inline std::chrono::microseconds us(std::int64_t seconds, std::int64_t micros = 0) {
    return std::chrono::microseconds(seconds * 1000000 + micros);
}

// One record of a capture to write: bytes as captured, the original length (0 means the
// captured length) and the timestamp in microseconds since the epoch.
struct RawRecord {
    std::vector<std::uint8_t> bytes;
    std::chrono::microseconds timestamp{0};
    std::uint32_t original_length = 0;
};

// The serialised bytes of a PDU chain.
std::vector<std::uint8_t> bytes_of(Tins::PDU& pdu);

// Writes a pcap file of link type `dlt` (microsecond resolution) holding `records`.
void write_pcap(const std::string& path, const std::vector<RawRecord>& records, int dlt = 1);
// Writes Ethernet frames, each serialised by libtins, with the given timestamps.
void write_frames(const std::string& path,
                  std::vector<std::pair<Tins::EthernetII, std::chrono::microseconds>> frames);
// Writes a pcapng file (one section, one interface of link type `dlt`).
void write_pcapng(const std::string& path, const std::vector<RawRecord>& records, int dlt = 1);

// A pcapng file written block by block, each section in the byte order chosen for it, so
// that the files writers in the wild produce, and damaged ones, can be spelled out.
class PcapngFile {
  public:
    using Bytes = std::vector<std::uint8_t>;
    // Starts with a section header block.
    explicit PcapngFile(bool big_endian = false) { section(big_endian); }

    // A section header block: a new section with its own interfaces.
    PcapngFile& section(bool big_endian);
    // An interface description block; `options` are whole option fields (see option()).
    PcapngFile& interface(std::uint16_t link_type, std::uint32_t snaplen,
                          const Bytes& options = {});
    // Packet blocks: enhanced, obsolete and simple. A `len` of 0 is the captured length.
    PcapngFile& enhanced(std::uint32_t interface_id, std::uint64_t units, const Bytes& data,
                         std::uint32_t len = 0);
    PcapngFile& obsolete(std::uint16_t interface_id, std::uint64_t units, const Bytes& data,
                         std::uint32_t len = 0);
    PcapngFile& simple(std::uint32_t len, const Bytes& data);
    // Any block, with its body as given (padded to four bytes) and, unless given, the
    // total length the body makes in both places.
    PcapngFile& block(std::uint32_t type, const Bytes& body, std::uint32_t header_length = 0,
                      std::uint32_t trailer_length = 0);

    // One option field: code, length, value and padding, in the current byte order.
    Bytes option(std::uint16_t code, const Bytes& value) const;
    Bytes tsresol(std::uint8_t resolution) const { return option(9, {resolution}); }
    Bytes tsoffset(std::int64_t seconds) const;

    // Values in the current section's byte order.
    Bytes u16(std::uint16_t v) const;
    Bytes u32(std::uint32_t v) const;

    std::string bytes;
    void write(const std::string& path, std::size_t cut = 0) const;

  private:
    // What enhanced and obsolete packet blocks hold after the interface: the timestamp,
    // the captured and original lengths and the data.
    Bytes packet_fields(std::uint64_t units, const Bytes& data, std::uint32_t len) const;

    bool big_endian_ = false;
};

// An Ethernet/IPv4/UDP frame cut or padded to `size` bytes, whose bytes after the UDP
// header tell it apart from frames of other seeds.
std::vector<std::uint8_t> ethernet_frame(int seed, std::size_t size = 60);

// A record as a capture_reader gives it, with the header it hands on to pcap_dump.
struct ReadRecord {
    std::vector<std::uint8_t> bytes;
    std::uint32_t caplen, len;
    std::int64_t timestamp;
    std::int64_t header_sec, header_usec;
    std::uint32_t header_caplen, header_len;
    int link_type;
    bool operator==(const ReadRecord& o) const;
};
void PrintTo(const ReadRecord& r, std::ostream* os);

// All that one walk of a capture_reader over a file gave.
struct Walk {
    std::vector<ReadRecord> records;
    std::uint64_t records_read = 0;
    bool ended_with_error = false;
    std::string error_text;
    bool direct_at_open = false;
    bool direct_at_end = false;
};
// Reads `path` to its end along `how`, and checks that a further call changes nothing.
Walk walk(const std::string& path, capture_reader::read_path how);

// Ethernet II / IPv4 / TCP frame between two endpoints, with the given flags.
Tins::EthernetII eth_tcp(const std::string& src, int sport, const std::string& dst, int dport,
                         std::uint16_t flags = Tins::TCP::ACK, const std::string& payload = "");
// Ethernet II / IPv4 / UDP frame.
Tins::EthernetII eth_udp(const std::string& src, int sport, const std::string& dst, int dport,
                         const std::string& payload = "");
// Ethernet II / IPv6 / TCP frame.
Tins::EthernetII eth6_tcp(const std::string& src, int sport, const std::string& dst, int dport,
                          std::uint16_t flags = Tins::TCP::ACK);

// A capture of `count` IPv4/UDP frames from 10.0.0.1 to 10.0.0.2, the k-th (from 0) at
// `start + k * step`.
void write_udp_series(const std::string& path, int count, std::chrono::microseconds start,
                      std::chrono::microseconds step);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// The names of the entries of a directory, sorted.
std::vector<std::string> files_in(const std::string& dir);

// Runs a shell command, capturing its standard output and standard error.
struct CommandResult {
    int exit_status = -1;  // the exit status, or 128 + signal number
    std::string out;
    std::string err;
};
CommandResult run_command(const std::string& command);

// The environment the pcapstats binary runs in: sanitizer reports get exit codes of their
// own so that they never pass for exit 1.
extern const std::string kBinaryEnv;
// Runs the pcapstats binary with `args` (shell words) in `cwd`, under kBinaryEnv and the
// further variables `env` ("NAME=value ..."), killed after `timeout_seconds`.
CommandResult run_pcapstats(const std::string& args, const std::string& cwd, int timeout_seconds,
                            const std::string& env = "");

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// What a statistics pass printed.
struct PassRun {
    std::string out;
    std::string err;
};
// Runs the pass of `processor`, capturing its standard output and standard error.
PassRun run_pass(pcap_processor& processor);

// The count of `protocol` sent by `ip`; 0 when never counted.
int count_of(const std::unordered_map<ipAddress_protocol, int>& m, const std::string& ip,
             const std::string& protocol);

// Every table of a database but those of `leave_out`, one line a row: "v1|v2|...", NULL for
// NULL, REALs with 17 significant digits so that a change in their last bit shows. The
// tables promise no row order, so each table's lines are sorted bytewise. Of capture_info,
// the columns that tell of the run itself (the path as named, the command line, start,
// seconds, the warnings that name the path) are left out.
std::string dump_tables(const std::string& db_path, const std::set<std::string>& leave_out = {});
// The rows of a query, one line a row: "v1|v2|...", NULL for NULL.
std::vector<std::string> query_rows(const std::string& db_path, const std::string& sql);
// The first value of a query's first row as text, "NULL" for NULL.
std::string query_value(const std::string& db_path, const std::string& sql);
// The four wire-true tables, written beside the eleven.
extern const std::set<std::string> kWireTables;

// Address-like texts: dotted quads, some IPv6 texts (past the short-string size) and
// repeats, as a capture brings them.
std::vector<std::string> address_texts(std::size_t count, unsigned seed);

// Packet views as the pass fills them, for the consumers' tests: an IP packet (IPv4 or IPv6
// by the address texts) of `wire_length` bytes at `ts` microseconds since the epoch, and
// the same with a TCP, UDP or ICMP (ICMPv6 over IPv6) header.
packet_view ip_view(const std::string& src, const std::string& dst, std::uint8_t protocol,
                    std::int64_t ts, std::uint32_t wire_length = 60);
packet_view tcp_view(const std::string& src, std::uint16_t sport, const std::string& dst,
                     std::uint16_t dport, std::uint8_t flags, std::int64_t ts,
                     std::uint32_t wire_length = 60);
packet_view udp_view(const std::string& src, std::uint16_t sport, const std::string& dst,
                     std::uint16_t dport, std::int64_t ts, std::uint32_t wire_length = 60);
packet_view icmp_view(const std::string& src, const std::string& dst, std::uint8_t type,
                      std::uint8_t code, std::int64_t ts, std::uint32_t wire_length = 98);

}  // namespace fixtures

#endif  // PCAPSTATS_TESTS_FIXTURES_H
