/*
 * Turns the text of a time option into a time_spec and later into microseconds since the epoch.
 * parse picks one of three forms by the first or last character and throws std::invalid_argument
 * with the reason when the text does not fit. An absolute time is complete after parsing, while an
 * offset or a share waits for resolve, which needs the first and latest timestamps. Fractions are
 * kept as scaled integers throughout, so no floating-point rounding enters.
 */
#include "common/time_spec.h"

#include <cstdio>
#include <stdexcept>

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads `count` digits at `pos` into `value`; false when they are not all there.
bool read_digits(const std::string& text, std::size_t& pos, int count, int& value) {
    // On failure `value` and `pos` are left partly advanced, so a caller must give up on the text
    // rather than try another reading from there.
    value = 0;
    for (int i = 0; i < count; ++i, ++pos) {
        if (pos >= text.size() || !digit(text[pos])) return false;
        value = value * 10 + (text[pos] - '0');
    }
    return true;
}

// A decimal number "123" or "123.456789" from `pos` up to `end`, as an integer and the
// number of fraction digits; at most 6 of them, and at most 12 digits before the point.
bool read_decimal(const std::string& text, std::size_t pos, std::size_t end, std::int64_t& scaled,
                  int& decimals) {
    // "12.5" gives scaled 125 and decimals 1. The limits of 12 and 6 digits keep the result below
    // 10^18, which fits 64 bits, also after callers pad it to six decimals.
    scaled = 0;
    decimals = 0;
    int whole = 0;
    bool point = false;
    for (; pos < end; ++pos) {
        const char c = text[pos];
        // A second point is not taken here and fails the digit test below.
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (!digit(c)) return false;
        if (point) {
            if (++decimals > 6) return false;
        } else if (++whole > 12) {
            return false;
        }
        scaled = scaled * 10 + (c - '0');
    }
    // Refuses an empty number, ".5" and "5.": digits are required before the point, and after it
    // when there is one.
    return whole > 0 && (!point || decimals > 0);
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before. For 1970-01-01 that gives year 1969, era 4, year of era 369, day
    // of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down; year -1
    // belongs to era -1, and `yoe` stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `month` must be 1 to 12, as it indexes the table; parse_iso tests that earlier in the same
// condition.
unsigned days_in_month(int year, int month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

[[noreturn]] void refuse(const std::string& text, const std::string& why) {
    throw std::invalid_argument("'" + text + "' " + why);
}

constexpr const char* kForms =
    "is not a time: give an ISO 8601 time with its zone (2023-11-14T22:18:00Z), +SECONDS "
    "after the first record (+2.5) or a share of the duration (50%)";

std::int64_t parse_iso(const std::string& text) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order of the tests matters: each separator is read only after the bounds check before
    // it, and `pos` moves on as the chain proceeds.
    if (!read_digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
        !read_digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
        !read_digits(text, pos, 2, day) || pos >= text.size() ||
        (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') ||
        !read_digits(text, ++pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
        !read_digits(text, pos, 2, minute) || pos >= text.size() || text[pos++] != ':' ||
        !read_digits(text, pos, 2, second)) {
        refuse(text, kForms);
    }
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        refuse(text, "is not a valid date and time");
    }
    std::int64_t fraction = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        int decimals = 0;
        for (++pos; pos < text.size() && digit(text[pos]); ++pos) {
            // A seventh digit is refused rather than rounded away, even when it is a zero.
            if (++decimals > 6) refuse(text, "has a fraction finer than a microsecond");
            fraction = fraction * 10 + (text[pos] - '0');
        }
        if (decimals == 0) refuse(text, kForms);
        // Pads to microseconds: ".25" is read as 25 with two decimals and becomes 250000.
        for (; decimals < 6; ++decimals) fraction *= 10;
    }
    std::int64_t offset = 0;  // seconds east of UTC
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos++] == '-' ? -1 : 1;
        int zone_hours = 0, zone_minutes = 0;
        if (!read_digits(text, pos, 2, zone_hours)) refuse(text, kForms);
        if (pos < text.size() && text[pos] == ':') ++pos;
        // The minutes may be left out, and the colon too: "+01", "+0100" and "+01:00" all give
        // 3600 seconds.
        if (pos < text.size() && !read_digits(text, pos, 2, zone_minutes)) refuse(text, kForms);
        if (zone_hours > 23 || zone_minutes > 59) refuse(text, "has no valid zone offset");
        offset = sign * (zone_hours * 3600 + zone_minutes * 60);
    } else {
        refuse(text, "has no zone: end it with Z for UTC or an offset such as +01:00");
    }
    if (pos != text.size()) refuse(text, kForms);
    // The offset is subtracted because local time east of UTC runs ahead: 10:00+01:00 is 09:00
    // UTC. 2023-11-14T22:18:00Z comes to 1700000280 seconds.
    const std::int64_t seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset;
    return seconds * 1000000 + fraction;
}

std::int64_t saturate(__int128 value) {
    if (value > INT64_MAX) return INT64_MAX;
    if (value < INT64_MIN) return INT64_MIN;
    return static_cast<std::int64_t>(value);
}

}  // namespace

time_spec time_spec::parse(const std::string& text) {
    time_spec spec;
    // Must come first, since the tests below read the first and last characters.
    if (text.empty()) refuse(text, kForms);
    std::int64_t scaled = 0;
    int decimals = 0;
    if (text[0] == '+') {
        if (!read_decimal(text, 1, text.size(), scaled, decimals)) {
            refuse(text,
                   "is not +SECONDS: a number of seconds after the first record, with at "
                   "most six decimals (+2, +0.5)");
        }
        spec.what = kind::after;
        // "+2.5" arrives as 25 with one decimal, and five more factors of ten make 2500000
        // microseconds.
        for (; decimals < 6; ++decimals) scaled *= 10;
        spec.micros = scaled;
        return spec;
    }
    if (text.back() == '%') {
        if (!read_decimal(text, 0, text.size() - 1, scaled, decimals)) {
            refuse(text,
                   "is not a share of the duration: a number and %, with at most six "
                   "decimals (50%, 12.5%)");
        }
        // The share stays an exact fraction of a percent: "12.5%" is 125 over 10. Values above
        // 100% are accepted and resolve to a time past the latest record.
        spec.what = kind::share;
        spec.numerator = scaled;
        spec.denominator = 1;
        for (int i = 0; i < decimals; ++i) spec.denominator *= 10;
        return spec;
    }
    spec.what = kind::absolute;
    spec.micros = parse_iso(text);
    return spec;
}

std::int64_t time_spec::resolve(std::int64_t first, std::int64_t latest) const {
    switch (what) {
        case kind::absolute:
            return micros;
        case kind::after:
            return saturate(static_cast<__int128>(first) + micros);
        case kind::share:
            break;
    }
    // A latest time at or before the first counts as no duration, so any share resolves to
    // `first`.
    const __int128 duration = latest > first ? static_cast<__int128>(latest) - first : 0;
    const __int128 parts = duration * numerator;
    const __int128 whole = static_cast<__int128>(denominator) * 100;
    // Adding half the divisor rounds to the nearest microsecond, halves upward: 50% of 3
    // microseconds is (150 + 50) / 100 = 2. The 128-bit type holds the product even for the widest
    // duration and largest share.
    return saturate(static_cast<__int128>(first) + (parts + whole / 2) / whole);
}

std::string seconds_text(std::int64_t micros) {
    const bool negative = micros < 0;
    // Negating as unsigned also works for the smallest int64, whose magnitude has no signed
    // counterpart. The separate sign keeps -500000 as "-0.500000", where a signed quotient of 0
    // would lose it.
    const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(micros)
                                                  : static_cast<unsigned long long>(micros);
    char text[48];
    std::snprintf(text, sizeof text, "%s%llu.%06llu", negative ? "-" : "", magnitude / 1000000,
                  magnitude % 1000000);
    return text;
}
