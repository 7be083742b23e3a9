/*
 * Formats the values of a capture's record as text: timestamps in UTC, the local zone at a given
 * moment, and link types by name.
 */
#include "store/capture_info.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

std::string iso8601_utc(std::int64_t micros) {
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    // Division truncates towards zero, so a time before 1970 leaves a negative fraction; borrowing
    // a second repairs it. For -1 the result is second -1 and fraction 999999, printed as
    // 1969-12-31T23:59:59.999999Z.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    // 0000-01-01 and 9999-12-31 in seconds since the epoch.
    constexpr std::int64_t kFirst = -62167219200, kLast = 253402300799;
    std::tm broken{};
    const auto t = static_cast<std::time_t>(seconds);
    if (seconds < kFirst || seconds > kLast || gmtime_r(&t, &broken) == nullptr) {
        return std::to_string(micros);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", broken.tm_year + 1900,
                  broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec,
                  static_cast<long long>(fraction));
    return text;
}

std::string local_time_zone(std::int64_t micros) {
    // POSIX does not require localtime_r to read TZ itself, so the zone is loaded first.
    tzset();
    const auto t = static_cast<std::time_t>(micros / 1000000);
    std::tm broken{};
    std::string text;
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        text = std::string(tz) + ": ";
    }
    if (localtime_r(&t, &broken) == nullptr) return text + "unknown";
    const long offset = broken.tm_gmtoff;
    // The sign is printed separately, so hours and minutes come from the magnitude: -12600 gives
    // "UTC-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    char zone[64];
    std::snprintf(zone, sizeof zone, "%s (UTC%c%02ld:%02ld)",
                  broken.tm_zone != nullptr ? broken.tm_zone : "", offset < 0 ? '-' : '+',
                  magnitude / 3600, magnitude % 3600 / 60);
    return text + zone;
}

std::string link_type_names(const std::vector<int>& dlts) {
    std::string text;
    for (const int dlt : dlts) {
        if (!text.empty()) text += ',';
        // libpcap returns null for a value it has no name for, and a std::string must not be built
        // from that.
        const char* name = pcap_datalink_val_to_name(dlt);
        text += name != nullptr ? std::string(name) : std::to_string(dlt);
    }
    return text;
}
