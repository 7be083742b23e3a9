// Fixed-width time bins: each record counts in the bin of its own timestamp, the bins
// aligned to multiples of the width since the epoch, so that two captures binned alike
// line up by time. Every bin from the earliest record's to the latest's is reported,
// empty ones as zeros.
#ifndef PCAPSTATS_TIME_BINS_H
#define PCAPSTATS_TIME_BINS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/packet_view.h"

// A bin width that makes too many bins; what() says how many and a width that fits.
class bin_width_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class time_bins {
  public:
    // More bins than this are refused before the pass.
    static constexpr std::uint64_t kMaxBins = 10'000'000;
    // The default width gives at most this many.
    static constexpr std::uint64_t kDefaultBins = 1000;

    // "250ms", "1s", "2m" ("us", "ms", "s", "m", "h") in microseconds; throws
    // std::invalid_argument naming what is wrong.
    static std::int64_t parse_width(const std::string& text);
    // A width in the largest unit that divides it: "250ms", "2h", "7us".
    static std::string width_text(std::int64_t width);
    // How many bins of `width` hold the timestamps from `first` to `last`.
    static std::uint64_t bin_count(std::int64_t first, std::int64_t last, std::int64_t width);
    // The smallest of 1, 2 and 5 x 10^k microseconds that gives at most `max_bins` bins.
    static std::int64_t default_width(std::int64_t first, std::int64_t last,
                                      std::uint64_t max_bins = kDefaultBins);
    // The bin that holds `timestamp`: floor(timestamp / width).
    static std::int64_t bin_of(std::int64_t timestamp, std::int64_t width);

    struct bin {
        std::uint64_t packets = 0, bytes = 0;
        std::uint64_t ipv4 = 0, ipv6 = 0, tcp = 0, udp = 0, icmp = 0, syn = 0;
        std::uint64_t sources = 0, destinations = 0, new_sources = 0, new_destinations = 0;
        std::uint64_t flows_started = 0, out_of_order = 0, cut = 0, undecoded = 0;
        std::uint64_t checksum_correct = 0, checksum_incorrect = 0;
        // Shannon entropy in bits of the bin's IP packets by source and by destination;
        // none without IP packets.
        std::optional<double> src_entropy, dst_entropy;
    };

    time_bins(std::int64_t width, bool checksums);
    std::int64_t width() const { return width_; }
    bool checksums() const { return checksums_; }

    // One record; `src` and `dst` are its host ids when it has an IP layer.
    void add(const packet_view& view, std::uint32_t src, std::uint32_t dst);
    // Events of the other tables, in the bin of `timestamp`.
    void flow_started(std::int64_t timestamp) { at(timestamp).flows_started++; }
    void new_source(std::int64_t timestamp) { at(timestamp).new_sources++; }
    void new_destination(std::int64_t timestamp) { at(timestamp).new_destinations++; }

    // Settles the distinct counts and entropies, and frees what only the pass needs.
    void finish();

    // Every bin from the earliest record's to the latest's, with its start in
    // microseconds since the epoch, after finish(). Nothing without records.
    void for_each(const std::function<void(std::int64_t start, const bin&)>& visit) const;
    std::uint64_t size() const { return any_ ? static_cast<std::uint64_t>(last_ - first_) + 1 : 0; }

  private:
    bin& at(std::int64_t timestamp);

    std::int64_t width_;
    bool checksums_;
    std::unordered_map<std::int64_t, bin> bins_;
    std::int64_t cached_index_ = 0;
    bin* cached_ = nullptr;
    bool any_ = false;
    std::int64_t first_ = 0, last_ = 0;  // bin indexes
    std::int64_t base_ = 0;              // the first record's bin: pair keys are relative
    std::int64_t previous_ = INT64_MIN;  // the timestamp of the record before
    // Each host's packets in the bin it was last seen in, as source and as destination:
    // most packets of a host fall in the bin of its packet before, and so cost no lookup.
    struct run {
        std::uint32_t src_bin = 0, src_count = 0, dst_bin = 0, dst_count = 0;
    };
    std::vector<run> runs_;
    // The runs a host left for another bin, as (bin offset, host, packets); the runs of one
    // bin and host are added up when the bins are settled, whatever order they came in.
    struct __attribute__((packed, aligned(4))) logged_run {
        std::uint64_t key;  // bin offset << 32 | host
        std::uint32_t count;
    };
    std::vector<logged_run> src_log_, dst_log_;
    void flush_runs();
};

#endif  // PCAPSTATS_TIME_BINS_H
