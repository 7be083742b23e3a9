/*
 * Checks how bin widths are read, printed and chosen by default, and what a bin counts once
 * packets are added. The width tests are tables of plain values. The bin tests build packet views
 * at offsets from T0 and pass them through bins_of, which numbers the addresses, adds the packets,
 * calls finish() and turns each bin into a line of text through line_of, so one string comparison
 * covers all the printed counters. The events test drives time_bins directly, because bins_of
 * reports no flows or new hosts; that is why the expected lines elsewhere read "new 0/0 flows 0".
 */
#include "store/time_bins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::tcp_view;
using fixtures::udp_view;

// Timestamps and widths are plain counts of microseconds, so S is one second.
constexpr std::int64_t S = 1'000'000;
constexpr std::int64_t T0 = 1'700'000'000 * S;  // a multiple of every width below

// --- Widths --------------------------------------------------------------------------

struct WidthText {
    std::string text;
    std::int64_t micros;  // 0: refused
};

class BinWidth : public testing::TestWithParam<WidthText> {};

// An accepted width must also survive being printed and parsed again. The text itself may change
// on the way: "1000ms" parses to 1,000,000, which prints as "1s" and parses to the same number.
TEST_P(BinWidth, ParsesWithItsUnitOrRefuses) {
    const WidthText& c = GetParam();
    if (c.micros == 0) {
        EXPECT_THROW(time_bins::parse_width(c.text), std::invalid_argument) << c.text;
    } else {
        EXPECT_EQ(time_bins::parse_width(c.text), c.micros) << c.text;
        EXPECT_EQ(time_bins::parse_width(time_bins::width_text(c.micros)), c.micros);
    }
}

// The two long numbers overflow at different points: 99999999999999999999 does not fit 64 bits
// even before its unit is applied, while 9999999999999 fits and only its product with the
// 3,600,000,000 us of an hour does not.
INSTANTIATE_TEST_SUITE_P(
    Texts, BinWidth,
    testing::Values(WidthText{"1s", S}, WidthText{"250ms", 250'000}, WidthText{"7us", 7},
                    WidthText{"2m", 120 * S}, WidthText{"1h", 3600 * S}, WidthText{"1000ms", S},
                    WidthText{"0s", 0}, WidthText{"5", 0}, WidthText{"s", 0}, WidthText{"1.5s", 0},
                    WidthText{"-1s", 0}, WidthText{"1 s", 0}, WidthText{"1sec", 0},
                    WidthText{"99999999999999999999us", 0}, WidthText{"9999999999999h", 0}));

// Only whole multiples move up a unit: 90 s is not a whole number of minutes and stays in seconds,
// and 1500 us is not a whole number of milliseconds.
TEST(BinWidth, TextIsInTheLargestUnitThatDividesIt) {
    EXPECT_EQ(time_bins::width_text(S), "1s");
    EXPECT_EQ(time_bins::width_text(250'000), "250ms");
    EXPECT_EQ(time_bins::width_text(90 * S), "90s");
    EXPECT_EQ(time_bins::width_text(7200 * S), "2h");
    EXPECT_EQ(time_bins::width_text(1500), "1500us");
}

struct Span {
    // Both ends belong to the span: T0 to T0 + 999 fills 1000 bins of 1 us.
    std::int64_t first, last;
    std::int64_t width;  // the default width for the span
};

class DefaultWidth : public testing::TestWithParam<Span> {};

// The exact width shows that the step is the smallest that fits, the bin count that it fits at
// all. For the four years, 126,144,000 s, steps of 100,000 s would need 1262 bins, so the next
// step, 200,000 s, is taken and gives 631.
TEST_P(DefaultWidth, IsTheSmallestOneTwoFiveStepWithAtMostAThousandBins) {
    const Span& c = GetParam();
    const std::int64_t w = time_bins::default_width(c.first, c.last);
    EXPECT_EQ(w, c.width);
    EXPECT_LE(time_bins::bin_count(c.first, c.last, w), 1000u);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, DefaultWidth,
    testing::Values(Span{T0, T0, 1},                 // one instant: one bin of 1 us
                    Span{T0, T0 + 999, 1},           // 1000 bins of 1 us
                    Span{T0, T0 + 1000, 2},          // 1001 would be too many
                    Span{T0, T0 + 600 * S, 1 * S},   // ten minutes: 601 bins... of 1 s
                    Span{T0, T0 + 1000 * S, 2 * S},  // 1001 of 1 s, 501 of 2 s
                    Span{T0 + 1, T0 + 1999, 2},      // alignment, not the span, counts
                    Span{T0, T0 + 4 * 365 * 86400 * S, 200'000 * S},  // four years
                    Span{-5 * S, 5 * S - 1, 10'000}));                // before the epoch alike

// Division rounds down, not towards zero. Otherwise -1 and 1 would share bin 0, which would then
// be nearly twice as wide as the others.
TEST(DefaultWidth, BinsAreAlignedToMultiplesOfTheWidth) {
    EXPECT_EQ(time_bins::bin_of(1999, 1000), 1);
    EXPECT_EQ(time_bins::bin_of(-1, 1000), -1);
    EXPECT_EQ(time_bins::bin_of(-1000, 1000), -1);
    EXPECT_EQ(time_bins::bin_of(-1001, 1000), -2);
    // 1,001 bins of 2 us hold 1 to 2001 (bins 0 to 1000).
    EXPECT_EQ(time_bins::bin_count(1, 2001, 2), 1001u);
    // The full range holds 2^64 bins of 1 us, one more than the result type can express, so the
    // count stops at the maximum instead of wrapping to 0.
    EXPECT_EQ(time_bins::bin_count(INT64_MIN, INT64_MAX, 1), UINT64_MAX);
}

// --- Bins ----------------------------------------------------------------------------

// A bin as one line: "start packets/bytes v4/v6 tcp/udp/icmp syn sources/destinations
// new new flows outOfOrder cut undecoded checksums entropies".
std::string line_of(std::int64_t start, const time_bins::bin& b) {
    // An absent entropy prints as NULL, which keeps it apart from 0.0000, the entropy of a bin
    // whose packets all share one address. Four decimals keep the expected text independent of the
    // last bits of the sum.
    auto entropy = [](const std::optional<double>& e) {
        if (!e) return std::string("NULL");
        char text[32];
        std::snprintf(text, sizeof text, "%.4f", *e);
        return std::string(text);
    };
    // The start is printed relative to T0 in whole milliseconds, so bins narrower than 1 ms could
    // print the same start.
    return std::to_string((start - T0) / 1000) + "ms " + std::to_string(b.packets) + "/" +
           std::to_string(b.bytes) + " " + std::to_string(b.ipv4) + "/" + std::to_string(b.ipv6) +
           " " + std::to_string(b.tcp) + "/" + std::to_string(b.udp) + "/" +
           std::to_string(b.icmp) + " syn " + std::to_string(b.syn) + " " +
           std::to_string(b.sources) + "/" + std::to_string(b.destinations) + " new " +
           std::to_string(b.new_sources) + "/" + std::to_string(b.new_destinations) + " flows " +
           std::to_string(b.flows_started) + " ooo " + std::to_string(b.out_of_order) + " cut " +
           std::to_string(b.cut) + " undecoded " + std::to_string(b.undecoded) + " sums " +
           std::to_string(b.checksum_correct) + "/" + std::to_string(b.checksum_incorrect) + " H " +
           entropy(b.src_entropy) + "/" + entropy(b.dst_entropy);
}

// The bins of `views`, with hosts numbered by address as the consumer numbers them.
std::vector<std::string> bins_of(const std::vector<packet_view>& views, std::int64_t width) {
    time_bins bins(width, true);
    std::vector<std::string> addresses;
    // Numbers run from 0 in order of first use, and a repeated address gets its earlier number
    // back. The search is linear, which suits the handful of addresses in a test.
    auto id = [&](const std::array<std::uint8_t, 16>& a) {
        const std::string key(a.begin(), a.end());
        for (std::uint32_t i = 0; i < addresses.size(); ++i) {
            if (addresses[i] == key) return i;
        }
        addresses.push_back(key);
        return static_cast<std::uint32_t>(addresses.size() - 1);
    };
    for (const packet_view& v : views) {
        if (v.network == packet_view::network_kind::none) {
            bins.add(v, 0, 0);
        } else {
            // The order in which the two id() calls run is unspecified, so source and destination
            // may swap numbers between compilers. The printed lines hold only counts and
            // entropies, which do not depend on the numbering.
            bins.add(v, id(v.ip_src), id(v.ip_dst));
        }
    }
    // Comes after the last add and before the bins are read, as in the events test.
    bins.finish();
    std::vector<std::string> lines;
    bins.for_each(
        [&](std::int64_t start, const time_bins::bin& b) { lines.push_back(line_of(start, b)); });
    return lines;
}

// A record without an IP layer. The network kind is not set here: bins_of relies on its default
// being none to pass 0, 0 instead of looking up addresses. Equal wire and captured lengths keep
// the record from looking cut.
packet_view no_ip(std::int64_t ts, std::uint32_t length, packet_view::no_ip_cause cause) {
    packet_view v;
    v.timestamp = std::chrono::microseconds(ts);
    v.wire_length = v.captured_length = length;
    v.cause = cause;
    return v;
}

const std::string A = "10.0.0.1", B = "10.0.0.2", C = "10.0.0.3", D = "10.0.0.4";
constexpr std::uint8_t SYN = packet_view::kSyn, ACK = packet_view::kAck;

// The packets fall in bins 0 and 3, and the two bins between must still appear. Bin 0 has A and B
// once each as source, giving 1 bit; bin 3 has a single packet, giving 0; the empty bins have no
// distribution at all, hence NULL.
TEST(TimeBins, EveryBinFromFirstToLastWithEmptyOnesAsZeros) {
    const std::vector<packet_view> views = {udp_view(A, 1, B, 2, T0 + 10, 100),
                                            udp_view(B, 2, A, 1, T0 + 20, 200),
                                            udp_view(A, 1, B, 2, T0 + 3 * S + 5, 300)};
    EXPECT_EQ(
        bins_of(views, S),
        (std::vector<std::string>{
            "0ms 2/300 2/0 0/2/0 syn 0 2/2 new 0/0 flows 0 ooo 0 cut 0 undecoded 0 sums 0/0 "
            "H 1.0000/1.0000",
            "1000ms 0/0 0/0 0/0/0 syn 0 0/0 new 0/0 flows 0 ooo 0 cut 0 undecoded 0 sums 0/0 "
            "H NULL/NULL",
            "2000ms 0/0 0/0 0/0/0 syn 0 0/0 new 0/0 flows 0 ooo 0 cut 0 undecoded 0 sums 0/0 "
            "H NULL/NULL",
            "3000ms 1/300 1/0 0/1/0 syn 0 1/1 new 0/0 flows 0 ooo 0 cut 0 undecoded 0 sums 0/0 "
            "H 0.0000/0.0000"}));
}

// The bin's own packets by address: sources A A A B, destinations C C D D.
// H(src) = -(3/4 log2 3/4 + 1/4 log2 1/4) = 0.8113; H(dst) = 1.
TEST(TimeBins, EntropyIsThatOfTheBinsOwnPackets) {
    const std::vector<packet_view> views = {
        udp_view(A, 1, C, 2, T0), udp_view(A, 1, C, 2, T0 + 1), udp_view(A, 1, D, 2, T0 + 2),
        udp_view(B, 1, D, 2, T0 + 3),
        // The next bin: one packet of a new sender; A's packets before count no more.
        udp_view(C, 1, D, 2, T0 + S)};
    const std::vector<std::string> lines = bins_of(views, S);
    ASSERT_EQ(lines.size(), 2u);
    const double h = -(0.75 * std::log2(0.75) + 0.25 * std::log2(0.25));
    char expected[16];
    std::snprintf(expected, sizeof expected, "%.4f", h);
    EXPECT_NE(lines[0].find(std::string("H ") + expected + "/1.0000"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("1/1 new 0/0 flows 0 ooo 0 cut 0 undecoded 0 sums 0/0 H 0.0000/0.0000"),
              std::string::npos)
        << lines[1];
}

// Records out of time order count in the bin of their own timestamp, a host's packets of one
// bin add up however they are interleaved with its packets of another.
TEST(TimeBins, RecordsOutOfOrderCountInTheirOwnBin) {
    // The records alternate between the two bins. The three that step back in time are those at T0
    // + 1, T0 + 2 and T0 + 3, and "ooo 3" is counted in the bin they belong to. Their destinations
    // are B, C, B, so the entropy is that of 2/3 and 1/3, 0.9183.
    const std::vector<packet_view> views = {
        udp_view(A, 1, B, 2, T0 + S + 1), udp_view(A, 1, B, 2, T0 + 1),
        udp_view(A, 1, B, 2, T0 + S + 2), udp_view(A, 1, C, 2, T0 + 2),
        udp_view(A, 1, B, 2, T0 + S + 3), udp_view(A, 1, B, 2, T0 + 3)};
    EXPECT_EQ(
        bins_of(views, S),
        (std::vector<std::string>{
            "0ms 3/180 3/0 0/3/0 syn 0 1/2 new 0/0 flows 0 ooo 3 cut 0 undecoded 0 sums 0/0 "
            "H 0.0000/0.9183",
            "1000ms 3/180 3/0 0/3/0 syn 0 1/1 new 0/0 flows 0 ooo 0 cut 0 undecoded 0 sums 0/0 "
            "H 0.0000/0.0000"}));
}

TEST(TimeBins, CountsEachKindOfRecord) {
    packet_view cut = udp_view(A, 1, B, 2, T0 + 1, 1500);
    // Only the captured length shrinks; the bin's bytes still take the 1500 of the wire.
    cut.captured_length = 96;
    cut.cut = true;
    packet_view good = tcp_view(A, 40000, B, 80, SYN, T0 + 2, 74);
    good.checksum = packet_view::checksum_verdict::correct;
    packet_view bad = tcp_view(B, 80, A, 40000, SYN | ACK, T0 + 3, 74);
    bad.checksum = packet_view::checksum_verdict::incorrect;
    // A SYN cut in its options: its transport layer is not decoded, but it is a SYN.
    packet_view cut_syn = tcp_view(A, 40001, B, 80, SYN, T0 + 8, 78);
    // With the decoded transport set to other, only raw_transport still says TCP. The expected 3
    // TCP packets and 2 SYNs both include this one.
    cut_syn.transport = packet_view::transport_kind::other;
    cut_syn.raw_transport = packet_view::transport_kind::tcp;
    cut_syn.captured_length = 68;
    cut_syn.cut = true;
    const std::vector<packet_view> views = {
        cut,
        good,
        bad,
        fixtures::icmp_view("2001:db8::1", "2001:db8::2", 128, 0, T0 + 4, 100),
        no_ip(T0 + 5, 42, packet_view::no_ip_cause::no_ip_layer),
        no_ip(T0 + 6, 64, packet_view::no_ip_cause::vlan_tagged),
        no_ip(T0 + 7, 10, packet_view::no_ip_cause::undecoded),
        cut_syn};
    // Bytes are wire lengths: 1500 + 74 + 74 + 100 + 42 + 64 + 10 + 78 = 1942. The SYN with ACK is
    // not counted as a SYN, and of the three records without IP only the one with cause undecoded
    // counts as undecoded. Those three add no host, although bins_of passes id 0 for them: the
    // five IP packets have sources A, A, B, 2001:db8::1, A, so shares of 3/5, 1/5 and 1/5 give
    // 1.3710.
    EXPECT_EQ(bins_of(views, S),
              (std::vector<std::string>{
                  "0ms 8/1942 4/1 3/1/1 syn 2 3/3 new 0/0 flows 0 ooo 0 cut 2 undecoded 1 sums 1/1 "
                  "H 1.3710/1.3710"}));
}

// The other tables' events land in the bin of the time they give.
TEST(TimeBins, EventsOfTheOtherTablesCountInTheirBins) {
    time_bins bins(S, false);
    bins.add(udp_view(A, 1, B, 2, T0), 0, 1);
    bins.add(udp_view(A, 1, B, 2, T0 + 2 * S), 0, 1);
    // Events carry only a time, no host or packet, and may go back to an earlier bin: the new
    // source at T0 is reported after a packet two bins later.
    bins.flow_started(T0 + 2 * S);
    bins.new_source(T0);
    bins.new_destination(T0 + 1);
    bins.finish();
    std::vector<std::uint64_t> flows, sources, destinations;
    // The bins arrive in time order, the empty middle one included, so each vector has three
    // entries and its index is the bin's offset from T0 in seconds.
    bins.for_each([&](std::int64_t, const time_bins::bin& b) {
        flows.push_back(b.flows_started);
        sources.push_back(b.new_sources);
        destinations.push_back(b.new_destinations);
    });
    EXPECT_EQ(flows, (std::vector<std::uint64_t>{0, 0, 1}));
    EXPECT_EQ(sources, (std::vector<std::uint64_t>{1, 0, 0}));
    EXPECT_EQ(destinations, (std::vector<std::uint64_t>{1, 0, 0}));
    EXPECT_FALSE(bins.checksums());
}

}  // namespace
