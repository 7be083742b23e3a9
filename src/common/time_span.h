// The times a record may carry: microseconds since the epoch within the years 0 to 9999,
// which the tables' time texts and the time options spell out. The reader holds a
// timestamp beyond them to the nearest end and counts it as bad, so that no sum or
// difference of two timestamps and an ordinary duration leaves 64 bits.
#ifndef PCAPSTATS_TIME_SPAN_H
#define PCAPSTATS_TIME_SPAN_H

#include <cstdint>

namespace time_span {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z.
constexpr std::int64_t kFirstMicros = -62167219200LL * 1000000;
constexpr std::int64_t kLastMicros = 253402300799LL * 1000000 + 999999;

// `micros` held to the span; `inside` tells whether it was there already.
constexpr std::int64_t held(__int128 micros, bool& inside) {
    inside = micros >= kFirstMicros && micros <= kLastMicros;
    return micros < kFirstMicros  ? kFirstMicros
           : micros > kLastMicros ? kLastMicros
                                  : static_cast<std::int64_t>(micros);
}

}  // namespace time_span

#endif  // PCAPSTATS_TIME_SPAN_H
