/*
 * Turns time texts into microseconds since the epoch and compiles a run's filter expression. A
 * time is worked out in nanoseconds and rounded up once, at the end. The filter is compiled by
 * libpcap on first need for a link type, and the program or the failure stays in a cache that
 * judge(), require_compiles_for() and uncompiled() share. Const calls write that cache without a
 * lock, so threads must not use one object at the same time.
 */
#include "read/record_selection.h"

#include <charconv>
#include <regex>

#include "common/time_span.h"

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts the year from March, so that a leap day comes last and one formula fits the month
    // lengths. 2023-11-14 gives era 5, yoe 23, doy 258 and doe 8658, hence 730485 + 8658 - 719468
    // = 19675 days.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `m` must be 1 to 12, as it indexes the table; parse_time tests the month first.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

std::int64_t number(const std::string& digits) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        throw std::invalid_argument("'" + digits + "' is too large");
    }
    return value;
}

// Nanoseconds of a fraction's digits (after the point), at most nine of them.
std::int64_t fraction_nanos(const std::string& digits, const std::string& text) {
    // The digits are counted, not weighed: a tenth digit is refused even when it is 0. Shorter
    // fractions are padded, so "5" becomes 500000000.
    if (digits.size() > 9) {
        throw std::invalid_argument("'" + text + "' has a fraction finer than a nanosecond");
    }
    return number(digits + std::string(9 - digits.size(), '0'));
}

// Whole microseconds at or after `nanos` nanoseconds since the epoch.
std::int64_t micros_rounded_up(__int128 nanos, const std::string& text) {
    // Division truncates towards zero, which already rounds a negative value up: -1500 gives -1,
    // while 1500 gives 1 and needs the increment to 2.
    __int128 micros = nanos / 1000;
    if (nanos % 1000 > 0) ++micros;
    bool inside = true;
    time_span::held(micros, inside);
    if (!inside) {
        throw std::invalid_argument("'" + text + "' lies outside the years 0 to 9999");
    }
    return static_cast<std::int64_t>(micros);
}

}  // namespace

std::int64_t parse_time(const std::string& text) {
    static const std::regex epoch(R"((-?)(\d+)(?:\.(\d+))?)");
    static const std::regex iso(
        R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)"
        R"((Z|z|([+-])(\d{2}):?(\d{2}))?)");
    std::smatch m;
    if (std::regex_match(text, m, epoch)) {
        // Thirteen digits fit number()'s 64 bits; the product with 10^9 may not, hence the 128-bit
        // type.
        if (m[2].length() > 13) {
            throw std::invalid_argument("'" + text + "' lies outside the years 0 to 9999");
        }
        __int128 nanos = static_cast<__int128>(number(m[2])) * 1000000000 +
                         (m[3].matched ? fraction_nanos(m[3], text) : 0);
        // Negated after the fraction is added, so that "-1.5" is -1500000000 ns and not
        // -500000000.
        if (m[1].length() > 0) nanos = -nanos;
        return micros_rounded_up(nanos, text);
    }
    if (!std::regex_match(text, m, iso)) {
        throw std::invalid_argument("'" + text +
                                    "' is not a time: ISO 8601 with a zone "
                                    "(2023-11-14T22:15:00Z, 2023-11-14T23:15:00+01:00) or "
                                    "seconds since the epoch (1700000100.5)");
    }
    // The pattern leaves the zone optional so that its absence gets a message of its own.
    if (!m[8].matched) {
        throw std::invalid_argument("'" + text +
                                    "' has no zone: end it with Z for UTC or an offset "
                                    "such as +01:00");
    }
    const std::int64_t year = number(m[1]);
    const auto month = static_cast<unsigned>(number(m[2]));
    const auto day = static_cast<unsigned>(number(m[3]));
    const std::int64_t hour = number(m[4]), minute = number(m[5]);
    const std::int64_t second = m[6].matched ? number(m[6]) : 0;
    // The month is tested before days_in_month uses it. A second of 60, a leap second, is accepted
    // and counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60) {
        throw std::invalid_argument("'" + text + "' is not a date and time of day");
    }
    std::int64_t offset = 0;  // seconds east of UTC
    if (m[9].matched) {
        const std::int64_t oh = number(m[10]), om = number(m[11]);
        if (oh > 23 || om > 59) {
            throw std::invalid_argument("'" + text + "' has an impossible zone offset");
        }
        offset = (oh * 3600 + om * 60) * (m[9] == "-" ? -1 : 1);
    }
    // The offset is subtracted to reach UTC: 2023-11-14T23:15:00+01:00 gives 19675 * 86400 + 83700
    // - 3600 = 1700000100.
    const std::int64_t seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    const __int128 nanos = static_cast<__int128>(seconds) * 1000000000 +
                           (m[7].matched ? fraction_nanos(m[7], text) : 0);
    return micros_rounded_up(nanos, text);
}

record_selection::record_selection(std::string filter, std::optional<std::int64_t> from,
                                   std::optional<std::int64_t> to)
    : filter_(std::move(filter)), from_(from), to_(to) {}

record_selection::~record_selection() {
    for (auto& [dlt, p] : programs_) {
        // Only a program that pcap_compile completed is released.
        if (p->compiled) pcap_freecode(&p->code);
    }
}

const record_selection::program& record_selection::compile(int dlt) const {
    std::unique_ptr<program>& p = programs_[dlt];
    // A failed entry is returned as well, so a filter that does not compile is tried once per link
    // type, not once per record.
    if (p) {
        return *p;
    }
    p = std::make_unique<program>();
    // The largest snapshot length libpcap reads: a match keeps the whole record.
    pcap_t* dead = pcap_open_dead(dlt, 262144);
    if (dead == nullptr) {
        p->error = "out of memory";
        return *p;
    }
    if (pcap_compile(dead, &p->code, filter_.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0) {
        p->compiled = true;
    } else {
        // Copied into the entry before pcap_close, because libpcap's message lives in the handle.
        p->error = pcap_geterr(dead);
    }
    pcap_close(dead);
    return *p;
}

void record_selection::require_compiles_for(int dlt) const {
    if (filter_.empty()) {
        return;
    }
    const program& p = compile(dlt);
    if (!p.compiled) {
        throw selection_error("--filter '" + filter_ + "' does not compile: " + p.error);
    }
}

std::map<int, std::string> record_selection::uncompiled() const {
    std::map<int, std::string> out;
    for (const auto& [dlt, p] : programs_) {
        if (!p->compiled) out[dlt] = p->error;
    }
    return out;
}
