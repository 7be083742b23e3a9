// The benchmark captures of make_capture: what each workload promises to hold.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <tins/tins.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::CommandResult;
using fixtures::TempDir;

struct Record {
    std::vector<std::uint8_t> bytes;
    std::int64_t micros = 0;
    std::uint32_t len = 0;  // the original length
};

// Every record of a classic pcap file, as stored.
std::vector<Record> read_records(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* handle = pcap_open_offline(path.c_str(), error);
    if (!handle) throw std::runtime_error(error);
    std::vector<Record> records;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(handle, &header, &data) == 1) {
        records.push_back({std::vector<std::uint8_t>(data, data + header->caplen),
                           std::int64_t{header->ts.tv_sec} * 1000000 + header->ts.tv_usec,
                           header->len});
    }
    pcap_close(handle);
    return records;
}

std::string make_capture(const std::string& args) {
    return std::string(MAKE_CAPTURE_BINARY) + " " + args;
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper, so the
// calling test carries on to its next statement.
void generate(const std::string& args) {
    CommandResult r = fixtures::run_command(make_capture(args));
    ASSERT_EQ(r.exit_status, 0) << args << ": " << r.err;
}

bool private_or_reserved(std::uint32_t a) {
    std::uint32_t first = a >> 24, second = (a >> 16) & 0xFF;
    return first == 0 || first == 10 || first == 127 || first >= 224 ||
           (first == 100 && second >= 64 && second < 128) || (first == 169 && second == 254) ||
           (first == 172 && second >= 16 && second < 32) || (first == 192 && second == 168);
}

// The parameter is the seed handed to the generator.
class FloodCapture : public testing::TestWithParam<int> {};

// A flood exists to give the statistics one new host per packet: a repeated source, a
// packet that is not a plain SYN, or a source that is also a target would each make it a
// smaller workload than it claims to be.
TEST_P(FloodCapture, EverySynComesFromANewPublicSource) {
    TempDir dir;
    const int packets = 5000;
    const std::string seed = std::to_string(GetParam());
    generate("flood " + dir.file("f.pcap") + " --packets " + std::to_string(packets) + " --seed " +
             seed);
    const std::vector<Record> records = read_records(dir.file("f.pcap"));
    ASSERT_EQ(records.size(), static_cast<std::size_t>(packets));

    std::set<std::uint32_t> sources, targets;
    std::set<std::uint16_t> windows;
    std::set<int> ttls;
    std::int64_t last = 0;
    for (const Record& r : records) {
        Tins::EthernetII eth(r.bytes.data(), static_cast<std::uint32_t>(r.bytes.size()));
        const auto* ip = eth.find_pdu<Tins::IP>();
        const auto* tcp = eth.find_pdu<Tins::TCP>();
        ASSERT_TRUE(ip && tcp);
        // libtins gives the address in network order; without the swap, private_or_reserved would
        // read the wrong octets on a little-endian host.
        const std::uint32_t src =
            Tins::Endian::be_to_host(static_cast<std::uint32_t>(ip->src_addr()));
        EXPECT_FALSE(private_or_reserved(src)) << ip->src_addr();
        // insert reports false in second when the address is already in the set.
        EXPECT_TRUE(sources.insert(src).second) << "repeated source " << ip->src_addr();
        targets.insert(Tins::Endian::be_to_host(static_cast<std::uint32_t>(ip->dst_addr())));
        // Compares the whole flag set, so a SYN+ACK fails too.
        EXPECT_EQ(tcp->flags(), Tins::TCP::SYN);
        EXPECT_NE(tcp->search_option(Tins::TCP::MSS), nullptr);
        windows.insert(tcp->window());
        ttls.insert(ip->ttl());
        // Equal timestamps are allowed; only a step back in time fails.
        EXPECT_GE(r.micros, last);
        last = r.micros;
    }
    EXPECT_LE(targets.size(), 4u);
    for (std::uint32_t t : targets) EXPECT_EQ(sources.count(t), 0u);
    // The header fields vary from packet to packet, as flooding tools randomise them.
    EXPECT_GT(windows.size(), 100u);
    EXPECT_GT(ttls.size(), 20u);

    // Deterministic: the same seed gives the same bytes.
    generate("flood " + dir.file("again.pcap") + " --packets " + std::to_string(packets) +
             " --seed " + seed);
    // cmp compares the whole files, including the pcap headers that read_records drops. The second
    // run needs its own file name, or it would overwrite the first.
    EXPECT_EQ(fixtures::run_command("cmp " + dir.file("f.pcap") + " " + dir.file("again.pcap"))
                  .exit_status,
              0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FloodCapture, testing::Values(1, 77));

// name becomes the suffix of the test name, and disorder is the value given to --disorder.
struct LongCase {
    const char* name;
    int disorder;
};

class LongCapture : public testing::TestWithParam<LongCase> {};

// The long capture must be the large one again and again with the same hosts and frames,
// each copy after the previous one in time, so that it grows only in packets.
TEST_P(LongCapture, RepeatsTheLargeCaptureShiftedInTime) {
    TempDir dir;
    // Both runs must share these options, or their records could not be compared one by one.
    const std::string common =
        " --packets 400 --seed 3 --disorder " + std::to_string(GetParam().disorder);
    generate("large " + dir.file("one.pcap") + common);
    generate("long " + dir.file("long.pcap") + " --copies 3" + common);
    const std::vector<Record> one = read_records(dir.file("one.pcap"));
    const std::vector<Record> copies = read_records(dir.file("long.pcap"));
    ASSERT_EQ(one.size(), 400u);
    ASSERT_EQ(copies.size(), 3 * one.size());

    // The shift is measured once, between record 0 and record 400, the first of the second copy.
    // The loop then holds every record to it: copy 0 must match the large capture exactly, copy 2
    // must lie two shifts later.
    const std::int64_t shift = copies[one.size()].micros - one[0].micros;
    std::int64_t previous_latest = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        std::int64_t earliest = INT64_MAX, latest = 0;
        for (std::size_t i = 0; i < one.size(); ++i) {
            const Record& r = copies[c * one.size() + i];
            ASSERT_EQ(r.bytes, one[i].bytes) << "copy " << c << ", record " << i;
            ASSERT_EQ(r.micros, one[i].micros + static_cast<std::int64_t>(c) * shift)
                << "copy " << c << ", record " << i;
            // Takes the minimum and maximum over the copy, since with disorder the first and last
            // stored records need not be the earliest and latest.
            earliest = std::min(earliest, r.micros);
            latest = std::max(latest, r.micros);
        }
        // Strictly greater, so two copies may not even share a timestamp. For copy 0 the bound is
        // 0, which only asks for positive times.
        EXPECT_GT(earliest, previous_latest) << "copy " << c << " overlaps the one before";
        previous_latest = latest;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, LongCapture,
                         testing::Values(LongCase{"InOrder", 0}, LongCase{"OutOfOrder", 20}),
                         [](const testing::TestParamInfo<LongCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must be unique within the suite.
                             return std::string(info.param.name);
                         });

// The damaged capture is the large one with no outermost header whole: the same records at
// the same times, each the first 13 bytes of its Ethernet frame and no more on the wire.
TEST(DamagedCapture, IsTheLargeCaptureCutToThirteenBytes) {
    TempDir dir;
    generate("large " + dir.file("large.pcap") + " --packets 300 --seed 4");
    generate("damaged " + dir.file("damaged.pcap") + " --packets 300 --seed 4");
    const std::vector<Record> large = read_records(dir.file("large.pcap"));
    const std::vector<Record> damaged = read_records(dir.file("damaged.pcap"));
    ASSERT_EQ(large.size(), 300u);
    ASSERT_EQ(damaged.size(), large.size());
    for (std::size_t i = 0; i < large.size(); ++i) {
        ASSERT_EQ(damaged[i].micros, large[i].micros) << "record " << i;
        ASSERT_EQ(damaged[i].bytes,
                  std::vector<std::uint8_t>(large[i].bytes.begin(), large[i].bytes.begin() + 13))
            << "record " << i;
        ASSERT_EQ(damaged[i].len, 13u) << "record " << i;
    }
}

TEST(MakeCapture, RejectsOptionsThatDoNotBelongToTheWorkload) {
    TempDir dir;
    for (const auto& args : {"flood " + dir.file("x.pcap") + " --disorder 5",
                             "flood " + dir.file("x.pcap") + " --copies 2",
                             "large " + dir.file("x.pcap") + " --copies 2",
                             "long " + dir.file("x.pcap") + " --copies 0",
                             "damaged " + dir.file("x.pcap") + " --disorder 5",
                             "damaged " + dir.file("x.pcap") + " --copies 2"}) {
        CommandResult r = fixtures::run_command(make_capture(args));
        EXPECT_EQ(r.exit_status, 2) << args;
        EXPECT_NE(r.err.find("usage"), std::string::npos) << args << ": " << r.err;
    }
}

}  // namespace
