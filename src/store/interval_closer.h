// The closes of time intervals: the walks over the hosts that give their packet rates and
// the address entropies of an interval, the forgetting of timestamps no later close can
// reach, and the capture's running totals at the last close.
#ifndef PCAPSTATS_INTERVAL_CLOSER_H
#define PCAPSTATS_INTERVAL_CLOSER_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "store/address_ids.h"
#include "store/host_records.h"
#include "store/id_table.h"
#include "store/text_map_order.h"

// What one walk over the hosts is for.
struct close_request {
    // The interval's start: counts since it are from the packet closest to it on.
    std::chrono::microseconds start{0};
    // The interval's length in microseconds, when the hosts' packet rates are to be taken.
    std::optional<std::int64_t> rateInterval;
    bool intervalEntropies = false;    // of the packets since the start
    bool cumulativeEntropies = false;  // of all packets
};

// The entropies of the addresses' shares of the packets sent and received; those not
// asked for stay 0.
struct close_entropies {
    float source = 0;
    float destination = 0;
    float cumulativeSource = 0;
    float cumulativeDestination = 0;
};

// The store's running totals that an interval's row counts the growth of.
struct close_totals {
    std::int64_t packets = 0;
    std::uint64_t bytes = 0;
    std::int64_t payloads = 0;
    std::int64_t incorrectChecksums = 0;
    std::int64_t correctChecksums = 0;
    std::int64_t invalidToS = 0;
    std::int64_t validToS = 0;
    int hosts = 0;
    int ttlValues = 0;
    int winValues = 0;
    int tosValues = 0;
    int mssValues = 0;

    // The growth from `earlier` to these totals.
    close_totals operator-(const close_totals& earlier) const;
};

// The host tables of a store that the closes read; the rates are written back to the
// host records.
struct close_hosts {
    id_table<entry_ipStat>& records;
    const id_table<host_timestamps>& times;
    text_map_order& order;
    // Over all hosts, the packets of each list from the first entry holding its latest
    // timestamp on.
    std::int64_t tailSent;
    std::int64_t tailReceived;
    // Every packet of the capture so far, those without an IP layer included.
    std::int64_t packets;
};

class interval_closer {
  public:
    // A packet was put on the lists of `sender` and `receiver`, whose ids are below the
    // size given to grow_to.
    void pushed(address_ids::id sender, address_ids::id receiver) {
        ++hostPackets;
        for (const address_ids::id address : {sender, receiver}) {
            if (!inForgettable[address]) {
                inForgettable[address] = true;
                forgettableHosts.push_back(address);
            }
        }
    }
    // Makes host ids below `n` known.
    void grow_to(std::size_t n) {
        if (inForgettable.size() < n) inForgettable.resize(n);
    }

    // One walk over the hosts in the order of their addresses' texts.
    close_entropies walk(const close_request& request, close_hosts hosts);
    // No walk from now on starts before `floor`: the hosts' timestamp lists drop what only
    // an earlier start could reach.
    void forgetBefore(std::chrono::microseconds floor, const id_table<entry_ipStat>& records,
                      id_table<host_timestamps>& times);
    // No walk from now on: frees what only the walks read.
    void end();

    // The growth of the totals since the last call, which `now` then replaces.
    close_totals advance(const close_totals& now) {
        const close_totals growth = now - last;
        last = now;
        return growth;
    }

  private:
    // Brings the entry of the host `address` at `position` up to date for a walk;
    // returns how far its counts since the start are above its tail counts,
    // {sent, received}.
    std::pair<std::int64_t, std::int64_t> walkHost(address_ids::id address, std::size_t position,
                                                   const close_request& request,
                                                   close_hosts& hosts);

    // The hosts pushed to since a floor passed their latest timestamps: only their lists
    // can drop anything, so a close's forgetting visits only the recently active hosts.
    // By address id: whether the host is in that list.
    std::vector<address_ids::id> forgettableHosts;
    std::vector<bool> inForgettable;
    // What the walks sum over, one entry a host, in the order of the host order's list so
    // that the sums read them in one sweep: the host's packets since the start of the
    // last walk and in all. A walk of the same kind as the one before (lastKind) rewrites
    // only the entries of the hosts that may have changed since: those in forgettableHosts
    // and settledHosts. Any other host is past every floor, so that its counts since any
    // later start are its tail counts, as they were at its last walk, and the rate of such
    // a walk is already in its maximum and minimum.
    // An entry is 8 bytes, as a flood's hosts have a packet or two each; counts of 16 bits
    // or more are kept in wideCounts by address id, their entry all kCountedAside.
    static constexpr std::uint16_t kCountedAside = UINT16_MAX;
    struct close_entry {
        std::uint16_t sent = 0;
        std::uint16_t received = 0;
        std::uint16_t totalSent = 0;
        std::uint16_t totalReceived = 0;
    };
    std::vector<close_entry> closeColumns;
    struct close_counts {
        std::int64_t sent = 0;
        std::int64_t received = 0;
        std::int64_t totalSent = 0;
        std::int64_t totalReceived = 0;
    };
    std::unordered_map<address_ids::id, close_counts> wideCounts;
    struct close_kind {
        bool made = false;  // false: no walk yet
        bool rates = false;
        std::int64_t interval = 0;
        bool intervalEntropies = false;
        bool cumulativeEntropies = false;
        std::size_t generation = 0;  // of the host order
        bool operator==(const close_kind&) const = default;
    };
    close_kind lastKind;
    // The hosts taken out of forgettableHosts since the last walk whose entries that walk
    // did not make from their tail counts.
    std::vector<address_ids::id> settledHosts;
    // The hosts of forgettableHosts whose counts since the last walk's start were not their
    // tail counts: a list had an entry after the start.
    std::vector<address_ids::id> searchedHosts;
    // Packets put on the hosts' lists, in all and up to the last walk: the hosts of
    // forgettableHosts have the entries of their counts at that walk only when no packet
    // came since.
    std::uint64_t hostPackets = 0;
    std::uint64_t hostPacketsAtWalk = 0;
    // The totals at the last close.
    close_totals last;
};

#endif  // PCAPSTATS_INTERVAL_CLOSER_H
