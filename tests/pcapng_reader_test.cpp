/*
 * Checks pcapng_reader against capture files built in memory with PcapngFile. For files that
 * libpcap reads, or stops in because of damage, each case is written to disk and walked twice, by
 * libpcap alone and by the direct path, and both walks must give the same records and the same
 * ending. For files whose interfaces differ, libpcap has to fail, so the reader runs over the
 * buffer itself and is compared with records written out by hand. A last test works out timestamps
 * at resolutions too fine for plain 64-bit scaling. The first two parts are driven by tables, so
 * new coverage there is mostly a new table entry.
 */
#include "read/pcapng_reader.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "read/capture_reader.h"

using fixtures::ethernet_frame;
using fixtures::PcapngFile;
using fixtures::TempDir;
using fixtures::Walk;
using fixtures::walk;
using Bytes = PcapngFile::Bytes;

namespace {

constexpr std::uint64_t kSecond = 1000000;  // microseconds

// Starts at the IP header with no Ethernet header before it, which is what a raw IP interface
// carries. The size is 20 bytes of IP and 8 of UDP, the 28 that the expected records state.
Bytes ipv4_datagram() {
    Tins::IP ip = Tins::IP("10.9.9.2", "10.9.9.1") / Tins::UDP(53, 5000);
    return ip.serialize();
}

// One section of Ethernet records at microsecond resolution, in the byte order given.
PcapngFile ethernet_section(bool big_endian) {
    // The three records differ on purpose. The first has a small fraction of a second. The second
    // has the largest fraction, 999999, and an original length of 1600 above its 1514 captured
    // bytes. The third has a time in seconds, 4102444800, which no longer fits in 32 signed bits.
    PcapngFile f(big_endian);
    f.interface(1, 65535);
    f.enhanced(0, 1700000000 * kSecond + 250, ethernet_frame(1));
    f.enhanced(0, 1700000001 * kSecond + 999999, ethernet_frame(2, 1514), 1600);
    f.enhanced(0, 4102444800 * kSecond + 1, ethernet_frame(3, 54));
    return f;
}

// Ethernet records on one interface whose options are given.
PcapngFile with_interface_options(const std::function<Bytes(const PcapngFile&)>& options,
                                  std::uint64_t units) {
    // The options come from a function and not as ready bytes because they must be encoded by the
    // file they go into, which knows its byte order.
    PcapngFile f;
    f.interface(1, 65535, options(f));
    f.enhanced(0, units, ethernet_frame(1));
    // The second value, in the same units, lands on another second and another fraction, so one
    // case tests the conversion twice. Tripling must stay within 64 bits: the largest units used
    // here, about 1.8e18, give about 5.5e18.
    f.enhanced(0, units * 3 + 12345, ethernet_frame(2));
    return f;
}

}  // namespace

// --- Files libpcap reads: the block reader gives what libpcap gives ---------------------------

struct AgreementCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits alone.
    std::string name;
    std::function<void(const std::string&)> write;
    // How many records libpcap itself delivers, including those before an error. The test checks
    // this against libpcap, so a wrong number fails even when both readers agree.
    std::size_t records;
    bool ends_with_error;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failure would show the raw bytes of the struct.
void PrintTo(const AgreementCase& c, std::ostream* os) {
    *os << c.name;
}

class PcapngAgreesWithLibpcap : public testing::TestWithParam<AgreementCase> {};

TEST_P(PcapngAgreesWithLibpcap, RecordForRecord) {
    const AgreementCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("c.pcapng");
    c.write(path);
    // Libpcap's walk is the reference. The block reader is compared with it and not with
    // constants, so the table need not repeat timestamps or lengths.
    const Walk expected = walk(path, capture_reader::read_path::libpcap_only);
    const Walk got = walk(path, capture_reader::read_path::direct_when_simple);

    // Guards the whole comparison: if the second walk had been opened through libpcap too, the
    // checks below would compare libpcap with itself and pass whatever the block reader does.
    EXPECT_TRUE(got.direct_at_open);
    // These two checks are about the test file and not the block reader. They show that the case
    // has the effect its entry claims, for instance that a damaged file really ends in an error.
    EXPECT_EQ(expected.records.size(), c.records);
    EXPECT_EQ(expected.ended_with_error, c.ends_with_error) << expected.error_text;
    EXPECT_EQ(got.records, expected.records);
    EXPECT_EQ(got.records_read, expected.records_read);
    // Only the fact of an error is compared. The texts may differ between the two readers, and are
    // printed just to explain a failure.
    EXPECT_EQ(got.ended_with_error, expected.ended_with_error) << got.error_text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, PcapngAgreesWithLibpcap,
    testing::Values(
        AgreementCase{"LittleEndian",
                      [](const std::string& p) { ethernet_section(false).write(p); }, 3, false},
        AgreementCase{"BigEndian", [](const std::string& p) { ethernet_section(true).write(p); }, 3,
                      false},
        // Beyond what microseconds since the epoch hold.
        AgreementCase{"LargestTimestamp",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535, f.tsresol(9));
                          // The same 64 one-bits are read in two units. As nanoseconds they are
                          // 18446744073 seconds and 709551 microseconds; as microseconds they are
                          // 18446744073709 seconds and 551615 microseconds. Seconds and fraction
                          // must therefore be kept apart and not joined into one signed 64-bit
                          // count.
                          f.enhanced(0, 0xFFFFFFFFFFFFFFFFull, ethernet_frame(1));
                          f.interface(1, 65535);
                          f.enhanced(1, 0xFFFFFFFFFFFFFFFFull, ethernet_frame(2));
                          f.write(p);
                      },
                      2, false},
        AgreementCase{"Nanoseconds",
                      [](const std::string& p) {
                          // A resolution of 9 means units of 10^-9 second. The first record is
                          // 1700000000 seconds and 123456789 units, of which microseconds can hold
                          // 123456.
                          with_interface_options([](auto& f) { return f.tsresol(9); },
                                                 1700000000123456789ull)
                              .write(p);
                      },
                      2, false},
        AgreementCase{"Milliseconds",
                      [](const std::string& p) {
                          // Coarser than a microsecond, so the fraction has to be scaled up and
                          // not down: 123 units become 123000 microseconds.
                          with_interface_options([](auto& f) { return f.tsresol(3); },
                                                 1700000000123ull)
                              .write(p);
                      },
                      2, false},
        AgreementCase{"BinaryFineResolution",
                      [](const std::string& p) {
                          // The high bit of the resolution byte selects powers of two, so this is
                          // 2^-30 second. Shifting the seconds left by 30 puts them in whole
                          // units, and 987654321 of 2^30 leaves a fraction of about 0.92 second.
                          with_interface_options([](auto& f) { return f.tsresol(0x80 | 30); },
                                                 (1700000000ull << 30) + 987654321)
                              .write(p);
                      },
                      2, false},
        AgreementCase{"BinaryCoarseResolution",
                      [](const std::string& p) {
                          // Units of 1/1024 second: 1000 of them are 0.9765625 second, which does
                          // not come out in whole microseconds, so both readers must also drop the
                          // remainder alike.
                          with_interface_options([](auto& f) { return f.tsresol(0x80 | 10); },
                                                 (1700000000ull << 10) + 1000)
                              .write(p);
                      },
                      2, false},
        AgreementCase{"OffsetAhead",
                      [](const std::string& p) {
                          // The offset counts whole seconds whatever the resolution is. One day is
                          // added here, so the first record falls at 1700086400 seconds and 5
                          // microseconds.
                          with_interface_options([](auto& f) { return f.tsoffset(86400); },
                                                 1700000000 * kSecond + 5)
                              .write(p);
                      },
                      2, false},
        AgreementCase{"OffsetBehindTheEpoch",
                      [](const std::string& p) {
                          with_interface_options(
                              [](auto& f) {
                                  // The first record falls before 1970: 1700000000 - 2000000000
                                  // gives -300000000 seconds, with the fraction still counted
                                  // forward from there. The second, at three times the units,
                                  // comes out at 3100000000 seconds. The offset option stands
                                  // before the resolution, so the result must not depend on their
                                  // order.
                                  Bytes o = f.tsoffset(-2000000000);
                                  Bytes r = f.tsresol(9);
                                  o.insert(o.end(), r.begin(), r.end());
                                  return o;
                              },
                              1700000000123456789ull)
                              .write(p);
                      },
                      2, false},
        AgreementCase{"OtherOptionsAndTheirEnd",
                      [](const std::string& p) {
                          with_interface_options(
                              [](auto& f) {
                                  Bytes o = f.option(2, {'e', 't', 'h', '0'});  // if_name
                                  // Code 0 ends the option list. The option appended after it has
                                  // a resolution of two bytes, which is an error when it is read,
                                  // as MalformedTimestampResolution shows, so a reader that went
                                  // on would fail this case.
                                  Bytes end = f.option(0, {});
                                  o.insert(o.end(), end.begin(), end.end());
                                  // Past the end of options: not read.
                                  Bytes after = f.option(9, {1, 2});
                                  o.insert(o.end(), after.begin(), after.end());
                                  return o;
                              },
                              1700000000 * kSecond)
                              .write(p);
                      },
                      2, false},
        AgreementCase{"ObsoletePacketBlocks",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535, f.tsresol(9));
                          f.obsolete(0, 1700000000123456789ull, ethernet_frame(1));
                          f.obsolete(0, 1700000001000000000ull, ethernet_frame(2), 900);
                          f.write(p);
                      },
                      2, false},
        // No timestamp, and the original length cut to the snapshot length.
        AgreementCase{"SimplePacketBlocks",
                      [](const std::string& p) {
                          PcapngFile f;
                          // A simple packet block names no interface and has no time of its own.
                          // The offset is there so that both readers must treat it alike for such
                          // a record.
                          f.interface(1, 64, f.tsoffset(1000));
                          // The captured length is not stored in the block: it is the smaller of
                          // the original and the snapshot length. Here 100 is cut to 64, while the
                          // 60 of the next record stays as it is.
                          f.simple(100, ethernet_frame(1, 64));
                          f.simple(60, ethernet_frame(2, 60));
                          f.write(p);
                      },
                      2, false},
        AgreementCase{"UnknownBlocksSkipped",
                      [](const std::string& p) {
                          PcapngFile f;
                          // Comes before the first interface, so skipping has to work while no
                          // interface is known yet.
                          f.block(4, Bytes(12, 0));  // name resolution
                          f.interface(1, 65535);
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1));
                          f.block(5, Bytes(20, 7));               // interface statistics
                          // Five bytes of body need three of padding. A reader that stepped over
                          // the block without counting them would look for the next block in the
                          // wrong place and lose the second packet.
                          f.block(0x0BAD, Bytes{1, 2, 3, 4, 5});  // custom
                          f.block(0x0A, Bytes(8, 1));             // decryption secrets
                          f.enhanced(0, 1700000001 * kSecond, ethernet_frame(2));
                          f.write(p);
                      },
                      2, false},
        AgreementCase{"SnapshotLengthZero",
                      [](const std::string& p) {
                          PcapngFile f;
                          // Zero stands for no limit and not for a limit of nothing, so the packet
                          // of 9000 bytes is accepted.
                          f.interface(1, 0);
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1, 9000));
                          f.write(p);
                      },
                      1, false},
        AgreementCase{"TwoInterfacesAlike",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535);
                          // Libpcap accepts a second interface if link type and snapshot length
                          // match the first; the resolution may differ. The packets come in the
                          // opposite order to the interfaces, so a reader that always used the
                          // first or the latest one would get a time wrong.
                          f.interface(1, 65535, f.tsresol(9));
                          f.enhanced(1, 1700000000123456789ull, ethernet_frame(1));
                          f.enhanced(0, 1700000000 * kSecond + 7, ethernet_frame(2));
                          f.write(p);
                      },
                      2, false},
        AgreementCase{"SeveralSections",
                      [](const std::string& p) {
                          PcapngFile f = ethernet_section(false);
                          f.section(false);
                          // Interface numbers start again at 0 in each section. Read with the
                          // first section's microseconds, the nanosecond value below would give a
                          // time a thousand times too late, so an interface list that was not
                          // reset shows up here.
                          f.interface(1, 65535, f.tsresol(9));
                          f.enhanced(0, 1700000000123456789ull, ethernet_frame(4));
                          f.write(p);
                      },
                      4, false},
        // Damaged blocks end the walk; the records before them count.
        AgreementCase{"CutShortInABlock",
                      [](const std::string& p) { ethernet_section(false).write(p, 5); }, 2, true},
        AgreementCase{"CutShortInABlockHeader",
                      [](const std::string& p) {
                          PcapngFile f = ethernet_section(false);
                          // A block starts with 8 bytes, its type and its length. Six bytes left
                          // over are too few to be a block, yet they must end the walk with an
                          // error and not pass for the end of the file.
                          f.bytes.append(6, '\x06');
                          f.write(p);
                      },
                      3, true},
        AgreementCase{"TrailerDisagrees",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535);
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1));
                          // The body of 8 bytes and 12 of framing make a block of 20, while the
                          // length repeated at its end says 24. The type is one the reader skips,
                          // so this shows that the trailer is checked on skipped blocks as well.
                          f.block(0x0BAD, Bytes(8, 0), 0, 24);
                          f.enhanced(0, 1700000001 * kSecond, ethernet_frame(2));
                          f.write(p);
                      },
                      1, true},
        AgreementCase{"LengthNotAMultipleOfFour",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535);
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1));
                          // The block really takes 20 bytes but gives 22 as its length. Block
                          // lengths must be multiples of 4, so the packet after it is not reached.
                          f.block(0x0BAD, Bytes(8, 0), 22, 22);
                          f.enhanced(0, 1700000001 * kSecond, ethernet_frame(2));
                          f.write(p);
                      },
                      1, true},
        AgreementCase{"LengthBelowAnEmptyBlock",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535);
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1));
                          // The explicit count of 12 is needed because the literal contains zero
                          // bytes, at the first of which the string would otherwise end. The block
                          // gives its length as 8, below the 12 that type and two lengths alone
                          // take up.
                          f.bytes += std::string("\xAD\x0B\0\0\x08\0\0\0\x08\0\0\0", 12);
                          f.write(p);
                      },
                      1, true},
        AgreementCase{"UndescribedInterface",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535);
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1));
                          // One interface is described, so 0 is the only valid number in this
                          // section.
                          f.enhanced(3, 1700000001 * kSecond, ethernet_frame(2));
                          f.write(p);
                      },
                      1, true},
        AgreementCase{"PacketBeyondTheSnapshotLength",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 64);
                          // Exactly at the limit of 64, which is still allowed; the next packet of
                          // 100 bytes is over it and ends the walk.
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1, 64));
                          f.enhanced(0, 1700000001 * kSecond, ethernet_frame(2, 100));
                          f.write(p);
                      },
                      1, true},
        AgreementCase{"PacketBeyondItsBlock",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535);
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1));
                          // Builds the fixed part of an enhanced packet block by hand: interface
                          // 0, the two halves of the timestamp, then captured and original length,
                          // both 200. Only 60 bytes of data follow those 20, so the captured
                          // length points past the end of an otherwise well-formed block.
                          Bytes body = f.u32(0);
                          for (std::uint32_t v : {0u, 0u, 200u, 200u}) {
                              Bytes b = f.u32(v);
                              body.insert(body.end(), b.begin(), b.end());
                          }
                          body.resize(body.size() + 60, 0);
                          f.block(6, body);
                          f.write(p);
                      },
                      1, true},
        AgreementCase{"PacketBlockTooShort",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535);
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1));
                          // The fixed fields of an enhanced packet block take 20 bytes. With 12
                          // the lengths are absent, so the size must be checked before they are
                          // read.
                          f.block(6, Bytes(12, 0));
                          f.write(p);
                      },
                      1, true},
        AgreementCase{"MalformedTimestampResolution",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535);
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1));
                          // A timestamp resolution is one byte long and this one has two. The
                          // error belongs to the interface block, so the well-formed packet after
                          // it is not delivered.
                          f.interface(1, 65535, f.option(9, {6, 6}));
                          f.enhanced(1, 1700000001 * kSecond, ethernet_frame(2));
                          f.write(p);
                      },
                      1, true},
        AgreementCase{"OptionPastItsBlock",
                      [](const std::string& p) {
                          PcapngFile f;
                          f.interface(1, 65535);
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1));
                          // Only the head of an option: code 2 and a length of 40, with none of
                          // those 40 bytes present in the block.
                          Bytes opt = f.u16(2);
                          Bytes len = f.u16(40);
                          opt.insert(opt.end(), len.begin(), len.end());
                          f.interface(1, 65535, opt);
                          f.enhanced(1, 1700000001 * kSecond, ethernet_frame(2));
                          f.write(p);
                      },
                      1, true},
        AgreementCase{"SectionOfAnUnknownMajorVersion",
                      [](const std::string& p) {
                          PcapngFile f = ethernet_section(false);
                          PcapngFile second;
                          // Byte 12 follows the block type, the length and the byte-order mark, 4
                          // bytes each, and is the low byte of the major version in a
                          // little-endian file. The error comes when the second section is
                          // reached, after the 3 records of the first.
                          second.bytes[12] = 2;
                          f.bytes += second.bytes;
                          f.write(p);
                      },
                      3, true},
        AgreementCase{"SectionWithoutInterfaces",
                      [](const std::string& p) {
                          PcapngFile f = ethernet_section(false);
                          f.section(false);
                          // Interface 0 of the first section must not carry over. The packet names
                          // a number that its own section has not described, so it is an error.
                          f.enhanced(0, 1700000000 * kSecond, ethernet_frame(4));
                          f.write(p);
                      },
                      3, true}),
    [](const testing::TestParamInfo<AgreementCase>& info) { return info.param.name; });

// --- Files libpcap stops in: every interface as it is described -----------------------------

struct Expected {
    // The DLT value that libpcap's users see, which is not always the number stored in the file.
    int link_type;
    std::int64_t timestamp;  // microseconds
    // Captured bytes first, then the length on the wire, in the order the tables below are
    // written.
    std::uint32_t caplen, len;
    bool operator==(const Expected& o) const {
        return std::tie(link_type, timestamp, caplen, len) ==
               std::tie(o.link_type, o.timestamp, o.caplen, o.len);
    }
};
void PrintTo(const Expected& e, std::ostream* os) {
    *os << "{link type " << e.link_type << ", ts " << e.timestamp << ", " << e.caplen << "/"
        << e.len << "}";
}

struct InterfacesCase {
    std::string name;
    std::function<PcapngFile()> build;
    std::vector<Expected> records;
    // The number of packets before the first interface that does not match the earlier ones, which
    // is where libpcap gives up.
    std::size_t libpcap_records;  // where libpcap stops
};
void PrintTo(const InterfacesCase& c, std::ostream* os) {
    *os << c.name;
}

class PcapngInterfaces : public testing::TestWithParam<InterfacesCase> {};

TEST_P(PcapngInterfaces, EachRecordIsReadByItsOwnInterface) {
    const InterfacesCase& c = GetParam();
    const PcapngFile f = c.build();
    const auto* data = reinterpret_cast<const std::uint8_t*>(f.bytes.data());
    // The reader works on the bytes of f in place, so f must outlive it.
    pcapng_reader reader(data, f.bytes.size());
    std::vector<Expected> got;
    pcapng_reader::outcome outcome;
    // Header, data and link type describe the current record, so they are read after each call
    // that returns record and before the next one.
    while ((outcome = reader.next()) == pcapng_reader::outcome::record) {
        const pcap_pkthdr& h = reader.header();
        // Joins seconds and microseconds into one count, so that the expected values can be
        // written as single numbers.
        got.push_back({reader.link_type(), h.ts.tv_sec * 1000000 + h.ts.tv_usec, h.caplen, h.len});
        // The packet must lie wholly inside the input buffer: both its start and its end are
        // checked, which also shows that the reader points into the file's bytes and does not hand
        // out a copy.
        EXPECT_GE(reader.data(), data);
        EXPECT_LE(reader.data() + h.caplen, data + f.bytes.size());
    }
    EXPECT_EQ(outcome, pcapng_reader::outcome::end) << reader.error();
    // Reaching the end without an error is not enough: the reader must also have consumed the last
    // byte, or trailing blocks could go unnoticed.
    EXPECT_EQ(reader.offset(), f.bytes.size());
    EXPECT_EQ(got, c.records);

    // Libpcap stops with an error, which is why the file needs the block reader.
    TempDir dir;
    f.write(dir.file("c.pcapng"));
    const Walk libpcap = walk(dir.file("c.pcapng"), capture_reader::read_path::libpcap_only);
    EXPECT_EQ(libpcap.records.size(), c.libpcap_records);
    EXPECT_TRUE(libpcap.ended_with_error);
    // Takes the same file through capture_reader, to show that this path also gets past the point
    // where libpcap stops. Contents were compared above, so the count is enough here.
    const Walk mapped = walk(dir.file("c.pcapng"), capture_reader::read_path::direct_when_simple);
    EXPECT_EQ(mapped.records.size(), c.records.size());
    EXPECT_FALSE(mapped.ended_with_error) << mapped.error_text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, PcapngInterfaces,
    testing::Values(
        // Raw IP is link type 101 in the file and DLT 12 to libpcap's users.
        InterfacesCase{"EthernetAndRawIp",
                       [] {
                           PcapngFile f;
                           f.interface(1, 65535);
                           // Both interfaces stand before the first packet, so libpcap meets the
                           // second link type before it has delivered anything and its count is 0.
                           f.interface(101, 65535);
                           f.enhanced(0, 1700000000 * kSecond + 1, ethernet_frame(1));
                           f.enhanced(1, 1700000000 * kSecond + 2, ipv4_datagram());
                           f.enhanced(0, 1700000000 * kSecond + 3, ethernet_frame(2));
                           return f;
                       },
                       {{DLT_EN10MB, 1700000000000001, 60, 60},
                        {DLT_RAW, 1700000000000002, 28, 28},
                        {DLT_EN10MB, 1700000000000003, 60, 60}},
                       0},
        InterfacesCase{"TwoSnapshotLengths",
                       [] {
                           PcapngFile f;
                           f.interface(1, 65535);
                           f.enhanced(0, 1700000000 * kSecond, ethernet_frame(1, 1514));
                           // Described after the first packet, which libpcap therefore still
                           // delivers. The last packet goes back to interface 0 with 1000 bytes,
                           // more than the 96 allowed here, so the limit must be that of the
                           // packet's own interface.
                           f.interface(1, 96);
                           f.enhanced(1, 1700000001 * kSecond, ethernet_frame(2, 96), 1514);
                           f.enhanced(0, 1700000002 * kSecond, ethernet_frame(3, 1000));
                           return f;
                       },
                       {{DLT_EN10MB, 1700000000000000, 1514, 1514},
                        {DLT_EN10MB, 1700000001000000, 96, 1514},
                        {DLT_EN10MB, 1700000002000000, 1000, 1000}},
                       1},
        // Each interface keeps its own resolution and offset; a simple packet block is of
        // the first interface, cut to its snapshot length.
        InterfacesCase{"ResolutionsAndOffsetsPerInterface",
                       [] {
                           PcapngFile f;
                           f.interface(1, 128, f.tsresol(9));
                           Bytes options = f.tsresol(0x80 | 20);
                           const Bytes offset = f.tsoffset(-100);
                           options.insert(options.end(), offset.begin(), offset.end());
                           f.interface(113, 65535, options);
                           // The fraction is cut and not rounded: 999999999 nanoseconds become
                           // 999999 microseconds, and the second does not move on.
                           f.enhanced(0, 1700000000999999999ull, ethernet_frame(1));
                           // With units of 2^-20 second and an offset of -100, the seconds are
                           // 1700000100 - 100 = 1700000000, and 2^19 units are half a second, or
                           // 500000 microseconds.
                           f.enhanced(1, (1700000100ull << 20) + (1u << 19), ethernet_frame(2));
                           // Taken as interface 0, whose limit is 128: 128 bytes captured of 200.
                           // That interface has no offset, so the missing timestamp reads as 0.
                           f.simple(200, ethernet_frame(3, 128));
                           return f;
                       },
                       {{DLT_EN10MB, 1700000000999999, 60, 60},
                        {DLT_LINUX_SLL, 1700000000500000, 60, 60},
                        {DLT_EN10MB, 0, 128, 200}},
                       0},
        InterfacesCase{"SectionsInBothByteOrders",
                       [] {
                           PcapngFile f = ethernet_section(false);
                           // From here on the file is written in big-endian order, so the reader
                           // must take the byte order anew from each section header. In
                           // milliseconds, 1700000000123 units become 1700000000123000
                           // microseconds.
                           f.section(true);
                           f.interface(101, 65535, f.tsresol(3));
                           f.enhanced(0, 1700000000123ull, ipv4_datagram());
                           return f;
                       },
                       {{DLT_EN10MB, 1700000000000250, 60, 60},
                        {DLT_EN10MB, 1700000001999999, 1514, 1600},
                        {DLT_EN10MB, 4102444800000001, 54, 54},
                        {DLT_RAW, 1700000000123000, 28, 28}},
                       3}),
    [](const testing::TestParamInfo<InterfacesCase>& info) { return info.param.name; });

// Fine binary resolutions keep their fraction of a second: libpcap 1.10 multiplies it up
// to microseconds in 64 bits and wraps around above about 2^-44.
TEST(PcapngTimestamps, FineResolutionsKeepTheirFraction) {
    struct Case {
        std::uint8_t tsresol;
        std::int64_t offset;
        std::uint64_t units;
        std::int64_t seconds, micros;
    };
    // The first is 1000 seconds and 2^49 of 2^50 units, a half; 2^49 times 1000000 already exceeds
    // 64 bits. The second has three quarters and one unit too small to show. The third is one unit
    // short of a second and must stay at 999999. The fourth is 1.5 seconds, less the offset of 1.
    // The last is decimal: 1.7e19 units of 10^-19 second, where the units per second, 10^19, fit
    // in 64 bits only unsigned.
    const Case cases[] = {
        {0x80 | 50, 0, (std::uint64_t{1000} << 50) + (std::uint64_t{1} << 49), 1000, 500000},
        {0x80 | 50, 1700000000, (std::uint64_t{3} << 48) + 1, 1700000000, 750000},
        {0x80 | 63, 0, (std::uint64_t{1} << 63) - 1, 0, 999999},
        {0x80 | 63, -1, std::uint64_t{3} << 62, 0, 500000},
        {19, 0, 17000000000000000000ull, 1, 700000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tsresol " << int{c.tsresol} << ", units " << c.units);
        PcapngFile f;
        Bytes options = f.tsresol(c.tsresol);
        const Bytes offset = f.tsoffset(c.offset);
        options.insert(options.end(), offset.begin(), offset.end());
        f.interface(1, 65535, options);
        f.enhanced(0, c.units, ethernet_frame(1));
        pcapng_reader reader(reinterpret_cast<const std::uint8_t*>(f.bytes.data()), f.bytes.size());
        // An assertion and not an expectation, since the header means nothing unless a record was
        // read. A failure here leaves the test, so later cases do not run.
        ASSERT_EQ(reader.next(), pcapng_reader::outcome::record) << reader.error();
        EXPECT_EQ(reader.header().ts.tv_sec, c.seconds);
        EXPECT_EQ(reader.header().ts.tv_usec, c.micros);
    }
}
