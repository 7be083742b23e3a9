// A dataset built as users build one: the sample capture as background, a 1,024-probe SYN
// scan recorded on another day in a lab network, placed two seconds in and mapped into the
// sample's network, then labelled from the merge's record file and from rules. Held to
// mergecap, editcap and tshark.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <tins/tins.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::CommandResult;
using fixtures::RawRecord;
using fixtures::TempDir;

constexpr int kProbes = 1024;
// 2023-11-14T22:18:00Z, when the scan was recorded; one probe a millisecond.
constexpr std::int64_t kScanStart = 1700000280LL * 1000000;
// The sample's first record, 2024-03-01T12:00:00Z, and where --at +2 puts the scan.
constexpr std::int64_t kSampleStart = 1709294400LL * 1000000;
constexpr std::int64_t kPlaced = kSampleStart + 2000000;

CommandResult pcapstats(const std::string& args, const std::string& cwd) {
    return fixtures::run_pcapstats(args, cwd, 120);
}

bool have(const char* tool) {
    return std::filesystem::exists(std::string("/usr/bin/") + tool);
}

// The scan as a scanner sends it: SYNs of window 1,024 and TTL 37 to ports 1 to 1,024 of
// one host, from one source port.
std::vector<RawRecord> scan(const std::string& scanner, const std::string& target,
                            const std::string& scanner_mac, const std::string& target_mac) {
    std::vector<RawRecord> records;
    for (int k = 0; k < kProbes; ++k) {
        Tins::IP ip(target, scanner);
        ip.ttl(37);
        ip.id(static_cast<std::uint16_t>(0x4000 + k * 7));
        Tins::TCP tcp(static_cast<std::uint16_t>(k + 1), 61234);
        tcp.flags(Tins::TCP::SYN);
        tcp.window(1024);
        tcp.seq(0x5ca70000u + static_cast<std::uint32_t>(k));
        Tins::EthernetII frame = Tins::EthernetII(target_mac, scanner_mac) / ip / tcp;
        records.push_back(
            RawRecord{frame.serialize(), std::chrono::microseconds(kScanStart + k * 1000), 0});
    }
    return records;
}

const char* const kLabScanner = "10.66.66.66";
const char* const kLabTarget = "10.66.1.10";
const char* const kLabScannerMac = "02:66:00:00:00:66";
const char* const kLabTargetMac = "02:66:00:00:01:10";
// The mapping into the sample's network: the scanner a new host, the target 192.168.1.10.
const std::string kMap =
    "--map 10.66.66.66=192.168.1.66 --map 10.66.1.0/24=192.168.1.0/24 "
    "--map-mac 02:66:00:00:00:66=02:00:00:00:01:66 --map-mac 02:66:00:00:01:10=00:1a:2b:3c:4d:10";

class ScanDataset : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::copy_file(SAMPLE_CAPTURE, dir.file("sample.pcap"));
        fixtures::write_pcap(dir.file("scan.pcap"),
                             scan(kLabScanner, kLabTarget, kLabScannerMac, kLabTargetMac));
        const CommandResult r = pcapstats(
            "--merge scan.pcap --at +2 " + kMap + " -o mixed.pcap sample.pcap", dir.path());
        ASSERT_EQ(r.exit_status, 0) << r.err;
        ASSERT_EQ(r.out, "mixed.pcap\nmixed.labels.csv\n");
        ASSERT_EQ(r.err, "");
    }
    TempDir dir;
};

// The same records as mergecap gives for the sample and the scan built with the mapped
// addresses, moved by editcap: every byte, length and timestamp, the probe placed on the
// sample's record at 12:00:02 first (mergecap 4.0 takes a tie from the file given last).
TEST_F(ScanDataset, RecordsAreMergecapsOfTheMovedMappedScan) {
    if (!have("mergecap") || !have("editcap")) GTEST_SKIP() << "needs mergecap and editcap";
    fixtures::write_pcap(dir.file("mapped.pcap"), scan("192.168.1.66", "192.168.1.10",
                                                       "02:00:00:00:01:66", "00:1a:2b:3c:4d:10"));
    const std::string offset = std::to_string((kPlaced - kScanStart) / 1000000);
    ASSERT_EQ((kPlaced - kScanStart) % 1000000, 0);
    ASSERT_EQ(fixtures::run_command("cd " + dir.path() + " && editcap -t " + offset +
                                    " mapped.pcap moved.pcap && mergecap -F pcap -w reference.pcap "
                                    "sample.pcap moved.pcap")
                  .exit_status,
              0);
    const fixtures::Walk ours =
        fixtures::walk(dir.file("mixed.pcap"), capture_reader::read_path::libpcap_only);
    const fixtures::Walk reference =
        fixtures::walk(dir.file("reference.pcap"), capture_reader::read_path::libpcap_only);
    ASSERT_EQ(ours.records.size(), 566u + kProbes);
    ASSERT_EQ(reference.records.size(), ours.records.size());
    for (std::size_t k = 0; k < ours.records.size(); ++k) {
        ASSERT_EQ(ours.records[k], reference.records[k]) << "record " << k + 1;
    }
    // The sample holds a record at 12:00:02.000000 exactly, where the first probe goes.
    std::size_t first_probe = 0;
    while (first_probe < ours.records.size() && ours.records[first_probe].timestamp < kPlaced) {
        ++first_probe;
    }
    ASSERT_LT(first_probe + 1, ours.records.size());
    EXPECT_EQ(ours.records[first_probe + 1].timestamp, kPlaced);
    EXPECT_EQ(
        ours.records[first_probe].bytes,
        scan("192.168.1.66", "192.168.1.10", "02:00:00:00:01:66", "00:1a:2b:3c:4d:10")[0].bytes);
}

TEST_F(ScanDataset, LabelsGiveTheScanExactly) {
    const CommandResult r =
        pcapstats("-q --labels mixed.labels.csv -o exact.sqlite3 mixed.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string db = dir.file("exact.sqlite3");
    EXPECT_EQ(fixtures::query_rows(db, "SELECT count(*) FROM flows WHERE label = 'attack'"),
              std::vector<std::string>{std::to_string(kProbes)});
    EXPECT_EQ(fixtures::query_rows(db, "SELECT count(*) FROM flows WHERE labelMixed = 1"),
              std::vector<std::string>{"0"});
    std::uint64_t scan_bytes = 0;
    for (const RawRecord& p : scan(kLabScanner, kLabTarget, kLabScannerMac, kLabTargetMac)) {
        scan_bytes += p.bytes.size();
    }
    EXPECT_EQ(
        fixtures::query_rows(db,
                             "SELECT packets, bytes, flows, hosts, firstSeen, lastSeen FROM labels "
                             "WHERE label = 'attack'"),
        std::vector<std::string>{std::to_string(kProbes) + "|" + std::to_string(scan_bytes) +
                                 "|1024|2|" + std::to_string(kPlaced) + "|" +
                                 std::to_string(kPlaced + (kProbes - 1) * 1000)});
    // The background is the sample, every record of it.
    EXPECT_EQ(
        fixtures::query_rows(db, "SELECT packets, bytes FROM labels WHERE label = 'background'"),
        fixtures::query_rows(dir.file("exact.sqlite3"), "SELECT 566, 223103"));
    EXPECT_EQ(
        fixtures::query_rows(
            db, "SELECT sum(packets), sum(synPackets) FROM label_bins WHERE label = 'attack'"),
        std::vector<std::string>{"1024|1024"});
}

// The checksums the scan had, right, are right after the mapping: pcapstats' --tests and
// tshark find the same on the mapped merge as on the merge left unmapped.
TEST_F(ScanDataset, MappingChangesNoChecksumVerdict) {
    ASSERT_EQ(
        pcapstats("--merge scan.pcap --at +2 -o unmapped.pcap sample.pcap", dir.path()).exit_status,
        0);
    for (const char* capture : {"mixed", "unmapped"}) {
        ASSERT_EQ(
            pcapstats(std::string("-q --tests -o ") + capture + ".sqlite3 " + capture + ".pcap",
                      dir.path())
                .exit_status,
            0);
    }
    const std::string checksums =
        "SELECT sum(checksumCorrect), sum(checksumIncorrect) FROM time_bins";
    const std::vector<std::string> mapped =
        fixtures::query_rows(dir.file("mixed.sqlite3"), checksums);
    EXPECT_EQ(mapped, fixtures::query_rows(dir.file("unmapped.sqlite3"), checksums));
    const std::string intervals =
        "SELECT sum(correctTCPChecksumCount), sum(incorrectTCPChecksumCount) FROM "
        "interval_statistics";
    EXPECT_EQ(fixtures::query_rows(dir.file("mixed.sqlite3"), intervals),
              fixtures::query_rows(dir.file("unmapped.sqlite3"), intervals));
    // Every probe is among the correct ones.
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_GE(std::stoll(mapped[0].substr(0, mapped[0].find('|'))), kProbes);

    if (!have("tshark")) GTEST_SKIP() << "needs tshark";
    auto statuses = [&](const std::string& capture) {
        return fixtures::run_command("tshark -n -r " + dir.file(capture) +
                                     " -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE "
                                     "-T fields -e frame.number -e ip.checksum.status -e "
                                     "tcp.checksum.status 2>/dev/null");
    };
    const CommandResult ours = statuses("mixed.pcap");
    const CommandResult unmapped = statuses("unmapped.pcap");
    ASSERT_EQ(ours.exit_status, 0);
    EXPECT_EQ(ours.out, unmapped.out);
    const CommandResult probes = fixtures::run_command(
        "tshark -n -r " + dir.file("mixed.pcap") +
        " -o tcp.check_checksum:TRUE -Y 'ip.src == 192.168.1.66 && tcp.checksum.status == 1' "
        "2>/dev/null | wc -l");
    EXPECT_EQ(probes.out, std::to_string(kProbes) + "\n");
}

// Rules by the scanner's address and the scan's window label the flows as the record file
// does: the scanner is a new host, whose every packet is the scan's.
TEST_F(ScanDataset, RulesOfTheScannersAddressAndWindowGiveTheSameFlowLabels) {
    std::ofstream(dir.file("rules.csv")) << "label,src,dst,srcPort,dstPort,protocol,from,to\n"
                                            "attack,192.168.1.66,,,,tcp,+2,+3.023\n"
                                            "background,,,,,,,\n";
    ASSERT_EQ(pcapstats("-q --labels mixed.labels.csv -o exact.sqlite3 mixed.pcap", dir.path())
                  .exit_status,
              0);
    ASSERT_EQ(
        pcapstats("-q --labels rules.csv -o rules.sqlite3 mixed.pcap", dir.path()).exit_status, 0);
    const std::string flows = "SELECT flowId, label, labelMixed FROM flows ORDER BY flowId";
    const std::vector<std::string> exact = fixtures::query_rows(dir.file("exact.sqlite3"), flows);
    EXPECT_EQ(exact.size(), 1024u + 26u);  // the scan's flows and the sample's
    EXPECT_EQ(fixtures::query_rows(dir.file("rules.sqlite3"), flows), exact);
}

// Mapped onto a host of the background, 192.168.1.12, which talks across the scan's
// window: the record file still gives the scan and nothing else, while rules by address
// and window take the host's background flows in the window for the attack's. labelMixed
// shows where: flows whose packets the rules split between two labels.
TEST_F(ScanDataset, RulesMislabelABackgroundHostsFlowsAndLabelMixedShowsIt) {
    fixtures::write_pcap(dir.file("scan12.pcap"),
                         scan(kLabScanner, kLabTarget, kLabScannerMac, kLabTargetMac));
    ASSERT_EQ(pcapstats("--merge scan12.pcap --at +2 --map 10.66.66.66=192.168.1.12 "
                        "--map 10.66.1.0/24=192.168.1.0/24 -o onto12.pcap sample.pcap",
                        dir.path())
                  .exit_status,
              0);
    std::ofstream(dir.file("rules12.csv")) << "label,src,dst,srcPort,dstPort,protocol,from,to\n"
                                              "attack,192.168.1.12,,,,,+2,+3.023\n"
                                              "attack,,192.168.1.12,,,,+2,+3.023\n"
                                              "background,,,,,,,\n";
    ASSERT_EQ(pcapstats("-q --labels onto12.labels.csv -o exact12.sqlite3 onto12.pcap", dir.path())
                  .exit_status,
              0);
    ASSERT_EQ(
        pcapstats("-q --labels rules12.csv -o rules12.sqlite3 onto12.pcap", dir.path()).exit_status,
        0);
    const std::string exact = dir.file("exact12.sqlite3");
    const std::string rules = dir.file("rules12.sqlite3");
    EXPECT_EQ(fixtures::query_rows(
                  exact, "SELECT count(*), sum(labelMixed) FROM flows WHERE label = 'attack'"),
              std::vector<std::string>{"1024|0"});
    EXPECT_EQ(fixtures::query_rows(exact, "SELECT count(*) FROM flows WHERE labelMixed = 1"),
              std::vector<std::string>{"0"});
    // The background flows of 192.168.1.12 that the window cuts carry both labels.
    const std::string mixed_of_host =
        "SELECT count(*) FROM flows WHERE labelMixed = 1 AND "
        "(srcAddress = '192.168.1.12' OR dstAddress = '192.168.1.12')";
    EXPECT_GT(std::stoi(fixtures::query_rows(rules, mixed_of_host)[0]), 0);
    EXPECT_EQ(fixtures::query_rows(rules, "SELECT count(*) FROM flows WHERE labelMixed = 1"),
              fixtures::query_rows(rules, mixed_of_host));
    // And the flows the rules call the attack's are more than the scan's.
    EXPECT_GT(std::stoi(fixtures::query_rows(
                  rules, "SELECT count(*) FROM flows WHERE label = 'attack'")[0]),
              kProbes);
}

// The report of the labelled merge: the labels' figures, their share over time, and what
// sets the attack apart from the background, whose first rows are the scan's TTL and SYN
// window, both of distance 1; in Chromium, at 1,280 and 1,920 pixels, nothing is cut and
// no error is logged.
TEST_F(ScanDataset, ReportSetsTheAttackApartByItsTtlAndWindowFirst) {
    ASSERT_EQ(pcapstats("-q --labels mixed.labels.csv -o exact.sqlite3 mixed.pcap", dir.path())
                  .exit_status,
              0);
    ASSERT_EQ(pcapstats("--html exact.html exact.sqlite3", dir.path()).exit_status, 0);
    // The page's data: the attack's distributions ranked as the page ranks them.
    const CommandResult ranked = fixtures::run_command(
        "/usr/bin/python3 -c \"import json, re, sys; "
        "t = open(sys.argv[1]).read(); "
        "d = json.loads(re.search(r'id=.report-data.>(.*?)</script>', t, re.S).group(1)); "
        "l = d['labels'][0]; a = [x for x in l['apart'] if x['label'] == 'attack'][0]; "
        "rows = sorted(a['rows'], key=lambda r: 1 if r['distance'] is None else -r['distance']); "
        "print(l['base'], [r['label'] + ':' + str(r['packets']) for r in l['rows']]); "
        "print(*[r['key'] + ' ' + str(r['distance']) + ' ' + r['more'][0]['value'] for r in "
        "rows[:2]])\" " +
        dir.file("exact.html"));
    ASSERT_EQ(ranked.exit_status, 0) << ranked.err;
    EXPECT_EQ(ranked.out, "background ['attack:1024', 'background:566']\nttl 1 37 win 1 1024\n");

    if (!std::filesystem::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "needs chromium";
    const CommandResult page = fixtures::run_command(
        "timeout 120 /usr/bin/python3 " BROWSER_SCRIPT " '" + dir.file("exact.html") +
        "' --width 1280 --height 900 --widths 1280,1920");
    ASSERT_EQ(page.exit_status, 0) << page.err;
    EXPECT_EQ(page.out.find("\nconsole "), std::string::npos) << page.out.substr(0, 2000);
    EXPECT_EQ(page.out.rfind("console ", 0), std::string::npos) << page.out.substr(0, 2000);
    EXPECT_NE(page.out.find("layout 1280 0"), std::string::npos);
    EXPECT_NE(page.out.find("layout 1920 0"), std::string::npos);
    EXPECT_NE(page.out.find("chart label-bins 2 "), std::string::npos);
    const std::size_t apart = page.out.find("attack against background");
    ASSERT_NE(apart, std::string::npos);
    const std::size_t ttl = page.out.find("1\tTTL or hop limit\t1.000", apart);
    const std::size_t window = page.out.find("2\tTCP SYN window\t1.000", apart);
    EXPECT_NE(ttl, std::string::npos);
    EXPECT_NE(window, std::string::npos);
    EXPECT_LT(ttl, window);
}

}  // namespace
