/*
 * Sorts packets into time bins of one width and works out, for each bin, how many distinct
 * addresses sent and received and the entropy of both. Every packet goes through add(), which
 * updates the counters of its bin at once but only collects address counts as runs, moved to two
 * logs when a host changes bin. finish() merges these logs into the bins, so it must run once,
 * after the last add() and before the address figures are read. for_each() then walks the range
 * from first to last bin, gaps included.
 */
#include "store/time_bins.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace {

struct unit {
    const char* name;
    std::int64_t micros;
};
// Largest first, for width_text.
constexpr unit kUnits[] = {
    {"h", 3'600'000'000}, {"m", 60'000'000}, {"s", 1'000'000}, {"ms", 1'000}, {"us", 1}};

}  // namespace

// The text must be digits followed directly by a unit: "250ms" gives 250 * 1'000 = 250'000
// microseconds.
std::int64_t time_bins::parse_width(const std::string& text) {
    std::uint64_t number = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const auto [rest, ec] = std::from_chars(begin, end, number);
    if (ec == std::errc::result_out_of_range) {
        throw std::invalid_argument("bin width " + text + " is too large");
    }
    // Parsing into an unsigned number accepts no sign, so "-5s" ends here, as does an empty text.
    if (ec != std::errc() || rest == begin) {
        throw std::invalid_argument("bin width " + text +
                                    " is not a whole number with a unit (us, ms, s, m, h)");
    }
    // Everything after the digits must equal a unit, so "1.5s" leaves ".5s" and reaches the last
    // throw.
    const std::string name(rest, end);
    for (const unit& u : kUnits) {
        if (name != u.name) continue;
        if (number == 0) throw std::invalid_argument("bin width " + text + " is zero");
        // Dividing the limit instead of multiplying the number keeps the check itself from
        // overflowing; the largest width in hours is 2562047788h.
        if (number > static_cast<std::uint64_t>(INT64_MAX / u.micros)) {
            throw std::invalid_argument("bin width " + text + " is too large");
        }
        return static_cast<std::int64_t>(number) * u.micros;
    }
    throw std::invalid_argument("bin width " + text +
                                " has no unit of us, ms, s, m or h (for example 250ms)");
}

std::string time_bins::width_text(std::int64_t width) {
    // The first unit that divides the width evenly wins: 90'000'000 is no whole number of hours or
    // minutes and becomes "90s".
    for (const unit& u : kUnits) {
        if (width % u.micros == 0) return std::to_string(width / u.micros) + u.name;
    }
    return std::to_string(width) + "us";
}

std::int64_t time_bins::bin_of(std::int64_t timestamp, std::int64_t width) {
    std::int64_t q = timestamp / width;
    // Division truncates toward zero, so negative timestamps need rounding down: at width 1000, -1
    // belongs to bin -1, not 0, while -1000 divides evenly and stays in -1. Otherwise bin 0 would
    // cover twice the time.
    if (timestamp % width != 0 && timestamp < 0) --q;
    return q;
}

std::uint64_t time_bins::bin_count(std::int64_t first, std::int64_t last, std::int64_t width) {
    if (last < first) std::swap(first, last);
    // Both end bins count. At width 1 the full timestamp range has 2^64 bins, one more than the
    // result can hold, hence the 128-bit sum and the cap.
    const __int128 n = static_cast<__int128>(bin_of(last, width)) - bin_of(first, width) + 1;
    return n > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(n);
}

// Tries 1, 2, 5, 10, 20, 50 and so on, and takes the first width that fits: 0 to 999'999 with 1000
// bins gives 1000, as 500 would need 2000.
std::int64_t time_bins::default_width(std::int64_t first, std::int64_t last,
                                      std::uint64_t max_bins) {
    for (std::int64_t power = 1;; power *= 10) {
        for (const std::int64_t m : {1, 2, 5}) {
            const std::int64_t width = m * power;
            if (bin_count(first, last, width) <= max_bins) return width;
        }
        // Ends the search before power can overflow, even for a max_bins of 0, which no width
        // meets.
        if (power > INT64_MAX / 100) return 5 * power;
    }
}

time_bins::time_bins(std::int64_t width, bool checksums) : width_(width), checksums_(checksums) {}

time_bins::bin& time_bins::at(std::int64_t timestamp) {
    const std::int64_t index = bin_of(timestamp, width_);
    if (cached_ != nullptr && index == cached_index_) return *cached_;
    if (!any_) {
        any_ = true;
        // base_ stays at the bin of the first packet, while first_ can still move down when
        // earlier timestamps follow.
        first_ = last_ = base_ = index;
    }
    first_ = std::min(first_, index);
    last_ = std::max(last_, index);
    cached_index_ = index;
    cached_ = &bins_[index];
    return *cached_;
}

void time_bins::add(const packet_view& view, std::uint32_t src, std::uint32_t dst) {
    const std::int64_t ts = view.timestamp.count();
    bin& b = at(ts);
    ++b.packets;
    b.bytes += view.wire_length;
    // Compares with the packet just before, not the latest time so far: 10, 5, 7 counts one.
    if (ts < previous_) ++b.out_of_order;
    previous_ = ts;
    if (view.cut) ++b.cut;
    if (view.cause == packet_view::no_ip_cause::undecoded) ++b.undecoded;
    // Packets without an IP layer add nothing to the protocol, checksum or address figures.
    if (view.network == packet_view::network_kind::none) return;
    if (view.network == packet_view::network_kind::ipv4) {
        ++b.ipv4;
    } else {
        ++b.ipv6;
    }
    switch (view.ip_protocol) {
        case 6:
            ++b.tcp;
            break;
        case 17:
            ++b.udp;
            break;
        case 1:
        case 58:
            ++b.icmp;
            break;
        default:
            break;
    }
    if (view.flow_transport() == packet_view::transport_kind::tcp &&
        (view.tcp_flags & (packet_view::kSyn | packet_view::kAck)) == packet_view::kSyn) {
        ++b.syn;
    }
    if (view.checksum == packet_view::checksum_verdict::correct) ++b.checksum_correct;
    if (view.checksum == packet_view::checksum_verdict::incorrect) ++b.checksum_incorrect;
    // The bins of one capture are at most kMaxBins apart, so the offset fits 32 bits.
    const auto offset =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(cached_index_ - base_));
    const std::uint32_t most = std::max(src, dst);
    // This may move the runs, so references into them are taken only afterwards.
    if (most >= runs_.size()) runs_.resize(std::max<std::size_t>(most + 1, runs_.size() * 2));
    run& s = runs_[src];
    // A full counter also ends the run; the next one gets the same key and finish() adds them up.
    if (s.src_count != 0 && s.src_bin == offset && s.src_count != UINT32_MAX) {
        ++s.src_count;
    } else {
        // The key holds the bin offset above the host, so sorting the log brings equal pairs
        // together.
        if (s.src_count != 0)
            src_log_.push_back({std::uint64_t{s.src_bin} << 32 | src, s.src_count});
        s.src_bin = offset;
        s.src_count = 1;
    }
    run& d = runs_[dst];
    if (d.dst_count != 0 && d.dst_bin == offset && d.dst_count != UINT32_MAX) {
        ++d.dst_count;
    } else {
        if (d.dst_count != 0)
            dst_log_.push_back({std::uint64_t{d.dst_bin} << 32 | dst, d.dst_count});
        d.dst_bin = offset;
        d.dst_count = 1;
    }
}

void time_bins::flush_runs() {
    // Runs still open are in neither log yet, and each host's last one would be lost without this.
    for (std::uint32_t host = 0; host < runs_.size(); ++host) {
        const run& r = runs_[host];
        if (r.src_count != 0)
            src_log_.push_back({std::uint64_t{r.src_bin} << 32 | host, r.src_count});
        if (r.dst_count != 0)
            dst_log_.push_back({std::uint64_t{r.dst_bin} << 32 | host, r.dst_count});
    }
    std::vector<run>().swap(runs_);
}

void time_bins::finish() {
    // Sum of c * log2(c) over each bin's addresses; the entropy of n packets is then
    // log2(n) - sum / n.
    struct sums {
        double src = 0, dst = 0;
    };
    flush_runs();
    std::unordered_map<std::int64_t, sums> s;
    auto settle = [&](std::vector<logged_run>& log, bool source) {
        std::sort(log.begin(), log.end(),
                  [](const logged_run& a, const logged_run& b) { return a.key < b.key; });
        for (std::size_t i = 0; i < log.size();) {
            const std::uint64_t key = log[i].key;
            double c = 0;
            // A host that left a bin and came back has several entries for it; they must become
            // one count before it is tallied as one address.
            for (; i < log.size() && log[i].key == key; ++i) c += log[i].count;
            const std::int64_t index =
                base_ + static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32));
            bin& b = bins_[index];
            if (source) {
                ++b.sources;
                // Two sources with 2 packets each sum to 2 + 2 = 4, so the entropy is log2(4) - 4
                // / 4 = 1 bit.
                s[index].src += c * std::log2(c);
            } else {
                ++b.destinations;
                s[index].dst += c * std::log2(c);
            }
        }
        std::vector<logged_run>().swap(log);
    };
    settle(src_log_, true);
    settle(dst_log_, false);
    for (auto& [index, b] : bins_) {
        const double n = static_cast<double>(b.ipv4 + b.ipv6);
        if (n == 0) continue;
        const sums& t = s[index];
        // Rounding can take an entropy of 0 a hair below it.
        b.src_entropy = std::max(0.0, std::log2(n) - t.src / n);
        b.dst_entropy = std::max(0.0, std::log2(n) - t.dst / n);
    }
    cached_ = nullptr;
}

void time_bins::for_each(const std::function<void(std::int64_t, const bin&)>& visit) const {
    if (!any_) return;
    const bin empty;
    for (std::int64_t index = first_;; ++index) {
        const auto it = bins_.find(index);
        // The start saturates for bins at the end of the timestamp range.
        const __int128 start = static_cast<__int128>(index) * width_;
        const std::int64_t start64 = start > INT64_MAX   ? INT64_MAX
                                     : start < INT64_MIN ? INT64_MIN
                                                         : static_cast<std::int64_t>(start);
        visit(start64, it == bins_.end() ? empty : it->second);
        // Testing after the visit avoids stepping past last_, which could overflow at the largest
        // index.
        if (index == last_) break;
    }
}
