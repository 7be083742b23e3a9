// 802.11 frames, bare and behind radiotap, PPI, AVS and Prism headers.
#include <gtest/gtest.h>
#include <tins/detail/pdu_helpers.h>
#include <tins/pktap.h>
#include <tins/tins.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/link_layer.h"
#include "fixtures.h"
#include "link_frames.h"
#include "pass/pcap_processor.h"

using fixtures::count_of;
using fixtures::run_pass;
using fixtures::TempDir;
using fixtures::us;

namespace link_frames {

namespace {

// 802.11 data frames from 02:00:00:00:00:02 to 02:00:00:00:00:01, through libtins.
const char* const kDot11Transmitter = "02:00:00:00:00:02";

template <class Frame>
Frame dot11_frame() {
    Frame frame;
    frame.addr1("02:00:00:00:00:01");
    frame.addr2(Tins::Dot11::address_type(kDot11Transmitter));
    frame.addr3("02:00:00:00:00:03");
    return frame;
}

Bytes dot11_ipv4() {
    Tins::Dot11Data frame = dot11_frame<Tins::Dot11Data>() / Tins::SNAP() /
                            Tins::IP("10.0.0.2", "10.0.0.1") / Tins::UDP(53, 5000) /
                            Tins::RawPDU("q");
    return frame.serialize();
}

Bytes dot11_qos_ipv6() {
    Tins::Dot11QoSData frame = dot11_frame<Tins::Dot11QoSData>() / Tins::SNAP() /
                               Tins::IPv6("2001:db8::2", "2001:db8::1") / Tins::UDP(53, 5000);
    return frame.serialize();
}

// A QoS data frame with its order bit set carries an HT control field after its QoS
// control field, before the LLC/SNAP header; libtins reads no such field.
Bytes with_ht_control(Bytes qos_frame) {
    qos_frame[1] |= 0x80;
    qos_frame.insert(qos_frame.begin() + 26, {0x01, 0x02, 0x03, 0x04});
    return qos_frame;
}

Bytes dot11_beacon() {
    Tins::Dot11Beacon beacon = dot11_frame<Tins::Dot11Beacon>();
    beacon.ssid("net");
    return beacon.serialize();
}

// A data frame whose payload is encrypted: what would be its LLC/SNAP header and IP
// packet count for nothing.
Bytes dot11_protected() {
    Bytes frame = dot11_ipv4();
    frame[1] |= 0x40;
    return frame;
}

// `frame` with the payload length of its IPv6 header (at `ip_at`) 10 bytes past its end:
// libtins rejects the packet, and what was captured of it still counts.
Bytes ipv6_length_past_the_end(Bytes frame, std::size_t ip_at) {
    const std::size_t payload = frame.size() - ip_at - 40 + 10;
    frame[ip_at + 4] = static_cast<std::uint8_t>(payload >> 8);
    frame[ip_at + 5] = static_cast<std::uint8_t>(payload);
    return frame;
}

Bytes radiotap(const Bytes& frame) {
    // Version, pad, length 8, no fields present.
    return cat({0, 0, 8, 0, 0, 0, 0, 0}, frame);
}

Bytes ppi(const Bytes& frame) {
    return cat({0, 0, 8, 0, 105, 0, 0, 0}, frame);
}

Bytes avs(const Bytes& frame) {
    Bytes header = cat(be32_bytes(0x80211001), be32_bytes(64));
    header.resize(64);
    return cat(header, frame);
}

Bytes prism(const Bytes& frame) {
    Bytes header = cat(le32_bytes(0x44), le32_bytes(144));
    header.resize(144);
    return cat(header, frame);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Wireless, LinkHeaders,
    testing::Values(
        HeaderCase{"Dot11Data", 105, dot11_ipv4, Outcome::Ipv4, kDot11Transmitter},
        HeaderCase{"Dot11QosData", 105, dot11_qos_ipv6, Outcome::Ipv6, kDot11Transmitter},
        HeaderCase{"Dot11QosHtControl", 105, [] { return with_ht_control(dot11_qos_ipv6()); },
                   Outcome::Ipv6, kDot11Transmitter},
        HeaderCase{"Dot11Beacon", 105, dot11_beacon, Outcome::NoIp},
        HeaderCase{"Dot11Protected", 105, dot11_protected, Outcome::NoIp},
        HeaderCase{"Dot11Cut", 105, [] { return first_bytes(dot11_ipv4(), 16); }, Outcome::Damaged},
        HeaderCase{"Radiotap", 127, [] { return radiotap(dot11_ipv4()); }, Outcome::Ipv4,
                   kDot11Transmitter},
        HeaderCase{"RadiotapQosIpv6", 127, [] { return radiotap(dot11_qos_ipv6()); }, Outcome::Ipv6,
                   kDot11Transmitter},
        HeaderCase{"RadiotapIpv6LengthPastTheRecord", 127,
                   [] { return ipv6_length_past_the_end(radiotap(dot11_qos_ipv6()), 8 + 26 + 8); },
                   Outcome::Ipv6, kDot11Transmitter},
        HeaderCase{"PrismIpv6LengthPastTheRecord", 119,
                   [] { return ipv6_length_past_the_end(prism(dot11_qos_ipv6()), 144 + 26 + 8); },
                   Outcome::Ipv6, kDot11Transmitter},
        HeaderCase{"RadiotapQosHtControl", 127,
                   [] { return radiotap(with_ht_control(dot11_qos_ipv6())); }, Outcome::Ipv6,
                   kDot11Transmitter},
        HeaderCase{"RadiotapFcs", 127,
                   [] {
                       // The flags field present, saying the frame ends with its FCS.
                       return cat(cat({0, 0, 9, 0, 0x02, 0, 0, 0, 0x10}, dot11_ipv4()),
                                  {0xDE, 0xAD, 0xBE, 0xEF});
                   },
                   Outcome::Ipv4, kDot11Transmitter},
        HeaderCase{"RadiotapBeacon", 127, [] { return radiotap(dot11_beacon()); }, Outcome::NoIp},
        HeaderCase{"RadiotapLengthPastTheRecord", 127,
                   [] {
                       Bytes b = radiotap(dot11_ipv4());
                       b[2] = static_cast<std::uint8_t>(b.size() + 1);
                       return b;
                   },
                   Outcome::Damaged},
        HeaderCase{"Ppi", 192, [] { return ppi(dot11_ipv4()); }, Outcome::Ipv4, kDot11Transmitter},
        HeaderCase{"PpiLengthBelowItsHeader", 192,
                   [] {
                       Bytes b = ppi(dot11_ipv4());
                       b[2] = 4;
                       return b;
                   },
                   Outcome::Damaged},
        HeaderCase{"Avs", 163, [] { return avs(dot11_qos_ipv6()); }, Outcome::Ipv6,
                   kDot11Transmitter},
        HeaderCase{"AvsCut", 163, [] { return first_bytes(avs({}), 40); }, Outcome::Damaged},
        HeaderCase{"Prism", 119, [] { return prism(dot11_ipv4()); }, Outcome::Ipv4,
                   kDot11Transmitter},
        HeaderCase{"PrismCarryingAvs", 119, [] { return avs(dot11_ipv4()); }, Outcome::Ipv4,
                   kDot11Transmitter},
        HeaderCase{"PrismBeacon", 119, [] { return prism(dot11_beacon()); }, Outcome::NoIp}),
    header_case_name);

// The radio and 802.11 headers are checked before libtins sees them. The check may only
// spare libtins the records it rejects: every record libtins reads whole keeps its chain's
// size. Damaged copies of sound frames (bytes overwritten, the record cut) probe where the
// two could part.
TEST(RadioHeaders, ACheckedRecordLibtinsReadsKeepsItsChain) {
    struct Source {
        int dlt;
        Bytes frame;
    };
    const std::vector<Source> sources = {
        {105, dot11_ipv4()},
        {105, dot11_qos_ipv6()},
        {105, dot11_beacon()},
        {127, radiotap(dot11_ipv4())},
        {127, radiotap(dot11_beacon())},
        {192, ppi(dot11_ipv4())},
        {258, cat(cat(le32_bytes(108), Bytes{0, 0, 0, 0, 1, 0, 0, 0}), Bytes(96 + 60, 0))},
    };
    std::mt19937 random(7);
    int read_whole = 0;
    for (const Source& source : sources) {
        for (int k = 0; k < 400; ++k) {
            Bytes bytes = source.frame;
            const int writes = static_cast<int>(random() % 3);
            for (int w = 0; w < writes; ++w) {
                // Mostly within the headers, where the check looks.
                bytes[random() % std::min<std::size_t>(bytes.size(), 40)] =
                    static_cast<std::uint8_t>(random());
            }
            bytes.resize(random() % (bytes.size() + 1));
            const auto size = static_cast<std::uint32_t>(bytes.size());
            std::unique_ptr<Tins::PDU> libtins;
            std::uint32_t libtins_size = 0;
            try {
                libtins.reset(source.dlt == 258 ? new Tins::PKTAP(bytes.data(), size)
                                                : Tins::Internals::pdu_from_dlt_flag(
                                                      source.dlt, bytes.data(), size, false));
                libtins_size = libtins->size();
            } catch (const Tins::exception_base&) {
                continue;
            }
            ++read_whole;
            const decoded_packet decoded = decode_link_layer(source.dlt, bytes.data(), size, false);
            ASSERT_TRUE(decoded.pdu) << "link type " << source.dlt << ", " << size << " bytes, "
                                     << testing::PrintToString(bytes);
            // libtins reads PKTAP's header alone, with a size of its own making; the frame
            // behind it is decoded here, so only the radio link types keep libtins' size.
            if (source.dlt != 258) {
                EXPECT_EQ(decoded.size, libtins_size) << "link type " << source.dlt;
            }
        }
    }
    // Enough of the damaged copies are still read for the comparison to mean something.
    EXPECT_GT(read_whole, 200);
}

// A radiotap header whose flags field is missing from its bytes: libtins reads the record
// but throws when asked its size. The record still counts, with its IP packet, and the pass
// goes on.
TEST(RadioHeaders, AMalformedFlagsFieldCountsTheRecord) {
    // The flags field is present (bit 1), but the header's 8 bytes end before it.
    const Bytes bytes = cat({0, 0, 8, 0, 0x02, 0, 0, 0}, dot11_ipv4());
    TempDir dir;
    const std::string path = dir.file("r.pcap");
    fixtures::write_pcap(path, {{bytes, us(10)}, {radiotap(dot11_ipv4()), us(11)}}, 127);
    pcap_processor processor(path, "False");
    run_pass(processor);
    EXPECT_EQ(processor.stats.getPacketCount(), 2);
    EXPECT_EQ(processor.stats.getSumPacketSize(), 2 * bytes.size());
    EXPECT_EQ(count_of(processor.stats.protocolDistribution(), "10.0.0.1", "UDP"), 2);
}

}  // namespace link_frames
