/*
 * Reduces packets to the figures behind a flow's feature row, keeps them as running minimums,
 * maximums, sums and sums of squares, and turns them into the row. packet_of() extracts what is
 * needed, start() makes a state from a logged first packet and add() folds in a later one. Packet
 * counts, byte totals and the latest time live in the flow_record, not in the state, so the two
 * must agree: add() expects the record as it stood before its packet, row() after the last. A
 * narrow state needs fits_narrow() asked before add(), and widen() once the answer is no.
 */
#include "store/flow_features.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/saturating.h"
#include "store/unlinked_file.h"

namespace flow_features {

namespace {

using u128 = unsigned __int128;

// Bit k feeds flag_count[dir][k], which row() writes in the same order as the flag columns; all
// three orders have to change together.
constexpr std::uint8_t kFlagBits[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
constexpr std::uint32_t kNarrowMost = 65535;

// Held at the top of the type rather than wrapped.
template <class T>
void add_to(T& field, T amount) {
    if constexpr (std::is_same_v<T, u128>) {
        const u128 room = ~u128{0} - field;
        field = amount > room ? ~u128{0} : field + amount;
    } else if (__builtin_add_overflow(field, amount, &field)) {
        // The builtin stores the wrapped sum even when it reports overflow, so the field is
        // overwritten: a 16-bit 65535 plus 1 leaves 0 and is put back to 65535.
        field = std::numeric_limits<T>::max();
    }
}

// A time after the flow's first record, in the state's width: a narrow state holds only
// times that fit (fits_narrow), a wide one saturates.
template <class Offset>
Offset offset_of(std::int64_t ts, std::int64_t t0) {
    return static_cast<Offset>(saturating_sub(ts, t0));
}

// How far `later` is past `earlier`; 0 when it is not.
template <class Sum, class T>
Sum past(T later, T earlier) {
    if (later <= earlier) return 0;
    if constexpr (std::is_same_v<T, std::int64_t>) {
        // Subtracted as unsigned because two signed 64-bit times can lie further apart than
        // INT64_MAX; the comparison above ensures that the result is the true distance.
        return static_cast<Sum>(static_cast<std::uint64_t>(later) -
                                static_cast<std::uint64_t>(earlier));
    } else {
        // Widened first, since 32-bit subtraction could overflow: from -2147483648 to 2147483647
        // is 4294967295, which still fits a 32-bit Sum.
        return static_cast<Sum>(static_cast<std::int64_t>(later) -
                                static_cast<std::int64_t>(earlier));
    }
}

template <class S, class Sum>
void count_gap(S& s, int set, Sum gap, bool first) {
    using Square = std::remove_reference_t<decltype(s.iat_sq[0])>;
    // The fields begin at 0, so the first gap must replace them; a minimum taken against that 0
    // would stay 0.
    if (first) {
        s.iat_min[set] = s.iat_max[set] = gap;
    } else {
        s.iat_min[set] = std::min(s.iat_min[set], gap);
        s.iat_max[set] = std::max(s.iat_max[set], gap);
    }
    // Cast before multiplying, so that the product is made in the wider type. The gaps of one set
    // in a narrow state add up to at most a 32-bit span, so their squares sum to less than 2^64.
    add_to(s.iat_sq[set], static_cast<Square>(static_cast<Square>(gap) * gap));
}

// What a packet counts in its direction, the first ever or a later one.
template <class S>
void count_packet(S& s, std::uint32_t size, std::uint32_t payload, std::uint32_t header,
                  std::uint8_t flags, std::uint8_t bits, std::uint16_t window, std::uint16_t mss,
                  std::uint8_t wscale, int dir) {
    using Square = std::remove_reference_t<decltype(s.size_sq[0])>;
    using Sum = std::remove_reference_t<decltype(s.payload[0])>;
    using Count = std::remove_reference_t<decltype(s.payload_pkts[0])>;
    using Small = std::remove_reference_t<decltype(s.size_min[0])>;
    const auto small = static_cast<Small>(size);
    // Relies on open_direction() having set both bounds to a real size; from the initial 0 the
    // minimum could not rise.
    s.size_min[dir] = std::min(s.size_min[dir], small);
    s.size_max[dir] = std::max(s.size_max[dir], small);
    add_to(s.size_sq[dir], static_cast<Square>(static_cast<Square>(size) * size));
    add_to(s.payload[dir], static_cast<Sum>(payload));
    add_to(s.header[dir], static_cast<Sum>(header));
    if (bits & packet::kTcp) {
        for (int k = 0; k < 8; ++k) {
            if (flags & kFlagBits[k]) add_to(s.flag_count[dir][k], Count{1});
        }
        if (payload > 0) add_to(s.payload_pkts[dir], Count{1});
    }
    if (bits & packet::kTcpDecoded) {
        // The window is taken from the direction's first decoded TCP packet, whatever its flags;
        // the bit, not a nonzero value, records that it is known, since 0 is a valid window.
        if (!(s.bits[dir] & S::kWindow)) {
            s.init_window[dir] = window;
            s.bits[dir] |= S::kWindow;
        }
        // Options come from the first SYN alone. kSyn is set even when that SYN has none, so a
        // repeated SYN cannot fill them in later.
        if ((flags & packet_view::kSyn) && !(s.bits[dir] & S::kSyn)) {
            s.bits[dir] |= S::kSyn;
            if (bits & packet::kMss) {
                s.syn_mss[dir] = mss;
                s.bits[dir] |= S::kMss;
            }
            if (bits & packet::kWscale) {
                s.syn_wscale[dir] = wscale;
                s.bits[dir] |= S::kWscale;
            }
        }
    }
}

// The first packet of a direction.
template <class S, class Offset>
void open_direction(S& s, int dir, std::uint8_t ttl, Offset at, std::uint32_t size) {
    using Small = std::remove_reference_t<decltype(s.size_min[0])>;
    s.bits[dir] |= S::kSeen;
    s.first_ttl[dir] = ttl;
    s.first[dir] = s.last[dir] = at;
    s.size_min[dir] = s.size_max[dir] = static_cast<Small>(size);
}

// Integers of a row: sums and counts beyond the 64-bit signed range are held at its top.
value integer(std::uint64_t v) {
    value x;
    x.kind = value::integer;
    x.i = v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
    return x;
}
value real(long double v) {
    value x;
    x.kind = value::real;
    x.r = static_cast<double>(v);
    return x;
}
value null() {
    return value{};
}

// The population deviation of `n` values summing to `sum`, their squares to `squares`:
// sqrt(n * squares - sum^2) / n, exact in integers wherever that fits 128 bits.
long double deviation(std::uint64_t n, u128 sum, u128 squares) {
    if (n <= 1) return 0;
    u128 scaled = 0, sum_squared = 0;
    // Two sizes 60 and 100 give sum 160 and squares 13600: 2 * 13600 - 25600 = 1600, whose root 40
    // divided by 2 is 20.
    if (!__builtin_mul_overflow(squares, static_cast<u128>(n), &scaled) &&
        !__builtin_mul_overflow(sum, sum, &sum_squared)) {
        // The operands are unsigned, so a squares total held at its top could otherwise make the
        // difference wrap to a huge number.
        const u128 numerator = scaled >= sum_squared ? scaled - sum_squared : 0;
        return std::sqrt(static_cast<long double>(numerator)) / static_cast<long double>(n);
    }
    const long double mean = static_cast<long double>(sum) / static_cast<long double>(n);
    const long double variance =
        static_cast<long double>(squares) / static_cast<long double>(n) - mean * mean;
    // Rounding can leave a tiny negative variance when the values are nearly equal; that counts as
    // no deviation.
    return variance > 0 ? std::sqrt(variance) : 0;
}

void statistics(std::vector<value>& out, std::uint64_t n, std::uint64_t lowest,
                std::uint64_t highest, u128 sum, u128 squares) {
    if (n == 0) {
        // Four nulls stand for the four figures, so that the columns after them keep their places.
        for (int k = 0; k < 4; ++k) out.push_back(null());
        return;
    }
    out.push_back(integer(lowest));
    out.push_back(integer(highest));
    out.push_back(real(static_cast<long double>(sum) / static_cast<long double>(n)));
    out.push_back(real(deviation(n, sum, squares)));
}

// The span from `earlier` to `later`, two times of a flow, as a count of microseconds.
std::uint64_t span(std::int64_t later, std::int64_t earlier) {
    return past<std::uint64_t>(later, earlier);
}

}  // namespace

packet packet_of(const packet_view& view) {
    packet p;
    p.ts = view.timestamp.count();
    p.size = view.wire_length;
    p.payload = view.stated_payload;
    p.header = std::uint32_t{view.ip_header_bytes} + view.transport_header_bytes;
    p.ttl = view.ttl;
    if (view.flow_transport() == packet_view::transport_kind::tcp) {
        p.bits |= packet::kTcp;
        p.flags = view.tcp_flags;
        // The flow's transport can be TCP while the packet's own is not. Such a packet has its
        // flags counted, but without kTcpDecoded its zero window is not mistaken for the initial
        // one.
        if (view.transport == packet_view::transport_kind::tcp) {
            p.bits |= packet::kTcpDecoded;
            p.window = view.window;
            if (view.has_mss) {
                p.bits |= packet::kMss;
                p.mss = view.mss;
            }
            if (view.has_window_scale) {
                p.bits |= packet::kWscale;
                p.wscale = view.window_scale;
            }
        }
    }
    return p;
}

template <class S>
void start(S& s, const flow_record& flow, const first_packet& first) {
    // Clears whatever the state held before. The flow must have had just this packet, as
    // first_seen becomes the zero point of the state's times and the packet itself sits at offset
    // 0.
    s = S{};
    s.t0 = flow.first_seen;
    const int dir = first.dir;
    open_direction(s, dir, first.ttl, 0, first.size);
    count_packet(s, first.size, first.payload, first.header, first.flags, first.bits, first.window,
                 first.mss, first.wscale, dir);
}
// The template bodies are in this source file, so both widths have to be instantiated here for
// callers that see just the declarations.
template void start(narrow_state&, const flow_record&, const first_packet&);
template void start(wide_state&, const flow_record&, const first_packet&);

bool fits_narrow(const narrow_state& s, const flow_record& flow, const packet& p, int dir) {
    // With 65534 packets counted one more still fits 16 bits; with 65535 it does not. The same
    // limit on sizes keeps a direction's sums within 65535 * 65535 = 4294836225, under the 32-bit
    // top.
    if (flow.pkts[dir] >= kNarrowMost || p.size > kNarrowMost || p.payload > kNarrowMost ||
        p.header > kNarrowMost) {
        return false;
    }
    // The offset may be negative, because a record can carry an earlier time than the flow's first
    // one.
    const std::int64_t at = saturating_sub(p.ts, s.t0);
    return at >= INT32_MIN && at <= INT32_MAX;
}

// Copied field by field because the two layouts differ in their widths. A field added to the state
// must be added here too, or it restarts from zero when a flow is widened.
wide_state widen(const narrow_state& n) {
    wide_state w;
    w.t0 = n.t0;
    for (int k = 0; k < 3; ++k) {
        w.iat_sq[k] = n.iat_sq[k];
        w.iat_min[k] = n.iat_min[k];
        w.iat_max[k] = n.iat_max[k];
    }
    for (int d = 0; d < 2; ++d) {
        w.size_sq[d] = n.size_sq[d];
        w.first[d] = n.first[d];
        w.last[d] = n.last[d];
        w.payload[d] = n.payload[d];
        w.header[d] = n.header[d];
        w.size_min[d] = n.size_min[d];
        w.size_max[d] = n.size_max[d];
        for (int k = 0; k < 8; ++k) w.flag_count[d][k] = n.flag_count[d][k];
        w.payload_pkts[d] = n.payload_pkts[d];
        w.init_window[d] = n.init_window[d];
        w.syn_mss[d] = n.syn_mss[d];
        w.syn_wscale[d] = n.syn_wscale[d];
        w.first_ttl[d] = n.first_ttl[d];
        w.bits[d] = n.bits[d];
    }
    w.active_start = n.active_start;
    w.idle_sum = n.idle_sum;
    w.idle_max = n.idle_max;
    w.active_max = n.active_max;
    w.idle_count = n.idle_count;
    return w;
}

template <class S>
void add(S& s, const flow_record& flow, const packet& p, int dir, std::int64_t activity_gap) {
    using Offset = std::remove_reference_t<decltype(s.first[0])>;
    using Sum = std::remove_reference_t<decltype(s.iat_min[0])>;
    const Offset at = offset_of<Offset>(p.ts, s.t0);
    // The flow: the gap is how far this packet moved the flow's latest time on.
    const Offset latest = offset_of<Offset>(flow.last_seen, s.t0);
    const Sum gap = past<Sum>(at, latest);
    // With one packet counted so far, this is the flow's first gap. The counts are added in 64
    // bits so that the sum cannot wrap.
    count_gap(s, 2, gap, std::uint64_t{flow.pkts[0]} + flow.pkts[1] == 1);
    // With a limit of 5 s and packets at 0, 1 and 9 s, the 8 s gap closes an activity period of 1
    // s and opens the next at 9 s.
    if (gap > static_cast<std::uint64_t>(activity_gap)) {
        ++s.idle_count;
        add_to(s.idle_sum, gap);
        s.idle_max = std::max(s.idle_max, gap);
        // Measured from the old active_start, so it has to come before that is moved to this
        // packet.
        s.active_max = std::max(s.active_max, past<Sum>(latest, s.active_start));
        s.active_start = at;
    }
    // Its direction.
    if (!(s.bits[dir] & S::kSeen)) {
        open_direction(s, dir, p.ttl, at, p.size);
    } else {
        // The gap needs the direction's previous latest time, so it is counted before `last` moves
        // on. A late record counts as a gap of 0 and leaves `last` where it is.
        count_gap(s, dir, past<Sum>(at, s.last[dir]), flow.pkts[dir] == 1);
        s.last[dir] = std::max(s.last[dir], at);
    }
    count_packet(s, p.size, p.payload, p.header, p.flags, p.bits, p.window, p.mss, p.wscale, dir);
}
template void add(narrow_state&, const flow_record&, const packet&, int, std::int64_t);
template void add(wide_state&, const flow_record&, const packet&, int, std::int64_t);

void row(const flow_record& flow, const wide_state& s, std::vector<value>& out) {
    // The values are pushed in the order of columns[]; each branch below pushes as many as its
    // alternative, or the later values would shift.
    out.clear();
    const std::uint64_t n[2] = {flow.pkts[0], flow.pkts[1]};
    const std::uint64_t total = n[0] + n[1];
    // Packet sizes, each direction, then both.
    for (int d = 0; d < 2; ++d) {
        statistics(out, n[d], s.size_min[d], s.size_max[d], flow.bytes[d], s.size_sq[d]);
    }
    {
        std::uint32_t lowest = UINT32_MAX, highest = 0;
        for (int d = 0; d < 2; ++d) {
            // An empty direction still has size_min 0, which would become the minimum of both.
            if (n[d] == 0) continue;
            lowest = std::min(lowest, s.size_min[d]);
            highest = std::max(highest, s.size_max[d]);
        }
        u128 squares = s.size_sq[0];
        add_to(squares, s.size_sq[1]);
        statistics(out, total, lowest, highest, u128{flow.bytes[0]} + flow.bytes[1], squares);
    }
    // Gaps: the n - 1 of each direction's n packets, then the flow's.
    for (int d = 0; d < 2; ++d) {
        const std::uint64_t gaps = n[d] > 1 ? n[d] - 1 : 0;
        // The gaps need no running sum: each is how far the latest time moved, so they add up to
        // last - first. Times 0, 10, 5, 30 give gaps 10, 0, 20, together 30.
        statistics(out, gaps, s.iat_min[d], s.iat_max[d], span(s.last[d], s.first[d]), s.iat_sq[d]);
    }
    statistics(out, total > 1 ? total - 1 : 0, s.iat_min[2], s.iat_max[2],
               span(flow.last_seen, s.t0), s.iat_sq[2]);
    const bool tcp = flow.protocol == 6, ports = tcp || flow.protocol == 17;
    for (int d = 0; d < 2; ++d) out.push_back(ports ? integer(s.payload[d]) : null());
    for (int d = 0; d < 2; ++d) out.push_back(integer(s.header[d]));
    for (int d = 0; d < 2; ++d) out.push_back(tcp ? integer(s.payload_pkts[d]) : null());
    for (int d = 0; d < 2; ++d) {
        for (int k = 0; k < 8; ++k) out.push_back(tcp ? integer(s.flag_count[d][k]) : null());
    }
    for (int d = 0; d < 2; ++d) {
        out.push_back(s.bits[d] & wide_state::kWindow ? integer(s.init_window[d]) : null());
    }
    for (int d = 0; d < 2; ++d) {
        out.push_back(s.bits[d] & wide_state::kMss ? integer(s.syn_mss[d]) : null());
        out.push_back(s.bits[d] & wide_state::kWscale ? integer(s.syn_wscale[d]) : null());
    }
    for (int d = 0; d < 2; ++d) {
        out.push_back(s.bits[d] & wide_state::kSeen ? integer(s.first_ttl[d]) : null());
    }
    // Activity: the periods between idle gaps; the last one ends at the flow's latest time.
    const std::uint64_t whole = span(flow.last_seen, s.t0);
    const std::uint64_t last_active =
        whole > static_cast<std::uint64_t>(s.active_start) ? whole - s.active_start : 0;
    const std::uint64_t active_count = std::uint64_t{s.idle_count} + 1;
    // Continuing with packets at 0, 1, 9 and 12 s: 12 s less 8 s idle leaves 4 s in two periods, a
    // mean of 2 s, and the longest is the last, 3 s.
    const std::uint64_t active_sum = whole > s.idle_sum ? whole - s.idle_sum : 0;
    out.push_back(integer(active_count));
    out.push_back(real(static_cast<long double>(active_sum) / active_count));
    out.push_back(integer(std::max(s.active_max, last_active)));
    out.push_back(integer(s.idle_count));
    if (s.idle_count > 0) {
        out.push_back(real(static_cast<long double>(s.idle_sum) / s.idle_count));
        out.push_back(integer(s.idle_max));
    } else {
        out.push_back(null());
        out.push_back(null());
    }
}

first_packet first_packet_of(const packet& p, int dir) {
    // The timestamp is left out, since the flow record's first_seen holds it while the flow has
    // one packet.
    first_packet first;
    first.size = p.size;
    first.payload = p.payload;
    first.header = p.header;
    first.window = p.window;
    first.mss = p.mss;
    first.flags = p.flags;
    first.ttl = p.ttl;
    first.wscale = p.wscale;
    first.bits = p.bits;
    first.dir = static_cast<std::uint8_t>(dir);
    return first;
}

first_packet_log::~first_packet_log() {
    if (fd_ >= 0) ::close(fd_);
}

void first_packet_log::append(const first_packet& entry) {
    if (buffer_.size() == kBuffer) flush();
    if (buffer_.capacity() < kBuffer) buffer_.reserve(kBuffer);
    buffer_.push_back(entry);
}

void first_packet_log::flush() {
    if (buffer_.empty()) return;
    // Opened at the first flush, so a run of up to 4096 flows needs no file.
    if (fd_ < 0) fd_ = unlinked_temporary_file("first packets");
    write_all_at(fd_, buffer_.data(), buffer_.size() * sizeof(first_packet),
                 written_ * sizeof(first_packet), "first packets");
    // Moved on after the write, because at() takes written_ as the border between file and buffer.
    written_ += buffer_.size();
    buffer_.clear();
}

first_packet first_packet_log::at(std::uint64_t id) const {
    // Ids count from 1 and must not exceed size(). With 4096 entries written, id 4097 is
    // buffer_[0], while id 4096 is read at byte 4095 * 24 = 98280.
    const std::uint64_t k = id - 1;
    if (k >= written_) return buffer_[static_cast<std::size_t>(k - written_)];
    first_packet entry;
    read_all_at(fd_, &entry, sizeof entry, k * sizeof(first_packet), "first packets");
    return entry;
}

}  // namespace flow_features
