// The connection state and history of each flow, from built exchanges, and ICMP queries
// paired with their replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "store/flow_table.h"
#include "store/host_table.h"

namespace {

using fixtures::icmp_view;
using fixtures::tcp_view;
using fixtures::udp_view;

constexpr std::uint8_t SYN = packet_view::kSyn, ACK = packet_view::kAck, FIN = packet_view::kFin,
                       RST = packet_view::kRst, PSH = packet_view::kPsh;
constexpr std::int64_t T0 = 1'700'000'000'000'000;
const std::string A = "10.0.0.1", B = "10.0.0.2";

// "id proto src:port>dst:port fwd/bwd state history icmpId", one line per flow by id.
std::vector<std::string> flows_of(const std::vector<packet_view>& views) {
    host_table hosts;
    // With default settings; the feature state handed to the walk below is ignored, since states
    // and histories come from the ended flow itself.
    flow_table flows;
    for (const packet_view& v : views) flows.add(v, hosts.source(v), hosts.destination(v));
    // Flows still open get their final state when they are ended here, so this must precede the
    // walk.
    flows.finish();
    std::vector<std::string> lines;
    // The lines are not sorted afterwards, so the cases also check that flows come back in id
    // order.
    flows.for_each_ended([&](const flow_table::ended& e, const flow_features::wide_state*) {
        const flow_table::flow& f = e.f;
        // For ICMP queries the source port shows the type of the flow's first message and the
        // destination port 0. The id is appended for flows with a known identifier, so its absence
        // is checked too.
        lines.push_back(std::to_string(f.id) + " " + std::to_string(f.protocol) + " " +
                        hosts.text(f.src) + ":" + std::to_string(f.src_port()) + ">" +
                        hosts.text(f.dst) + ":" + std::to_string(f.dst_port()) + " " +
                        std::to_string(f.pkts[0]) + "/" + std::to_string(f.pkts[1]) + " " +
                        flow_table::state_text(e) + " " + flow_table::history_text(e.history) +
                        (f.icmp_query() ? " id " + std::to_string(f.icmp_id()) : ""));
    });
    return lines;
}

// A segment of A:40000 -> B:80 (or back when `back`), with `payload` bytes as its headers
// state them.
packet_view seg(bool back, std::uint8_t flags, std::int64_t t, std::uint32_t payload = 0) {
    // The size just has to be plausible, since the lines do not show bytes. The payload stated
    // below is what matters: it decides whether a segment counts as data.
    packet_view v = back ? tcp_view(B, 80, A, 40000, flags, T0 + t, 60 + payload)
                         : tcp_view(A, 40000, B, 80, flags, T0 + t, 60 + payload);
    // With a payload an ACK segment gives the letter D, without one A. PSH makes no letter of its
    // own.
    v.stated_payload = payload;
    return v;
}
// These name the sending host, not the flow's direction: when the first packet seen is a kBack
// one, B becomes the flow's src.
constexpr bool kOut = false, kBack = true;

// Takes times 0 to 2, so segments appended to it start at 3. Its history is ShA.
std::vector<packet_view> handshake() {
    return {seg(kOut, SYN, 0), seg(kBack, SYN | ACK, 1), seg(kOut, ACK, 2)};
}
// Lets a case append to handshake(). The right side must be spelled std::vector<packet_view>{...},
// because a bare braced list cannot be an operand of +.
std::vector<packet_view> operator+(std::vector<packet_view> a, const std::vector<packet_view>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    std::string name;
    std::vector<packet_view> views;
    // Every flow the packets make, in id order; the whole list is compared, so an unexpected extra
    // flow fails the case.
    std::vector<std::string> flows;
};

// Shared by both instantiations below, whose prefixes Tcp and UdpAndIcmp keep their test names
// apart.
class FlowStates : public testing::TestWithParam<Case> {};

TEST_P(FlowStates, StateAndHistoryFollowTheirDefinitions) {
    EXPECT_EQ(flows_of(GetParam().views), GetParam().flows);
}

// The start of the line for a single flow opened by A. Cases whose first packet comes from B write
// the line out, because there the addresses are swapped.
const std::string kFlow = "1 6 10.0.0.1:40000>10.0.0.2:80 ";

// Capitals in the history are the flow's src, small letters its dst. In HandshakeDataAndFinsIsSF
// the SYN gives S, the SYN-ACK h, the ACK A, the data D and d, the FINs F and f; the last ACK adds
// nothing, as A is already there. The ACK flag on a data, FIN or RST segment adds no letter, so
// the responder has no a. In SynAckAndTheLateSynAreEstablished B is the src, so its SYN-ACK is H
// and the SYN from A a small s.
INSTANTIATE_TEST_SUITE_P(
    Tcp, FlowStates,
    testing::Values(
        Case{"UnansweredSynIsS0", {seg(kOut, SYN, 0), seg(kOut, SYN, 1000)}, {kFlow + "2/0 S0 S"}},
        Case{
            "RstToSynIsREJ", {seg(kOut, SYN, 0), seg(kBack, RST | ACK, 5)}, {kFlow + "1/1 REJ Sr"}},
        Case{"HandshakeDataAndFinsIsSF",
             handshake() + std::vector<packet_view>{seg(kOut, PSH | ACK, 3, 100),
                                                    seg(kBack, PSH | ACK, 4, 1400),
                                                    seg(kOut, FIN | ACK, 5),
                                                    seg(kBack, FIN | ACK, 6), seg(kOut, ACK, 7)},
             {kFlow + "5/3 SF ShADdFf"}},
        Case{"EstablishedAndOpenIsS1",
             handshake() + std::vector<packet_view>{seg(kOut, PSH | ACK, 3, 10)},
             {kFlow + "3/1 S1 ShAD"}},
        Case{"HalfClosedByTheOriginatorIsS2",
             handshake() + std::vector<packet_view>{seg(kOut, FIN | ACK, 3), seg(kBack, ACK, 4)},
             {kFlow + "3/2 S2 ShAFa"}},
        Case{"HalfClosedByTheResponderIsS3",
             handshake() + std::vector<packet_view>{seg(kBack, FIN | ACK, 3)},
             {kFlow + "2/2 S3 ShAf"}},
        Case{"RstAfterDataFromTheOriginatorIsRSTO",
             handshake() +
                 std::vector<packet_view>{seg(kBack, PSH | ACK, 3, 500), seg(kOut, RST, 4)},
             {kFlow + "3/2 RSTO ShAdR"}},
        Case{"RstAfterDataFromTheResponderIsRSTR",
             handshake() +
                 std::vector<packet_view>{seg(kOut, PSH | ACK, 3, 500), seg(kBack, RST | ACK, 4)},
             {kFlow + "3/2 RSTR ShADr"}},
        Case{"SynThenRstFromTheOriginatorIsRSTOS0",
             {seg(kOut, SYN, 0), seg(kOut, RST, 100)},
             {kFlow + "2/0 RSTOS0 SR"}},
        Case{"SynThenFinWithoutReplyIsSH",
             {seg(kOut, SYN, 0), seg(kOut, FIN, 100)},
             {kFlow + "2/0 SH SF"}},
        // A flow whose SYN was not captured begins with the SYN-ACK, whose sender is src:
        // its states name it from the SYN's side, the dst.
        Case{"SynAckThenRstWithoutSynIsRSTRH",
             {seg(kBack, SYN | ACK, 0), seg(kBack, RST, 10)},
             {"1 6 10.0.0.2:80>10.0.0.1:40000 2/0 RSTRH HR"}},
        Case{"SynAckThenFinWithoutSynIsSHR",
             {seg(kBack, SYN | ACK, 0), seg(kBack, FIN | ACK, 10)},
             {"1 6 10.0.0.2:80>10.0.0.1:40000 2/0 SHR HF"}},
        Case{"SynAckAndTheLateSynAreEstablished",
             {seg(kBack, SYN | ACK, 0), seg(kOut, SYN, 1), seg(kOut, ACK, 2)},
             {"1 6 10.0.0.2:80>10.0.0.1:40000 1/2 S1 Hsa"}},
        Case{"MidStreamIsOTH",
             {seg(kOut, PSH | ACK, 0, 100), seg(kBack, ACK, 1), seg(kOut, FIN | ACK, 2),
              seg(kBack, FIN | ACK, 3)},
             {kFlow + "2/2 OTH DaFf"}},
        Case{"SynAnsweredByAnAckIsOTH",
             {seg(kOut, SYN, 0), seg(kBack, ACK, 1)},
             {kFlow + "1/1 OTH Sa"}},
        // SYN with FIN or RST is Q, and counts for no state.
        Case{"SynFinIsQ", {seg(kOut, SYN | FIN, 0)}, {kFlow + "1/0 OTH Q"}},
        // Each letter once per side, in the order first seen, however often it comes.
        Case{"LettersComeOncePerSide",
             handshake() + std::vector<packet_view>{seg(kOut, ACK, 3, 10), seg(kOut, ACK, 4, 10),
                                                    seg(kBack, ACK, 5), seg(kOut, ACK, 6),
                                                    seg(kBack, ACK, 7, 5), seg(kOut, RST, 8),
                                                    seg(kOut, RST, 9)},
             {kFlow + "7/3 RSTO ShADadR"}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// An ICMP or ICMPv6 message with its identifier.
packet_view query(const std::string& src, const std::string& dst, std::uint8_t type,
                  std::uint16_t id, std::int64_t t) {
    // The code is 0 for all of these. Types 8 and 0 are the echo request and reply, 13 and 14 the
    // timestamp pair, and 128 and 129 the echo pair of ICMPv6.
    packet_view v = icmp_view(src, dst, type, 0, T0 + t);
    // Without this flag a message is not paired as a query: the plain icmp_view request of type 8
    // in the last case below gets a line without an id.
    v.has_icmp_id = true;
    v.icmp_id = id;
    return v;
}

// A query pairs with its reply when addresses, identifier and kind of query all match. In
// EachSidesRequestsAreItsOwn all four messages carry id 5, yet B's reply joins A's request and A's
// reply joins B's. In the last case an echo reply with id 1 does not join the timestamp request
// with id 1 and makes flow 4. A flow known by its reply alone still has the requester as src, so
// its packets count as 0/1, its history is d and its state OTH.
INSTANTIATE_TEST_SUITE_P(
    UdpAndIcmp, FlowStates,
    testing::Values(
        Case{"UnansweredDatagramIsS0",
             {[] {
                 packet_view v = udp_view(A, 5000, B, 53, T0);
                 // The stated payload is what puts D in the history; the state S0 comes from the
                 // missing answer.
                 v.stated_payload = 30;
                 return v;
             }()},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 1/0 S0 D"}},
        Case{"AnsweredDatagramIsSF",
             {[] {
                  packet_view v = udp_view(A, 5000, B, 53, T0);
                  // Just the request states a payload here. The answer adds no d to the history,
                  // yet the flow is SF, because for UDP the state depends on packets having gone
                  // both ways and not on the letters.
                  v.stated_payload = 30;
                  return v;
              }(),
              udp_view(B, 53, A, 5000, T0 + 10)},
             {"1 17 10.0.0.1:5000>10.0.0.2:53 1/1 SF D"}},
        Case{"EchoRequestAndItsRepliesAreOneFlow",
             {query(A, B, 8, 7, 0), query(B, A, 0, 7, 10), query(A, B, 8, 7, 1000),
              query(B, A, 0, 7, 1010)},
             {"1 1 10.0.0.1:8>10.0.0.2:0 2/2 SF Dd id 7"}},
        Case{"EachIdentifierIsAFlowOfItsOwn",
             {query(A, B, 8, 1, 0), query(A, B, 8, 2, 1), query(B, A, 0, 2, 5),
              query(B, A, 0, 1, 6)},
             {"1 1 10.0.0.1:8>10.0.0.2:0 1/1 SF Dd id 1",
              "2 1 10.0.0.1:8>10.0.0.2:0 1/1 SF Dd id 2"}},
        Case{"Icmpv6EchoPairsLikewise",
             {query("2001:db8::1", "2001:db8::2", 128, 300, 0),
              query("2001:db8::2", "2001:db8::1", 129, 300, 9)},
             {"1 58 2001:db8::1:128>2001:db8::2:0 1/1 SF Dd id 300"}},
        // The requester initiates, also when only its reply was captured.
        Case{"AReplyWithoutRequestIsTheRequestersFlow",
             {query(B, A, 0, 9, 0)},
             {"1 1 10.0.0.1:0>10.0.0.2:0 0/1 OTH d id 9"}},
        Case{"TimestampRequestsPairToo",
             {query(A, B, 13, 4, 0), query(B, A, 14, 4, 3)},
             {"1 1 10.0.0.1:13>10.0.0.2:0 1/1 SF Dd id 4"}},
        // Two hosts pinging each other with one identifier make two exchanges.
        Case{"EachSidesRequestsAreItsOwn",
             {query(A, B, 8, 5, 0), query(B, A, 8, 5, 1), query(B, A, 0, 5, 2),
              query(A, B, 0, 5, 3)},
             {"1 1 10.0.0.1:8>10.0.0.2:0 1/1 SF Dd id 5",
              "2 1 10.0.0.2:8>10.0.0.1:0 1/1 SF Dd id 5"}},
        // Errors stay one flow per addresses, type and code; so does a request whose
        // identifier was not captured, and an echo request's reply is another query.
        Case{"ErrorsAndUnidentifiedMessagesKeepTheirTypeAndCode",
             {icmp_view(B, A, 3, 3, T0), icmp_view(A, B, 3, 3, T0 + 1),
              icmp_view(A, B, 8, 0, T0 + 2), query(A, B, 13, 1, 3), query(B, A, 0, 1, 4)},
             {"1 1 10.0.0.2:3>10.0.0.1:3 1/1 SF Dd", "2 1 10.0.0.1:8>10.0.0.2:0 1/0 S0 D",
              "3 1 10.0.0.1:13>10.0.0.2:0 1/0 S0 D id 1",
              "4 1 10.0.0.1:0>10.0.0.2:0 0/1 OTH d id 1"}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
