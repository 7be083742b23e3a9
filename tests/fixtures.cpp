/*
 * Builds the captures, packets and commands the tests feed to the code under test, and turns what
 * comes back into values and texts they can compare. Packets reach a file either as a list of
 * RawRecord, through libpcap or a plain pcapng writer, or as blocks that PcapngFile appends to one
 * byte string until write() stores it. The blocks take the byte order of the latest section()
 * call, so that call comes before the blocks it governs. walk() copies a reader's records out,
 * run_pcapstats() builds on run_command(), and the database helpers open their file read-only and
 * render rows as text.
 */
#include "fixtures.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace fixtures {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pcapstats-test-XXXXXX").string();
    // mkdtemp replaces the six X's inside the buffer it is given, so the template has to be a
    // writable string, and path_ is taken from it only after the call.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal instead of throwing; an exception
    // leaving a destructor would end the test program. The error is dropped.
    std::filesystem::remove_all(path_, ec);
}

// The reference is not const because libtins' serialize() is not: it fills in lengths and
// checksums as it writes.
std::vector<std::uint8_t> bytes_of(Tins::PDU& pdu) {
    return pdu.serialize();
}

void write_pcap(const std::string& path, const std::vector<RawRecord>& records, int dlt) {
    // A dead handle captures nothing; it supplies the link type and snapshot length for the file
    // header, and holds the error text if the file cannot be opened.
    pcap_t* dead = pcap_open_dead(dlt, 262144);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) {
        // pcap_geterr points into the handle, so the text is copied before the handle is closed.
        std::string reason = pcap_geterr(dead);
        pcap_close(dead);
        throw std::runtime_error("cannot write " + path + ": " + reason);
    }
    for (const RawRecord& r : records) {
        pcap_pkthdr header{};
        std::int64_t t = r.timestamp.count();
        std::int64_t sec = t / 1000000;
        std::int64_t usec = t % 1000000;
        // Division truncates towards zero, so a time before the epoch leaves a negative remainder.
        // Borrowing a second keeps the microseconds within 0 to 999999: t = -1 gives sec 0 and
        // usec -1, which becomes sec -1 and usec 999999.
        if (usec < 0) {
            usec += 1000000;
            sec -= 1;
        }
        header.ts.tv_sec = sec;
        header.ts.tv_usec = usec;
        header.caplen = static_cast<bpf_u_int32>(r.bytes.size());
        header.len = r.original_length ? r.original_length : header.caplen;
        // pcap_dump has the signature of a pcap_loop callback, whose first argument is a u_char
        // pointer, hence the cast of the dumper.
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, r.bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

// The frames are taken by value because serialize() needs frames it may modify. An original length
// of 0 makes write_pcap() record the serialised size as both lengths.
void write_frames(const std::string& path,
                  std::vector<std::pair<Tins::EthernetII, std::chrono::microseconds>> frames) {
    std::vector<RawRecord> records;
    for (auto& [frame, ts] : frames) {
        records.push_back(RawRecord{frame.serialize(), ts, 0});
    }
    write_pcap(path, records, DLT_EN10MB);
}

namespace {
// Copies the value as it lies in memory, which is what puts the pcapng file in host byte order.
void put32(std::string& out, std::uint32_t v) {
    out.append(reinterpret_cast<char*>(&v), 4);
}
void put16(std::string& out, std::uint16_t v) {
    out.append(reinterpret_cast<char*>(&v), 2);
}
}  // namespace

// Collects the whole file in memory: a section header, one interface, then an enhanced packet
// block for each record. With no records, the two leading blocks still make a complete file.
void write_pcapng(const std::string& path, const std::vector<RawRecord>& records, int dlt) {
    std::string out;
    // Section header block, host byte order, no options.
    put32(out, 0x0A0D0D0A);
    // Type 4, length 4, byte-order magic 4, version 2 + 2, section length 8 and the repeated
    // length 4 make 28 bytes.
    put32(out, 28);
    // A reader learns the section's byte order from how these four bytes lie in the file.
    put32(out, 0x1A2B3C4D);
    put16(out, 1);
    put16(out, 0);
    put32(out, 0xFFFFFFFF);
    put32(out, 0xFFFFFFFF);
    put32(out, 28);
    // Interface description block, microsecond resolution by default.
    put32(out, 1);
    // Type 4, length 4, link type 2, reserved 2, snapshot length 4 and the repeated length 4 make
    // 20 bytes.
    put32(out, 20);
    put16(out, static_cast<std::uint16_t>(dlt));
    put16(out, 0);
    put32(out, 262144);
    put32(out, 20);
    for (const RawRecord& r : records) {
        std::uint32_t caplen = static_cast<std::uint32_t>(r.bytes.size());
        // Blocks are aligned to four bytes, so the data is rounded up: 60 stays 60, 61 becomes 64.
        std::uint32_t padded = (caplen + 3) & ~3u;
        // Eight 32-bit fields surround the data: type, length, interface, two timestamp halves,
        // two packet lengths and the repeated block length. A record of 61 bytes makes a block of
        // 96.
        std::uint32_t total = 32 + padded;
        std::uint64_t t = static_cast<std::uint64_t>(r.timestamp.count());
        put32(out, 6);
        put32(out, total);
        // Interface 0 is the single one described above.
        put32(out, 0);
        // The high half of the timestamp goes first whatever the byte order; only the bytes within
        // each half follow the host.
        put32(out, static_cast<std::uint32_t>(t >> 32));
        put32(out, static_cast<std::uint32_t>(t & 0xFFFFFFFF));
        put32(out, caplen);
        put32(out, r.original_length ? r.original_length : caplen);
        out.append(reinterpret_cast<const char*>(r.bytes.data()), caplen);
        // The padding counts in the block's length but not in caplen, so a reader can tell it from
        // data.
        out.append(padded - caplen, '\0');
        put32(out, total);
    }
    std::ofstream(path, std::ios::binary) << out;
}

PcapngFile::Bytes PcapngFile::u16(std::uint16_t v) const {
    return big_endian_ ? Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}
                       : Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// The shift picks which byte goes out at place i. For 0x1A2B3C4D, big-endian starts with a shift
// of 24 and gives 1A first; little-endian starts with 0 and gives 4D first.
PcapngFile::Bytes PcapngFile::u32(std::uint32_t v) const {
    Bytes b(4);
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<std::uint8_t>(v >> (big_endian_ ? 8 * (3 - i) : 8 * i));
    }
    return b;
}

namespace {
void append(PcapngFile::Bytes& to, const PcapngFile::Bytes& what) {
    to.insert(to.end(), what.begin(), what.end());
}
}  // namespace

// The length field holds the size of the value without its padding. A value of one byte gives a
// length of 1 and a field of 5 bytes, padded with zeros to 8.
PcapngFile::Bytes PcapngFile::option(std::uint16_t code, const Bytes& value) const {
    Bytes b = u16(code);
    append(b, u16(static_cast<std::uint16_t>(value.size())));
    append(b, value);
    b.resize((b.size() + 3) & ~std::size_t{3}, 0);
    return b;
}

// Unlike a packet's timestamp, the offset is one 64-bit number in the section's byte order, so the
// order of its halves changes too: high first in big-endian, low first in little-endian. A
// negative offset is written in two's complement.
PcapngFile::Bytes PcapngFile::tsoffset(std::int64_t seconds) const {
    const auto v = static_cast<std::uint64_t>(seconds);
    Bytes low = u32(static_cast<std::uint32_t>(v));
    Bytes high = u32(static_cast<std::uint32_t>(v >> 32));
    Bytes value = big_endian_ ? high : low;
    append(value, big_endian_ ? low : high);
    return option(14, value);
}

// Writes type, length, padded body and length again, and returns the object so that calls can be
// chained. The 12 bytes added are the type and the two lengths: an interface body of 8 bytes gives
// 20. A length passed by the caller is written as it stands and does not alter how many bytes
// follow; 0 selects the computed one.
PcapngFile& PcapngFile::block(std::uint32_t type, const Bytes& body, std::uint32_t header_length,
                              std::uint32_t trailer_length) {
    Bytes padded = body;
    padded.resize((padded.size() + 3) & ~std::size_t{3}, 0);
    const auto total = static_cast<std::uint32_t>(padded.size() + 12);
    Bytes b = u32(type);
    append(b, u32(header_length != 0 ? header_length : total));
    append(b, padded);
    append(b, u32(trailer_length != 0 ? trailer_length : total));
    bytes.append(b.begin(), b.end());
    return *this;
}

PcapngFile& PcapngFile::section(bool big_endian) {
    // Set before the first field is built, since u32(), u16() and block() all read it. The section
    // type 0x0A0D0D0A has the same bytes in both orders, so a reader can recognise the block
    // before it knows the order.
    big_endian_ = big_endian;
    Bytes body = u32(0x1A2B3C4D);
    append(body, u16(1));
    append(body, u16(0));
    append(body, Bytes(8, 0xff));  // section length not given
    return block(0x0A0D0D0A, body);
}

PcapngFile& PcapngFile::interface(std::uint16_t link_type, std::uint32_t snaplen,
                                  const Bytes& options) {
    Bytes body = u16(link_type);
    append(body, u16(0));
    append(body, u32(snaplen));
    // The options are appended unchanged and nothing follows them; an end-of-options field is
    // there only if the caller includes one.
    append(body, options);
    return block(1, body);
}

// Units are written as given, high half first in both byte orders, without converting them to the
// resolution an interface declares.
PcapngFile::Bytes PcapngFile::packet_fields(std::uint64_t units, const Bytes& data,
                                            std::uint32_t len) const {
    Bytes b = u32(static_cast<std::uint32_t>(units >> 32));
    append(b, u32(static_cast<std::uint32_t>(units)));
    append(b, u32(static_cast<std::uint32_t>(data.size())));
    append(b, u32(len != 0 ? len : static_cast<std::uint32_t>(data.size())));
    append(b, data);
    return b;
}

PcapngFile& PcapngFile::enhanced(std::uint32_t interface_id, std::uint64_t units, const Bytes& data,
                                 std::uint32_t len) {
    Bytes body = u32(interface_id);
    append(body, packet_fields(units, data, len));
    return block(6, body);
}

// The interface number has 16 bits here and shares its four bytes with the drop count, so the
// common packet fields start at the same offset as in an enhanced block.
PcapngFile& PcapngFile::obsolete(std::uint16_t interface_id, std::uint64_t units, const Bytes& data,
                                 std::uint32_t len) {
    Bytes body = u16(interface_id);
    append(body, u16(0));  // drops
    append(body, packet_fields(units, data, len));
    return block(2, body);
}

// A simple block names no interface and has no timestamp or captured length. Its length is written
// even when it is 0, not replaced by the size of the data as in the other packet blocks.
PcapngFile& PcapngFile::simple(std::uint32_t len, const Bytes& data) {
    Bytes body = u32(len);
    append(body, data);
    return block(3, body);
}

// Leaves out the last `cut` bytes to imitate a truncated file: a cut of 4 takes away the closing
// length of the last block. The cut must not exceed the size of the bytes.
void PcapngFile::write(const std::string& path, std::size_t cut) const {
    std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() - cut);
}

std::vector<std::uint8_t> ethernet_frame(int seed, std::size_t size) {
    std::vector<std::uint8_t> bytes = eth_udp("10.0.0.1", 5000, "10.0.0.2", 53).serialize();
    bytes.resize(size);
    // The Ethernet, IPv4 and UDP headers take 14 + 20 + 8 = 42 bytes and stay the same for each
    // seed, so a size of 42 or less gives equal frames. The fill keeps the low eight bits: with
    // seed 1, byte 42 is 31 + 42 = 73.
    for (std::size_t i = 42; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
    }
    return bytes;
}

// Compares each field of the struct; a field added there has to be added to both ties, or a
// difference in it goes unnoticed.
bool ReadRecord::operator==(const ReadRecord& o) const {
    return std::tie(bytes, caplen, len, timestamp, header_sec, header_usec, header_caplen,
                    header_len, link_type) == std::tie(o.bytes, o.caplen, o.len, o.timestamp,
                                                       o.header_sec, o.header_usec, o.header_caplen,
                                                       o.header_len, o.link_type);
}

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The packet
// bytes are not printed, so records that differ in them alone look the same here.
void PrintTo(const ReadRecord& r, std::ostream* os) {
    *os << "{link type " << r.link_type << ", caplen " << r.caplen << ", len " << r.len << ", ts "
        << r.timestamp << ", header " << r.header_sec << "." << r.header_usec << " "
        << r.header_caplen << "/" << r.header_len << "}";
}

Walk walk(const std::string& path, capture_reader::read_path how) {
    capture_reader reader(path, how);
    Walk w;
    // Sampled before the first next() and again after the end, so that a test can see whether the
    // answer changed during the walk.
    w.direct_at_open = reader.direct();
    while (reader.next()) {
        const capture_record& r = reader.current();
        // The bytes are copied, so the records remain usable once the reader is destroyed on
        // return.
        w.records.push_back({std::vector<std::uint8_t>(r.data, r.data + r.caplen), r.caplen, r.len,
                             r.timestamp.count(), r.header->ts.tv_sec, r.header->ts.tv_usec,
                             r.header->caplen, r.header->len, r.link_type});
    }
    // Called before the counters and the error are read, so a change made by this extra call would
    // show in the Walk. An ASSERT would not compile here, as the function returns a value.
    EXPECT_FALSE(reader.next());
    w.records_read = reader.records_read();
    w.ended_with_error = reader.ended_with_error();
    w.error_text = reader.error_text();
    w.direct_at_end = reader.direct();
    return w;
}

Tins::EthernetII eth_tcp(const std::string& src, int sport, const std::string& dst, int dport,
                         std::uint16_t flags, const std::string& payload) {
    // libtins constructors take the destination before the source, the reverse of this function's
    // parameters; the same holds for the Ethernet and IP layers.
    Tins::TCP tcp(static_cast<std::uint16_t>(dport), static_cast<std::uint16_t>(sport));
    tcp.flags(flags);
    Tins::EthernetII frame =
        Tins::EthernetII("00:00:00:00:00:02", "00:00:00:00:00:01") / Tins::IP(dst, src) / tcp;
    // An empty payload adds no layer at all, rather than a RawPDU of no bytes.
    if (!payload.empty()) {
        frame /= Tins::RawPDU(payload);
    }
    return frame;
}

Tins::EthernetII eth_udp(const std::string& src, int sport, const std::string& dst, int dport,
                         const std::string& payload) {
    Tins::EthernetII frame =
        Tins::EthernetII("00:00:00:00:00:02", "00:00:00:00:00:01") / Tins::IP(dst, src) /
        Tins::UDP(static_cast<std::uint16_t>(dport), static_cast<std::uint16_t>(sport));
    if (!payload.empty()) {
        frame /= Tins::RawPDU(payload);
    }
    return frame;
}

Tins::EthernetII eth6_tcp(const std::string& src, int sport, const std::string& dst, int dport,
                          std::uint16_t flags) {
    Tins::TCP tcp(static_cast<std::uint16_t>(dport), static_cast<std::uint16_t>(sport));
    tcp.flags(flags);
    return Tins::EthernetII("00:00:00:00:00:02", "00:00:00:00:00:01") / Tins::IPv6(dst, src) / tcp;
}

// The frames are identical but for their timestamps. A count of 3 with a step of one second gives
// start, start + 1 s and start + 2 s; a count of 0 gives a capture without records.
void write_udp_series(const std::string& path, int count, std::chrono::microseconds start,
                      std::chrono::microseconds step) {
    std::vector<std::pair<Tins::EthernetII, std::chrono::microseconds>> frames;
    for (int k = 0; k < count; ++k) {
        frames.emplace_back(eth_udp("10.0.0.1", 5000, "10.0.0.2", 53), start + k * step);
    }
    write_frames(path, frames);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, so sorting makes the list comparable. Subdirectories
    // are named but not entered.
    std::sort(names.begin(), names.end());
    return names;
}

// Sends both outputs to files in a directory of its own, and reads them after std::system has
// waited for the shell. The directory goes away on return, when the texts are already in the
// result.
CommandResult run_command(const std::string& command) {
    TempDir dir;
    std::string out = dir.file("out"), err = dir.file("err");
    // In a subshell, so that the redirections cover a whole list or pipeline, not its last
    // command alone.
    int status = std::system(("(" + command + ") >" + out + " 2>" + err + " </dev/null").c_str());
    CommandResult result;
    // An exit with 3 gives 3, an end by SIGKILL gives 128 + 9 = 137. If the status is neither, as
    // when no process could be started, the initial -1 stays.
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_status = 128 + WTERMSIG(status);
    }
    std::ifstream o(out), e(err);
    std::stringstream so, se;
    // Inserting an empty file sets the failbit of the string stream; str() is still the empty
    // string, which is the right result.
    so << o.rdbuf();
    se << e.rdbuf();
    result.out = so.str();
    result.err = se.str();
    return result;
}

// halt_on_error makes undefined behaviour end the run, since UBSan may otherwise print its report
// and carry on. The closing space matters: the text is pasted directly before the next shell word.
const std::string kBinaryEnv =
    "ASAN_OPTIONS=exitcode=86:detect_leaks=1 UBSAN_OPTIONS=exitcode=87:halt_on_error=1 ";

// If the change of directory fails, && keeps the binary from starting. `env` comes after
// kBinaryEnv because the later of two assignments to a variable wins, so a test can replace the
// sanitizer options. `args` is not quoted and the shell splits and expands it; `cwd` stands in
// single quotes and must not contain one. A run that hits the limit shows as the exit status 124
// of timeout.
CommandResult run_pcapstats(const std::string& args, const std::string& cwd, int timeout_seconds,
                            const std::string& env) {
    return run_command("cd '" + cwd + "' && " + kBinaryEnv + env + (env.empty() ? "" : " ") +
                       "timeout " + std::to_string(timeout_seconds) + " " PCAPSTATS_BINARY " " +
                       args);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Empty lines are kept, but a final line end adds none: "a", an empty line and "b" give three
    // lines with or without a line end after "b". An empty text gives no lines.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

PassRun run_pass(pcap_processor& processor) {
    // GoogleTest allows one capture of each stream at a time, so the caller must not have its own
    // open. It works on the file descriptors, so output written through C stdio is caught as well.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    processor.collect_statistics();
    PassRun run;
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

int count_of(const std::unordered_map<ipAddress_protocol, int>& m, const std::string& ip,
             const std::string& protocol) {
    // The map is const and a lookup must not add an entry, so find() is used instead of
    // operator[].
    auto it = m.find(ipAddress_protocol{ip, protocol});
    return it == m.end() ? 0 : it->second;
}

// Given to dump_tables() as `leave_out`, these names restrict the dump to the other tables.
const std::set<std::string> kWireTables = {"capture_info", "flows", "hosts", "time_bins"};

std::vector<std::string> query_rows(const std::string& db_path, const std::string& sql) {
    SQLite::Database d(db_path, SQLite::OPEN_READONLY);
    SQLite::Statement q(d, sql);
    std::vector<std::string> out;
    while (q.executeStep()) {
        std::string line;
        for (int i = 0; i < q.getColumnCount(); ++i) {
            if (i > 0) line += '|';
            // getString() gives an empty string for NULL, so NULL is spelled out to keep it apart
            // from empty text: the row 1, NULL, '' becomes "1|NULL|".
            line += q.getColumn(i).isNull() ? "NULL" : q.getColumn(i).getString();
        }
        out.push_back(line);
    }
    return out;
}

std::string query_value(const std::string& db_path, const std::string& sql) {
    SQLite::Database d(db_path, SQLite::OPEN_READONLY);
    // SQLiteCpp throws when the query gives no row, so "NULL" stands for a row that exists.
    const SQLite::Column v = d.execAndGet(sql);
    return v.isNull() ? "NULL" : v.getString();
}

std::string dump_tables(const std::string& db_path, const std::set<std::string>& leave_out) {
    SQLite::Database db(db_path, SQLite::OPEN_READONLY);
    // Ordering by name puts the tables in the same sequence in two databases, whatever order they
    // were created in.
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    std::string out;
    while (tables.executeStep()) {
        const std::string name = tables.getColumn(0).getString();
        if (leave_out.count(name) != 0) {
            continue;
        }
        out += "== " + name + "\n";
        // What capture_info tells of the run itself differs from run to run, and so does
        // the path the capture was named by (the warnings name it too).
        const std::string columns =
            name == "capture_info"
                ? "fileBytes, sha256, format, linkTypes, snapLengths, records, "
                  "cutRecords, outOfOrderRecords, undecodedRecords, noIpRecords, "
                  "vlanTaggedRecords, firstTimestamp, lastTimestamp, firstTime, lastTime, "
                  "binWidth, flowIdle, flowActive, timeZone, version"
                : "*";
        // A table name cannot be bound as a parameter, so it is placed in the statement as a
        // quoted identifier.
        SQLite::Statement rows(db, "SELECT " + columns + " FROM \"" + name + "\"");
        std::vector<std::string> table;
        while (rows.executeStep()) {
            std::string line;
            for (int c = 0; c < rows.getColumnCount(); ++c) {
                const SQLite::Column v = rows.getColumn(c);
                if (c > 0) line += "|";
                if (v.isNull()) {
                    line += "NULL";
                } else if (v.isFloat()) {
                    char text[32];
                    // Seventeen significant digits tell any two different doubles apart: 0.1
                    // prints as 0.10000000000000001. With sign, point and exponent that takes at
                    // most 24 characters, which fits the buffer.
                    std::snprintf(text, sizeof text, "%.17g", v.getDouble());
                    line += text;
                } else {
                    line += v.getString();
                }
            }
            table.push_back(line);
        }
        std::sort(table.begin(), table.end());
        for (const std::string& line : table) out += line + "\n";
    }
    return out;
}

packet_view ip_view(const std::string& src, const std::string& dst, std::uint8_t protocol,
                    std::int64_t ts, std::uint32_t wire_length) {
    packet_view v;
    v.timestamp = std::chrono::microseconds(ts);
    // Equal lengths describe a packet that was captured whole.
    v.captured_length = v.wire_length = v.size = wire_length;
    const bool ipv6 = src.find(':') != std::string::npos;
    v.network = ipv6 ? packet_view::network_kind::ipv6 : packet_view::network_kind::ipv4;
    const int family = ipv6 ? AF_INET6 : AF_INET;
    // The source alone decides the family and both addresses are parsed in it, so an IPv4 source
    // with an IPv6 destination throws, as does a malformed text. inet_pton returns 1 only on
    // success.
    if (::inet_pton(family, src.c_str(), v.ip_src.data()) != 1 ||
        ::inet_pton(family, dst.c_str(), v.ip_dst.data()) != 1) {
        throw std::invalid_argument("not an address pair: " + src + ", " + dst);
    }
    v.ip_protocol = protocol;
    v.ttl = 64;
    return v;
}

packet_view tcp_view(const std::string& src, std::uint16_t sport, const std::string& dst,
                     std::uint16_t dport, std::uint8_t flags, std::int64_t ts,
                     std::uint32_t wire_length) {
    // 6 is the IP protocol number of TCP; ip_view() checks the addresses and fills the network
    // part, and the fields set after it complete the view.
    packet_view v = ip_view(src, dst, 6, ts, wire_length);
    v.transport = packet_view::transport_kind::tcp;
    v.sport = sport;
    v.dport = dport;
    v.tcp_flags = flags;
    return v;
}

packet_view udp_view(const std::string& src, std::uint16_t sport, const std::string& dst,
                     std::uint16_t dport, std::int64_t ts, std::uint32_t wire_length) {
    // 17 is the IP protocol number of UDP.
    packet_view v = ip_view(src, dst, 17, ts, wire_length);
    v.transport = packet_view::transport_kind::udp;
    v.sport = sport;
    v.dport = dport;
    return v;
}

packet_view icmp_view(const std::string& src, const std::string& dst, std::uint8_t type,
                      std::uint8_t code, std::int64_t ts, std::uint32_t wire_length) {
    // The same test on the source as in ip_view(), so the protocol number (58 for ICMPv6, 1 for
    // ICMP) and the transport kind agree with the network kind chosen there.
    const bool ipv6 = src.find(':') != std::string::npos;
    packet_view v = ip_view(src, dst, ipv6 ? 58 : 1, ts, wire_length);
    v.transport = ipv6 ? packet_view::transport_kind::icmpv6 : packet_view::transport_kind::icmp;
    v.icmp_type = type;
    v.icmp_code = code;
    return v;
}

std::vector<std::string> address_texts(std::size_t count, unsigned seed) {
    // The generator is seeded from the argument alone, so a repeated run of the same build gets
    // the same texts.
    std::mt19937 rng(seed);
    std::vector<std::string> texts;
    for (std::size_t k = 0; k < count; ++k) {
        const unsigned r = rng();
        // About one text in seven repeats an earlier one, and the first cannot. The order of the
        // tests matters: r = 14 repeats, r = 22 gives an IPv6 text, and r = 77, divisible by both,
        // repeats unless the list is still empty.
        if (!texts.empty() && r % 7 == 0) {
            texts.push_back(texts[rng() % texts.size()]);
        } else if (r % 11 == 0) {
            // Ending in k keeps each newly made IPv6 text different from the earlier ones; only
            // the branch above produces repeats of them.
            texts.push_back("2001:db8::" + std::to_string(rng() % 100000) + ":" +
                            std::to_string(k));
        } else {
            texts.push_back(std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                            std::to_string(rng() % 256) + "." + std::to_string(rng() % 256));
        }
    }
    return texts;
}

}  // namespace fixtures
