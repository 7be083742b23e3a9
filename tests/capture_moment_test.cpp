/*
 * Checks how a text naming a moment in a capture becomes microseconds since the epoch, and how
 * other texts are refused. Two parameterised suites run one test body per table row: accepted
 * texts go through parse and then resolve against a fixed first and latest record, while refused
 * ones must make parse itself throw. Separate tests cover spans of no positive length and the
 * printing of microseconds as seconds.
 */
#include "read/capture_moment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A capture whose first record is at 2024-03-01T12:00:00Z and whose latest is 4.85018 s on.
constexpr std::int64_t kFirst = 1709294400LL * 1000000;
constexpr std::int64_t kLatest = kFirst + 4850180;

struct PlaceCase {
    const char* text;
    std::int64_t expected;  // microseconds since the epoch
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlaceCase; a failing case then shows its text instead of raw bytes.
void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.text;
}

class CaptureMomentPlaces : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(CaptureMomentPlaces, ResolvesExactlyToTheMicrosecond) {
    const PlaceCase& c = GetParam();
    EXPECT_EQ(capture_moment::parse(c.text).resolve(kFirst, kLatest), c.expected);
}

// The first three rows are one instant: 23:18 less one hour and 17:48 plus four and a half hours
// are both 22:18 UTC. Offsets and shares may land past the latest record, as +86400.25 and 200%
// do; they are not clamped to it.
INSTANTIATE_TEST_SUITE_P(
    Forms, CaptureMomentPlaces,
    ::testing::Values(
        // ISO 8601, in UTC or with an offset, with or without a fraction.
        PlaceCase{"2023-11-14T22:18:00Z", 1700000280LL * 1000000},
        PlaceCase{"2023-11-14T23:18:00+01:00", 1700000280LL * 1000000},
        PlaceCase{"2023-11-14T17:48:00-0430", 1700000280LL * 1000000},
        PlaceCase{"2023-11-14 22:18:00.000001z", 1700000280LL * 1000000 + 1},
        PlaceCase{"2024-02-29T00:00:00.5Z", 1709164800LL * 1000000 + 500000},
        PlaceCase{"1970-01-01T00:00:00Z", 0}, PlaceCase{"1969-12-31T23:59:59.999999Z", -1},
        // Seconds after the first record.
        PlaceCase{"+0", kFirst}, PlaceCase{"+2", kFirst + 2000000},
        PlaceCase{"+0.000001", kFirst + 1}, PlaceCase{"+86400.25", kFirst + 86400250000},
        // A share of the duration, rounded to the nearest microsecond: 4850180 * 0.333 =
        // 1615109.94.
        PlaceCase{"0%", kFirst}, PlaceCase{"100%", kLatest}, PlaceCase{"50%", kFirst + 2425090},
        PlaceCase{"33.3%", kFirst + 1615110}, PlaceCase{"200%", kFirst + 9700360}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(CaptureMoment, AShareOfAnEmptyOrBackwardSpanIsTheFirstRecord) {
    EXPECT_EQ(capture_moment::parse("75%").resolve(kFirst, kFirst), kFirst);
    // Taken literally, 75% of -10 would land before the first record.
    EXPECT_EQ(capture_moment::parse("75%").resolve(kFirst, kFirst - 10), kFirst);
}

struct RefusedCase {
    const char* text;
    const char* says;  // part of the message
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.text;
}

class CaptureMomentRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CaptureMomentRefuses, WithAMessageSayingWhy) {
    const RefusedCase& c = GetParam();
    try {
        capture_moment::parse(c.text);
        // Reached only if parse accepts the text; it records a failure without throwing, so the
        // handler below is not entered.
        ADD_FAILURE() << c.text << " was read";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(std::string("'") + c.text + "'"), std::string::npos) << what;
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
}

// Seven decimals are finer than a microsecond and are refused, not rounded. 2023 has no 29
// February, unlike 2024 in the accepted table.
INSTANTIATE_TEST_SUITE_P(
    Texts, CaptureMomentRefuses,
    ::testing::Values(RefusedCase{"", "is not a time"}, RefusedCase{"yesterday", "is not a time"},
                      RefusedCase{"2023-11-14T22:18:00", "has no zone"},
                      RefusedCase{"2023-11-14", "is not a time"},
                      RefusedCase{"2023-02-29T00:00:00Z", "is not a date and time of day"},
                      RefusedCase{"2023-11-14T24:00:00Z", "is not a date and time of day"},
                      RefusedCase{"2023-11-14T22:18:00Zjunk", "is not a time"},
                      RefusedCase{"+", "is not +SECONDS"}, RefusedCase{"+1.", "is not +SECONDS"},
                      RefusedCase{"+0.0000001", "is not +SECONDS"},
                      RefusedCase{"+-3", "is not +SECONDS"}, RefusedCase{"%", "is not a share"},
                      RefusedCase{"-5%", "is not a share"}, RefusedCase{"1e2%", "is not a share"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(CaptureMoment, SecondsTextIsExact) {
    EXPECT_EQ(seconds_text(0), "0.000000");
    EXPECT_EQ(seconds_text(-86399500000), "-86399.500000");
    EXPECT_EQ(seconds_text(9121920000001), "9121920.000001");
    // The magnitude of INT64_MIN does not fit in an int64_t, so plain negation would overflow
    // here.
    EXPECT_EQ(seconds_text(INT64_MIN), "-9223372036854.775808");
}

}  // namespace
