// The flows of the wire-true tables: the IP packets of a capture grouped by protocol,
// addresses and ports (ICMP queries and their replies by their identifier), split where a
// flow ends (an idle gap, the active timeout, an RST, FIN from both sides). Live flows sit
// in a compact open-addressing table; a flow that has ended for good goes to a scratch
// file and its place is reused, so that memory follows the flows alive at one time, not
// every flow of the capture. The scratch file holds runs of ended flows sorted by id,
// merged in id order when they are read back.
#ifndef PCAPSTATS_FLOW_TABLE_H
#define PCAPSTATS_FLOW_TABLE_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/packet_view.h"
#include "store/flow_features.h"
#include "store/flow_record.h"

// When a flow ends for want of packets, and at the latest; microseconds.
struct flow_timeouts {
    std::int64_t idle = 120'000'000;
    std::int64_t active = 1'800'000'000;
};

// The flow features (--features): whether they are kept, and the gap between two packets
// of a flow that ends an activity period, in microseconds.
struct flow_feature_settings {
    bool on = false;
    std::int64_t activity_gap = 5'000'000;
};

class flow_table {
  public:
    using end_reason = flow_end;
    static const char* reason_text(end_reason r);
    using flow = flow_record;
    using timeouts = flow_timeouts;

    // A flow that has ended, as for_each hands it on: its record, its history (the codes
    // of its letters in the order they came, four bits each from the lowest), the tunnel
    // it was read inside (0: none) and, in a labelled run, the label of its first packet.
    struct ended {
        flow_record f;
        std::uint64_t history = 0;
        std::uint8_t has_state = 0;    // its features' state follows in the scratch file
        std::uint8_t label_mixed = 0;  // its packets carried more than one label
        std::uint16_t label = 0;
        std::uint32_t tunnel = 0;
    };

    explicit flow_table(timeouts t = {}, flow_feature_settings features = {});
    ~flow_table();
    flow_table(const flow_table&) = delete;
    flow_table& operator=(const flow_table&) = delete;

    // One IP packet from host `src` to host `dst`, `view` telling the rest, read inside the
    // tunnel `tunnel` (0: none), of label `label` in a labelled run (0: unlabelled). When it
    // began a flow, `started` is set with that flow's initiator and responder (for an ICMP
    // reply seen before its request: the requester and the replier). Flows of different
    // tunnels stay apart, also where their inner addresses and ports are the same.
    struct added {
        bool started = false;
        std::uint32_t initiator = 0, responder = 0;
    };
    added add(const packet_view& view, std::uint32_t src, std::uint32_t dst,
              std::uint32_t tunnel = 0, std::uint16_t label = 0);

    // Ends the flows still alive: `fin` or `rst` for those closed so, `idle` for those
    // silent past the idle timeout at the capture's end, `end` for the rest.
    void finish();

    // Every flow, after finish(), in the order of their ids; with the features on, `state`
    // holds every packet of the flow (else null). Throws std::runtime_error when the
    // scratch files cannot be read back.
    using ended_visitor = std::function<void(const ended&, const flow_features::wide_state*)>;
    void for_each_ended(const ended_visitor& visit) const;
    void for_each(const std::function<void(const flow&)>& visit) const;
    std::uint64_t flows() const { return next_id_ - 1; }
    std::size_t live() const { return live_; }
    // The most flows alive at one time.
    std::size_t peak_live() const { return peak_live_; }
    bool features() const { return features_.on; }
    std::int64_t activity_gap() const { return features_.activity_gap; }

    // The history as text ("ShADadFf"): uppercase what the initiator did, lowercase the
    // responder.
    static std::string history_text(std::uint64_t history);
    // The connection state (S0, SF, REJ, ...; docs/tables.md).
    static const char* state_text(const ended& e);

    // The clock the idle sweep goes by: the highest of the least timestamps of blocks of
    // this many consecutive records, so that a run of fewer records stamped far ahead
    // moves it nowhere.
    static constexpr std::uint32_t kClockBlock = 64;

  private:
    struct fragment_key {
        std::uint32_t src, dst, ident, tunnel;
        std::uint8_t protocol;
        bool operator==(const fragment_key&) const = default;
    };
    struct fragment_hash {
        std::size_t operator()(const fragment_key& k) const;
    };
    struct fragment_entry {
        std::uint32_t index;
        std::uint64_t id;
        std::int64_t timestamp;
    };
    // What a packet is looked up by.
    struct key {
        std::uint32_t src, dst;  // for an ICMP query, the requester and the replier
        std::uint32_t tunnel;
        std::uint16_t sport, dport;
        std::uint8_t protocol;
        enum kind_t : std::uint8_t { plain, endpoints, query } kind;
        std::uint8_t query_type;  // the request's type
        std::uint16_t icmp_id;
    };
    // A run of ended flows in the scratch file, sorted by id.
    struct run {
        std::uint64_t offset, bytes, count;
        std::uint32_t level;
    };
    struct pending_flow {
        ended e;
        std::uint32_t state;  // in pending_states_, or kNone
    };
    class run_reader;

    static std::uint64_t hash_of(const key& k);
    key key_of(std::uint32_t index) const;
    std::uint32_t tunnel_of(std::uint32_t index) const { return tunnels_ ? tunnel_of_[index] : 0; }
    // The label of a live flow, and whether its packets carried others too.
    struct flow_label {
        std::uint16_t label = 0;
        bool mixed = false;
    };
    flow_label label_of(std::uint32_t index) const {
        return labels_ ? label_of_[index] : flow_label{};
    }
    ended ended_of(std::uint32_t index) const;
    std::uint32_t find_or_place(const key& k, bool& found);
    std::uint32_t allocate();
    // Begins a flow in the place `index`.
    void start(std::uint32_t index, const key& k, std::uint16_t sport, std::uint16_t dport);
    void spill(std::uint32_t index);
    void grow_index();
    void rebuild_index(std::size_t capacity);
    // The sweep's clock: one record more.
    void tick(std::int64_t ts) {
        last_record_ = ts;
        block_min_ = std::min(block_min_, ts);
        if (++block_count_ == kClockBlock) advance_clock();
    }
    void advance_clock();
    // Writes out the flows that no later packet can join, and frees their places.
    void sweep();
    std::uint64_t history_of(const flow& f) const;
    void add_letters(flow& f, const packet_view& view, int dir);
    void count_features(std::uint32_t index, const flow& before, const packet_view& view, int dir);
    flow_features::wide_state state_of(std::uint32_t slot) const;
    void release_state(std::uint32_t index);
    void write_pending();
    void write_run(const std::vector<const ended*>& entries,
                   const std::vector<const flow_features::wide_state*>& states);
    void merge_runs();

    timeouts timeouts_;
    flow_feature_settings features_;
    std::vector<flow> pool_;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint32_t> index_;  // pool index plus one; 0 is empty
    // The tunnel of each live flow by pool index, once a flow was read inside one
    // (--tunnels): the flows of most captures need no room for it.
    std::vector<std::uint32_t> tunnel_of_;
    bool tunnels_ = false;
    // Likewise the label of each live flow, once a record of a label other than 0 was read
    // (--labels): until then every flow's packets were unlabelled.
    std::vector<flow_label> label_of_;
    bool labels_ = false;
    std::size_t live_ = 0, peak_live_ = 0;
    std::uint64_t next_id_ = 1;
    std::int64_t clock_ = INT64_MIN;
    std::int64_t block_min_ = INT64_MAX;
    std::uint32_t block_count_ = 0;
    std::int64_t next_sweep_ = INT64_MIN;
    std::int64_t last_record_ = INT64_MIN;  // the latest record's timestamp, in file order
    std::unordered_map<fragment_key, fragment_entry, fragment_hash> fragments_;
    // The histories past their first four letters, by flow id.
    std::unordered_map<std::uint64_t, std::uint64_t> long_histories_;

    // The features: each live flow's state by pool index (kNone for a flow of one packet,
    // kWide marking one in wide_states_).
    static constexpr std::uint32_t kNone = UINT32_MAX, kWide = 0x80000000u;
    std::vector<std::uint32_t> state_of_;
    // In chunks each reserved whole at once, so that the states take the room of those in
    // use (a page counts once written to) and never move: a doubling array would hold up
    // to twice as many.
    template <class T>
    class chunked {
      public:
        static constexpr std::size_t kChunk = 4096;
        T& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
        const T& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
        std::size_t size() const { return size_; }
        void push_back(const T& value) {
            if (size_ % kChunk == 0) chunks_.emplace_back().reserve(kChunk);
            chunks_.back().push_back(value);
            ++size_;
        }
        void clear() {
            std::vector<std::vector<T>>().swap(chunks_);
            size_ = 0;
        }

      private:
        std::vector<std::vector<T>> chunks_;
        std::size_t size_ = 0;
    };
    chunked<flow_features::narrow_state> narrow_states_;
    chunked<flow_features::wide_state> wide_states_;
    std::vector<std::uint32_t> free_narrow_, free_wide_;
    flow_features::first_packet_log first_packets_;

    // The flows ended since the last run was written.
    std::vector<pending_flow> pending_;
    std::vector<flow_features::wide_state> pending_states_;
    std::vector<run> runs_;
    int scratch_ = -1;
    std::uint64_t scratch_end_ = 0;
    bool finished_ = false;
};

#endif  // PCAPSTATS_FLOW_TABLE_H
