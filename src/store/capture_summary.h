// What the summary of a capture derives from the store's figures: a duration as text and
// the rates of one address. The store's own summary and the per-address report use them.
#ifndef PCAPSTATS_CAPTURE_SUMMARY_H
#define PCAPSTATS_CAPTURE_SUMMARY_H

#include <cstdint>
#include <string>

#include "store/statistics.h"

// "HH:MM:SS.mmmmmm " of a duration, with a leading "-" when it is negative.
std::string duration_text(std::int64_t microseconds);

// The rates of `host` over `durationSeconds`. Divisions are left unguarded: a zero duration
// or an idle direction gives inf or NaN.
ip_stats host_rates(const entry_ipStat& host, float durationSeconds);

#endif  // PCAPSTATS_CAPTURE_SUMMARY_H
