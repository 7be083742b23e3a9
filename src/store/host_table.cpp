#include "store/host_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "store/hash_mix.h"

namespace {

// The address as two words, IPv4 in the low bytes of the first.
struct words {
    std::uint64_t lo = 0, hi = 0;
};

words words_of(const std::array<std::uint8_t, 16>& a) {
    words w;
    std::memcpy(&w.lo, a.data(), 8);
    std::memcpy(&w.hi, a.data() + 8, 8);
    return w;
}

// Runs once or twice a packet: one multiply and a fold, enough for a half-empty table.
std::uint64_t address_hash(words w, bool ipv6) {
    std::uint64_t h =
        (w.lo ^ (w.hi * 0x9e3779b97f4a7c15ULL) ^ (ipv6 ? 1 : 0)) * 0xff51afd7ed558ccdULL;
    // A product's low bits depend only on the low bits of its factors, so the high half is folded
    // down to where the mask looks.
    return h ^ (h >> 32);
}

}  // namespace

host_table::id host_table::intern(const std::array<std::uint8_t, 16>& address,
                                  packet_view::network_kind kind) {
    const bool ipv6 = kind == packet_view::network_kind::ipv6;
    // Growing before the probe keeps an empty slot, which ends the loop below: with 256 slots the
    // 128th host still fits, and the next call doubles the index.
    if ((hosts_.size() + 1) * 2 > index_.size()) grow_index();
    words key = words_of(address);
    if (!ipv6) {
        key.lo &= 0xffffffffULL;  // the view's bytes past an IPv4 address are not its own
        key.hi = 0;
    }
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = address_hash(key, ipv6) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = index_[i];
        if (slot == 0) {
            const id fresh = static_cast<id>(hosts_.size());
            host h;
            std::memcpy(h.address.data(), &key.lo, 8);
            std::memcpy(h.address.data() + 8, &key.hi, 8);
            h.ipv6 = ipv6;
            hosts_.push_back(h);
            index_[i] = fresh + 1;
            return fresh;
        }
        const host& h = hosts_[slot - 1];
        const words w = words_of(h.address);
        if (w.lo == key.lo && w.hi == key.hi && h.ipv6 == ipv6) return slot - 1;
    }
}

void host_table::grow_index() {
    std::vector<std::uint32_t> index(index_.empty() ? 256 : index_.size() * 2, 0);
    const std::size_t mask = index.size() - 1;
    for (std::size_t k = 0; k < hosts_.size(); ++k) {
        // Stored addresses were already masked by intern, so they hash as their keys did.
        std::size_t i = address_hash(words_of(hosts_[k].address), hosts_[k].ipv6) & mask;
        while (index[i] != 0) i = (i + 1) & mask;
        index[i] = static_cast<std::uint32_t>(k + 1);
    }
    index_.swap(index);
}

host_table::firsts host_table::count(id src, id dst, std::uint32_t bytes, std::int64_t timestamp) {
    host& s = hosts_[src];
    const bool first_sent = s.pkts_sent == 0;
    // Taken before the increments: a new host's first_seen of 0 would otherwise win the min. When
    // src equals dst, d_new is false because the packet is already counted as sent.
    const bool s_new = first_sent && s.pkts_received == 0;
    ++s.pkts_sent;
    s.bytes_sent += bytes;
    s.first_seen = s_new ? timestamp : std::min(s.first_seen, timestamp);
    s.last_seen = s_new ? timestamp : std::max(s.last_seen, timestamp);
    host& d = hosts_[dst];
    const bool first_received = d.pkts_received == 0;
    const bool d_new = first_received && d.pkts_sent == 0;
    ++d.pkts_received;
    d.bytes_received += bytes;
    d.first_seen = d_new ? timestamp : std::min(d.first_seen, timestamp);
    d.last_seen = d_new ? timestamp : std::max(d.last_seen, timestamp);
    return {first_sent, first_received};
}

namespace {

// 64-bit keys gathered from a stream, sorted and made unique whenever they have doubled
// since the last time: about as many entries as there are distinct keys.
class distinct_keys {
  public:
    void add(std::uint64_t key) {
        keys_.push_back(key);
        if (keys_.size() >= std::max<std::size_t>(2 * settled_, 4096)) settle();
    }
    const std::vector<std::uint64_t>& settle() {
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
        settled_ = keys_.size();
        return keys_;
    }

  private:
    std::vector<std::uint64_t> keys_;
    std::size_t settled_ = 0;
};

}  // namespace

void host_table::count_peers_and_ports(const flow_table& flows) {
    // The ports a host sent to as (host, UDP bit, port, initiated bit), the last bit set for
    // the flows it initiated: sorted, the entries of one port lie together, so that one set
    // gives both the ports it sent to and those it contacted.
    distinct_keys pairs, contacted, ports;
    flows.for_each([&](const flow_table::flow& f) {
        pairs.add(std::uint64_t{std::min(f.src, f.dst)} << 32 | std::max(f.src, f.dst));
        contacted.add(std::uint64_t{f.src} << 32 | f.dst);
        if (!f.has_ports()) return;
        const std::uint64_t udp = f.protocol == 17 ? std::uint64_t{1} << 17 : 0;
        ports.add(std::uint64_t{f.src} << 32 | udp | std::uint64_t{f.dst_port()} << 1 | 1);
        if (f.pkts[1] > 0) {
            ports.add(std::uint64_t{f.dst} << 32 | udp | std::uint64_t{f.src_port()} << 1);
        }
    });
    reach_.assign(hosts_.size(), reach{});
    for (const std::uint64_t pair : pairs.settle()) {
        const auto lo = static_cast<id>(pair >> 32), hi = static_cast<id>(pair);
        ++reach_[lo].peers;
        if (hi != lo) ++reach_[hi].peers;
    }
    for (const std::uint64_t pair : contacted.settle()) {
        ++reach_[static_cast<id>(pair >> 32)].hosts_contacted;
    }
    std::uint64_t previous = UINT64_MAX;
    for (const std::uint64_t port : ports.settle()) {
        reach& r = reach_[static_cast<id>(port >> 32)];
        if (port >> 1 != previous) ++r.dst_ports;
        if (port & 1) ++r.ports_contacted;
        previous = port >> 1;
    }
}

std::string host_table::text(id i) const {
    const host& h = hosts_[i];
    if (!h.ipv6) {
        // By hand: inet_ntop writes IPv4 through sprintf, which cost more than the rest of a
        // row of the hosts and flows tables, two or three texts a row.
        char buffer[15];
        char* out = buffer;
        for (std::size_t k = 0; k < 4; ++k) {
            if (k > 0) *out++ = '.';
            unsigned value = h.address[k];
            if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
            if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
            *out++ = static_cast<char>('0' + value % 10);
        }
        return std::string(buffer, out);
    }
    char buffer[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET6, h.address.data(), buffer, sizeof buffer);
    return buffer;
}

void host_table::end_pass() {
    std::vector<std::uint32_t>().swap(index_);
}
