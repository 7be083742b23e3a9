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
    return h ^ (h >> 32);
}

}  // namespace

host_table::id host_table::intern(const std::array<std::uint8_t, 16>& address,
                                  packet_view::network_kind kind) {
    const bool ipv6 = kind == packet_view::network_kind::ipv6;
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
        std::size_t i = address_hash(words_of(hosts_[k].address), hosts_[k].ipv6) & mask;
        while (index[i] != 0) i = (i + 1) & mask;
        index[i] = static_cast<std::uint32_t>(k + 1);
    }
    index_.swap(index);
}

host_table::firsts host_table::count(id src, id dst, std::uint32_t bytes, std::int64_t timestamp) {
    host& s = hosts_[src];
    const bool first_sent = s.pkts_sent == 0;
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

void host_table::count_peers_and_ports(const flow_table& flows) {
    std::vector<std::uint64_t> pairs;
    std::vector<std::uint64_t> ports;
    pairs.reserve(static_cast<std::size_t>(flows.flows()));
    flows.for_each([&](const flow_table::flow& f) {
        pairs.push_back(std::uint64_t{std::min(f.src, f.dst)} << 32 | std::max(f.src, f.dst));
        if (!f.has_ports()) return;
        const std::uint64_t udp = f.protocol == 17 ? std::uint64_t{1} << 16 : 0;
        ports.push_back(std::uint64_t{f.src} << 32 | udp | f.dport);
        if (f.pkts[1] > 0) ports.push_back(std::uint64_t{f.dst} << 32 | udp | f.sport);
    });
    reach_.assign(hosts_.size(), reach{});
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (const std::uint64_t pair : pairs) {
        const auto lo = static_cast<id>(pair >> 32), hi = static_cast<id>(pair);
        ++reach_[lo].peers;
        if (hi != lo) ++reach_[hi].peers;
    }
    std::vector<std::uint64_t>().swap(pairs);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    for (const std::uint64_t port : ports) ++reach_[static_cast<id>(port >> 32)].dst_ports;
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
