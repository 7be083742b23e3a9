/*
 * Pins the results of the text and IPv4 helpers and the packets that the sampling step over a
 * capture visits. The text helpers are driven by tables: a row holds an input and its expected
 * result, and one parameterised test per helper makes the call and compares. The sampling tests
 * write small captures whose timestamps encode the packet number, so a visited packet can be named
 * without looking at its contents. Many rows are malformed on purpose; they fix what callers get
 * for such input, so a change to a parser that alters them changes behaviour.
 */
#include "common/utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using std::chrono::microseconds;
using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// split_str

struct SplitCase {
    std::string text;
    // What is appended, which is nothing when the text does not contain the delimiter.
    Texts fields;
};

class SplitStr : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStr, AppendsFieldsAfterExistingOnes) {
    const SplitCase& c = GetParam();
    // An entry already in the vector shows that split_str appends and does not clear.
    Texts v{"kept"};
    split_str(c.text, '.', v);
    Texts expected{"kept"};
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(v, expected);
}

// With n delimiters there are n + 1 fields, empty ones included: "a..b" has two dots and three
// fields, ".." gives three empty ones. Without a delimiter there is no field at all, not one
// holding the whole text.
INSTANTIATE_TEST_SUITE_P(Cases, SplitStr,
                         ::testing::Values(SplitCase{"192.168.0.1", {"192", "168", "0", "1"}},
                                           SplitCase{"a..b", {"a", "", "b"}},
                                           SplitCase{".a", {"", "a"}}, SplitCase{"a.", {"a", ""}},
                                           SplitCase{"..", {"", "", ""}}, SplitCase{"abc", {}},
                                           SplitCase{"", {}}, SplitCase{"fe80::1", {}}));

TEST(SplitStrDelimiter, UsesTheGivenCharacter) {
    Texts v;
    split_str("fe80::1", ':', v);
    EXPECT_EQ(v, (Texts{"fe80", "", "1"}));
}

// ---------------------------------------------------------------------------------------
// getIPv4Class

struct ClassCase {
    std::string address;
    std::string expected;
};

class IPv4Class : public ::testing::TestWithParam<ClassCase> {};

TEST_P(IPv4Class, NamesTheClass) {
    EXPECT_EQ(getIPv4Class(GetParam().address), GetParam().expected)
        << "address " << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IPv4Class,
    ::testing::Values(ClassCase{"0.0.0.0", "Unknown"}, ClassCase{"255.255.255.255", "Unknown"},
                      ClassCase{"1.0.0.1", "A"}, ClassCase{"10.0.0.1", "A-private"},
                      ClassCase{"126.1.2.3", "A"}, ClassCase{"127.0.0.1", "A-unused"},
                      ClassCase{"128.0.0.1", "B"}, ClassCase{"172.15.0.1", "B"},
                      ClassCase{"172.16.0.1", "B-private"},
                      ClassCase{"172.31.255.255", "B-private"}, ClassCase{"172.32.0.1", "B"},
                      ClassCase{"191.255.0.1", "B"}, ClassCase{"192.168.1.1", "C-private"},
                      ClassCase{"192.169.0.1", "C"}, ClassCase{"223.1.1.1", "C"},
                      ClassCase{"224.0.0.1", "D"}, ClassCase{"239.255.255.255", "D"},
                      ClassCase{"240.0.0.1", "E"}, ClassCase{"254.1.1.1", "E"},
                      // Only the first two fields count, read like strtol.
                      ClassCase{"10", "Unknown"}, ClassCase{"10.5", "A-private"},
                      ClassCase{"172.16abc", "B-private"}, ClassCase{" +10.x9", "Unknown"},
                      ClassCase{" +10.9x", "A-private"}, ClassCase{"-5.1.1.1", "Unknown"},
                      ClassCase{"1000.1.1.1", "Unknown"}, ClassCase{"4294967306.1.1.1", "Unknown"},
                      ClassCase{"10..1.1", "Unknown"}, ClassCase{"fe80::1", "Unknown"},
                      ClassCase{"::ffff:10.1.2.3", "Unknown"}, ClassCase{"", "Unknown"},
                      // A field ends at its '.': nothing after it is read into the field.
                      ClassCase{"10.", "Unknown"}, ClassCase{"172.-", "Unknown"},
                      ClassCase{"172. 16.0.1", "B-private"}, ClassCase{"172.+31", "B-private"},
                      ClassCase{"172.16.", "B-private"}, ClassCase{"64:ff9b::10.2.3.4", "A"},
                      ClassCase{"192.\n168.1.1", "C-private"}));

// ---------------------------------------------------------------------------------------
// convertIPv4toArray

struct OctetCase {
    std::string text;
    // Sixteen bits wide, so values above 255 are kept and not rejected.
    std::array<std::uint16_t, 4> octets;
};

class ConvertIPv4 : public ::testing::TestWithParam<OctetCase> {};

TEST_P(ConvertIPv4, WritesAllFourOctets) {
    // Pre-filled so that an element left unwritten shows.
    std::uint16_t bytes[4] = {0xBEEF, 0xBEEF, 0xBEEF, 0xBEEF};
    convertIPv4toArray(GetParam().text, bytes);
    EXPECT_EQ((std::array<std::uint16_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}),
              GetParam().octets)
        << "text \"" << GetParam().text << "\"";
}

// A number is read as an int and then cut to 16 bits: 123456789 - 1883 * 65536 = 52501, 65537
// gives 1 and -1 gives 65535. Past the int range the result is 0, as for 99999999999. Missing or
// unreadable fields are 0 and a fifth is ignored. Text without any dot gives four zeros, even
// "10".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertIPv4,
    ::testing::Values(
        OctetCase{"192.168.0.1", {192, 168, 0, 1}}, OctetCase{"10.0.0.255", {10, 0, 0, 255}},
        OctetCase{"1.2", {1, 2, 0, 0}}, OctetCase{"", {0, 0, 0, 0}}, OctetCase{"10", {0, 0, 0, 0}},
        OctetCase{"a.b.c.d", {0, 0, 0, 0}}, OctetCase{"1.2.3.4.5", {1, 2, 3, 4}},
        OctetCase{"99999999999.1.1.1", {0, 1, 1, 1}}, OctetCase{"1.2.3.", {1, 2, 3, 0}},
        OctetCase{" 7.8x.-1.65537", {7, 8, 65535, 1}},
        // Nine digits and more, leading zeros, a sign, an empty field.
        OctetCase{"123456789.0001.2147483647.2147483648", {52501, 1, 65535, 0}},
        OctetCase{"+5.1..4", {5, 1, 0, 4}}, OctetCase{"999999999.0.00.255", {51711, 0, 0, 255}},
        OctetCase{"1.2.3.4.", {1, 2, 3, 4}}));

// ---------------------------------------------------------------------------------------
// snifferIteratorIncrement

class SnifferAdvance : public ::testing::Test {
  protected:
    // Packet k (from 1) of the capture is stamped k milliseconds after the epoch second 1000.
    static int packet_number(const Tins::Packet& p) {
        const std::int64_t us = p.timestamp().seconds() * 1000000 + p.timestamp().microseconds();
        // The first packet has offset 0 and is number 1; an offset of 11 ms gives number 12.
        return static_cast<int>((us - fixtures::us(1000).count()) / 1000) + 1;
    }
    std::string capture(int count) {
        // The count is in the name, so the captures of one test do not overwrite each other.
        const std::string path = dir_.file("series-" + std::to_string(count) + ".pcap");
        fixtures::write_udp_series(path, count, fixtures::us(1000), microseconds(1000));
        return path;
    }
    // The overview walk: the packet numbers it visits.
    std::vector<int> overview(int count) {
        Tins::FileSniffer sniffer(capture(count), "");
        std::vector<int> visited;
        // The helper takes the place of ++. Reading moves the sniffer itself forward, so each walk
        // opens its own.
        for (auto it = sniffer.begin(); it != sniffer.end(); snifferIteratorIncrement(it)) {
            visited.push_back(packet_number(*it));
        }
        return visited;
    }

  private:
    // A member, so the directory lasts as long as the test that reads from it.
    fixtures::TempDir dir_;
};

// Each step reads up to ten packets and stays on the first of them. From packet 1 it reads 2 to 11
// and stays on 2; the next step finds 12 alone and still stays on it, though the batch is not
// full.
TEST_F(SnifferAdvance, KeepsTheFirstOfTenPacketsRead) {
    Tins::FileSniffer sniffer(capture(12), "");
    auto it = sniffer.begin();
    ASSERT_EQ(packet_number(*it), 1);
    snifferIteratorIncrement(it);
    // Must hold before the dereference, since an end iterator has no packet.
    ASSERT_NE(it, sniffer.end());
    EXPECT_EQ(packet_number(*it), 2);
    snifferIteratorIncrement(it);  // reads packets 12 and past the end
    ASSERT_NE(it, sniffer.end());
    EXPECT_EQ(packet_number(*it), 12);
    snifferIteratorIncrement(it);
    EXPECT_EQ(it, sniffer.end());
}

TEST_F(SnifferAdvance, OverviewWalkVisitsOneTwoThenEveryTenth) {
    EXPECT_EQ(overview(0), (std::vector<int>{}));
    EXPECT_EQ(overview(1), (std::vector<int>{1}));
    EXPECT_EQ(overview(2), (std::vector<int>{1, 2}));
    EXPECT_EQ(overview(11), (std::vector<int>{1, 2}));
    EXPECT_EQ(overview(12), (std::vector<int>{1, 2, 12}));
    EXPECT_EQ(overview(25), (std::vector<int>{1, 2, 12, 22}));
    // Packet 1, then 2, 12 and so on up to 92: 1 + 10 = 11 visits. The next would be 102, past the
    // end.
    const std::vector<int> hundred_one = overview(101);
    ASSERT_EQ(hundred_one.size(), 11u);
    EXPECT_EQ(hundred_one.back(), 92);
}

}  // namespace
