#include "store/flow_table.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "store/hash_mix.h"

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

bool ports_are_endpoints(std::uint8_t protocol) {
    return protocol == kTcp || protocol == kUdp;
}

// The same value for both directions of a flow.
std::uint64_t flow_hash(std::uint32_t src, std::uint32_t dst, std::uint16_t sp, std::uint16_t dp,
                        std::uint8_t protocol, bool endpoints, std::uint32_t tunnel) {
    // Each end as one word, in either order; ICMP's type and code belong to no end.
    std::uint64_t lo, hi, rest = protocol ^ std::uint64_t{tunnel} << 40;
    if (endpoints) {
        const std::uint64_t e1 = std::uint64_t{src} << 16 | sp, e2 = std::uint64_t{dst} << 16 | dp;
        lo = std::min(e1, e2);
        hi = std::max(e1, e2);
    } else {
        lo = std::min(src, dst);
        hi = std::max(src, dst);
        rest |= std::uint64_t{sp} << 8 | std::uint64_t{dp} << 24;
    }
    // Runs once a packet: two multiplies and a fold.
    std::uint64_t h = (lo * 0x9e3779b97f4a7c15ULL + hi) * 0xff51afd7ed558ccdULL ^ rest;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 32);
}

std::uint64_t flow_hash(const flow_table::flow& f) {
    return flow_hash(f.src, f.dst, f.sport, f.dport, f.protocol, ports_are_endpoints(f.protocol),
                     f.tunnel);
}

// Where the scratch file of ended flows goes, as its errors name it.
std::string scratch_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string scratch_error(const char* what) {
    return std::string(what) + " the scratch file of ended flows in " + scratch_directory() +
           " (TMPDIR names another): " + std::strerror(errno);
}

// The scratch file of ended flows: created in the temporary directory and unlinked at
// once, so that nothing is left behind whatever happens to the run.
std::FILE* open_scratch() {
    std::string path = scratch_directory() + "/pcapstats-flows-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        throw std::runtime_error(scratch_error("cannot create"));
    }
    ::unlink(path.c_str());
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        ::close(fd);
        throw std::runtime_error("cannot open the scratch file of ended flows");
    }
    return file;
}

}  // namespace

const char* flow_table::reason_text(end_reason r) {
    switch (r) {
        case end_reason::idle:
            return "idle";
        case end_reason::active:
            return "active";
        case end_reason::fin:
            return "fin";
        case end_reason::rst:
            return "rst";
        case end_reason::end:
        case end_reason::none:
            break;
    }
    return "end";
}

std::size_t flow_table::fragment_hash::operator()(const fragment_key& k) const {
    return hash_mix((std::uint64_t{k.src} << 32 | k.dst) ^
                    hash_mix(std::uint64_t{k.ident} << 8 | k.protocol) ^ k.tunnel);
}

flow_table::flow_table(timeouts t) : timeouts_(t) {}

flow_table::~flow_table() {
    if (scratch_ != nullptr) std::fclose(scratch_);
}

void flow_table::grow_index() {
    rebuild_index(index_.empty() ? 256 : index_.size() * 2);
}

void flow_table::rebuild_index(std::size_t capacity) {
    std::vector<std::uint32_t> index(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t k = 0; k < pool_.size(); ++k) {
        if (pool_[k].id == 0) continue;
        std::size_t i = flow_hash(pool_[k]) & mask;
        while (index[i] != 0) i = (i + 1) & mask;
        index[i] = static_cast<std::uint32_t>(k + 1);
    }
    index_.swap(index);
}

std::uint32_t flow_table::allocate() {
    if (!free_.empty()) {
        const std::uint32_t i = free_.back();
        free_.pop_back();
        return i;
    }
    pool_.emplace_back();
    return static_cast<std::uint32_t>(pool_.size() - 1);
}

std::uint32_t flow_table::find_or_place(std::uint32_t src, std::uint32_t dst, std::uint16_t sp,
                                        std::uint16_t dp, std::uint8_t protocol, bool endpoints,
                                        std::uint32_t tunnel, bool& found) {
    if ((live_ + 1) * 2 > index_.size()) grow_index();
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = flow_hash(src, dst, sp, dp, protocol, endpoints, tunnel) & mask;;
         i = (i + 1) & mask) {
        const std::uint32_t slot = index_[i];
        if (slot == 0) {
            const std::uint32_t k = allocate();
            index_[i] = k + 1;
            ++live_;
            found = false;
            return k;
        }
        const flow& f = pool_[slot - 1];
        if (f.protocol != protocol || f.tunnel != tunnel) continue;
        const bool forward = f.src == src && f.dst == dst && f.sport == sp && f.dport == dp;
        const bool backward =
            f.src == dst && f.dst == src &&
            (endpoints ? f.sport == dp && f.dport == sp : f.sport == sp && f.dport == dp);
        if (forward || backward) {
            found = true;
            return slot - 1;
        }
    }
}

void flow_table::start(flow& f, std::uint32_t src, std::uint32_t dst, std::uint16_t sp,
                       std::uint16_t dp, std::uint8_t protocol, std::uint32_t tunnel) {
    f = flow{};
    f.tunnel = tunnel;
    f.id = next_id_++;
    f.src = src;
    f.dst = dst;
    f.sport = sp;
    f.dport = dp;
    f.protocol = protocol;
}

void flow_table::spill(const flow& f) {
    if (scratch_ == nullptr) scratch_ = open_scratch();
    if (std::fwrite(&f, sizeof f, 1, scratch_) != 1) {
        throw std::runtime_error(scratch_error("cannot write"));
    }
    ++spilled_;
}

bool flow_table::add(const packet_view& view, std::uint32_t src, std::uint32_t dst,
                     std::uint32_t tunnel, std::uint16_t label) {
    const std::int64_t ts = view.timestamp.count();
    if (ts > latest_) {
        latest_ = ts;
        if (ts >= next_sweep_) {
            if (next_sweep_ != INT64_MIN) sweep();
            next_sweep_ = ts + std::max<std::int64_t>(timeouts_.idle / 2, 1);
        }
    }
    const std::uint8_t protocol = view.ip_protocol;
    std::uint16_t sp = 0, dp = 0;
    const packet_view::transport_kind transport = view.flow_transport();
    switch (transport) {
        case packet_view::transport_kind::tcp:
        case packet_view::transport_kind::udp:
            sp = view.sport;
            dp = view.dport;
            break;
        case packet_view::transport_kind::icmp:
        case packet_view::transport_kind::icmpv6:
            sp = view.icmp_type;
            dp = view.icmp_code;
            break;
        default:
            break;
    }
    const bool tcp = transport == packet_view::transport_kind::tcp;
    const bool ports = tcp || transport == packet_view::transport_kind::udp;
    const bool endpoints = ports_are_endpoints(protocol);

    // A later fragment has no ports: it goes with its datagram's first fragment.
    std::uint32_t index = 0;
    bool found = false;
    bool by_fragment = false;
    const fragment_key fkey{src, dst, view.fragment_id, tunnel, protocol};
    if (view.fragment && !view.first_fragment) {
        const auto it = fragments_.find(fkey);
        if (it != fragments_.end() && pool_[it->second.index].id == it->second.id) {
            index = it->second.index;
            found = true;
            by_fragment = true;
        }
    }
    if (!found) index = find_or_place(src, dst, sp, dp, protocol, endpoints, tunnel, found);

    bool started = false;
    flow* f = &pool_[index];
    if (!found) {
        start(*f, src, dst, sp, dp, protocol, tunnel);
        started = true;
    } else if (!by_fragment) {
        // (A fragment always joins its datagram: its pieces follow one another closely.)
        const std::int64_t gap = ts - f->last_seen;
        bool ends = false;
        if (f->reason == end_reason::fin || f->reason == end_reason::rst) {
            // A last ACK or a repeated FIN stays with the flow it closes; a SYN begins anew.
            ends = !tcp || (view.tcp_flags & packet_view::kSyn) != 0 || gap > timeouts_.idle;
        } else if (gap > timeouts_.idle) {
            f->reason = end_reason::idle;
            ends = true;
        } else if (ts - f->first_seen > timeouts_.active) {
            f->reason = end_reason::active;
            ends = true;
        }
        if (ends) {
            spill(*f);
            start(*f, src, dst, sp, dp, protocol, tunnel);
            started = true;
        }
    }
    if (started) {
        f->first_seen = ts;
        f->last_seen = ts;
        f->label = label;
    } else {
        if (f->label != label) f->marks |= flow::kLabelMixed;
        f->first_seen = std::min(f->first_seen, ts);
        f->last_seen = std::max(f->last_seen, ts);
    }
    const bool forward = f->src == src && f->dst == dst &&
                         (by_fragment || !endpoints || (f->sport == sp && f->dport == dp));
    const int dir = forward ? 0 : 1;
    if (f->pkts[dir] == UINT32_MAX) {
        // Rather than a count that wraps: the flow ends, and this packet begins the next.
        f->reason = end_reason::active;
        spill(*f);
        start(*f, f->src, f->dst, f->sport, f->dport, protocol, tunnel);
        f->first_seen = f->last_seen = ts;
        f->label = label;
        started = true;
    }
    ++f->pkts[dir];
    if (ports) {
        f->marks |= flow::kPorts;
    }
    f->bytes[dir] += view.wire_length;
    if (tcp) {
        const std::uint8_t flags = view.tcp_flags;
        f->flags[dir] |= flags;
        if (flags & packet_view::kSyn) ++f->syn;
        if (flags & packet_view::kFin) {
            ++f->fin;
            f->marks |= dir == 0 ? flow::kFinForward : flow::kFinBackward;
        }
        if (flags & packet_view::kRst) ++f->rst;
        if (f->reason == end_reason::none) {
            if (flags & packet_view::kRst) {
                f->reason = end_reason::rst;
            } else if ((f->marks & (flow::kFinForward | flow::kFinBackward)) ==
                       (flow::kFinForward | flow::kFinBackward)) {
                f->reason = end_reason::fin;
            }
        }
    }
    if (view.fragment && view.first_fragment) {
        fragments_[fkey] = {index, f->id, ts};
    }
    return started;
}

void flow_table::sweep() {
    // Only flows silent for twice the idle timeout go: a record out of time order can
    // still join a flow within the timeout of its last packet.
    const std::int64_t horizon = timeouts_.idle > INT64_MAX / 2 ? INT64_MAX : timeouts_.idle * 2;
    std::size_t freed = 0;
    for (std::uint32_t k = 0; k < pool_.size(); ++k) {
        flow& f = pool_[k];
        if (f.id == 0 || latest_ - f.last_seen <= horizon) continue;
        if (f.reason == end_reason::none) f.reason = end_reason::idle;
        spill(f);
        f.id = 0;
        free_.push_back(k);
        --live_;
        ++freed;
    }
    for (auto it = fragments_.begin(); it != fragments_.end();) {
        const bool gone = pool_[it->second.index].id != it->second.id ||
                          latest_ - it->second.timestamp > timeouts_.idle;
        it = gone ? fragments_.erase(it) : std::next(it);
    }
    if (freed == 0) return;
    // Give back the places of the flows gone once most of the pool is free.
    if (live_ * 4 < pool_.size()) {
        std::vector<std::uint32_t> moved(pool_.size(), UINT32_MAX);
        std::size_t to = 0;
        for (std::size_t k = 0; k < pool_.size(); ++k) {
            if (pool_[k].id == 0) continue;
            moved[k] = static_cast<std::uint32_t>(to);
            pool_[to++] = pool_[k];
        }
        pool_.resize(to);
        pool_.shrink_to_fit();
        free_.clear();
        free_.shrink_to_fit();
        for (auto& [key, entry] : fragments_) entry.index = moved[entry.index];
    }
    std::size_t capacity = 256;
    while (capacity < (live_ + 1) * 2) capacity *= 2;
    rebuild_index(capacity);
}

void flow_table::finish() {
    if (finished_) return;
    finished_ = true;
    // The flows still alive go to the scratch file as well, so that their memory is free
    // while the tables are written.
    for (flow& f : pool_) {
        if (f.id == 0) continue;
        if (f.reason == end_reason::none) {
            f.reason = latest_ - f.last_seen > timeouts_.idle ? end_reason::idle : end_reason::end;
        }
        spill(f);
    }
    std::vector<flow>().swap(pool_);
    live_ = 0;
    std::vector<std::uint32_t>().swap(index_);
    std::vector<std::uint32_t>().swap(free_);
    fragments_.clear();
    if (scratch_ != nullptr && std::fflush(scratch_) != 0) {
        throw std::runtime_error(scratch_error("cannot write"));
    }
}

void flow_table::for_each(const std::function<void(const flow&)>& visit) const {
    if (scratch_ != nullptr) {
        std::rewind(scratch_);
        std::vector<flow> chunk(4096);
        std::uint64_t left = spilled_;
        while (left > 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            if (std::fread(chunk.data(), sizeof(flow), want, scratch_) != want) {
                throw std::runtime_error("cannot read back the scratch file of ended flows");
            }
            for (std::size_t i = 0; i < want; ++i) visit(chunk[i]);
            left -= want;
        }
    }
}
