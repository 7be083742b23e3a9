// A moment as a user writes it for a capture: an ISO 8601 time, a number of seconds after
// the capture's first record, or a share of the capture's duration. Read by --at and by the
// from and to fields of a rules file.
#ifndef PCAPSTATS_CAPTURE_MOMENT_H
#define PCAPSTATS_CAPTURE_MOMENT_H

#include <cstdint>
#include <string>

struct capture_moment {
    enum class kind : std::uint8_t {
        absolute,  // "2023-11-14T22:18:00Z", "2023-11-14T23:18:00.25+01:00", as parse_time
        after,     // "+2", "+0.000001": seconds after the first record
        share,     // "50%", "12.5%": of the duration from the first record to the latest
    };
    kind what = kind::absolute;
    // absolute: microseconds since the epoch; after: microseconds.
    std::int64_t micros = 0;
    // share: the percentage as numerator / denominator ("12.5%" is 125 / 10).
    std::int64_t numerator = 0, denominator = 1;

    // Reads one of the three forms; throws std::invalid_argument saying what is wrong. A
    // number of seconds or a share has at most six decimals; a time of the clock is read by
    // parse_time (record_selection.h), as --from reads it.
    static capture_moment parse(const std::string& text);

    // The moment in microseconds since the epoch, for a capture whose first record is at
    // `first` and whose latest timestamp is `latest`; a share rounds to the nearest
    // microsecond, halves away from the first record. Saturates at the int64 range.
    std::int64_t resolve(std::int64_t first, std::int64_t latest) const;
};

// "-86399.500000": signed seconds with six decimals, exactly, from microseconds.
std::string seconds_text(std::int64_t micros);

#endif  // PCAPSTATS_CAPTURE_MOMENT_H
