/*
 * Assigns packets to live flows, decides when a flow ends, and hands the ended flows back in id
 * order. Live flows sit in pool_, found through an open-addressed index_, with states, tunnels and
 * labels in side arrays that share the pool's positions. A flow that ends passes through spill()
 * into pending_, is written as part of an id-sorted run in one scratch file, and runs are merged
 * as they pile up. add() takes the packets and drives the clock that triggers sweep(); finish()
 * then writes out what is still live, and must come before for_each_ended() if that is to visit
 * all flows.
 */
#include "store/flow_table.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <queue>
#include <stdexcept>

#include "common/saturating.h"
#include "store/hash_mix.h"
#include "store/unlinked_file.h"

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kIcmpv6 = 58;
// Ended flows held before they are written as a run: a few hundred kilobytes.
constexpr std::size_t kPending = 4096, kPendingWithFeatures = 256;
// This many runs of one level are merged into one of the next.
constexpr std::size_t kMergeRuns = 16;
// Must be at least the size of an entry and of a wide state, since run_reader::take() has to hold
// one whole item in a buffer of this size.
constexpr std::size_t kRunBuffer = 16384;
const char* const kWhat = "ended flows";

bool ports_are_endpoints(std::uint8_t protocol) {
    return protocol == kTcp || protocol == kUdp;
}

// The request type of an ICMP or ICMPv6 query or reply that pairs by its identifier (echo,
// timestamp, information, address mask), and whether it is the request; 0 for any other.
std::uint8_t request_type(std::uint8_t protocol, std::uint8_t type, bool* request = nullptr) {
    std::uint8_t req = 0;
    if (protocol == kIcmpv6) {
        if (type == 128 || type == 129) req = 128;
    } else if (protocol == kIcmp) {
        // Echo pairs type 0 with 8; the other replies are one above their request, so 14 gives 13,
        // 16 gives 15 and 18 gives 17.
        switch (type) {
            case 8:
            case 13:
            case 15:
            case 17:
                req = type;
                break;
            case 0:
                req = 8;
                break;
            case 14:
            case 16:
            case 18:
                req = static_cast<std::uint8_t>(type - 1);
                break;
            default:
                break;
        }
    }
    // Also false for a type that does not pair, so the caller should look at the returned type
    // first.
    if (request != nullptr) *request = req != 0 && req == type;
    return req;
}

// The history's letters: codes 1 to 7 for the initiator, 8 to 14 for the responder.
enum letter : std::uint8_t { kS = 1, kH, kA, kD, kF, kR, kQ };
// Indexed by letter code: the responder's letters follow the initiator's seven in lower case, so
// kH is 2 and the responder's is 2 + 7 = 9, 'h'. Code 0 is no letter.
constexpr char kLetters[] = "?SHADFRQshadfrq";
constexpr std::uint8_t kResponder = 7;

bool seen(std::uint16_t mask, std::uint8_t code) {
    // Codes start at 1 and bits at 0; a code of 0 would make the shift negative.
    return (mask >> (code - 1)) & 1u;
}

// Where a letter first came in a history; 15 when it did not.
int position(std::uint64_t history, std::uint8_t code) {
    // Fourteen places suffice because a letter is recorded once per flow. The result for an absent
    // letter, 15, lies past them all, so in a comparison it comes after any letter present.
    for (int k = 0; k < 14; ++k) {
        if (((history >> (4 * k)) & 0xFu) == code) return k;
    }
    return 15;
}

// A buffered writer of runs at the end of the scratch file.
class run_writer {
  public:
    run_writer(int fd, std::uint64_t offset) : fd_(fd), start_(offset), at_(offset) {
        buffer_.reserve(kRunBuffer);
    }
    void put(const void* data, std::size_t size) {
        // Flushed before the item is added, so that items of ordinary size do not make the buffer
        // grow beyond its reservation.
        if (buffer_.size() + size > kRunBuffer) flush();
        const auto* p = static_cast<const char*>(data);
        buffer_.insert(buffer_.end(), p, p + size);
    }
    void flush() {
        if (buffer_.empty()) return;
        write_all_at(fd_, buffer_.data(), buffer_.size(), at_, kWhat);
        at_ += buffer_.size();
        buffer_.clear();
    }
    std::uint64_t start() const { return start_; }
    // Counts the buffered bytes too, so the value is the same before and after a flush.
    std::uint64_t end() const { return at_ + buffer_.size(); }

  private:
    int fd_;
    std::uint64_t start_, at_;
    std::vector<char> buffer_;
};

}  // namespace

// The entries of one run, read ahead in a small buffer.
class flow_table::run_reader {
  public:
    run_reader(int fd, const run& r) : fd_(fd), at_(r.offset), end_(r.offset + r.bytes) {}
    // The next entry and its state when it has one; false past the run's end.
    bool next(ended& e, flow_features::wide_state& state) {
        if (!take(&e, sizeof e)) return false;
        // A state directly follows its entry in the run, and is there just when has_state says so;
        // reading it on any other condition would put all later entries out of step.
        if (e.has_state != 0 && !take(&state, sizeof state)) {
            throw std::runtime_error("cannot read back the scratch file of ended flows");
        }
        return true;
    }

  private:
    bool take(void* out, std::size_t size) {
        if (held_ - used_ < size) {
            if (buffer_.size() < kRunBuffer) buffer_.resize(kRunBuffer);
            // The unread tail moves to the front to make room for a refill. Source and target can
            // overlap, hence memmove.
            if (used_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + used_, held_ - used_);
                held_ -= used_;
                used_ = 0;
            }
            // Bounded by the run's own end, as the bytes after it belong to another run.
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer_.size() - held_, end_ - at_));
            if (want > 0) {
                read_all_at(fd_, buffer_.data() + held_, want, at_, kWhat);
                at_ += want;
                held_ += want;
            }
            if (held_ < size) {
                // Nothing left at an item's start is the regular end of the run; a part of an item
                // means that the file does not hold what was written.
                if (held_ == 0) return false;
                throw std::runtime_error("cannot read back the scratch file of ended flows");
            }
        }
        std::memcpy(out, buffer_.data() + used_, size);
        used_ += size;
        return true;
    }

    int fd_;
    std::uint64_t at_, end_;
    std::vector<char> buffer_;
    std::size_t held_ = 0, used_ = 0;
};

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
        // A flow without a reason reads as one that was still alive at the end of the capture.
        case end_reason::none:
            break;
    }
    return "end";
}

std::size_t flow_table::fragment_hash::operator()(const fragment_key& k) const {
    return hash_mix((std::uint64_t{k.src} << 32 | k.dst) ^
                    hash_mix(std::uint64_t{k.ident} << 8 | k.protocol) ^ k.tunnel);
}

flow_table::flow_table(timeouts t, flow_feature_settings features)
    : timeouts_(t), features_(features) {}

flow_table::~flow_table() {
    if (scratch_ >= 0) ::close(scratch_);
}

// The same value for both directions of a flow (the two ends of a query in their order).
inline std::uint64_t flow_table::hash_of(const key& k) {
    // The protocol takes the low 8 bits and the tunnel those from 41 up; the cases below fill the
    // bits between.
    std::uint64_t lo, hi, rest = k.protocol ^ std::uint64_t{k.tunnel} << 41;
    switch (k.kind) {
        case key::endpoints: {
            const std::uint64_t e1 = std::uint64_t{k.src} << 16 | k.sport,
                                e2 = std::uint64_t{k.dst} << 16 | k.dport;
            // Ordering the two ends gives both directions one hash: 10:1000 to 20:80 and its
            // answer yield the same lo and hi. Each port stays joined to its host, so exchanging
            // the ports alone makes another value.
            lo = std::min(e1, e2);
            hi = std::max(e1, e2);
            break;
        }
        case key::query:
            // Not ordered by size, since add() has already put the requester first. Bit 40 sets
            // queries apart from plain flows, whose type and code end at bit 39.
            lo = k.src;
            hi = k.dst;
            rest |= std::uint64_t{k.query_type} << 8 | std::uint64_t{k.icmp_id} << 16 |
                    std::uint64_t{1} << 40;
            break;
        case key::plain:
        default:
            // ICMP's type and code belong to no end.
            lo = std::min(k.src, k.dst);
            hi = std::max(k.src, k.dst);
            rest |= std::uint64_t{k.sport} << 8 | std::uint64_t{k.dport} << 24;
            break;
    }
    // Runs once a packet: two multiplies and a fold.
    std::uint64_t h = (lo * 0x9e3779b97f4a7c15ULL + hi) * 0xff51afd7ed558ccdULL ^ rest;
    h *= 0xc4ceb9fe1a85ec53ULL;
    // The index uses the low bits as its position, so the high bits are folded into them.
    return h ^ (h >> 32);
}

// Rebuilds the key from the stored flow. It has to hash as the key from add() did, or the flow
// could not be found once the index is rebuilt; for a query the type and identifier are therefore
// unpacked from the port fields.
flow_table::key flow_table::key_of(std::uint32_t index) const {
    const flow& f = pool_[index];
    key k{f.src, f.dst, tunnel_of(index), f.sport, f.dport, f.protocol, key::plain, 0, 0};
    if (f.icmp_query()) {
        k.kind = key::query;
        k.query_type = request_type(f.protocol, static_cast<std::uint8_t>(f.sport & 0xFFu));
        k.icmp_id = f.icmp_id();
    } else if (ports_are_endpoints(f.protocol)) {
        k.kind = key::endpoints;
    }
    return k;
}

void flow_table::grow_index() {
    // Sizes stay powers of two, which the mask in the probing loops depends on.
    rebuild_index(index_.empty() ? 256 : index_.size() * 2);
}

void flow_table::rebuild_index(std::size_t capacity) {
    std::vector<std::uint32_t> index(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t k = 0; k < pool_.size(); ++k) {
        // Places with id 0 are free and stay out of the index.
        if (pool_[k].id == 0) continue;
        std::size_t i = hash_of(key_of(static_cast<std::uint32_t>(k))) & mask;
        while (index[i] != 0) i = (i + 1) & mask;
        // Stored as position + 1, because 0 marks an empty slot.
        index[i] = static_cast<std::uint32_t>(k + 1);
    }
    index_.swap(index);
}

std::uint32_t flow_table::allocate() {
    // A freed place is reused before the pool grows. Its side arrays already have an entry there,
    // whose state is kNone since spill() released it.
    if (!free_.empty()) {
        const std::uint32_t i = free_.back();
        free_.pop_back();
        return i;
    }
    pool_.emplace_back();
    // The side arrays grow with the pool, so that one position serves them all; those switched off
    // stay empty.
    if (features_.on) state_of_.push_back(kNone);
    if (tunnels_) tunnel_of_.push_back(0);
    if (labels_) label_of_.emplace_back();
    return static_cast<std::uint32_t>(pool_.size() - 1);
}

inline std::uint32_t flow_table::find_or_place(const key& k, bool& found) {
    // Keeps the index at most half full, so that a probe meets an empty slot. With 256 slots, 128
    // flows fit, and a lookup with 128 live doubles it first. This must happen before the mask is
    // taken.
    if ((live_ + 1) * 2 > index_.size()) grow_index();
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash_of(k) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = index_[i];
        if (slot == 0) {
            const std::uint32_t placed = allocate();
            // The place is in the index but not yet filled in; the caller must call start() on it
            // before another lookup compares against it.
            index_[i] = placed + 1;
            peak_live_ = std::max(peak_live_, ++live_);
            found = false;
            return placed;
        }
        const flow& f = pool_[slot - 1];
        // Compared first for all kinds, since the hash can coincide for different protocols or
        // tunnels.
        if (f.protocol != k.protocol || tunnel_of(slot - 1) != k.tunnel) continue;
        bool same = false;
        switch (k.kind) {
            case key::endpoints:
                // Matches either direction, with hosts and ports exchanged together.
                same =
                    (f.src == k.src && f.dst == k.dst && f.sport == k.sport &&
                     f.dport == k.dport) ||
                    (f.src == k.dst && f.dst == k.src && f.sport == k.dport && f.dport == k.sport);
                break;
            case key::query:
                // The key already has requester and replier in order, so just one orientation is
                // compared, along with the identifier and request type unpacked from the port
                // fields.
                same = f.icmp_query() && f.src == k.src && f.dst == k.dst &&
                       f.icmp_id() == k.icmp_id &&
                       request_type(f.protocol, static_cast<std::uint8_t>(f.sport & 0xFFu)) ==
                           k.query_type;
                break;
            case key::plain:
                // Hosts may be exchanged, but type and code may not, as they belong to neither
                // end. Query flows are left out, because their port fields also carry identifier
                // bytes.
                same = !f.icmp_query() &&
                       ((f.src == k.src && f.dst == k.dst) || (f.src == k.dst && f.dst == k.src)) &&
                       f.sport == k.sport && f.dport == k.dport;
                break;
        }
        if (same) {
            found = true;
            return slot - 1;
        }
    }
}

void flow_table::start(std::uint32_t index, const key& k, std::uint16_t sport,
                       std::uint16_t dport) {
    flow& f = pool_[index];
    if (tunnels_) tunnel_of_[index] = k.tunnel;
    // Resets the record without touching the index: a flow that follows another in the same place
    // has the same key, so its slot remains right.
    f = flow{};
    // Ids follow the order in which flows start. With features on, add() appends one log entry per
    // start, which makes the id the position of the flow's first packet in the log.
    f.id = next_id_++;
    f.src = k.src;
    f.dst = k.dst;
    // Passed apart from the key, whose ports are 0 for a query, while the flow keeps the type, the
    // code and the identifier's bytes.
    f.sport = sport;
    f.dport = dport;
    f.protocol = k.protocol;
    if (k.kind == key::query) f.marks |= flow::kIcmpQuery;
}

flow_table::ended flow_table::ended_of(std::uint32_t index) const {
    ended e;
    e.f = pool_[index];
    // The complete history is copied out here, so spill() can drop the map's entry afterwards.
    e.history = history_of(e.f);
    e.tunnel = tunnel_of(index);
    const flow_label l = label_of(index);
    e.label = l.label;
    e.label_mixed = l.mixed ? 1 : 0;
    return e;
}

std::uint64_t flow_table::history_of(const flow& f) const {
    // Flows with up to four letters hold them in the record itself; the map is asked just for
    // longer ones.
    if (f.marks & flow::kLong) {
        const auto it = long_histories_.find(f.id);
        if (it != long_histories_.end()) return it->second;
    }
    return f.first_letters;
}

namespace {

// The letters a TCP segment makes, as a mask of seen bits for the initiator (shifted by
// kResponder for the responder), by its SYN, ACK, FIN and RST bits and whether it holds
// payload: a look-up, since it is asked for every packet.
constexpr std::uint16_t bit(std::uint8_t code) {
    return static_cast<std::uint16_t>(1u << (code - 1));
}
constexpr std::array<std::uint16_t, 32> kTcpLetters = [] {
    std::array<std::uint16_t, 32> t{};
    // The index packs FIN, SYN, RST, ACK and payload into bits 0 to 4. SYN with ACK and no payload
    // is 2 + 8 = 10 and gives H; with FIN or RST added it gives Q.
    for (unsigned k = 0; k < 32; ++k) {
        const bool fin = k & 1, syn = k & 2, rst = k & 4, ack = k & 8, data = k & 16;
        std::uint16_t m = 0;
        if (syn) m |= bit(fin || rst ? kQ : ack ? kH : kS);
        if (data) m |= bit(kD);
        if (fin && !syn) m |= bit(kF);
        if (rst && !syn) m |= bit(kR);
        // A makes a letter for a bare acknowledgement alone, not for the ACK bit that other
        // segments carry.
        if (ack && !syn && !fin && !rst && !data) m |= bit(kA);
        t[k] = m;
    }
    return t;
}();

// The letters of a packet of `protocol` with the transport layer `transport` towards
// `dir`, as a mask of seen bits.
inline std::uint16_t letters_of(const packet_view& view, packet_view::transport_kind transport,
                                std::uint8_t protocol, int dir) {
    std::uint16_t m;
    if (transport == packet_view::transport_kind::tcp) {
        const unsigned flags = view.tcp_flags;
        // FIN, SYN and RST are already the low three bits; ACK moves down one to bit 3, and
        // payload sets bit 4.
        m = kTcpLetters[(flags & 0x07u) | ((flags & packet_view::kAck) >> 1) |
                        (view.stated_payload > 0 ? 16u : 0u)];
    } else if (transport == packet_view::transport_kind::udp) {
        m = view.stated_payload > 0 ? bit(kD) : 0;
    } else {
        // A TCP or UDP packet whose transport is unknown makes no letter, while a packet of
        // another protocol counts as data.
        m = protocol != kTcp && protocol != kUdp ? bit(kD) : 0;
    }
    return static_cast<std::uint16_t>(m << (dir * kResponder));
}

}  // namespace

// Does the slow part that letters_of() filters for: it must make the same letters as kTcpLetters,
// but as a list, since the history keeps their order. A change to the rules has to be made in
// both.
void flow_table::add_letters(flow& f, const packet_view& view, int dir) {
    // Four places are enough: a SYN segment makes at most two letters and any other at most three,
    // D, F and R.
    std::uint8_t codes[4];
    int n = 0;
    const packet_view::transport_kind transport = view.flow_transport();
    if (transport == packet_view::transport_kind::tcp) {
        const std::uint8_t flags = view.tcp_flags;
        const bool syn = flags & packet_view::kSyn, ack = flags & packet_view::kAck,
                   fin = flags & packet_view::kFin, rst = flags & packet_view::kRst;
        const bool data = view.stated_payload > 0;
        if (syn) codes[n++] = fin || rst ? kQ : ack ? kH : kS;
        if (data) codes[n++] = kD;
        if (fin && !syn) codes[n++] = kF;
        if (rst && !syn) codes[n++] = kR;
        if (ack && !syn && !fin && !rst && !data) codes[n++] = kA;
    } else if (transport == packet_view::transport_kind::udp) {
        if (view.stated_payload > 0) codes[n++] = kD;
    } else if (f.protocol != kTcp && f.protocol != kUdp) {
        // A datagram of another protocol is its own payload.
        codes[n++] = kD;
    }
    for (int k = 0; k < n; ++k) {
        const std::uint8_t code = static_cast<std::uint8_t>(codes[k] + (dir == 0 ? 0 : kResponder));
        if (seen(f.seen, code)) continue;
        // Counted before the new bit is set, so it is the place of the new letter in the history.
        const int count = __builtin_popcount(f.seen);
        f.seen = static_cast<std::uint16_t>(f.seen | 1u << (code - 1));
        if (count < 4) {
            // Four bits per letter, the first lowest: S (1), then the responder's h (9), then A
            // (3) make 0x391.
            f.first_letters = static_cast<std::uint16_t>(f.first_letters | code << (4 * count));
        } else if (count == 4) {
            // The fifth letter no longer fits 16 bits, so the first four are copied to a 64-bit
            // entry and the new one goes in at bit 16. Fourteen letters take 56 bits.
            long_histories_[f.id] = std::uint64_t{f.first_letters} | std::uint64_t{code}
                                                                         << (4 * count);
            f.marks |= flow::kLong;
        } else {
            long_histories_[f.id] |= std::uint64_t{code} << (4 * count);
        }
    }
}

flow_features::wide_state flow_table::state_of(std::uint32_t slot) const {
    // kWide in a slot number tells which of the two state pools it points into and has to be
    // masked off before use. Callers get a wide copy in either case.
    if (slot & kWide) return wide_states_[slot & ~kWide];
    return flow_features::widen(narrow_states_[slot]);
}

void flow_table::release_state(std::uint32_t index) {
    // Puts the slot on the free list of its own pool. The old state stays there until place()
    // overwrites it, so it must have been copied out first.
    const std::uint32_t slot = state_of_[index];
    if (slot == kNone) return;
    if (slot & kWide) {
        free_wide_.push_back(slot & ~kWide);
    } else {
        free_narrow_.push_back(slot);
    }
    state_of_[index] = kNone;
}

namespace {

// Puts `state` into a slot of `pool` that `free` lists, or a new one; returns its index.
template <class Pool, class State>
std::uint32_t place(Pool& pool, std::vector<std::uint32_t>& free, const State& state) {
    if (free.empty()) {
        pool.push_back(state);
        return static_cast<std::uint32_t>(pool.size() - 1);
    }
    const std::uint32_t slot = free.back();
    free.pop_back();
    pool[slot] = state;
    return slot;
}

}  // namespace

void flow_table::count_features(std::uint32_t index, const flow& before, const packet_view& view,
                                int dir) {
    const flow_features::packet p = flow_features::packet_of(view);
    // A reference into state_of_, so that assigning to it below records the flow's new slot. It
    // stays valid because place() changes the state pools, not this array.
    std::uint32_t& slot = state_of_[index];
    if (slot == kNone) {
        // The second packet: the first comes back from the log.
        const flow_features::first_packet first = first_packets_.at(before.id);
        flow_features::narrow_state narrow;
        // Checked before start(), which would cut larger figures down to the narrow widths without
        // notice.
        const bool small = first.size <= 65535 && first.payload <= 65535 && first.header <= 65535;
        if (small) {
            flow_features::start(narrow, before, first);
        }
        // The first packet fitting is not enough: the second may be too large or too far away in
        // time, in which case the flow starts out wide.
        if (small && flow_features::fits_narrow(narrow, before, p, dir)) {
            slot = place(narrow_states_, free_narrow_, narrow);
        } else {
            flow_features::wide_state wide;
            if (small) {
                wide = flow_features::widen(narrow);
            } else {
                flow_features::start(wide, before, first);
            }
            slot = place(wide_states_, free_wide_, wide) | kWide;
        }
    } else if (!(slot & kWide) &&
               !flow_features::fits_narrow(narrow_states_[slot], before, p, dir)) {
        // Past what the narrow state holds: from now on in 64 and 128 bits.
        const flow_features::wide_state wide = flow_features::widen(narrow_states_[slot]);
        // widen() has returned a copy, so the narrow slot can be given up before the wide one is
        // taken.
        free_narrow_.push_back(slot);
        slot = place(wide_states_, free_wide_, wide) | kWide;
    }
    // The record passed is the one from before this packet, because the state's code tells first
    // gaps by its counts and measures gaps from its last_seen.
    if (slot & kWide) {
        flow_features::add(wide_states_[slot & ~kWide], before, p, dir, features_.activity_gap);
    } else {
        flow_features::add(narrow_states_[slot], before, p, dir, features_.activity_gap);
    }
}

// Copies an ended flow and its state to the pending list. The reason must be set beforehand. The
// pool place is not freed: the caller either starts a new flow in it or clears its id and lists it
// as free.
void flow_table::spill(std::uint32_t index) {
    const flow& f = pool_[index];
    pending_flow p{ended_of(index), kNone};
    if (features_.on && state_of_[index] != kNone) {
        pending_states_.push_back(state_of(state_of_[index]));
        // An index rather than a pointer, since pending_states_ can move when it grows.
        p.state = static_cast<std::uint32_t>(pending_states_.size() - 1);
        p.e.has_state = 1;
        release_state(index);
    }
    // ended_of() has taken the long history already; without this the map would keep entries for
    // flows that are gone.
    if (f.marks & flow::kLong) long_histories_.erase(f.id);
    pending_.push_back(p);
    // With features the limit is lower, as an entry may bring a wide state along.
    if (pending_.size() >= (features_.on ? kPendingWithFeatures : kPending)) write_pending();
}

void flow_table::write_pending() {
    if (pending_.empty()) return;
    // Runs must be in id order for the merges to work, while flows end in any order. Sorting comes
    // before the pointers below are taken.
    std::sort(pending_.begin(), pending_.end(),
              [](const pending_flow& a, const pending_flow& b) { return a.e.f.id < b.e.f.id; });
    std::vector<const ended*> entries;
    std::vector<const flow_features::wide_state*> states;
    entries.reserve(pending_.size());
    states.reserve(pending_.size());
    for (const pending_flow& p : pending_) {
        entries.push_back(&p.e);
        states.push_back(p.state == kNone ? nullptr : &pending_states_[p.state]);
    }
    write_run(entries, states);
    pending_.clear();
    pending_states_.clear();
}

void flow_table::write_run(const std::vector<const ended*>& entries,
                           const std::vector<const flow_features::wide_state*>& states) {
    if (entries.empty()) return;
    // The file is made when the first run is written and holds all later runs as well.
    if (scratch_ < 0) scratch_ = unlinked_temporary_file(kWhat);
    run_writer out(scratch_, scratch_end_);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        out.put(entries[k], sizeof(ended));
        if (states[k] != nullptr) out.put(states[k], sizeof(flow_features::wide_state));
    }
    out.flush();
    // A new run enters at level 0; merge_runs() gives it a higher level by combining it with its
    // neighbours.
    runs_.push_back({out.start(), out.end() - out.start(), entries.size(), 0});
    scratch_end_ = out.end();
    // Called after scratch_end_ has moved, because a merge appends its result there.
    merge_runs();
}

void flow_table::merge_runs() {
    // As a binary counter: kMergeRuns runs of one level become one of the next, so that a
    // long capture's many runs are read back through few buffers.
    while (runs_.size() >= kMergeRuns) {
        const std::size_t first = runs_.size() - kMergeRuns;
        const std::uint32_t level = runs_.back().level;
        bool same = true;
        // The last sixteen runs must share one level. Sixteen of level 0 become one of level 1,
        // and after 256 small runs the sixteen of level 1 become one of level 2 in the same loop.
        for (std::size_t k = first; k < runs_.size(); ++k) same = same && runs_[k].level == level;
        if (!same) return;
        std::vector<run_reader> readers;
        readers.reserve(kMergeRuns);
        std::vector<ended> heads(kMergeRuns);
        std::vector<flow_features::wide_state> head_states(kMergeRuns);
        using item = std::pair<std::uint64_t, std::size_t>;
        // A min-heap with the next id of each run; the second number tells which run to take from
        // and refill.
        std::priority_queue<item, std::vector<item>, std::greater<item>> order;
        std::uint64_t count = 0;
        for (std::size_t k = 0; k < kMergeRuns; ++k) {
            readers.emplace_back(scratch_, runs_[first + k]);
            count += runs_[first + k].count;
            if (readers[k].next(heads[k], head_states[k])) order.emplace(heads[k].f.id, k);
        }
        run_writer out(scratch_, scratch_end_);
        while (!order.empty()) {
            const std::size_t k = order.top().second;
            order.pop();
            out.put(&heads[k], sizeof(ended));
            if (heads[k].has_state) out.put(&head_states[k], sizeof(flow_features::wide_state));
            // Refilled after the entry and state were put, since next() overwrites both.
            if (readers[k].next(heads[k], head_states[k])) order.emplace(heads[k].f.id, k);
        }
        out.flush();
        // The merged runs are dropped from the list; their bytes stay in the file, and the result
        // was written behind them.
        runs_.resize(first);
        runs_.push_back({out.start(), out.end() - out.start(), count, level + 1});
        scratch_end_ = out.end();
    }
}

void flow_table::advance_clock() {
    const std::int64_t reached = block_min_;
    block_min_ = INT64_MAX;
    block_count_ = 0;
    // The clock does not go back when a block holds older records.
    if (reached <= clock_) return;
    clock_ = reached;
    if (clock_ >= next_sweep_) {
        // INT64_MIN means that no sweep has been planned yet; the first time the clock moves, just
        // the next sweep's time is set.
        if (next_sweep_ != INT64_MIN) sweep();
        // Half the idle timeout apart, and at least one microsecond, so that a timeout of 0 still
        // moves the next sweep past the clock.
        next_sweep_ = saturating_add(clock_, std::max<std::int64_t>(timeouts_.idle / 2, 1));
    }
}

flow_table::added flow_table::add(const packet_view& view, std::uint32_t src, std::uint32_t dst,
                                  std::uint32_t tunnel, std::uint16_t label) {
    const std::int64_t ts = view.timestamp.count();
    // Comes before any lookup, because it can lead to a sweep that moves flows in the pool and
    // replaces the index.
    tick(ts);
    const std::uint8_t protocol = view.ip_protocol;
    std::uint16_t sp = 0, dp = 0;
    const packet_view::transport_kind transport = view.flow_transport();
    const bool icmp = transport == packet_view::transport_kind::icmp ||
                      transport == packet_view::transport_kind::icmpv6;
    switch (transport) {
        case packet_view::transport_kind::tcp:
        case packet_view::transport_kind::udp:
            sp = view.sport;
            dp = view.dport;
            break;
        case packet_view::transport_kind::icmp:
        case packet_view::transport_kind::icmpv6:
            // ICMP has no ports, so the type and code take their place in the key and the record.
            sp = view.icmp_type;
            dp = view.icmp_code;
            break;
        default:
            break;
    }
    const bool tcp = transport == packet_view::transport_kind::tcp;
    const bool ports = tcp || transport == packet_view::transport_kind::udp;

    key k{src, dst, tunnel, sp, dp, protocol, key::plain, 0, 0};
    bool request = true;
    std::uint16_t first_sport = sp, first_dport = dp;
    // Decided by the IP protocol, not by the decoded transport, so a TCP or UDP packet without
    // readable ports is still keyed by endpoints, with ports 0.
    if (ports_are_endpoints(protocol)) {
        k.kind = key::endpoints;
    } else if (icmp && view.has_icmp_id) {
        k.query_type = request_type(protocol, view.icmp_type, &request);
        if (k.query_type != 0) {
            // Keyed by the requester and the replier in that order, the request's type and
            // the identifier; the flow keeps the first packet's type and code.
            k.kind = key::query;
            k.icmp_id = view.icmp_id;
            // A reply is turned round, so that it makes the same key as its request.
            if (!request) std::swap(k.src, k.dst);
            k.sport = k.dport = 0;
            // For identifier 0x1234 and type 8, code 0, the fields become 0x1208 and 0x3400, from
            // which icmp_id() puts 0x1234 together again.
            first_sport = static_cast<std::uint16_t>(sp | (view.icmp_id & 0xFF00u));
            first_dport = static_cast<std::uint16_t>(dp | (view.icmp_id & 0xFFu) << 8);
        }
    }

    // A later fragment has no ports: it goes with its datagram's first fragment.
    std::uint32_t index = 0;
    bool found = false;
    bool by_fragment = false;
    const fragment_key fkey{src, dst, view.fragment_id, tunnel, protocol};
    // The tunnel array exists from the first nonzero tunnel on. The flows already in the pool had
    // none, so they get 0. This has to precede the lookup, which reads and extends the array.
    if (tunnel != 0 && !tunnels_) {
        tunnels_ = true;
        tunnel_of_.assign(pool_.size(), 0);
    }
    if (label != 0 && !labels_) {
        labels_ = true;
        label_of_.assign(pool_.size(), flow_label{});
    }
    if (view.fragment && !view.first_fragment) {
        const auto it = fragments_.find(fkey);
        // The id is compared because the place may have passed to another flow since the first
        // fragment.
        if (it != fragments_.end() && pool_[it->second.index].id == it->second.id) {
            index = it->second.index;
            found = true;
            by_fragment = true;
        }
    }
    if (!found) index = find_or_place(k, found);

    bool started = false;
    // Taken after the lookup, which can grow the pool and move its elements.
    flow* f = &pool_[index];
    if (!found) {
        start(index, k, first_sport, first_dport);
        started = true;
    } else if (!by_fragment) {
        // (A fragment always joins its datagram: its pieces follow one another closely.)
        const std::int64_t gap = saturating_sub(ts, f->last_seen);
        bool ends = false;
        if (f->reason() == end_reason::fin || f->reason() == end_reason::rst) {
            // A last ACK or a repeated FIN stays with the flow it closes; a SYN begins anew.
            ends = !tcp || (view.tcp_flags & packet_view::kSyn) != 0 || gap > timeouts_.idle;
        } else if (gap > timeouts_.idle) {
            f->set_reason(end_reason::idle);
            ends = true;
        } else if (saturating_sub(ts, f->first_seen) > timeouts_.active) {
            // Age counts from the flow's earliest time, so a flow that is still busy is also cut
            // after the active timeout.
            f->set_reason(end_reason::active);
            ends = true;
        }
        if (ends) {
            // The old flow is copied out before start() overwrites it. The new one takes the same
            // place and index slot, as its key hashes alike even when the packet comes from the
            // other end.
            spill(index);
            start(index, k, first_sport, first_dport);
            started = true;
        }
    }
    bool forward = false;
    // A later fragment has no ports to compare, so the hosts alone decide the direction.
    if (by_fragment) {
        forward = f->src == src && f->dst == dst;
    } else if (k.kind == key::query) {
        // The requester is the initiator even if the first packet seen was a reply, which then
        // counts as backward.
        forward = request;
    } else {
        forward = f->src == src && f->dst == dst &&
                  (k.kind != key::endpoints || (f->sport == sp && f->dport == dp));
    }
    const int dir = forward ? 0 : 1;
    if (f->pkts[dir] == UINT32_MAX) {
        // Rather than a count that wraps: the flow ends, and this packet begins the next.
        f->set_reason(end_reason::active);
        spill(index);
        // Key and port fields are copied first, since start() clears the record they come from.
        // The new flow keeps the old orientation, so `dir` remains right.
        const key same = key_of(index);
        const std::uint16_t sport = f->sport, dport = f->dport;
        start(index, same, sport, dport);
        started = true;
    }
    // Has to run before the counts and times below are updated, because count_features() needs the
    // record without this packet.
    if (features_.on) {
        if (started) {
            first_packets_.append(
                flow_features::first_packet_of(flow_features::packet_of(view), dir));
        } else {
            count_features(index, *f, view, dir);
        }
    }
    if (labels_) {
        flow_label& l = label_of_[index];
        if (started) {
            // The first packet sets the label; a different one later does not replace it but marks
            // the flow as mixed.
            l = {label, false};
        } else if (l.label != label) {
            l.mixed = true;
        }
    }
    if (started) {
        f->first_seen = ts;
        f->last_seen = ts;
    } else {
        // Records can arrive out of time order, so both ends of the interval are taken as
        // extremes.
        f->first_seen = std::min(f->first_seen, ts);
        f->last_seen = std::max(f->last_seen, ts);
    }
    ++f->pkts[dir];
    if (ports && !f->has_ports()) f->marks |= flow::kPorts;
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
        // The first reason holds. A RST closes at once, whereas FINs close when both directions
        // have sent one; the flow stays in the pool so that closing segments can still join it.
        if (f->reason() == end_reason::none) {
            if (flags & packet_view::kRst) {
                f->set_reason(end_reason::rst);
            } else if ((f->marks & (flow::kFinForward | flow::kFinBackward)) ==
                       (flow::kFinForward | flow::kFinBackward)) {
                f->set_reason(end_reason::fin);
            }
        }
    }
    // Most packets make no letter their flow has not had yet.
    if (letters_of(view, transport, f->protocol, dir) & ~f->seen) add_letters(*f, view, dir);
    if (view.fragment && view.first_fragment) {
        // A later datagram with the same key replaces the entry. The id is kept with the position,
        // so that a reused place can be told apart.
        fragments_[fkey] = {index, f->id, ts};
    }
    added result;
    result.started = started;
    // Taken from the flow rather than the packet, whose source may be the responder.
    result.initiator = f->src;
    result.responder = f->dst;
    return result;
}

void flow_table::sweep() {
    // Only flows silent for twice the idle timeout go: a record out of time order can
    // still join a flow within the timeout of its last packet.
    const std::int64_t horizon = saturating_mul(timeouts_.idle, 2);
    std::size_t freed = 0;
    for (std::uint32_t k = 0; k < pool_.size(); ++k) {
        flow& f = pool_[k];
        if (f.id == 0 || saturating_sub(clock_, f.last_seen) <= horizon) continue;
        if (f.reason() == end_reason::none) f.set_reason(end_reason::idle);
        // Spilled while the id is still set, as the copy is sorted and found by it; clearing the
        // id then marks the place as free.
        spill(k);
        f.id = 0;
        free_.push_back(k);
        --live_;
        ++freed;
    }
    write_pending();
    // Done before the pool is packed, as it checks entries at their old places. Those that remain
    // point at live flows, which the remapping below depends on.
    for (auto it = fragments_.begin(); it != fragments_.end();) {
        const bool gone = pool_[it->second.index].id != it->second.id ||
                          saturating_sub(clock_, it->second.timestamp) > timeouts_.idle;
        it = gone ? fragments_.erase(it) : std::next(it);
    }
    if (freed == 0) return;
    // Give back the places of the flows gone once most of the pool is free.
    if (live_ * 4 < pool_.size()) {
        // Maps old places to new ones for the fragment entries.
        std::vector<std::uint32_t> moved(pool_.size(), UINT32_MAX);
        std::size_t to = 0;
        for (std::size_t k = 0; k < pool_.size(); ++k) {
            if (pool_[k].id == 0) continue;
            moved[k] = static_cast<std::uint32_t>(to);
            // `to` does not run ahead of k, so copying downwards in place overwrites no entry
            // still to be read. Slot numbers move with their flows, while the states themselves
            // stay put.
            if (features_.on) state_of_[to] = state_of_[k];
            if (tunnels_) tunnel_of_[to] = tunnel_of_[k];
            if (labels_) label_of_[to] = label_of_[k];
            pool_[to++] = pool_[k];
        }
        // Kept at a power of two, so that growing again doubles to the sizes it had before
        // rather than to odd multiples of what is left.
        const std::size_t room = std::bit_ceil(std::max<std::size_t>(to, 256));
        std::vector<flow> kept;
        kept.reserve(room);
        kept.assign(pool_.begin(), pool_.begin() + static_cast<std::ptrdiff_t>(to));
        pool_.swap(kept);
        // Frees the old pool before the side arrays are copied, which keeps the peak of memory
        // lower.
        std::vector<flow>().swap(kept);
        for (const auto& [kept_along, v] :
             {std::pair{features_.on, &state_of_}, std::pair{tunnels_, &tunnel_of_}}) {
            if (!kept_along) continue;
            v->resize(to);
            std::vector<std::uint32_t> kept_too;
            kept_too.reserve(room);
            kept_too.assign(v->begin(), v->end());
            v->swap(kept_too);
        }
        if (labels_) {
            label_of_.resize(to);
            std::vector<flow_label> kept_labels;
            kept_labels.reserve(room);
            kept_labels.assign(label_of_.begin(), label_of_.end());
            label_of_.swap(kept_labels);
        }
        // The listed places refer to the old layout; after packing there are no gaps left.
        free_.clear();
        free_.shrink_to_fit();
        for (auto& [key, entry] : fragments_) entry.index = moved[entry.index];
    }
    // Rebuilt rather than cleared slot by slot, since emptying a slot would cut probe chains that
    // run through it. The size follows the live count: 1000 flows need 2002 slots and get 2048.
    std::size_t capacity = 256;
    while (capacity < (live_ + 1) * 2) capacity *= 2;
    rebuild_index(capacity);
}

void flow_table::finish() {
    // A second call does nothing, so all packets must have been added before the first.
    if (finished_) return;
    finished_ = true;
    // The flows still alive go to the scratch file as well, as one run with those ended
    // since the last, so that their memory is free while the tables are written. The
    // capture's end is the sweep's clock, or the last record's time when that is later.
    const std::int64_t end = std::max(clock_, last_record_);
    std::vector<std::uint32_t> live;
    live.reserve(live_);
    for (std::uint32_t k = 0; k < pool_.size(); ++k) {
        flow& f = pool_[k];
        if (f.id == 0) continue;
        if (f.reason() == end_reason::none) {
            // A flow already silent for longer than the idle timeout is given that reason, even
            // though no sweep came to end it.
            f.set_reason(saturating_sub(end, f.last_seen) > timeouts_.idle ? end_reason::idle
                                                                           : end_reason::end);
        }
        live.push_back(k);
    }
    // The pool is in id order unless places were reused: a flood's flows need no sort.
    const auto by_id = [this](std::uint32_t a, std::uint32_t b) {
        return pool_[a].id < pool_[b].id;
    };
    if (!std::is_sorted(live.begin(), live.end(), by_id)) {
        std::sort(live.begin(), live.end(), by_id);
    }
    std::sort(pending_.begin(), pending_.end(),
              [](const pending_flow& a, const pending_flow& b) { return a.e.f.id < b.e.f.id; });
    if (!live.empty() || !pending_.empty()) {
        if (scratch_ < 0) scratch_ = unlinked_temporary_file(kWhat);
        run_writer out(scratch_, scratch_end_);
        std::size_t a = 0, b = 0;
        flow_features::wide_state state;
        while (a < live.size() || b < pending_.size()) {
            // Merges two id-sorted lists, live and pending, so that the run is in order without
            // copying the live flows into the pending list first.
            if (b == pending_.size() ||
                (a < live.size() && pool_[live[a]].id < pending_[b].e.f.id)) {
                const std::uint32_t k = live[a++];
                ended e = ended_of(k);
                const bool has_state = features_.on && state_of_[k] != kNone;
                if (has_state) {
                    state = state_of(state_of_[k]);
                    // Set before the entry is written, because the reader relies on it to know
                    // that a state follows.
                    e.has_state = 1;
                }
                out.put(&e, sizeof e);
                if (has_state) out.put(&state, sizeof state);
            } else {
                const pending_flow& p = pending_[b++];
                out.put(&p.e, sizeof p.e);
                if (p.state != kNone) {
                    out.put(&pending_states_[p.state], sizeof(flow_features::wide_state));
                }
            }
        }
        out.flush();
        runs_.push_back({out.start(), out.end() - out.start(), live.size() + pending_.size(), 0});
        scratch_end_ = out.end();
    }
    // Swapped with an empty vector, since clear() would keep the memory. The scratch file, its run
    // list and the first-packet log remain, as for_each_ended() reads them.
    std::vector<flow>().swap(pool_);
    live_ = 0;
    std::vector<std::uint32_t>().swap(index_);
    std::vector<std::uint32_t>().swap(free_);
    std::vector<std::uint32_t>().swap(live);
    std::vector<pending_flow>().swap(pending_);
    std::vector<flow_features::wide_state>().swap(pending_states_);
    std::vector<std::uint32_t>().swap(state_of_);
    std::vector<std::uint32_t>().swap(tunnel_of_);
    std::vector<flow_label>().swap(label_of_);
    narrow_states_.clear();
    wide_states_.clear();
    std::vector<std::uint32_t>().swap(free_narrow_);
    std::vector<std::uint32_t>().swap(free_wide_);
    fragments_.clear();
    long_histories_.clear();
}

void flow_table::for_each_ended(const ended_visitor& visit) const {
    // Without a scratch file no flow has been written out, so there is nothing to visit.
    if (scratch_ < 0) return;
    std::vector<run_reader> readers;
    // One head per run, merged by id as in merge_runs(), but passed to the visitor instead of
    // written back.
    std::vector<ended> heads(runs_.size());
    std::vector<flow_features::wide_state> head_states(runs_.size());
    using item = std::pair<std::uint64_t, std::size_t>;
    std::priority_queue<item, std::vector<item>, std::greater<item>> order;
    readers.reserve(runs_.size());
    for (std::size_t k = 0; k < runs_.size(); ++k) {
        readers.emplace_back(scratch_, runs_[k]);
        if (readers[k].next(heads[k], head_states[k])) order.emplace(heads[k].f.id, k);
    }
    flow_features::wide_state single;
    while (!order.empty()) {
        const std::size_t k = order.top().second;
        order.pop();
        const ended& e = heads[k];
        const flow_features::wide_state* state = nullptr;
        if (features_.on) {
            if (e.has_state) {
                state = &head_states[k];
            } else {
                // A flow of one packet: its state is that packet's.
                flow_features::start(single, e.f, first_packets_.at(e.f.id));
                state = &single;
            }
        }
        // Entry and state are buffers that later entries overwrite, so the visitor must copy what
        // it wants to keep. The state is null when features are off.
        visit(e, state);
        if (readers[k].next(heads[k], head_states[k])) order.emplace(heads[k].f.id, k);
    }
}

void flow_table::for_each(const std::function<void(const flow&)>& visit) const {
    for_each_ended([&visit](const ended& e, const flow_features::wide_state*) { visit(e.f); });
}

std::string flow_table::history_text(std::uint64_t history) {
    std::string text;
    for (int k = 0; k < 14; ++k) {
        const unsigned code = (history >> (4 * k)) & 0xFu;
        // Letters fill the number from the low end without gaps, so the first 0 ends the text:
        // 0x391 reads as "ShA".
        if (code == 0) break;
        text += kLetters[code];
    }
    return text;
}

const char* flow_table::state_text(const ended& e) {
    const flow& f = e.f;
    const std::uint16_t m = f.seen;
    if (f.protocol != kTcp) {
        if (f.protocol != kUdp && !f.icmp()) return "OTH";
        // Without TCP's flags the packet counts decide: traffic both ways is SF, from the
        // initiator alone S0.
        if (f.pkts[0] > 0) return f.pkts[1] > 0 ? "SF" : "S0";
        return "OTH";  // an ICMP reply whose request was not seen
    }
    // The originator is the initiator, unless the flow began with its SYN-ACK: the states
    // then name its SYN's side, the responder.
    const bool flipped = seen(m, kH) && !seen(m, kS);
    // The offsets turn a letter into the right side's code, so the rules below are written once
    // for both orientations.
    const std::uint8_t o = flipped ? kResponder : 0, r = flipped ? 0 : kResponder;
    const std::uint64_t h = e.history;
    auto has = [m](std::uint8_t code) { return seen(m, code); };
    // An absent letter is at 15, so a present one counts as coming before it.
    auto before = [h](std::uint8_t a, std::uint8_t b) { return position(h, a) < position(h, b); };
    const std::uint8_t syn_o = kS + o, synack_r = kH + r;
    const std::uint8_t fin_o = kF + o, fin_r = kF + r, rst_o = kR + o, rst_r = kR + r;
    const std::uint32_t from_responder = flipped ? f.pkts[0] : f.pkts[1];
    if (has(syn_o) && has(synack_r)) {
        if (has(rst_o) || has(rst_r)) {
            // When both sides sent a RST, the earlier one names the state.
            return has(rst_o) && (!has(rst_r) || before(rst_o, rst_r)) ? "RSTO" : "RSTR";
        }
        if (has(fin_o) && has(fin_r)) return "SF";
        // From here at most one side has sent a FIN: S2 if it was the originator, S3 if the
        // responder, S1 if neither.
        if (has(fin_o)) return "S2";
        if (has(fin_r)) return "S3";
        return "S1";
    }
    // The SYN was not answered by a SYN-ACK. The order of the tests matters, as a RST from the
    // responder takes precedence over the originator's own RST or FIN.
    if (has(syn_o)) {
        if (has(rst_r) && before(syn_o, rst_r)) return "REJ";
        if (has(rst_o) && before(syn_o, rst_o)) return "RSTOS0";
        if (has(fin_o) && before(syn_o, fin_o)) return "SH";
        if (from_responder == 0) return "S0";
        // The responder sent something, but neither a SYN-ACK nor a RST after the SYN, so none of
        // the named states applies.
        return "OTH";
    }
    // Here the SYN-ACK was seen without the originator's SYN; just a RST or FIN that follows it
    // from the same side gives a named state.
    if (has(synack_r)) {
        if (has(rst_r) && before(synack_r, rst_r)) return "RSTRH";
        if (has(fin_r) && before(synack_r, fin_r)) return "SHR";
    }
    return "OTH";
}
