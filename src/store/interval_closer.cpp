#include "store/interval_closer.h"

#include <algorithm>
#include <cstring>

#include "store/entropy_sum.h"

namespace {

// The end of the run of entries equal to v[i], byte for byte, from i on.
template <class T>
std::size_t runEnd(const std::vector<T>& v, std::size_t i) {
    std::size_t j = i + 1;
    while (j < v.size() && std::memcmp(&v[j], &v[i], sizeof(T)) == 0) ++j;
    return j;
}

// Packets of a list from the one closest to `start` to the end, as
// size - closest_index(start). `count` is the list's size and `latest`, `position` its
// latest timestamp and the first position that holds it: when no entry is after `start`,
// that entry is the closest one (the lowest position among equals), and the list need not
// be read.
std::int64_t countSince(const timestamp_list& timestamps, long count,
                        std::chrono::microseconds latest, long position,
                        std::chrono::microseconds start) {
    if (count == 0) return 0;
    if (latest <= start) return count - position;
    return static_cast<std::int64_t>(timestamps.size() - timestamps.closest_index(start));
}
std::int64_t sentSince(const entry_ipStat& e, const host_timestamps& t,
                       std::chrono::microseconds start) {
    return countSince(t.sent, e.pkts_sent, e.latestSent, e.latestSentPosition, start);
}
std::int64_t receivedSince(const entry_ipStat& e, const host_timestamps& t,
                           std::chrono::microseconds start) {
    return countSince(t.received, e.pkts_received, e.latestReceived, e.latestReceivedPosition,
                      start);
}

}  // namespace

close_totals close_totals::operator-(const close_totals& earlier) const {
    close_totals d;
    d.packets = packets - earlier.packets;
    d.bytes = bytes - earlier.bytes;
    d.payloads = payloads - earlier.payloads;
    d.incorrectChecksums = incorrectChecksums - earlier.incorrectChecksums;
    d.correctChecksums = correctChecksums - earlier.correctChecksums;
    d.invalidToS = invalidToS - earlier.invalidToS;
    d.validToS = validToS - earlier.validToS;
    d.hosts = hosts - earlier.hosts;
    d.ttlValues = ttlValues - earlier.ttlValues;
    d.winValues = winValues - earlier.winValues;
    d.tosValues = tosValues - earlier.tosValues;
    d.mssValues = mssValues - earlier.mssValues;
    return d;
}

std::pair<std::int64_t, std::int64_t> interval_closer::walkHost(address_ids::id address,
                                                                std::size_t position,
                                                                const close_request& request,
                                                                close_hosts& hosts) {
    const bool intervalEntropies = request.intervalEntropies;
    const bool cumulativeEntropies = request.cumulativeEntropies;
    const std::chrono::microseconds start = request.start;
    entry_ipStat& e = hosts.records[address];
    std::pair<std::int64_t, std::int64_t> beyondTails{0, 0};
    close_counts counts;  // the ones this walk does not sum stay 0
    if (request.rateInterval || intervalEntropies) {
        const host_timestamps& t = hosts.times[address];
        const std::int64_t sent = sentSince(e, t, start);
        beyondTails.first = sent - (e.pkts_sent - e.latestSentPosition);
        if (request.rateInterval) {
            const float rate =
                static_cast<float>(sent) * 1000000.0f / static_cast<float>(*request.rateInterval);
            if (rate > e.max_pkt_rate || e.max_pkt_rate == 0) e.max_pkt_rate = rate;
            // A stored 0 means no rate yet.
            if (e.min_pkt_rate > rate || e.min_pkt_rate == 0) e.min_pkt_rate = rate;
        }
        if (intervalEntropies) {
            const std::int64_t received = receivedSince(e, t, start);
            beyondTails.second = received - (e.pkts_received - e.latestReceivedPosition);
            counts.sent = sent;
            counts.received = received;
        }
    }
    if (cumulativeEntropies) {
        counts.totalSent = e.pkts_sent;
        counts.totalReceived = e.pkts_received;
    }
    if (intervalEntropies || cumulativeEntropies) {
        close_entry& c = closeColumns[position];
        if (counts.sent < kCountedAside && counts.received < kCountedAside &&
            counts.totalSent < kCountedAside && counts.totalReceived < kCountedAside) {
            c.sent = static_cast<std::uint16_t>(counts.sent);
            c.received = static_cast<std::uint16_t>(counts.received);
            c.totalSent = static_cast<std::uint16_t>(counts.totalSent);
            c.totalReceived = static_cast<std::uint16_t>(counts.totalReceived);
            if (!wideCounts.empty()) wideCounts.erase(address);
        } else {
            c = close_entry{kCountedAside, kCountedAside, kCountedAside, kCountedAside};
            wideCounts[address] = counts;
        }
    }
    return beyondTails;
}

close_entropies interval_closer::walk(const close_request& request, close_hosts hosts) {
    const bool intervalEntropies = request.intervalEntropies;
    const bool cumulativeEntropies = request.cumulativeEntropies;
    text_map_order& hostOrder = hosts.order;
    const std::vector<address_ids::id>& hostList = hostOrder.list();
    const std::size_t n = hostList.size();
    close_kind kind;
    kind.made = true;
    kind.rates = request.rateInterval.has_value();
    kind.interval = request.rateInterval.value_or(0);
    kind.intervalEntropies = intervalEntropies;
    kind.cumulativeEntropies = cumulativeEntropies;
    kind.generation = hostOrder.generation();
    std::vector<close_entry>& columns = closeColumns;
    const bool used = intervalEntropies || cumulativeEntropies;
    const std::vector<address_ids::id>& added = hostOrder.added();
    // A list spliced more than once since the last walk is walked whole.
    const bool everyHost = !(kind == lastKind) || (used && columns.size() + added.size() != n);
    lastKind = kind;
    if (!used || everyHost) wideCounts.clear();
    if (!used) {
        std::vector<close_entry>().swap(columns);
    } else if (everyHost) {
        columns.assign(n, close_entry{});
    } else if (!added.empty()) {
        // The new hosts go in between, the others keep their order: each stretch moves
        // back by the new entries before it, from the last one on.
        std::size_t from = columns.size();
        // Growing by a quarter, not doubling.
        if (columns.capacity() < n) columns.reserve(n + n / 4);
        columns.resize(n);
        std::size_t to = n;
        for (std::size_t k = added.size(); k-- > 0;) {
            const std::size_t stretch = to - added[k] - 1;
            std::copy_backward(columns.begin() + static_cast<std::ptrdiff_t>(from - stretch),
                               columns.begin() + static_cast<std::ptrdiff_t>(from),
                               columns.begin() + static_cast<std::ptrdiff_t>(to));
            from -= stretch;
            to = added[k];
            columns[to] = close_entry{};
        }
    }

    std::int64_t pktsSent = hosts.tailSent;
    std::int64_t pktsReceived = hosts.tailReceived;
    searchedHosts.clear();
    hostPacketsAtWalk = hostPackets;
    auto visit = [&](address_ids::id address) {
        const auto beyond = walkHost(address, hostOrder.position(address), request, hosts);
        pktsSent += beyond.first;
        pktsReceived += beyond.second;
        if (beyond.first != 0 || beyond.second != 0) searchedHosts.push_back(address);
    };
    if (everyHost) {
        // In the order of the records in memory.
        for (address_ids::id address = 0; address < hosts.records.size(); ++address) {
            if (hostOrder.contains(address)) visit(address);
        }
    } else {
        for (const address_ids::id address : forgettableHosts) visit(address);
        // Past a floor: nothing of theirs is after the start, and they add nothing to
        // the sums beyond their tails.
        for (const address_ids::id address : settledHosts) {
            if (!inForgettable[address]) {
                walkHost(address, hostOrder.position(address), request, hosts);
            }
        }
    }
    settledHosts.clear();

    // The four sums in one sweep, a run of equal entries at a time. A total of 0 leaves
    // no probabilities: its entropy is 0.
    // Packets without an IP layer count in the cumulative divisor too.
    const float total = static_cast<float>(hosts.packets);
    const bool sourceShares = intervalEntropies && pktsSent != 0;
    const bool destinationShares = intervalEntropies && pktsReceived != 0;
    const float sentDivisor = static_cast<float>(pktsSent);
    const float receivedDivisor = static_cast<float>(pktsReceived);
    entropy_sum source, destination, cumulativeSource, cumulativeDestination;
    auto add = [&](const close_counts& c, std::size_t times) {
        if (sourceShares) source.add(static_cast<float>(c.sent) / sentDivisor, times);
        if (destinationShares) {
            destination.add(static_cast<float>(c.received) / receivedDivisor, times);
        }
        if (cumulativeEntropies) {
            cumulativeSource.add(static_cast<float>(c.totalSent) / total, times);
            cumulativeDestination.add(static_cast<float>(c.totalReceived) / total, times);
        }
    };
    for (std::size_t i = 0; i < columns.size();) {
        const close_entry& c = columns[i];
        if (c.sent == kCountedAside) {  // a run of its own
            add(wideCounts.at(hostList[i]), 1);
            ++i;
            continue;
        }
        const std::size_t j = runEnd(columns, i);
        add({c.sent, c.received, c.totalSent, c.totalReceived}, j - i);
        i = j;
    }
    close_entropies result;
    result.source = source.value();
    result.destination = destination.value();
    result.cumulativeSource = cumulativeSource.value();
    result.cumulativeDestination = cumulativeDestination.value();
    return result;
}

void interval_closer::forgetBefore(std::chrono::microseconds floor,
                                   const id_table<entry_ipStat>& records,
                                   id_table<host_timestamps>& times) {
    const bool pushedSinceWalk = hostPackets != hostPacketsAtWalk;
    std::size_t kept = 0;
    for (const address_ids::id address : forgettableHosts) {
        host_timestamps& t = times[address];
        t.sent.forget_below(floor);
        t.received.forget_below(floor);
        // Once the floor is at or past a list's largest entry, the answer for any later
        // floor is the first entry holding it, as now: nothing more goes until a push.
        const entry_ipStat& e = records[address];
        if ((e.pkts_sent > 0 && e.latestSent > floor) ||
            (e.pkts_received > 0 && e.latestReceived > floor)) {
            forgettableHosts[kept++] = address;
        } else {
            inForgettable[address] = false;
            if (pushedSinceWalk) settledHosts.push_back(address);
        }
    }
    forgettableHosts.resize(kept);
    // Without packets since the last walk, the hosts that leave have the entries of their
    // tail counts unless that walk searched their lists.
    kept = 0;
    for (const address_ids::id address : searchedHosts) {
        if (inForgettable[address]) {
            searchedHosts[kept++] = address;
        } else if (!pushedSinceWalk) {
            settledHosts.push_back(address);
        }
    }
    searchedHosts.resize(kept);
}

void interval_closer::end() {
    std::vector<address_ids::id>().swap(forgettableHosts);
    std::vector<bool>().swap(inForgettable);
    std::vector<address_ids::id>().swap(settledHosts);
    std::vector<address_ids::id>().swap(searchedHosts);
    std::vector<close_entry>().swap(closeColumns);
    wideCounts.clear();
    lastKind = close_kind();
}
