#include "store/interval_closer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "store/address_ids.h"
#include "store/id_table.h"
#include "store/text_map_order.h"

using std::chrono::microseconds;

// Every field of the growth is its own total's difference, none taken for another.
TEST(CloseTotals, GrowthIsTheDifferenceOfEachTotal) {
    close_totals earlier{10, 2000, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    close_totals now{110, 7000, 13, 24, 35, 46, 57, 68, 79, 90, 101, 112};
    const close_totals g = now - earlier;
    EXPECT_EQ(g.packets, 100);
    EXPECT_EQ(g.bytes, 5000u);
    EXPECT_EQ(g.payloads, 10);
    EXPECT_EQ(g.incorrectChecksums, 20);
    EXPECT_EQ(g.correctChecksums, 30);
    EXPECT_EQ(g.invalidToS, 40);
    EXPECT_EQ(g.validToS, 50);
    EXPECT_EQ(g.hosts, 60);
    EXPECT_EQ(g.ttlValues, 70);
    EXPECT_EQ(g.winValues, 80);
    EXPECT_EQ(g.tosValues, 90);
    EXPECT_EQ(g.mssValues, 100);
}

TEST(CloseTotals, AdvanceGivesTheGrowthSinceTheLastClose) {
    interval_closer closer;
    close_totals t;
    t.packets = 5;
    t.bytes = 1u << 30;
    EXPECT_EQ(closer.advance(t).packets, 5);
    t.packets = 12;
    t.bytes += 100;
    const close_totals second = closer.advance(t);
    EXPECT_EQ(second.packets, 7);
    EXPECT_EQ(second.bytes, 100u);
    EXPECT_EQ(closer.advance(t).packets, 0);
}

namespace {

// Host tables filled as a store fills them, packet by packet.
struct tables {
    address_ids texts;
    id_table<entry_ipStat> records;
    id_table<host_timestamps> times;
    text_map_order order;
    std::int64_t tailSent = 0, tailReceived = 0, packets = 0;

    address_ids::id host(const std::string& text, interval_closer& a, interval_closer& b) {
        const address_ids::id id = texts.intern(text);
        if (!order.contains(id)) {
            records.grow_to(id + 1);
            times.grow_to(id + 1);
            order.insert(id, texts);
            a.grow_to(id + 1);
            b.grow_to(id + 1);
        }
        return id;
    }
    static void push(timestamp_list& list, long& count, microseconds& latest, long& position,
                     std::int64_t& tail, microseconds t) {
        if (count == 0 || t > latest) {
            tail -= count - position;
            latest = t;
            position = count;
        }
        list.push_back(t);
        ++count;
        ++tail;
    }
    void packet(address_ids::id s, address_ids::id r, microseconds t) {
        ++packets;
        entry_ipStat& snd = records[s];
        push(times[s].sent, snd.pkts_sent, snd.latestSent, snd.latestSentPosition, tailSent, t);
        entry_ipStat& rcv = records[r];
        push(times[r].received, rcv.pkts_received, rcv.latestReceived, rcv.latestReceivedPosition,
             tailReceived, t);
    }
    close_hosts hosts() { return {records, times, order, tailSent, tailReceived, packets}; }
};

}  // namespace

// A closer that walks again only the hosts that may have changed gives, close after close,
// the entropies of a closer that walks every host for the first time.
TEST(IntervalCloser, LaterWalksGiveTheEntropiesOfAWalkFromScratch) {
    std::mt19937 random(7);
    interval_closer kept;
    interval_closer scratch_grown;  // only grown, never walked
    tables t;
    microseconds now{1000000};
    int closes = 0;
    for (int round = 0; round < 60; ++round) {
        const int batch = 1 + static_cast<int>(random() % 200);
        for (int k = 0; k < batch; ++k) {
            // Mostly a few busy hosts, now and then a new one; now and then out of order.
            const int pool = round < 30 ? 20 : 400;
            const std::string s =
                "10.0." + std::to_string(random() % 3) + "." + std::to_string(random() % pool);
            const std::string r = "10.1.0." + std::to_string(random() % 7);
            const address_ids::id a = t.host(s, kept, scratch_grown);
            const address_ids::id b = t.host(r, kept, scratch_grown);
            now += microseconds(random() % 50);
            const microseconds at = random() % 10 == 0 ? now - microseconds(300) : now;
            t.packet(a, b, at);
            kept.pushed(a, b);
        }
        close_request request;
        request.start = now - microseconds(random() % 2000);
        request.intervalEntropies = true;
        request.cumulativeEntropies = round % 3 != 0;
        const close_entropies incremental = kept.walk(request, t.hosts());
        interval_closer fresh;
        fresh.grow_to(t.records.size());
        const close_entropies whole = fresh.walk(request, t.hosts());
        ASSERT_EQ(incremental.source, whole.source) << "round " << round;
        ASSERT_EQ(incremental.destination, whole.destination) << "round " << round;
        ASSERT_EQ(incremental.cumulativeSource, whole.cumulativeSource) << "round " << round;
        ASSERT_EQ(incremental.cumulativeDestination, whole.cumulativeDestination)
            << "round " << round;
        if (whole.source > 0) ++closes;
        kept.forgetBefore(request.start, t.records, t.times);
    }
    EXPECT_GT(closes, 30);
}

// Rates are taken only when the interval's length is given: packets since the start per
// second, the largest and smallest over the closes.
TEST(IntervalCloser, RatesOnlyWhenAsked) {
    interval_closer closer;
    interval_closer other;
    tables t;
    const address_ids::id a = t.host("10.0.0.1", closer, other);
    const address_ids::id b = t.host("10.0.0.2", closer, other);
    for (int k = 0; k < 4; ++k) {
        t.packet(a, b, microseconds(1000 + k));
        closer.pushed(a, b);
    }
    close_request entropies_only;
    entropies_only.start = microseconds(0);
    entropies_only.intervalEntropies = true;
    closer.walk(entropies_only, t.hosts());
    EXPECT_EQ(t.records[a].max_pkt_rate, 0.0f);

    close_request rates;
    rates.start = microseconds(0);
    rates.rateInterval = 2000000;  // two seconds
    closer.walk(rates, t.hosts());
    EXPECT_FLOAT_EQ(t.records[a].max_pkt_rate, 2.0f);
    EXPECT_FLOAT_EQ(t.records[a].min_pkt_rate, 2.0f);
    rates.start = microseconds(1002);  // the last two packets
    closer.walk(rates, t.hosts());
    EXPECT_FLOAT_EQ(t.records[a].max_pkt_rate, 2.0f);
    EXPECT_FLOAT_EQ(t.records[a].min_pkt_rate, 1.0f);
    // The receiver sent nothing: its rate stays unset.
    EXPECT_EQ(t.records[b].max_pkt_rate, 0.0f);
}
