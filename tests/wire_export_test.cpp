// The four wire-true tables as a run writes them: against tshark on a capture the test
// builds, the capture's own record on a capture with each kind of record, and the options.
#include "export/wire_export.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <tins/tins.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::CommandResult;
using fixtures::RawRecord;
using fixtures::TempDir;

// One second in microseconds, the unit of the timestamps here.
constexpr std::int64_t S = 1'000'000;
// On a whole second, so that tshark's intervals (from the first record) and the bins
// (from multiples of the width) are the same.
constexpr std::int64_t T0 = 1'700'000'000 * S;

// Runs the program in cwd, so the captures and the -o names in args are relative to the test's
// directory. env goes in front as variable settings, such as a time zone.
CommandResult pcapstats(const std::string& args, const std::string& cwd,
                        const std::string& env = "") {
    return fixtures::run_pcapstats(args, cwd, 60, env);
}

// Opens and closes the database on each call, so no handle is left open when a later run writes
// the same file.
std::int64_t number(const std::string& db, const std::string& sql) {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    return d.execAndGet(sql).getInt64();
}

RawRecord record(Tins::PDU& pdu, std::int64_t ts) {
    // The last field is the frame's original length; 0 marks a record that was not cut.
    return RawRecord{fixtures::bytes_of(pdu), std::chrono::microseconds(ts), 0};
}

// Conversations of every kind the tables count, over four seconds: TCP over IPv4 with
// frames under 60 bytes, TCP over IPv6, UDP both ways and one way, ICMP, a record cut short.
std::vector<RawRecord> mixed_records() {
    // Ten TCP and UDP conversations come out: three on port 80, one over IPv6, one to the
    // multicast address and five queries to port 53. The ping adds none, and the last two records
    // reuse conversations already there. The seven endpoints are four 10.0.0.x hosts, the
    // multicast address and two IPv6 hosts.
    std::vector<RawRecord> records;
    // The running time of the next record. The steps add up to 909 ms of TCP, 808 ms of IPv6, 1305
    // ms of UDP and 2 ms more, so the last record lies 3.024 s after T0 and falls into the fourth
    // one-second bin.
    std::int64_t t = T0;
    auto add = [&](Tins::PDU&& pdu, std::int64_t step) {
        records.push_back(record(pdu, t));
        t += step;
    };
    for (int k = 0; k < 3; ++k) {
        const int port = 40000 + k;
        add(fixtures::eth_tcp("10.0.0.1", port, "10.0.0.2", 80, Tins::TCP::SYN), 1000);
        add(fixtures::eth_tcp("10.0.0.2", 80, "10.0.0.1", port, Tins::TCP::SYN | Tins::TCP::ACK),
            1000);
        add(fixtures::eth_tcp("10.0.0.1", port, "10.0.0.2", 80, Tins::TCP::ACK, "GET / HTTP/1.0"),
            1000);
        add(fixtures::eth_tcp("10.0.0.2", 80, "10.0.0.1", port, Tins::TCP::ACK,
                              std::string(1200, 'x')),
            300 * 1000);
    }
    for (int k = 0; k < 4; ++k) {
        add(fixtures::eth6_tcp("2001:db8::1", 50000, "2001:db8::2", 443, Tins::TCP::ACK), 2000);
        add(fixtures::eth6_tcp("2001:db8::2", 443, "2001:db8::1", 50000, Tins::TCP::ACK),
            200 * 1000);
    }
    for (int k = 0; k < 5; ++k) {
        add(fixtures::eth_udp("10.0.0.3", 5353, "224.0.0.251", 5353, "q"), 10 * 1000);
        add(fixtures::eth_udp("10.0.0.1", 33000 + k, "10.0.0.9", 53, "query"), 1000);
        add(fixtures::eth_udp("10.0.0.9", 53, "10.0.0.1", 33000 + k, std::string(300, 'a')),
            250 * 1000);
    }
    Tins::EthernetII ping = Tins::EthernetII() / Tins::IP("10.0.0.2", "10.0.0.1") /
                            Tins::ICMP(Tins::ICMP::ECHO_REQUEST) / Tins::RawPDU("ping");
    add(std::move(ping), 1000);
    // A 54-byte ACK, as captured: no padding to 60 bytes.
    Tins::EthernetII ack = fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80, Tins::TCP::ACK);
    std::vector<std::uint8_t> bytes = fixtures::bytes_of(ack);
    // 14 + 20 + 20 bytes: the Ethernet, IPv4 and TCP headers. Anything that the serializer added
    // behind them is dropped.
    bytes.resize(54);
    records.push_back(RawRecord{bytes, std::chrono::microseconds(t), 0});
    t += 1000;
    // A record cut to its first 80 bytes of 1514.
    Tins::EthernetII big =
        fixtures::eth_udp("10.0.0.9", 53, "10.0.0.1", 33000, std::string(1472, 'b'));
    bytes = fixtures::bytes_of(big);
    // The frame was 14 + 20 + 8 + 1472 = 1514 bytes. The record keeps 80 of them and states the
    // full length, so sizes taken from the stored bytes would disagree with tshark's.
    bytes.resize(80);
    records.push_back(RawRecord{bytes, std::chrono::microseconds(t), 1514});
    return records;
}

TEST(WireTables, AgreeWithTsharksConversationsEndpointsAndIntervals) {
    if (!fixtures::run_command("command -v tshark").out.size()) {
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    }
    TempDir dir;
    fixtures::write_pcap(dir.file("mixed.pcap"), mixed_records());
    // The second width puts bin edges inside the seconds, and some of its bins hold no record.
    for (const std::string width : {"1s", "250ms"}) {
        const CommandResult r = pcapstats("-q --bin " + width + " -o db mixed.pcap", dir.path());
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // The comparison script takes the width in seconds, the program takes it with a unit.
        const std::string seconds = width == std::string("1s") ? "1" : "0.25";
        // The script's path is a string macro joined to the literals around it; the quotes keep
        // paths with spaces whole.
        const CommandResult cmp =
            fixtures::run_command("python3 '" WIRE_VS_TSHARK "' '" + dir.file("mixed.pcap") +
                                  "' '" + dir.file("db.sqlite3") + "' " + seconds);
        EXPECT_EQ(cmp.exit_status, 0) << width << "\n" << cmp.out << cmp.err;
        // Every conversation, endpoint and interval was there to compare.
        EXPECT_NE(cmp.out.find("10 conversations, 7 endpoints"), std::string::npos) << cmp.out;
    }
}

// The comparison itself finds a table that does not agree.
TEST(WireTables, TheTsharkComparisonSeesADifference) {
    if (!fixtures::run_command("command -v tshark").out.size()) {
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    }
    TempDir dir;
    fixtures::write_pcap(dir.file("mixed.pcap"), mixed_records());
    ASSERT_EQ(pcapstats("-q --bin 1s -o db mixed.pcap", dir.path()).exit_status, 0);
    {
        // The block closes the database, so the changes are complete on disk before the script
        // opens the file.
        SQLite::Database d(dir.file("db.sqlite3"), SQLite::OPEN_READWRITE);
        // One change for each of the three tables compared: a host's bytes, the IPv6
        // conversation's packets and the bins' bytes. The checks below look for one line about
        // each.
        d.exec("UPDATE hosts SET bytesSent = bytesSent + 6 WHERE ipAddress = '10.0.0.1'");
        d.exec("UPDATE flows SET pktsBackward = pktsBackward + 1 WHERE dstPort = 443");
        d.exec("UPDATE time_bins SET bytes = bytes - 60 WHERE packets > 0");
    }
    const CommandResult cmp =
        fixtures::run_command("python3 '" WIRE_VS_TSHARK "' '" + dir.file("mixed.pcap") + "' '" +
                              dir.file("db.sqlite3") + "' 1");
    // Status 1 is the script's answer for tables that differ; it must also name what differs.
    EXPECT_EQ(cmp.exit_status, 1) << cmp.out << cmp.err;
    EXPECT_NE(cmp.out.find("endpoint 10.0.0.1:"), std::string::npos) << cmp.out;
    EXPECT_NE(cmp.out.find("2001:db8::1:50000 <-> 2001:db8::2:443"), std::string::npos) << cmp.out;
    EXPECT_NE(cmp.out.find("bin 0:"), std::string::npos) << cmp.out;
}

// --- The capture's own record ---------------------------------------------------------

// One record of each kind: IPv4, IPv6, ARP (no IP), VLAN-tagged IPv4, one whose Ethernet
// header is cut short (undecoded), one cut short by the capture, one out of time order.
std::vector<RawRecord> records_of_each_kind() {
    // Positions matter: the checks on the tagged frame take it as element 3, so new records belong
    // after it. The counts in the expected row below also follow from this list.
    std::vector<RawRecord> records;
    Tins::EthernetII v4 = fixtures::eth_udp("10.0.0.1", 1000, "10.0.0.2", 53, "x");
    // Also written again as the last record with an earlier time, which makes that one the
    // capture's first timestamp.
    records.push_back(record(v4, T0 + 2 * S));
    Tins::EthernetII v6 = fixtures::eth6_tcp("2001:db8::1", 1, "2001:db8::2", 2, Tins::TCP::SYN);
    records.push_back(record(v6, T0 + 3 * S));
    Tins::EthernetII arp = Tins::ARP::make_arp_request("10.0.0.2", "10.0.0.1");
    records.push_back(record(arp, T0 + 3 * S + 1));
    // (libtins takes the destination first.)
    Tins::EthernetII tagged = Tins::EthernetII() / Tins::Dot1Q(100) /
                              Tins::IP("10.0.0.7", "10.0.0.8") / Tins::UDP(53, 1000) /
                              Tins::RawPDU("tagged");
    records.push_back(record(tagged, T0 + 4 * S));
    // Five bytes, where an Ethernet header needs fourteen.
    records.push_back(
        RawRecord{{0x00, 0x01, 0x02, 0x03, 0x04}, std::chrono::microseconds(T0 + 5 * S), 0});
    Tins::EthernetII big =
        fixtures::eth_udp("10.0.0.1", 1000, "10.0.0.2", 53, std::string(1000, 'z'));
    std::vector<std::uint8_t> bytes = fixtures::bytes_of(big);
    // Taken before the resize, since it is the original length to report: 14 + 20 + 8 + 1000 =
    // 1042.
    const auto whole = static_cast<std::uint32_t>(bytes.size());
    bytes.resize(64);
    records.push_back(RawRecord{bytes, std::chrono::microseconds(T0 + 6 * S), whole});
    records.push_back(record(v4, T0 + 1 * S));  // out of order: earlier than the one before
    return records;
}

TEST(CaptureInfo, TellsTheFileTheRecordsAndTheRun) {
    TempDir dir;
    fixtures::write_pcap(dir.file("kinds.pcap"), records_of_each_kind());
    // Runs without -q because the closing line on standard error is checked too. The zone is set
    // so that the timeZone text does not depend on the machine.
    const CommandResult r =
        pcapstats("--no-progress --flow-idle 30 --flow-active 600.5 -o db kinds.pcap", dir.path(),
                  "TZ=Europe/Berlin");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string db = dir.file("db.sqlite3");
    // Joined into one text so that a single comparison covers all the columns. In SQL a NULL in
    // any of them makes the whole text NULL, so a missing value fails as well.
    const std::string row = fixtures::query_value(
        db,
        "SELECT fileBytes || '|' || format || '|' || linkTypes || '|' || snapLengths || '|' || "
        "records || '|' || cutRecords || '|' || outOfOrderRecords || '|' || undecodedRecords || "
        "'|' || noIpRecords || '|' || vlanTaggedRecords || '|' || firstTimestamp || '|' || "
        "lastTimestamp || '|' || firstTime || '|' || lastTime || '|' || binWidth || '|' || "
        "flowIdle || '|' || flowActive || '|' || timeZone FROM capture_info");
    // Seven records, then one in each of the six counters. The times are the least and the
    // greatest, T0 + 1 s and T0 + 6 s, not those of the first and last record. The bin width was
    // not given: over 5 s, 5 ms would make 1001 bins, so the next step, 10000 us, is taken. The
    // idle and active limits of 30 and 600.5 s are stored in microseconds.
    EXPECT_EQ(row, std::to_string(std::filesystem::file_size(dir.file("kinds.pcap"))) +
                       "|pcap|EN10MB|262144|7|1|1|1|1|1|1700000001000000|1700000006000000|"
                       "2023-11-14T22:13:21.000000Z|2023-11-14T22:13:26.000000Z|10000|30000000|"
                       "600500000|Europe/Berlin: CET (UTC+01:00)");
    // sha256sum prints 64 hex digits and then the file name; the digits alone are compared.
    const std::string sha = fixtures::run_command("sha256sum '" + dir.file("kinds.pcap") + "'").out;
    EXPECT_EQ(fixtures::query_value(db, "SELECT sha256 FROM capture_info"), sha.substr(0, 64));
    EXPECT_EQ(fixtures::query_value(db, "SELECT fileName FROM capture_info"), "kinds.pcap");
    EXPECT_EQ(fixtures::query_value(db, "SELECT options FROM capture_info"),
              std::string(PCAPSTATS_BINARY) +
                  " --no-progress --flow-idle 30 --flow-active 600.5 -o db kinds.pcap");
    // A result of 0 from rfind at position 0 means that the text starts with the prefix; the
    // version itself is left open.
    EXPECT_EQ(fixtures::query_value(db, "SELECT version FROM capture_info").rfind("pcapstats ", 0),
              0u);
    EXPECT_EQ(fixtures::query_value(db, "SELECT warnings FROM capture_info"),
              "warning: kinds.pcap: 1 packet(s) could not be decoded; they count with their "
              "size only\nwarning: kinds.pcap: 1 frame(s) carry IP behind VLAN tags; their IP "
              "layer counts only with --vlan");
    // The start time differs from run to run, so its form is checked and not its value.
    EXPECT_TRUE(std::regex_match(fixtures::query_value(db, "SELECT runStarted FROM capture_info"),
                                 std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
        << fixtures::query_value(db, "SELECT runStarted FROM capture_info");
    EXPECT_GE(number(db, "SELECT runSeconds >= 0 AND runSeconds < 60 FROM capture_info"), 1);
    // The closing line tells what no table counts as IP, and the option that counts the
    // tagged frames.
    EXPECT_NE(r.err.find(", 1 VLAN-tagged records not counted as IP (--vlan counts them), 1 "
                         "records without IP, "),
              std::string::npos)
        << r.err;

    // Seen through, the tagged frame's IP layer counts like any other.
    const CommandResult vlan = pcapstats("--no-progress --vlan -o v kinds.pcap", dir.path());
    ASSERT_EQ(vlan.exit_status, 0) << vlan.err;
    // The column counts tagged frames whose IP layer was left out, so with --vlan it is 0.
    EXPECT_EQ(number(dir.file("v.sqlite3"), "SELECT vlanTaggedRecords FROM capture_info"), 0);
    EXPECT_EQ(fixtures::query_value(
                  dir.file("v.sqlite3"),
                  "SELECT pktsReceived || '/' || bytesReceived FROM hosts WHERE ipAddress = "
                  "'10.0.0.7'"),
              "1/" + std::to_string(records_of_each_kind()[3].bytes.size()));
    EXPECT_EQ(vlan.err.find("VLAN-tagged"), std::string::npos) << vlan.err;
    // Back to the first run's database: without --vlan the host must not appear.
    EXPECT_EQ(number(db, "SELECT count(*) FROM hosts WHERE ipAddress = '10.0.0.7'"), 0);
}

// The digest is of the file whichever way it is read: a pcapng file from its mapping, a
// classic one whose snapshot length libpcap replaces through libpcap.
TEST(CaptureInfo, DigestOfAPcapngFileAndOfOneLibpcapReads) {
    TempDir dir;
    fixtures::write_pcapng(dir.file("a.pcapng"), records_of_each_kind());
    fixtures::write_pcap(dir.file("b.pcap"), records_of_each_kind());
    std::string bytes = fixtures::read_file(dir.file("b.pcap"));
    // The snapshot length stands at offset 16 of the file header, after the magic number (4
    // bytes), the version (4), the zone (4) and the accuracy (4). Zero is the same in either byte
    // order.
    bytes.replace(16, 4, std::string(4, '\0'));  // snapshot length 0
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program reads it.
    std::ofstream(dir.file("b.pcap"), std::ios::binary) << bytes;
    for (const std::string name : {"a.pcapng", "b.pcap"}) {
        // The suffix .sqlite3 is added to the name as given, so a.pcapng.db becomes
        // a.pcapng.db.sqlite3.
        ASSERT_EQ(pcapstats("-q -o " + name + ".db " + name, dir.path()).exit_status, 0) << name;
        const std::string sha = fixtures::run_command("sha256sum '" + dir.file(name) + "'").out;
        EXPECT_EQ(fixtures::query_value(dir.file(name + ".db.sqlite3"),
                                        "SELECT sha256 FROM capture_info"),
                  sha.substr(0, 64))
            << name;
    }
    EXPECT_EQ(
        fixtures::query_value(dir.file("a.pcapng.db.sqlite3"), "SELECT format FROM capture_info"),
        "pcapng");
    // Compressed or from standard input: the digest of the capture as received.
    const std::string sha = fixtures::run_command("sha256sum '" + dir.file("a.pcapng") + "'").out;
    // -k keeps the original file, which the standard input run and the size check still need.
    ASSERT_EQ(fixtures::run_command("gzip -k '" + dir.file("a.pcapng") + "'").exit_status, 0);
    ASSERT_EQ(pcapstats("-q -o gz a.pcapng.gz", dir.path()).exit_status, 0);
    ASSERT_EQ(pcapstats("-q -o stdin - < a.pcapng", dir.path()).exit_status, 0);
    for (const std::string db : {"gz.sqlite3", "stdin.sqlite3"}) {
        EXPECT_EQ(fixtures::query_value(dir.file(db), "SELECT sha256 FROM capture_info"),
                  sha.substr(0, 64))
            << db;
        // The size is that of the uncompressed capture too, not of the .gz file, and it is known
        // even for a stream.
        EXPECT_EQ(number(dir.file(db), "SELECT fileBytes FROM capture_info"),
                  static_cast<std::int64_t>(std::filesystem::file_size(dir.file("a.pcapng"))))
            << db;
    }
}

// The input is in microseconds since 1970. -1 must borrow from the second and give the last
// microsecond of 1969, not a negative fraction. INT64_MAX lies some 292,000 years ahead, beyond a
// four-digit year, and comes back as the plain number.
TEST(CaptureInfo, Iso8601TextsInUtc) {
    EXPECT_EQ(iso8601_utc(0), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(iso8601_utc(1'709'294'400'000'359), "2024-03-01T12:00:00.000359Z");
    EXPECT_EQ(iso8601_utc(-1), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(iso8601_utc(INT64_MAX), std::to_string(INT64_MAX));
}

// --- Options --------------------------------------------------------------------------

TEST(WireTables, TheOptionLeavesTheFourOut) {
    TempDir dir;
    fixtures::write_pcap(dir.file("kinds.pcap"), records_of_each_kind());
    ASSERT_EQ(pcapstats("-q --no-wire-tables -o db kinds.pcap", dir.path()).exit_status, 0);
    // The number of the other tables: a table added to every run changes it.
    EXPECT_EQ(
        number(dir.file("db.sqlite3"), "SELECT count(*) FROM sqlite_master WHERE type='table'"),
        11);
    EXPECT_EQ(number(dir.file("db.sqlite3"),
                     "SELECT count(*) FROM sqlite_master WHERE name IN ('flows', 'time_bins', "
                     "'hosts', 'capture_info')"),
              0);
    // The eleven are the same with and without the four.
    ASSERT_EQ(pcapstats("-q -o all kinds.pcap", dir.path()).exit_status, 0);
    // The first dump leaves out the four wire tables, the second database has none to leave out.
    EXPECT_EQ(fixtures::dump_tables(dir.file("all.sqlite3"), fixtures::kWireTables),
              fixtures::dump_tables(dir.file("db.sqlite3")));
}

// Three packets ten seconds apart span 20 s, and both ends count: 20,000,000 / 1 + 1 bins. 5 us
// makes 4,000,001, which is the first width of the 1, 2, 5 series under the limit.
TEST(WireTables, AWidthOfTooManyBinsIsRefusedBeforeThePass) {
    TempDir dir;
    // Twenty seconds: 20,000,001 bins of 1 us.
    fixtures::write_udp_series(dir.file("long.pcap"), 3, std::chrono::microseconds(T0),
                               std::chrono::microseconds(10 * S));
    const CommandResult r = pcapstats("--no-progress --bin 1us -o db long.pcap", dir.path());
    EXPECT_EQ(r.exit_status, 2) << r.err;
    // 2 us would still make 10,000,001.
    EXPECT_EQ(fixtures::lines_of(r.err),
              (std::vector<std::string>{"pcapstats: --bin 1us makes 20000001 bins over the "
                                        "capture, more than 10000000; --bin 5us fits"}));
    // The refusal comes before any output, so no empty database is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("db.sqlite3")));
    EXPECT_EQ(pcapstats("-q --bin 2us -o db long.pcap", dir.path()).exit_status, 2);
    ASSERT_EQ(pcapstats("-q --bin 2s -o db long.pcap", dir.path()).exit_status, 0);
    // 20 / 2 + 1 = 11, although three of the bins hold a packet: bins without records have rows
    // too.
    EXPECT_EQ(number(dir.file("db.sqlite3"), "SELECT count(*) FROM time_bins"), 11);
    EXPECT_EQ(number(dir.file("db.sqlite3"), "SELECT sum(packets) FROM time_bins"), 3);
    // The default: 20 s in at most 1,000 bins of 1, 2 or 5 x 10^k us.
    ASSERT_EQ(pcapstats("-q -o db long.pcap", dir.path()).exit_status, 0);
    // 20 ms would make 1001 bins, one too many, so the width is 50 ms: 20,000 / 50 + 1 = 401.
    EXPECT_EQ(number(dir.file("db.sqlite3"), "SELECT binWidth FROM capture_info"), 50'000);
    EXPECT_EQ(number(dir.file("db.sqlite3"), "SELECT count(*) FROM time_bins"), 401);
}

TEST(WireTables, OptionsOutOfRangeAreUsageErrors) {
    TempDir dir;
    fixtures::write_udp_series(dir.file("s.pcap"), 3, std::chrono::microseconds(T0),
                               std::chrono::microseconds(S));
    // In turn: no unit, a width of zero, a fraction, a zero limit, a negative limit and a word.
    // Fractions are refused for --bin alone; --flow-active takes 600.5 in an earlier test.
    for (const std::string args : {"--bin 10", "--bin 0ms", "--bin 1.5s", "--flow-idle 0",
                                   "--flow-active -3", "--flow-idle x"}) {
        const CommandResult r = pcapstats("-q " + args + " -o db s.pcap", dir.path());
        EXPECT_EQ(r.exit_status, 2) << args << "\n" << r.err;
        // The message must start with the program's name, so a crash or a message from elsewhere
        // does not pass for a usage error.
        EXPECT_EQ(r.err.rfind("pcapstats: ", 0), 0u) << args << "\n" << r.err;
    }
}

// An earlier run's four tables are replaced whole, as the eleven are.
TEST(WireTables, ASecondRunReplacesTheFourWhole) {
    TempDir dir;
    fixtures::write_pcap(dir.file("mixed.pcap"), mixed_records());
    fixtures::write_udp_series(dir.file("small.pcap"), 3, std::chrono::microseconds(T0),
                               std::chrono::microseconds(S));
    ASSERT_EQ(pcapstats("-q -o db mixed.pcap", dir.path()).exit_status, 0);
    ASSERT_EQ(pcapstats("-q -o db small.pcap", dir.path()).exit_status, 0);
    ASSERT_EQ(pcapstats("-q -o fresh small.pcap", dir.path()).exit_status, 0);
    EXPECT_EQ(fixtures::dump_tables(dir.file("db.sqlite3")),
              fixtures::dump_tables(dir.file("fresh.sqlite3")));
}

}  // namespace
