// The features of a flow for the flow_features table (--features): per direction (forward
// from the initiator, backward to it) and for the whole flow, packet sizes, inter-arrival
// times, payload and header bytes, TCP flag counts, the first window, TTL and SYN options,
// and activity and idle periods.
//
// A flow's first packet is written to a log on disk as it comes (first_packet), so that a
// flow of one packet, most of a flood, costs no memory for its features; from its second
// packet on the flow keeps a running state. That state is narrow (184 bytes) as long as
// its figures fit: each direction under 65,536 packets, every size, payload and header
// under 65,536 bytes, every timestamp within 35 minutes of the flow's first record. Past
// that it is widened to 64-bit sums and 128-bit sums of squares. Either way every figure
// is kept exactly: means and deviations are made from exact sums.
#ifndef PCAPSTATS_FLOW_FEATURES_H
#define PCAPSTATS_FLOW_FEATURES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "decode/packet_view.h"
#include "store/flow_record.h"

namespace flow_features {

// What the features read of one packet.
struct packet {
    std::int64_t ts = 0;
    std::uint32_t size = 0;     // bytes on the wire
    std::uint32_t payload = 0;  // TCP or UDP payload as the headers state it
    std::uint32_t header = 0;   // IP and transport header bytes
    std::uint16_t window = 0, mss = 0;
    std::uint8_t flags = 0, ttl = 0, wscale = 0;
    std::uint8_t bits = 0;  // kTcp, kTcpDecoded, kMss, kWscale
    static constexpr std::uint8_t kTcp = 1, kTcpDecoded = 2, kMss = 4, kWscale = 8;
};
packet packet_of(const packet_view& view);

// A flow's first packet as the log keeps it; `dir` 0 forward, 1 backward.
struct first_packet {
    std::uint32_t size = 0, payload = 0, header = 0;
    std::uint16_t window = 0, mss = 0;
    std::uint8_t flags = 0, ttl = 0, wscale = 0, bits = 0;
    std::uint8_t dir = 0;
    std::uint8_t pad[3] = {0, 0, 0};
};
static_assert(sizeof(first_packet) == 24, "the log's entries are fixed in size");
// What the log keeps of `p`, sent in direction `dir`.
first_packet first_packet_of(const packet& p, int dir);

// The running state; Count, Small, Sum, Square and Offset are the widths of the counters,
// the sizes, the sums, the sums of squares and the times after the first record.
template <class Count, class Small, class Sum, class Square, class Offset>
struct state {
    std::int64_t t0 = 0;  // the flow's first record's timestamp
    Square iat_sq[3]{};   // forward, backward, the flow
    Square size_sq[2]{};
    Offset first[2]{}, last[2]{};  // each direction's first record and latest time, after t0
    Offset active_start{};         // where the current activity period began
    Sum iat_min[3]{}, iat_max[3]{};
    Sum idle_sum{}, idle_max{}, active_max{};
    Sum payload[2]{}, header[2]{};
    Small size_min[2]{}, size_max[2]{};
    Count flag_count[2][8]{};  // FIN, SYN, RST, PSH, ACK, URG, ECE, CWR
    Count payload_pkts[2]{};
    std::uint32_t idle_count = 0;
    std::uint16_t init_window[2]{}, syn_mss[2]{};
    std::uint8_t syn_wscale[2]{}, first_ttl[2]{};
    std::uint8_t bits[2]{};  // kSeen, kWindow, kSyn, kMss, kWscale
    static constexpr std::uint8_t kSeen = 1, kWindow = 2, kSyn = 4, kMss = 8, kWscale = 16;
};
using narrow_state =
    state<std::uint16_t, std::uint16_t, std::uint32_t, std::uint64_t, std::int32_t>;
using wide_state =
    state<std::uint32_t, std::uint32_t, std::uint64_t, unsigned __int128, std::int64_t>;
static_assert(sizeof(narrow_state) <= 184, "at most 200 bytes per live flow");

// The state of a flow that has had one packet, `flow` as it stands after it.
template <class S>
void start(S& s, const flow_record& flow, const first_packet& first);
// Whether `p` can go into a narrow state of `flow` (as it stands before `p`) towards `dir`.
bool fits_narrow(const narrow_state& s, const flow_record& flow, const packet& p, int dir);
wide_state widen(const narrow_state& s);
// One more packet towards `dir` (0 forward), `flow` as it stands before it; a gap between
// packets of the flow longer than `activity_gap` microseconds ends an activity period.
template <class S>
void add(S& s, const flow_record& flow, const packet& p, int dir, std::int64_t activity_gap);

// A value of a row: NULL, an integer or a real.
struct value {
    enum kind_t : std::uint8_t { null, integer, real } kind = null;
    std::int64_t i = 0;
    double r = 0;
};
struct column {
    const char* name;
    bool real;
};
// The columns of flow_features after flowId, in the order row() gives their values: per
// direction and for both, the packet sizes (bytes) and the inter-arrival times (us), each
// as minimum, maximum, mean and deviation; then the sums, counts, first values and periods.
inline constexpr column columns[] = {
    {"fwdPktSizeMin", false},     {"fwdPktSizeMax", false},     {"fwdPktSizeMean", true},
    {"fwdPktSizeStd", true},      {"bwdPktSizeMin", false},     {"bwdPktSizeMax", false},
    {"bwdPktSizeMean", true},     {"bwdPktSizeStd", true},      {"pktSizeMin", false},
    {"pktSizeMax", false},        {"pktSizeMean", true},        {"pktSizeStd", true},
    {"fwdIatMinUs", false},       {"fwdIatMaxUs", false},       {"fwdIatMeanUs", true},
    {"fwdIatStdUs", true},        {"bwdIatMinUs", false},       {"bwdIatMaxUs", false},
    {"bwdIatMeanUs", true},       {"bwdIatStdUs", true},        {"iatMinUs", false},
    {"iatMaxUs", false},          {"iatMeanUs", true},          {"iatStdUs", true},
    {"fwdPayloadBytes", false},   {"bwdPayloadBytes", false},   {"fwdHeaderBytes", false},
    {"bwdHeaderBytes", false},    {"fwdPayloadPkts", false},    {"bwdPayloadPkts", false},
    {"fwdFinCount", false},       {"fwdSynCount", false},       {"fwdRstCount", false},
    {"fwdPshCount", false},       {"fwdAckCount", false},       {"fwdUrgCount", false},
    {"fwdEceCount", false},       {"fwdCwrCount", false},       {"bwdFinCount", false},
    {"bwdSynCount", false},       {"bwdRstCount", false},       {"bwdPshCount", false},
    {"bwdAckCount", false},       {"bwdUrgCount", false},       {"bwdEceCount", false},
    {"bwdCwrCount", false},       {"fwdInitWindow", false},     {"bwdInitWindow", false},
    {"fwdSynMss", false},         {"fwdSynWindowScale", false}, {"bwdSynMss", false},
    {"bwdSynWindowScale", false}, {"fwdFirstTtl", false},       {"bwdFirstTtl", false},
    {"activeCount", false},       {"activeMeanUs", true},       {"activeMaxUs", false},
    {"idleCount", false},         {"idleMeanUs", true},         {"idleMaxUs", false},
};
// The row of a flow that has ended, `s` its state with every packet in it.
void row(const flow_record& flow, const wide_state& s, std::vector<value>& out);

// The log of first packets: the entry of flow k at position k - 1. The latest entries are
// held in memory, the rest in an unlinked file in the temporary directory.
class first_packet_log {
  public:
    first_packet_log() = default;
    ~first_packet_log();
    first_packet_log(const first_packet_log&) = delete;
    first_packet_log& operator=(const first_packet_log&) = delete;

    // The entry of the next flow.
    void append(const first_packet& entry);
    // The entry of flow `id`; throws std::runtime_error when the file cannot be read.
    first_packet at(std::uint64_t id) const;
    std::uint64_t size() const { return written_ + buffer_.size(); }

  private:
    void flush();
    static constexpr std::size_t kBuffer = 4096;
    std::vector<first_packet> buffer_;
    std::uint64_t written_ = 0;  // entries in the file
    int fd_ = -1;
};

}  // namespace flow_features

#endif  // PCAPSTATS_FLOW_FEATURES_H
