#include "store/label_statistics.h"

#include <algorithm>

#include "store/time_bins.h"

label_statistics::label_statistics(std::vector<std::string> names, std::int64_t bin_width)
    : names_(std::move(names)), width_(bin_width), totals_(names_.size()), hosts_(names_.size()) {}

label_statistics::bin& label_statistics::at(std::int64_t timestamp, label_id label) {
    const std::int64_t index = time_bins::bin_of(timestamp, width_);
    if (cached_ == nullptr || index != cached_index_) {
        cached_index_ = index;
        cached_ = &bins_[index];
        if (cached_->empty()) cached_->resize(names_.size());
    }
    return (*cached_)[label];
}

void label_statistics::record(const packet_view& view, label_id label) {
    const std::int64_t ts = view.timestamp.count();
    totals& t = totals_[label];
    ++t.packets;
    t.bytes += view.wire_length;
    t.first = t.first ? std::min(*t.first, ts) : ts;
    t.last = t.last ? std::max(*t.last, ts) : ts;
    bin& b = at(ts, label);
    ++b.packets;
    b.bytes += view.wire_length;
}

void label_statistics::add(const packet_view& view, label_id label) {
    record(view, label);
}

void label_statistics::add(const packet_view& view, label_id label, std::uint32_t src,
                           std::uint32_t dst, bool flow_started) {
    record(view, label);
    bin& b = (*cached_)[label];
    if (flow_started) {
        ++totals_[label].flows;
        ++b.flows_started;
    }
    // As the time bins count SYN packets: SYN without ACK.
    if (view.flow_transport() == packet_view::transport_kind::tcp &&
        (view.tcp_flags & (packet_view::kSyn | packet_view::kAck)) == packet_view::kSyn) {
        ++b.syn;
    }
    std::vector<bool>& seen = hosts_[label];
    const std::uint32_t most = std::max(src, dst);
    if (most >= seen.size()) seen.resize(std::max<std::size_t>(most + 1, seen.size() * 2));
    seen[src] = true;
    seen[dst] = true;
}

void label_statistics::finish() {
    for (std::size_t id = 0; id < names_.size(); ++id) {
        totals_[id].hosts =
            static_cast<std::uint64_t>(std::count(hosts_[id].begin(), hosts_[id].end(), true));
    }
    std::vector<std::vector<bool>>().swap(hosts_);
    cached_ = nullptr;
}

void label_statistics::for_each_bin(
    const std::function<void(std::int64_t, label_id, const bin&)>& visit) const {
    std::vector<std::int64_t> indexes;
    indexes.reserve(bins_.size());
    for (const auto& [index, counts] : bins_) indexes.push_back(index);
    std::sort(indexes.begin(), indexes.end());
    for (const std::int64_t index : indexes) {
        const std::vector<bin>& counts = bins_.at(index);
        const __int128 start = static_cast<__int128>(index) * width_;
        const std::int64_t start64 = start > INT64_MAX   ? INT64_MAX
                                     : start < INT64_MIN ? INT64_MIN
                                                         : static_cast<std::int64_t>(start);
        for (std::size_t id = 0; id < counts.size(); ++id) {
            if (counts[id].packets > 0) visit(start64, static_cast<label_id>(id), counts[id]);
        }
    }
}

std::size_t label_statistics::bin_rows() const {
    std::size_t rows = 0;
    for (const auto& [index, counts] : bins_) {
        for (const bin& b : counts) rows += b.packets > 0 ? 1 : 0;
    }
    return rows;
}
