// The per-address report of --report: the capture's duration and packet count, then, for
// one address, its traffic and the rates derived from it. The same text comes from a store
// after its pass and from a database the store was written to.
#ifndef PCAPSTATS_ADDRESS_REPORT_H
#define PCAPSTATS_ADDRESS_REPORT_H

#include <cstdint>
#include <string>

#include "store/capture_summary.h"
#include "store/statistics.h"

struct address_report_figures {
    float durationSeconds = 0;
    std::int64_t durationMicroseconds = 0;
    std::int64_t packets = 0;
    std::string address;  // empty: the capture only
    entry_ipStat host;    // of `address`
};

// How the floats are written: as a stream writes them by default (six significant digits,
// 1.2 or 1.23457e+06), which printStats keeps, or in fixed notation with the same six
// significant digits and never an exponent (0.000000191228), as --report prints them.
enum class number_style { stream_default, fixed };

std::string format_address_report(const address_report_figures& figures,
                                  number_style style = number_style::stream_default);

// The figures of `address` (empty: the capture only) as the store holds them after its pass,
// without entering the address; throws std::out_of_range when the store lacks it.
address_report_figures store_address_figures(statistics& stats, const std::string& address);

// The figures of `address` from a database pcapstats wrote, read only. Throws
// std::runtime_error with one line naming the database when it cannot be read, lacks the
// tables or does not hold the address.
address_report_figures read_address_report(const std::string& database, const std::string& address);

#endif  // PCAPSTATS_ADDRESS_REPORT_H
