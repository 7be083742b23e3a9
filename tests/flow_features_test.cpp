// The flow features against hand computations: one- and two-packet flows, both
// directions, a cut record, records out of order, activity periods, the TCP fields, and
// flows past what the narrow state holds.
#include "store/flow_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "store/flow_table.h"
#include "store/host_table.h"

namespace {

using fixtures::tcp_view;
using fixtures::udp_view;

constexpr std::uint8_t SYN = packet_view::kSyn, ACK = packet_view::kAck, FIN = packet_view::kFin,
                       PSH = packet_view::kPsh, ECE = packet_view::kEce, CWR = packet_view::kCwr;
// One second in microseconds, the unit of the packet times and of the columns ending in Us, so a
// gap can be written as 7 * S.
constexpr std::int64_t S = 1'000'000;
constexpr std::int64_t T0 = 1'700'000'000 * S;
const std::string A = "10.0.0.1", B = "10.0.0.2";

using row = std::map<std::string, std::optional<double>>;

// Every flow's features, by column name, in the order of the flows' ids.
std::vector<row> features_of(const std::vector<packet_view>& views, flow_timeouts timeouts = {}) {
    host_table hosts;
    // The settings turn the feature state on, without which there would be none to read below, and
    // set the gap that separates two activity periods to 5 s: gaps of 1 s stay inside a period,
    // gaps of 6 s and 12 s count as idle.
    flow_table flows(timeouts, flow_feature_settings{true, 5 * S});
    for (const packet_view& v : views) flows.add(v, hosts.source(v), hosts.destination(v));
    // Ends the flows still open. It has to come before the walk below, which visits ended flows;
    // most cases here have a single flow that nothing else would end.
    flows.finish();
    std::vector<row> rows;
    std::vector<flow_features::value> values;
    flows.for_each_ended([&](const flow_table::ended& e, const flow_features::wide_state* state) {
        EXPECT_NE(state, nullptr);
        // The same vector is handed in for every flow and holds that flow's values afterwards, in
        // the order of the columns.
        flow_features::row(e.f, *state, values);
        // Values carry no name of their own and are matched to columns by position, so the two
        // lengths must agree for the loop below to label them correctly.
        EXPECT_EQ(values.size(), std::size(flow_features::columns));
        row r;
        for (std::size_t k = 0; k < values.size(); ++k) {
            const flow_features::value& v = values[k];
            // NULL becomes nullopt, which keeps "no such figure" apart from 0: a flow without
            // backward packets has no bwdPktSizeMin, while its bwdPayloadBytes is 0. Integers and
            // reals both become double; the integers used here are far below 2^53, so the
            // conversion is exact.
            r[flow_features::columns[k].name] = v.kind == flow_features::value::null ? std::nullopt
                                                : v.kind == flow_features::value::integer
                                                    ? std::optional<double>(v.i)
                                                    : std::optional<double>(v.r);
        }
        rows.push_back(r);
    });
    return rows;
}

// A segment as the decoder fills its view: its payload and headers as stated, its window.
packet_view segment(const std::string& src, std::uint16_t sport, const std::string& dst,
                    std::uint16_t dport, std::uint8_t flags, std::int64_t t, std::uint32_t size,
                    std::uint32_t payload, std::uint16_t window = 1000) {
    packet_view v = tcp_view(src, sport, dst, dport, flags, T0 + t, size);
    // Size, payload and header lengths are set independently and nothing here checks that they
    // agree. A consistent data segment is 14 bytes of Ethernet, 20 of IP, 32 of TCP and the
    // payload, so 100 bytes of payload go with a size of 166.
    v.stated_payload = payload;
    v.ip_header_bytes = 20;
    // 20 bytes of TCP header and 12 of options. With the IP header each segment adds 52 header
    // bytes, so four forward segments give fwdHeaderBytes 208 and three backward ones 156.
    v.transport_header_bytes = 32;
    v.window = window;
    return v;
}
packet_view datagram(const std::string& src, std::uint16_t sport, const std::string& dst,
                     std::uint16_t dport, std::int64_t t, std::uint32_t size, std::uint8_t ttl) {
    packet_view v = udp_view(src, sport, dst, dport, T0 + t, size);
    // 42 is 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP: a size of 80 states 38 bytes of
    // payload. The subtraction is unsigned, so size must be at least 42 or it wraps to a huge
    // payload.
    v.stated_payload = size - 42;
    v.ip_header_bytes = 20;
    v.transport_header_bytes = 8;
    v.ttl = ttl;
    return v;
}

struct Case {
    std::string name;
    std::vector<packet_view> views;
    // A column left out of this map is not compared, so a case names just the figures it is about.
    row expected;  // the columns checked; nullopt: NULL
    // The idle timeout comes first, then the active one. A case with gaps longer than the default
    // idle timeout must raise it, or its packets would split into several flows.
    flow_timeouts timeouts{};
};

class FlowFeatures : public testing::TestWithParam<Case> {};

TEST_P(FlowFeatures, EqualTheHandComputation) {
    const std::vector<row> rows = features_of(GetParam().views, GetParam().timeouts);
    // Every case must form exactly one flow. The assertion is fatal because rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u);
    for (const auto& [name, want] : GetParam().expected) {
        // A column name that is misspelled or was renamed stops the case here with its name,
        // before at() would throw.
        ASSERT_TRUE(rows[0].count(name)) << name;
        const std::optional<double>& got = rows[0].at(name);
        if (!want) {
            EXPECT_FALSE(got) << name << " is " << got.value_or(0);
        } else {
            ASSERT_TRUE(got) << name << " is NULL";
            // The tolerance is relative, with a floor of 1e-12 for expected values up to 1. At
            // 2500 s, which is 2.5e9 us, it is 0.0025 us, so an integer column that is off by one
            // still fails.
            EXPECT_NEAR(*got, *want, 1e-12 * std::max(1.0, std::abs(*want))) << name;
        }
    }
}

constexpr std::nullopt_t NUL = std::nullopt;

// Deviations divide by the number of values, not by one less: sizes 80 and 200 have mean 140 and
// deviation 60. In ActivityAndIdlePeriods the packets come at 0, 1, 7, 8 and 20 s, so the gaps are
// 1, 6, 1 and 12 s with mean 5. The gaps of 6 and 12 s are idle, mean 9; they leave active periods
// of 1, 1 and 0 s, mean 2/3. In RecordsOutOfOrder the latest time goes 10, 10, 20, 20, so the gaps
// are 0, 10 and 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowFeatures,
    testing::Values(
        Case{"OneSynForward",
             {[] {
                 packet_view v = segment(A, 40000, B, 80, SYN | ECE | CWR, 0, 74, 0, 64240);
                 // An option counts when its has_ flag is set. The SYNs in TcpFieldsPerDirection
                 // leave it alone, and fwdSynMss is NULL there instead of 0.
                 v.has_mss = true;
                 v.mss = 1460;
                 v.has_window_scale = true;
                 // The scale has its own column and is not applied to the window: fwdInitWindow
                 // stays 64240.
                 v.window_scale = 7;
                 return v;
             }()},
             {{"fwdPktSizeMin", 74},    {"fwdPktSizeMax", 74},  {"fwdPktSizeMean", 74},
              {"fwdPktSizeStd", 0},     {"bwdPktSizeMin", NUL}, {"bwdPktSizeStd", NUL},
              {"pktSizeMean", 74},      {"fwdIatMinUs", NUL},   {"iatMeanUs", NUL},
              {"fwdPayloadBytes", 0},   {"bwdPayloadBytes", 0}, {"fwdHeaderBytes", 52},
              {"fwdPayloadPkts", 0},    {"fwdSynCount", 1},     {"fwdAckCount", 0},
              {"fwdEceCount", 1},       {"fwdCwrCount", 1},     {"bwdSynCount", 0},
              {"fwdInitWindow", 64240}, {"bwdInitWindow", NUL}, {"fwdSynMss", 1460},
              {"fwdSynWindowScale", 7}, {"bwdSynMss", NUL},     {"fwdFirstTtl", 64},
              {"bwdFirstTtl", NUL},     {"activeCount", 1},     {"activeMeanUs", 0},
              {"activeMaxUs", 0},       {"idleCount", 0},       {"idleMeanUs", NUL},
              {"idleMaxUs", NUL}}},
        Case{"QueryAndAnswer",
             {datagram(A, 5000, B, 53, 0, 80, 64), datagram(B, 53, A, 5000, 1500, 200, 60)},
             {{"fwdPktSizeMean", 80},  {"bwdPktSizeMean", 200},  {"pktSizeMin", 80},
              {"pktSizeMax", 200},     {"pktSizeMean", 140},     {"pktSizeStd", 60},
              {"fwdIatMeanUs", NUL},   {"bwdIatMeanUs", NUL},    {"iatMinUs", 1500},
              {"iatMaxUs", 1500},      {"iatMeanUs", 1500},      {"iatStdUs", 0},
              {"fwdPayloadBytes", 38}, {"bwdPayloadBytes", 158}, {"fwdHeaderBytes", 28},
              {"bwdHeaderBytes", 28},  {"fwdPayloadPkts", NUL},  {"fwdAckCount", NUL},
              {"fwdInitWindow", NUL},  {"fwdFirstTtl", 64},      {"bwdFirstTtl", 60}}},
        // Captured 96 bytes of 1514: the size on the wire and the payload its headers state.
        Case{"ACutRecordCountsWhatItsHeadersState",
             {[] {
                 packet_view v = segment(A, 40000, B, 80, PSH | ACK, 0, 1514, 1448);
                 // The 96 captured bytes would hold just 30 of payload after 66 of headers; the
                 // case expects the stated 1448 and the full size of 1514.
                 v.captured_length = 96;
                 v.cut = true;
                 return v;
             }()},
             {{"fwdPktSizeMax", 1514},
              {"fwdPayloadBytes", 1448},
              {"fwdPayloadPkts", 1},
              {"fwdPshCount", 1},
              {"fwdAckCount", 1}}},
        // Each gap is how far a packet moved the latest time on: 0 for one stamped before.
        Case{"RecordsOutOfOrder",
             {datagram(A, 5000, B, 53, 10, 100, 64), datagram(A, 5000, B, 53, 5, 100, 64),
              datagram(A, 5000, B, 53, 20, 100, 64), datagram(A, 5000, B, 53, 15, 100, 64)},
             {{"fwdIatMinUs", 0},
              {"fwdIatMaxUs", 10},
              {"fwdIatMeanUs", 10.0 / 3},
              {"fwdIatStdUs", std::sqrt(200.0 / 9)},
              {"iatMeanUs", 10.0 / 3},
              {"activeCount", 1},
              {"activeMaxUs", 10}}},
        Case{"ActivityAndIdlePeriods",
             {datagram(A, 5000, B, 53, 0, 100, 64), datagram(B, 53, A, 5000, 1 * S, 100, 64),
              datagram(A, 5000, B, 53, 7 * S, 100, 64), datagram(B, 53, A, 5000, 8 * S, 100, 64),
              datagram(A, 5000, B, 53, 20 * S, 100, 64)},
             {{"iatMinUs", 1 * S},
              {"iatMaxUs", 12 * S},
              {"iatMeanUs", 5 * S},
              {"iatStdUs", std::sqrt((1.0 + 36 + 1 + 144) / 4 - 25) * S},
              {"fwdIatMinUs", 7 * S},
              {"fwdIatMaxUs", 13 * S},
              {"fwdIatMeanUs", 10 * S},
              {"fwdIatStdUs", 3 * S},
              {"bwdIatMeanUs", 7 * S},
              {"bwdIatStdUs", 0},
              {"idleCount", 2},
              {"idleMeanUs", 9 * S},
              {"idleMaxUs", 12 * S},
              {"activeCount", 3},
              {"activeMeanUs", 2.0 / 3 * S},
              {"activeMaxUs", 1 * S}}},
        Case{"TcpFieldsPerDirection",
             {segment(A, 40000, B, 80, SYN, 0, 74, 0, 64240),
              segment(B, 80, A, 40000, SYN | ACK, 100, 74, 0, 65160),
              segment(A, 40000, B, 80, ACK, 200, 66, 0, 502),
              segment(A, 40000, B, 80, PSH | ACK, 300, 166, 100, 502),
              segment(B, 80, A, 40000, PSH | ACK, 400, 1514, 1448, 509),
              segment(A, 40000, B, 80, FIN | ACK, 500, 66, 0, 502),
              segment(B, 80, A, 40000, FIN | ACK, 600, 66, 0, 509)},
             {{"fwdSynCount", 1},          {"bwdSynCount", 1},
              {"fwdAckCount", 3},          {"bwdAckCount", 3},
              {"fwdFinCount", 1},          {"bwdFinCount", 1},
              {"fwdPshCount", 1},          {"bwdPshCount", 1},
              {"fwdRstCount", 0},          {"fwdPayloadPkts", 1},
              {"bwdPayloadPkts", 1},       {"fwdPayloadBytes", 100},
              {"bwdPayloadBytes", 1448},   {"fwdHeaderBytes", 208},
              {"bwdHeaderBytes", 156},     {"fwdInitWindow", 64240},
              {"bwdInitWindow", 65160},    {"fwdSynMss", NUL},
              {"fwdPktSizeMean", 93},      {"bwdPktSizeMean", 1654.0 / 3},
              {"fwdIatMeanUs", 500.0 / 3}, {"bwdIatMeanUs", 250}}},
        // A packet of 70,000 bytes and gaps past 35 minutes: the figures in 64 bits, as exact.
        Case{"PastTheNarrowState",
             {datagram(A, 5000, B, 53, 0, 100, 64), datagram(A, 5000, B, 53, 1, 70000, 64),
              datagram(A, 5000, B, 53, 2500 * S + 1, 100, 64)},
             {{"fwdPktSizeMax", 70000},
              {"fwdPktSizeMean", 70200.0 / 3},
              {"fwdPktSizeStd",
               std::sqrt((2.0 * 100 * 100 + 70000.0 * 70000) / 3 - (70200.0 / 3) * (70200.0 / 3))},
              {"fwdIatMinUs", 1},
              {"fwdIatMaxUs", 2500 * S},
              {"fwdIatMeanUs", (2500.0 * S + 1) / 2},
              {"fwdIatStdUs", (2500.0 * S - 1) / 2},
              {"idleCount", 1},
              {"idleMaxUs", 2500 * S},
              {"activeMaxUs", 1},
              {"fwdPayloadBytes", 70200 - 3 * 42}},
             flow_timeouts{4000 * S, 10000 * S}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Many flows of one and of several packets, ending over many sweeps into many runs of the
// scratch file: each comes back once, in id order, with its own features.
TEST(FlowFeaturesRuns, EveryFlowComesBackInIdOrderWithItsFeatures) {
    std::vector<packet_view> views;
    std::int64_t t = 0;
    // Rounds start 30 s apart, three times the idle timeout used below, so the flows of one round
    // are over when the next begins.
    for (int round = 0; round < 40; ++round, t += 30 * S) {
        for (int k = 0; k < 700; ++k) {
            // The ports run from 1000 to 28999, which fits 16 bits, and none repeats. Each key
            // therefore makes one flow, and ids follow the order of sending: round * 700 + k + 1.
            const auto port = static_cast<std::uint16_t>(1000 + round * 700 + k);
            views.push_back(datagram(A, port, B, 53, t + k, 60 + k % 7, 64));
            // Every third one is answered: a flow of two packets.
            if (k % 3 == 0) views.push_back(datagram(B, 53, A, port, t + k + 5, 300, 60));
        }
    }
    host_table hosts;
    flow_table flows(flow_timeouts{10 * S, 1800 * S}, flow_feature_settings{true, 5 * S});
    for (const packet_view& v : views) flows.add(v, hosts.source(v), hosts.destination(v));
    // Of 28,000 flows fewer than 2,000 may still be in the table, which shows that flows were
    // ended and moved out while packets were being added, not all by finish().
    EXPECT_LT(flows.live(), 2000u);
    flows.finish();
    std::uint64_t expected_id = 1, answered = 0;
    std::vector<flow_features::value> values;
    flows.for_each_ended([&](const flow_table::ended& e, const flow_features::wide_state* state) {
        // A failed ASSERT leaves this lambda, not the test, so the walk goes on with the next
        // flow. The id has been advanced by then, and one wrong flow does not shift the later
        // comparisons.
        ASSERT_EQ(e.f.id, expected_id++);
        ASSERT_NE(state, nullptr);
        flow_features::row(e.f, *state, values);
        // Recovers k from the id, which works because every round adds 700 flows: id 710 gives k =
        // 9 and a request of 62 bytes.
        const int k = static_cast<int>((e.f.id - 1) % 700);
        // The indices here and below are positions in flow_features::columns, so adding or moving
        // a column means changing them. The member read must also fit the column's kind: i for
        // integers, r for means.
        EXPECT_EQ(values[0].i, 60 + k % 7) << e.f.id;  // fwdPktSizeMin
        if (e.f.pkts[1] > 0) {
            ++answered;
            EXPECT_EQ(values[6].r, 300) << e.f.id;  // bwdPktSizeMean
            EXPECT_EQ(values[20].i, 5) << e.f.id;   // iatMinUs
        } else {
            EXPECT_EQ(values[4].kind, flow_features::value::null) << e.f.id;  // bwdPktSizeMin
        }
    });
    // The counter ends one past the last id, so a flow missing at the end shows here, where the
    // checks inside the walk could not see it.
    EXPECT_EQ(expected_id, 40u * 700u + 1);
    // In each round k = 0, 3, ..., 699 are answered, which is 234 of 700.
    EXPECT_EQ(answered, 40u * 234u);
}

}  // namespace
