// Statistics by label, as a run writes them: a merge's record file and a rules file over a
// capture the test builds, the tables of each label, the flows' label columns, and a run
// without labels after one with them.
#include "store/label_statistics.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <tins/tins.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export/schema.h"
#include "fixtures.h"

namespace {

using fixtures::CommandResult;
using fixtures::RawRecord;
using fixtures::TempDir;

constexpr std::int64_t S = 1'000'000;
constexpr std::int64_t T0 = 1'700'000'000 * S;

CommandResult pcapstats(const std::string& args, const std::string& cwd) {
    return fixtures::run_pcapstats(args, cwd, 60);
}

std::vector<std::string> columns(const std::string& db, const std::string& table) {
    std::vector<std::string> names;
    for (const std::string& row :
         fixtures::query_rows(db, "SELECT name FROM pragma_table_info('" + table + "')")) {
        names.push_back(row);
    }
    return names;
}

RawRecord at(Tins::PDU&& pdu, std::int64_t ts) {
    return RawRecord{pdu.serialize(), std::chrono::microseconds(ts), 0};
}

// A background with a TCP connection, a record without IP and a multicast datagram, and an
// attack of three SYN probes placed one second in, one of whose packets joins the
// background's connection (its addresses and ports).
class LabelledRun : public ::testing::Test {
  protected:
    void SetUp() override {
        base = {
            at(fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80, Tins::TCP::SYN), T0),
            at(fixtures::eth_tcp("10.0.0.2", 80, "10.0.0.1", 40000,
                                 Tins::TCP::SYN | Tins::TCP::ACK),
               T0 + S / 10),
            at(fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80, Tins::TCP::ACK),
               T0 + 2 * S / 10),
            at(Tins::EthernetII() / Tins::ARP("10.0.0.2", "10.0.0.1"), T0 + 3 * S / 10),
            at(fixtures::eth_udp("10.0.0.3", 5353, "224.0.0.251", 5353, "mdns"), T0 + 15 * S / 10),
        };
        attack = {
            at(fixtures::eth_tcp("10.66.66.66", 6000, "10.0.0.2", 1, Tins::TCP::SYN), 5 * S),
            at(fixtures::eth_tcp("10.66.66.66", 6000, "10.0.0.2", 2, Tins::TCP::SYN),
               5 * S + S / 10),
            at(fixtures::eth_tcp("10.0.0.1", 40000, "10.0.0.2", 80, Tins::TCP::ACK, "x"),
               5 * S + 2 * S / 10),
            at(fixtures::eth_tcp("10.66.66.66", 6000, "10.0.0.2", 3, Tins::TCP::SYN),
               5 * S + 13 * S / 10),
        };
        fixtures::write_pcap(dir.file("base.pcap"), base);
        fixtures::write_pcap(dir.file("attack.pcap"), attack);
        const CommandResult merged =
            pcapstats("--merge attack.pcap --at +1 -o mixed.pcap base.pcap", dir.path());
        ASSERT_EQ(merged.exit_status, 0) << merged.err;
        ASSERT_EQ(merged.out, "mixed.pcap\nmixed.labels.csv\n");
    }
    std::uint64_t bytes_of(const std::vector<RawRecord>& records) {
        std::uint64_t n = 0;
        for (const RawRecord& r : records) n += r.bytes.size();
        return n;
    }
    TempDir dir;
    std::vector<RawRecord> base, attack;
};

TEST_F(LabelledRun, RecordFileGivesEachLabelItsFigures) {
    EXPECT_EQ(fixtures::read_file(dir.file("mixed.labels.csv")),
              "firstRecord,lastRecord,label\n1,4,background\n5,7,attack\n8,8,background\n"
              "9,9,attack\n");
    const CommandResult r =
        pcapstats("-q --bin 1s --labels mixed.labels.csv -o l.sqlite3 mixed.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string db = dir.file("l.sqlite3");
    const auto t = [](std::int64_t micros) { return std::to_string(T0 + micros); };
    // Background: the connection, the record without IP, the datagram; its hosts are the
    // four addresses its IP packets carry. The attack: its three probes and the packet that
    // joined the connection.
    EXPECT_EQ(fixtures::query_rows(db, "SELECT * FROM labels ORDER BY label"),
              (std::vector<std::string>{"attack|4|" + std::to_string(bytes_of(attack)) + "|3|3|" +
                                            t(S) + "|" + t(23 * S / 10),
                                        "background|5|" + std::to_string(bytes_of(base)) + "|2|4|" +
                                            t(0) + "|" + t(15 * S / 10)}));
    EXPECT_EQ(fixtures::query_rows(
                  db, "SELECT binStart - " + std::to_string(T0) +
                          ", binEnd - binStart, label, packets, flowsStarted, synPackets "
                          "FROM label_bins ORDER BY binStart, label"),
              (std::vector<std::string>{
                  "0|1000000|background|4|1|1", "1000000|1000000|attack|3|2|2",
                  "1000000|1000000|background|1|1|0", "2000000|1000000|attack|1|1|1"}));
    // A flow has its first packet's label; the connection the attack joined is mixed.
    EXPECT_EQ(
        fixtures::query_rows(
            db, "SELECT srcAddress, dstPort, label, labelMixed FROM flows ORDER BY firstSeen"),
        (std::vector<std::string>{"10.0.0.1|80|background|1", "10.66.66.66|1|attack|0",
                                  "10.66.66.66|2|attack|0", "10.0.0.3|5353|background|0",
                                  "10.66.66.66|3|attack|0"}));
    const CommandResult sum = fixtures::run_command("sha256sum " + dir.file("mixed.labels.csv"));
    EXPECT_EQ(fixtures::query_rows(db, "SELECT labelsFile, labelsSha256 FROM capture_info"),
              std::vector<std::string>{"mixed.labels.csv|" + sum.out.substr(0, 64)});
    // The label tables' columns are the schema's, after the columns of a run without labels.
    std::vector<std::string> flow_columns;
    for (const schema::column& c : schema::labelled_flows().columns())
        flow_columns.push_back(c.name);
    EXPECT_EQ(columns(db, "flows"), flow_columns);
    EXPECT_EQ(flow_columns.back(), "labelMixed");

    // The eleven tables and the wire-true ones' own columns are those of a run without labels.
    ASSERT_EQ(pcapstats("-q --bin 1s -o plain.sqlite3 mixed.pcap", dir.path()).exit_status, 0);
    // The attack's value mixes: its packets by destination port, protocol and TTL, its
    // senders by packets sent (the scanner three, the host of the connection one).
    EXPECT_EQ(fixtures::query_rows(
                  db,
                  "SELECT dimension, value, count FROM label_values WHERE label = 'attack' "
                  "AND dimension IN ('dstPort', 'protocol', 'ttl', 'sent', 'win') "
                  "ORDER BY dimension, value"),
              (std::vector<std::string>{"dstPort|1|1", "dstPort|2|1", "dstPort|3|1", "dstPort|80|1",
                                        "protocol|6|4", "sent|1|1", "sent|3|1", "ttl|128|4",
                                        "win|32678|3"}));
    EXPECT_EQ(
        fixtures::query_rows(db,
                             "SELECT sum(count) FROM label_values WHERE label = 'background' AND "
                             "dimension = 'size'"),
        std::vector<std::string>{"4"});
    EXPECT_EQ(fixtures::dump_tables(
                  db, {"flows", "capture_info", "labels", "label_bins", "label_values"}),
              fixtures::dump_tables(dir.file("plain.sqlite3"), {"flows", "capture_info"}));
    std::string plain_columns;
    for (const schema::column& c : schema::flows().columns())
        plain_columns += std::string(c.name) + ",";
    plain_columns.pop_back();
    EXPECT_EQ(
        fixtures::query_rows(db, "SELECT " + plain_columns + " FROM flows ORDER BY flowId"),
        fixtures::query_rows(dir.file("plain.sqlite3"), "SELECT * FROM flows ORDER BY flowId"));

    // Run again without labels into the same database: nothing tells of the labels any more.
    ASSERT_EQ(pcapstats("-q --bin 1s -o l.sqlite3 mixed.pcap", dir.path()).exit_status, 0);
    EXPECT_EQ(fixtures::query_rows(db, "SELECT count(*) FROM labels"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(fixtures::query_rows(db, "SELECT count(*) FROM label_bins"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(fixtures::query_rows(db, "SELECT count(*) FROM label_values"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(columns(db, "flows").size(), schema::flows().columns().size());
    EXPECT_EQ(columns(db, "capture_info").size(), schema::capture_info().columns().size());
}

// Rules by the scanner's address label its probes as the record file does, but see nothing
// of the attack's packet that joined the background's connection: that flow is no longer
// mixed. A record the rules do not reach is unlabelled.
TEST_F(LabelledRun, RulesLabelByAddressAndMissWhatTheAddressDoesNotTell) {
    std::ofstream(dir.file("rules.csv")) << "label,src,dst,srcPort,dstPort,protocol,from,to\n"
                                            "attack,10.66.66.66,,,,,+1,+3\n"
                                            "background,10.0.0.0/24,,,,,,\n";
    const CommandResult r =
        pcapstats("-q --bin 1s --labels rules.csv -o r.sqlite3 mixed.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string db = dir.file("r.sqlite3");
    EXPECT_EQ(
        fixtures::query_rows(
            db, "SELECT srcAddress, dstPort, label, labelMixed FROM flows ORDER BY firstSeen"),
        (std::vector<std::string>{"10.0.0.1|80|background|0", "10.66.66.66|1|attack|0",
                                  "10.66.66.66|2|attack|0", "10.0.0.3|5353|background|0",
                                  "10.66.66.66|3|attack|0"}));
    EXPECT_EQ(fixtures::query_rows(db, "SELECT label, packets, flows FROM labels ORDER BY label"),
              (std::vector<std::string>{"attack|3|3", "background|5|2", "unlabelled|1|0"}));
}

// Records a selection leaves out keep their numbers: the record file labels the records it
// keeps by their place in the file.
TEST_F(LabelledRun, RecordFileLabelsTheRecordsAFilterKeepsByTheirPlaceInTheFile) {
    const CommandResult r =
        pcapstats("-q --filter tcp --labels mixed.labels.csv -o f.sqlite3 mixed.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fixtures::query_rows(dir.file("f.sqlite3"),
                                   "SELECT label, packets FROM labels ORDER BY label"),
              (std::vector<std::string>{"attack|4", "background|3"}));
}

TEST_F(LabelledRun, RecordFileOfAnotherLengthIsWarnedOf) {
    std::ofstream(dir.file("short.csv")) << "firstRecord,lastRecord,label\n1,5,background\n";
    const CommandResult r = pcapstats("-q --labels short.csv -o s.sqlite3 mixed.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string warning =
        "warning: short.csv labels records up to 5, but mixed.pcap holds 9 records: is it the "
        "labels file of this capture?";
    EXPECT_EQ(r.err, "pcapstats: " + warning + "\n");
    EXPECT_EQ(fixtures::query_rows(dir.file("s.sqlite3"), "SELECT warnings FROM capture_info"),
              std::vector<std::string>{warning});
    EXPECT_EQ(fixtures::query_rows(dir.file("s.sqlite3"),
                                   "SELECT label, packets FROM labels ORDER BY label"),
              (std::vector<std::string>{"background|5", "unlabelled|4"}));
}

// Before the pass: no database, one line, exit 2.
TEST_F(LabelledRun, LabelsFileThatDoesNotParseStopsTheRun) {
    std::ofstream(dir.file("bad.csv")) << "label,src,dst,srcPort,dstPort,protocol,from,to\n"
                                          "attack,10.66.66.66,,,,,+1,+3\n"
                                          "attack,,,,http,,,\n";
    const CommandResult bad = pcapstats("--labels bad.csv -o b.sqlite3 mixed.pcap", dir.path());
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err,
              "pcapstats: bad.csv: line 3, field dstPort: 'http' is not a port or a range of ports "
              "(80, 1-1024)\n");
    const CommandResult missing =
        pcapstats("--labels none.csv -o b.sqlite3 mixed.pcap", dir.path());
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_EQ(missing.err,
              "pcapstats: none.csv: cannot read the labels file (No such file or directory)\n");
    const CommandResult directory = pcapstats("--labels . -o b.sqlite3 mixed.pcap", dir.path());
    EXPECT_EQ(directory.exit_status, 2);
    EXPECT_EQ(directory.err, "pcapstats: .: cannot read the labels file (it is a directory)\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.sqlite3")));
    // A database's report has the labels of the run that wrote it.
    ASSERT_EQ(pcapstats("-q -o d.sqlite3 mixed.pcap", dir.path()).exit_status, 0);
    const CommandResult database =
        pcapstats("--labels mixed.labels.csv --html d.html d.sqlite3", dir.path());
    EXPECT_EQ(database.exit_status, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.file("d.html")));
    // A record file labels one capture: several take rules.
    const CommandResult several =
        pcapstats("--labels mixed.labels.csv -o dbs/ mixed.pcap base.pcap", dir.path());
    EXPECT_EQ(several.exit_status, 2);
    EXPECT_EQ(several.err,
              "pcapstats: mixed.labels.csv: a record file labels the records of one capture; "
              "several captures take a rules file\n");
}

// A database stands for --skip-existing when it was made with the same labels, or with none
// as the run asks.
TEST_F(LabelledRun, SkipExistingHoldsTheLabelsToo) {
    std::ofstream(dir.file("rules.csv")) << "label,src,dst,srcPort,dstPort,protocol,from,to\n"
                                            "scanner,10.66.66.66,,,,,,\n";
    auto run = [&](const std::string& labels) {
        return pcapstats("--skip-existing --no-progress -o k.sqlite3 " + labels + " mixed.pcap",
                         dir.path())
            .err;
    };
    const std::string skipped =
        "pcapstats: mixed.pcap: skipped: k.sqlite3 is complete and was made from this capture\n";
    EXPECT_NE(run("--labels mixed.labels.csv"), skipped);
    EXPECT_EQ(run("--labels mixed.labels.csv"), skipped);
    EXPECT_NE(run("--labels rules.csv"), skipped);
    EXPECT_EQ(
        fixtures::query_rows(dir.file("k.sqlite3"), "SELECT label FROM labels ORDER BY label"),
        (std::vector<std::string>{"scanner", "unlabelled"}));
    EXPECT_NE(run(""), skipped);
    EXPECT_EQ(run(""), skipped);
    EXPECT_NE(run("--labels rules.csv"), skipped);
}

TEST_F(LabelledRun, RulesFileLabelsEachCaptureOfABatch) {
    std::ofstream(dir.file("rules.csv")) << "label,src,dst,srcPort,dstPort,protocol,from,to\n"
                                            "scanner,10.66.66.66,,,,,,\n";
    const CommandResult r =
        pcapstats("-q --labels rules.csv -o dbs/ mixed.pcap base.pcap", dir.path());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fixtures::query_rows(dir.file("dbs/mixed.sqlite3"),
                                   "SELECT label, packets FROM labels ORDER BY label"),
              (std::vector<std::string>{"scanner|3", "unlabelled|6"}));
    EXPECT_EQ(fixtures::query_rows(dir.file("dbs/base.sqlite3"),
                                   "SELECT label, packets FROM labels ORDER BY label"),
              (std::vector<std::string>{"scanner|0", "unlabelled|5"}));
}

}  // namespace
