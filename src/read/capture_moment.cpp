/*
 * Turns the text of a moment into a capture_moment, then into microseconds since the epoch once a
 * capture's first and latest timestamps are known. parse picks the form from the first or last
 * character and keeps decimals as scaled integers, so no floating-point rounding enters. resolve
 * computes in 128 bits and saturates only the result.
 */
#include "read/capture_moment.h"

#include <cstdio>
#include <stdexcept>

#include "read/record_selection.h"

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number "123" or "123.456789" from `pos` up to `end`, as an integer and the
// number of fraction digits; at most 6 of them, and at most 12 digits before the point.
bool read_decimal(const std::string& text, std::size_t pos, std::size_t end, std::int64_t& scaled,
                  int& decimals) {
    scaled = 0;
    decimals = 0;
    int whole = 0;
    bool point = false;
    for (; pos < end; ++pos) {
        const char c = text[pos];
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
        // The digit limits allow 18 digits at most, so the value stays below 10^18 and cannot
        // overflow.
        scaled = scaled * 10 + (c - '0');
    }
    // Refuses an empty number, ".5" and "5."; a second point already failed the digit test.
    return whole > 0 && (!point || decimals > 0);
}

[[noreturn]] void refuse(const std::string& text, const std::string& why) {
    throw std::invalid_argument("'" + text + "' " + why);
}

std::int64_t saturate(__int128 value) {
    if (value > INT64_MAX) return INT64_MAX;
    if (value < INT64_MIN) return INT64_MIN;
    return static_cast<std::int64_t>(value);
}

}  // namespace

capture_moment capture_moment::parse(const std::string& text) {
    capture_moment written;
    if (text.empty()) refuse(text, "is not a time");
    std::int64_t scaled = 0;
    int decimals = 0;
    if (text[0] == '+') {
        if (!read_decimal(text, 1, text.size(), scaled, decimals)) {
            refuse(text,
                   "is not +SECONDS: a number of seconds after the first record, with at "
                   "most six decimals (+2, +0.5)");
        }
        written.what = kind::after;
        // Scales to microseconds: "+2.5" arrives as 25 with one decimal, and five more tens give
        // 2500000.
        for (; decimals < 6; ++decimals) scaled *= 10;
        written.micros = scaled;
        return written;
    }
    // Tested after the plus sign, so "+50%" is refused as a number of seconds.
    if (text.back() == '%') {
        if (!read_decimal(text, 0, text.size() - 1, scaled, decimals)) {
            refuse(text,
                   "is not a share of the duration: a number and %, with at most six "
                   "decimals (50%, 12.5%)");
        }
        written.what = kind::share;
        written.numerator = scaled;
        written.denominator = 1;
        for (int i = 0; i < decimals; ++i) written.denominator *= 10;
        return written;
    }
    // A moment of the clock, read as --from and --to read theirs.
    written.what = kind::absolute;
    try {
        written.micros = parse_time(text);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string(e.what()) +
                                    "; or +SECONDS after the first record (+2.5), or a share "
                                    "of the duration (50%)");
    }
    return written;
}

std::int64_t capture_moment::resolve(std::int64_t first, std::int64_t latest) const {
    switch (what) {
        case kind::absolute:
            return micros;
        case kind::after:
            return saturate(static_cast<__int128>(first) + micros);
        case kind::share:
            break;
    }
    // A latest timestamp not after the first counts as no duration, so every share then resolves
    // to the first record.
    const __int128 duration = latest > first ? static_cast<__int128>(latest) - first : 0;
    const __int128 parts = duration * numerator;
    const __int128 whole = static_cast<__int128>(denominator) * 100;
    // Adding half the divisor before the truncating division rounds to nearest: 12.5% of 4
    // microseconds is (500 + 500) / 1000 = 1.
    return saturate(static_cast<__int128>(first) + (parts + whole / 2) / whole);
}

std::string seconds_text(std::int64_t micros) {
    const bool negative = micros < 0;
    // Negated as unsigned because INT64_MIN has no positive int64 counterpart. The sign is printed
    // separately, or -500000 would lose it to a zero quotient instead of giving "-0.500000".
    const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(micros)
                                                  : static_cast<unsigned long long>(micros);
    char text[48];
    std::snprintf(text, sizeof text, "%s%llu.%06llu", negative ? "-" : "", magnitude / 1000000,
                  magnitude % 1000000);
    return text;
}
