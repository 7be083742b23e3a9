/*
 * Checks how a labels file becomes a label for each packet record, and which exact message a
 * refused file gives. The shared path is labels_of, which parses a text, resolves its times
 * against a capture of ten seconds and then asks for one label after another, numbering the views
 * from 1. The rule cases put a single rule line under the rules header, so that a view comes out
 * either as "hit" or as "unlabelled". The error cases call parse alone, so the refusals they list
 * happen before any time is resolved.
 */
#include "store/record_labels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::icmp_view;
using fixtures::tcp_view;
using fixtures::udp_view;

// Microseconds since the epoch. The LL suffix makes the product a 64-bit one; it would not fit in
// 32 bits.
constexpr std::int64_t kFirst = 1709294400LL * 1000000;  // 2024-03-01T12:00:00Z
// Ten seconds after the first record, which keeps shares of the duration in round numbers: 50%
// ends at kFirst + 5,000,000.
constexpr std::int64_t kLatest = kFirst + 10'000'000;

// A label id is an index into names(), and at() throws on an id out of range, so a wrong id fails
// the test rather than reading past the end.
std::string name_of(const record_labels& labels, record_labels::label_id id) {
    return labels.names().at(id);
}

// The label of each of the views, as a pass asks them, records numbered from 1.
std::vector<std::string> labels_of(const std::string& file, const std::vector<packet_view>& views) {
    record_labels labels = record_labels::parse(file, "labels.csv");
    // This has to come before the first label(): bounds such as +2 or 50% mean nothing until the
    // first and last timestamps are known. With these, +2 becomes kFirst + 2,000,000.
    labels.resolve(kFirst, kLatest);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < views.size(); ++k) {
        // Views are indexed from 0 but records are counted from 1, hence k + 1: the first view is
        // record 1, the start of a run written as "1,2,background".
        names.push_back(name_of(labels, labels.label(k + 1, views[k])));
    }
    return names;
}

// The seven views are identical, so only the record number can decide the label. Record 4 lies in
// the gap between the runs 3-3 and 5-6, and record 7 comes after the last run; both have to come
// out unlabelled.
TEST(RecordLabels, RecordFileLabelsItsRunsAndLeavesTheRestUnlabelled) {
    const packet_view v = udp_view("10.0.0.1", 1, "10.0.0.2", 2, kFirst);
    // The lines end in CRLF here and in LF in the second parse below. The expected names also
    // prove that no carriage return stays on a label.
    EXPECT_EQ(labels_of("firstRecord,lastRecord,label\r\n1,2,background\r\n3,3,attack\r\n"
                        "5,6,attack\r\n",
                        std::vector<packet_view>(7, v)),
              (std::vector<std::string>{"background", "background", "attack", "unlabelled",
                                        "attack", "attack", "unlabelled"}));
    // This one is never resolved: the kind, the last record and the names are known from parsing
    // alone.
    const record_labels labels = record_labels::parse(
        "firstRecord,lastRecord,label\n1,2,background\n3,3,attack\n5,6,attack\n", "x");
    EXPECT_EQ(labels.kind(), record_labels::file_kind::records);
    // The end of the last run, taken from "5,6,attack"; it says nothing about how many records a
    // capture has.
    EXPECT_EQ(labels.last_record(), 6u);
    // Unlabelled first; the others as the file names them.
    EXPECT_EQ(labels.names(), (std::vector<std::string>{"unlabelled", "background", "attack"}));
}

TEST(RecordLabels, SumsTheFileItRead) {
    fixtures::TempDir dir;
    const std::string text = "firstRecord,lastRecord,label\n1,1,attack\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sha256sum and read() open it.
    std::ofstream(dir.file("l.csv")) << text;
    const auto r = fixtures::run_command("sha256sum '" + dir.file("l.csv") + "'");
    ASSERT_EQ(r.exit_status, 0);
    // sha256sum prints 64 hexadecimal digits followed by the file name, so the first 64 characters
    // are the digest to compare with.
    EXPECT_EQ(record_labels::read(dir.file("l.csv")).sha256(), r.out.substr(0, 64));
}

struct RuleCase {
    const char* name;
    const char* rule;  // a rules file line; the rule labels "hit"
    // Views that it matches, and views that it does not.
    std::vector<packet_view> hit, miss;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name;
// otherwise it would dump the bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class RuleFields : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleFields, MatchWhatTheyNameAndNothingElse) {
    const RuleCase& c = GetParam();
    // With a single rule in the file there are just two possible labels, and a miss cannot be
    // hidden by a later rule.
    const std::string file = std::string(record_labels::kRulesHeader) + "\n" + c.rule + "\n";
    for (const packet_view& v : c.hit) {
        // Each view gets a call of its own, so it is always record 1 of a freshly parsed file and
        // no result depends on the view before it.
        EXPECT_EQ(labels_of(file, {v}), std::vector<std::string>{"hit"});
    }
    // The list may be empty, as it is for the rule with no conditions; the loop then checks
    // nothing.
    for (const packet_view& v : c.miss) {
        EXPECT_EQ(labels_of(file, {v}), std::vector<std::string>{"unlabelled"});
    }
}

// The instant that both "+2" and "2024-03-01T12:00:02Z" resolve to. Bounds are inclusive, so a
// view at kAt2 matches and one a microsecond earlier does not.
const std::int64_t kAt2 = kFirst + 2'000'000;

INSTANTIATE_TEST_SUITE_P(
    Fields, RuleFields,
    ::testing::Values(RuleCase{"EveryFieldEmptyMatchesAll",
                               "hit,,,,,,,",
                               {udp_view("10.0.0.1", 1, "10.0.0.2", 2, kFirst),
                                icmp_view("2001:db8::1", "2001:db8::2", 8, 0, kLatest),
                                packet_view{}},
                               {}},
                      RuleCase{"SourcePrefix",
                               "hit,192.168.1.0/24,,,,,,",
                               {udp_view("192.168.1.66", 1, "8.8.8.8", 53, kFirst)},
                               {udp_view("8.8.8.8", 53, "192.168.1.66", 1, kFirst),
                                udp_view("192.168.2.1", 1, "8.8.8.8", 53, kFirst), packet_view{}}},
                      RuleCase{"DestinationAddress",
                               "hit,,192.168.1.10,,,,,",
                               {tcp_view("10.1.1.1", 4000, "192.168.1.10", 80, 2, kFirst)},
                               {tcp_view("192.168.1.10", 80, "10.1.1.1", 4000, 2, kFirst),
                                tcp_view("10.1.1.1", 4000, "192.168.1.11", 80, 2, kFirst)}},
                      RuleCase{"PrefixInsideAByte",
                               "hit,10.66.16.0/20,,,,,,",
                               {udp_view("10.66.31.255", 1, "1.1.1.1", 2, kFirst)},
                               {udp_view("10.66.32.0", 1, "1.1.1.1", 2, kFirst)}},
                      RuleCase{"Ipv6Prefix",
                               "hit,2001:db8::/32,,,,,,",
                               {udp_view("2001:db8:1::1", 1, "2001:db9::1", 2, kFirst)},
                               {udp_view("2001:db9::1", 1, "2001:db8::1", 2, kFirst),
                                udp_view("32.1.13.184", 1, "1.1.1.1", 2, kFirst)}},
                      RuleCase{"SourcePortRange",
                               "hit,,,1000-2000,,,,",
                               {udp_view("1.1.1.1", 1000, "2.2.2.2", 53, kFirst),
                                tcp_view("1.1.1.1", 2000, "2.2.2.2", 80, 2, kFirst)},
                               {udp_view("1.1.1.1", 999, "2.2.2.2", 53, kFirst),
                                udp_view("1.1.1.1", 2001, "2.2.2.2", 53, kFirst),
                                // ICMP's type and code are not ports.
                                icmp_view("1.1.1.1", "2.2.2.2", 8, 0, kFirst)}},
                      RuleCase{"DestinationPort",
                               "hit,,,,443,,,",
                               {tcp_view("1.1.1.1", 50000, "2.2.2.2", 443, 2, kFirst)},
                               {tcp_view("2.2.2.2", 443, "1.1.1.1", 50000, 18, kFirst)}},
                      RuleCase{"ProtocolByName",
                               "hit,,,,,UDP,,",
                               {udp_view("1.1.1.1", 1, "2.2.2.2", 2, kFirst)},
                               {tcp_view("1.1.1.1", 1, "2.2.2.2", 2, 2, kFirst), packet_view{}}},
                      RuleCase{"ProtocolByNumber",
                               "hit,,,,,58,,",
                               {icmp_view("2001:db8::1", "2001:db8::2", 128, 0, kFirst)},
                               {icmp_view("1.1.1.1", "2.2.2.2", 8, 0, kFirst)}},
                      // A window of times, both ends inside it.
                      RuleCase{"FromAndToAfterTheFirstRecord",
                               "hit,,,,,,+2,+3.5",
                               {udp_view("1.1.1.1", 1, "2.2.2.2", 2, kAt2),
                                udp_view("1.1.1.1", 1, "2.2.2.2", 2, kFirst + 3'500'000)},
                               {udp_view("1.1.1.1", 1, "2.2.2.2", 2, kAt2 - 1),
                                udp_view("1.1.1.1", 1, "2.2.2.2", 2, kFirst + 3'500'001)}},
                      RuleCase{"FromAnIsoTime",
                               "hit,,,,,,2024-03-01T12:00:02Z,",
                               {udp_view("1.1.1.1", 1, "2.2.2.2", 2, kAt2)},
                               {udp_view("1.1.1.1", 1, "2.2.2.2", 2, kAt2 - 1)}},
                      // Up to half of the ten seconds.
                      RuleCase{"ToAShareOfTheDuration",
                               "hit,,,,,,,50%",
                               {udp_view("1.1.1.1", 1, "2.2.2.2", 2, kFirst + 5'000'000)},
                               {udp_view("1.1.1.1", 1, "2.2.2.2", 2, kFirst + 5'000'001)}},
                      RuleCase{"QuotedFields",
                               "\"hit\",\"10.0.0.1\",,,,\"tcp\",,",
                               {tcp_view("10.0.0.1", 1, "10.0.0.2", 2, 2, kFirst)},
                               {udp_view("10.0.0.1", 1, "10.0.0.2", 2, kFirst)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Rules are tried from the top. The first view meets the whole first rule; the second is before
// its window and falls through to the third rule. The third view is UDP to port 53 from the
// scanner's address: the first rule wants tcp, and the dns rule stands above the general scanner
// rule, so it is "dns". The last view has the scanner as destination, which a source condition
// does not match, and it ends at "background".
TEST(RecordLabels, FirstMatchingRuleWins) {
    const std::string file = std::string(record_labels::kRulesHeader) +
                             "\n"
                             "scanner,192.168.1.66,,,,tcp,+2,+3\n"
                             "dns,,,,53,udp,,\n"
                             "scanner,192.168.1.66,,,,,,\n"
                             "background,,,,,,,\n";
    EXPECT_EQ(labels_of(file, {tcp_view("192.168.1.66", 4000, "192.168.1.10", 22, 2, kAt2),
                               // Outside the window, the third rule still holds it.
                               tcp_view("192.168.1.66", 4000, "192.168.1.10", 22, 2, kFirst),
                               udp_view("192.168.1.66", 4000, "8.8.8.8", 53, kAt2),
                               udp_view("192.168.1.10", 4000, "8.8.8.8", 53, kAt2),
                               tcp_view("192.168.1.10", 22, "192.168.1.66", 4000, 18, kAt2)}),
              (std::vector<std::string>{"scanner", "scanner", "dns", "dns", "background"}));
    const record_labels labels = record_labels::parse(file, "x");
    EXPECT_EQ(labels.kind(), record_labels::file_kind::rules);
    // Two rules are labelled "scanner", but names() lists it once, at the place where the file
    // first names it.
    EXPECT_EQ(labels.names(),
              (std::vector<std::string>{"unlabelled", "scanner", "dns", "background"}));
}

struct ErrorCase {
    const char* name;
    const char* file;
    const char* message;  // the whole of what()
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class LabelsFileErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LabelsFileErrors, NameTheLineAndTheField) {
    const ErrorCase& c = GetParam();
    try {
        record_labels::parse(c.file, "l.csv");
        // Reached only when parse returned. Without it, a bad file that was accepted would pass
        // the test silently.
        ADD_FAILURE() << "parsed";
    } catch (const labels_error& e) {
        // The whole message is compared, so the file name, the line, the field and the wording are
        // all fixed by the cases below.
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

#define RULES "label,src,dst,srcPort,dstPort,protocol,from,to\n"
#define RECORDS "firstRecord,lastRecord,label\n"

INSTANTIATE_TEST_SUITE_P(
    Files, LabelsFileErrors,
    ::testing::Values(
        ErrorCase{"Empty", "",
                  "l.csv: line 1: no header line: want firstRecord,lastRecord,label or "
                  "label,src,dst,srcPort,dstPort,protocol,from,to"},
        ErrorCase{
            "OtherHeader", "first,last,label\n1,2,x\n",
            "l.csv: line 1: the header is 'first,last,label'; want firstRecord,lastRecord,label "
            "(a merge's record file) or label,src,dst,srcPort,dstPort,protocol,from,to (rules)"},
        ErrorCase{"RecordFields", RECORDS "1,2\n",
                  "l.csv: line 2: 2 fields; want 3 (firstRecord,lastRecord,label)"},
        ErrorCase{"RecordNumber", RECORDS "1,2,a\n3,x4,b\n",
                  "l.csv: line 3, field lastRecord: 'x4' is not a record number (1 or more)"},
        ErrorCase{"RecordZero", RECORDS "0,2,a\n",
                  "l.csv: line 2, field firstRecord: '0' is not a record number (1 or more)"},
        ErrorCase{"RecordBackwards", RECORDS "5,4,a\n",
                  "l.csv: line 2, field lastRecord: 4 is before firstRecord 5"},
        ErrorCase{
            "RecordOverlap", RECORDS "1,5,a\n\n5,6,b\n",
            "l.csv: line 4, field firstRecord: 5 is not after the line before's lastRecord 5"},
        ErrorCase{"RecordLabel", RECORDS "1,5,\n",
                  "l.csv: line 2, field label: a label cannot be empty"},
        ErrorCase{"RecordUnlabelled", RECORDS "1,5,unlabelled\n",
                  "l.csv: line 2, field label: 'unlabelled' is the label of what no label covers"},
        ErrorCase{"UnclosedQuote", RECORDS "1,5,\"a\n",
                  "l.csv: line 2: a quoted field is not closed"},
        ErrorCase{
            "RuleFields", RULES "a,,,,,,\n",
            "l.csv: line 2: 7 fields; want 8 (label,src,dst,srcPort,dstPort,protocol,from,to)"},
        ErrorCase{"RuleLabel", RULES "a\"b,,,,,,,\n",
                  "l.csv: line 2, field label: 'a\"b': a label holds no comma, double quote or "
                  "control character"},
        ErrorCase{"RuleSource", RULES "a,10.0.0.300,,,,,,\n",
                  "l.csv: line 2, field src: '10.0.0.300' is not an address or a CIDR prefix"},
        ErrorCase{"RuleDestinationPrefix", RULES "a,,2001:db8::/129,,,,,\n",
                  "l.csv: line 2, field dst: '2001:db8::/129' has no prefix length of 0 to 128"},
        ErrorCase{"RuleSourcePort", RULES "a,,,80-20,,,,\n",
                  "l.csv: line 2, field srcPort: '80-20' is not a port or a range of ports (80, "
                  "1-1024)"},
        ErrorCase{"RuleDestinationPort", RULES "a,,,,65536,,,\n",
                  "l.csv: line 2, field dstPort: '65536' is not a port or a range of ports (80, "
                  "1-1024)"},
        ErrorCase{"RuleProtocol", RULES "a,,,,,sctp,,\n",
                  "l.csv: line 2, field protocol: 'sctp' is not a protocol number (0 to 255) or "
                  "tcp, udp, icmp, icmpv6"},
        ErrorCase{"RuleFrom", RULES "a,,,,,,2024-03-01,\n",
                  "l.csv: line 2, field from: '2024-03-01' is not a time: ISO 8601 with a zone "
                  "(2023-11-14T22:15:00Z, 2023-11-14T23:15:00+01:00) or seconds since the epoch "
                  "(1700000100.5); or +SECONDS after the first record (+2.5), or a share of the "
                  "duration (50%)"},
        ErrorCase{"RuleToBeforeFrom", RULES "a,,,,,,+3,+2\n",
                  "l.csv: line 2, field to: '+2' is before from '+3'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
