// The flows of a page: per protocol their counts and bytes, and the top flows by bytes,
// packets and duration, overall and for every protocol.
#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "report/json_writer.h"
#include "report/sections.h"
#include "report/source_database.h"

namespace report {
namespace sections {
namespace {

// The kTopN largest of one figure, as (figure, flow id) with the smaller id first on a tie.
class top_flows {
  public:
    void offer(std::int64_t value, std::int64_t id) {
        // The id is negated so that, of two equal figures, the smaller id makes the larger entry:
        // flows 3 and 7 with figure 10 become (10, -3) and (10, -7), and flow 7 is dropped first.
        const entry e{value, -id};
        if (heap_.size() < static_cast<std::size_t>(kTopN)) {
            heap_.push(e);
        } else if (heap_.top() < e) {
            // The top is the smallest entry kept, so a larger one takes its place and the heap
            // stays at kTopN entries.
            heap_.pop();
            heap_.push(e);
        }
    }
    // Largest first.
    std::vector<std::int64_t> ids() const {
        // A priority_queue can be popped but not walked, so the ids come from a copy; the heap
        // must stay whole because ids() is called once to choose the rows and again to write the
        // lists.
        auto copy = heap_;
        std::vector<std::int64_t> out;
        for (; !copy.empty(); copy.pop()) {
            out.push_back(-copy.top().second);
        }
        // Popping gave the smallest first.
        std::reverse(out.begin(), out.end());
        return out;
    }

  private:
    using entry = std::pair<std::int64_t, std::int64_t>;
    // std::greater makes this a min-heap with the smallest entry on top, which both offer() and
    // the reversal in ids() rely on.
    std::priority_queue<entry, std::vector<entry>, std::greater<entry>> heap_;
};

// Totals and rankings of one group of flows, used for all flows together and for a single
// protocol.
struct protocol_flows {
    std::int64_t flows = 0, packets = 0, bytes = 0;
    top_flows by_bytes, by_packets, by_duration;
};

}  // namespace

std::string flows(const page_sources& s, std::size_t k) {
    auto db = s.open(k);
    json::writer out;
    if (!has_columns(*db, "flows",
                     {"flowId", "protocol", "duration", "pktsForward", "bytesForward",
                      "pktsBackward", "bytesBackward"})) {
        return out.null().take();
    }
    // One scan of the figures; the rows of the chosen flows are read by their key after.
    std::map<std::int64_t, protocol_flows> by_protocol;
    protocol_flows all;
    SQLite::Statement scan(*db,
                           "SELECT flowId, protocol, pktsForward + pktsBackward, bytesForward + "
                           "bytesBackward, duration FROM flows");
    while (scan.executeStep()) {
        const std::int64_t id = scan.getColumn(0).getInt64();
        const std::int64_t packets = scan.getColumn(2).getInt64();
        const std::int64_t bytes = scan.getColumn(3).getInt64();
        const std::int64_t duration = scan.getColumn(4).getInt64();
        // Each row goes into the overall group and its protocol's group, so the protocols' totals
        // add up to the overall ones. operator[] starts a new protocol at zero, and the pointer
        // holds because map elements do not move.
        for (protocol_flows* p : {&all, &by_protocol[scan.getColumn(1).getInt64()]}) {
            ++p->flows;
            p->packets += packets;
            p->bytes += bytes;
            p->by_bytes.offer(bytes, id);
            p->by_packets.offer(packets, id);
            p->by_duration.offer(duration, id);
        }
    }
    // A flow can be in several lists, so the set keeps its id once and its row is written once, in
    // ascending id order; the lists further down name flows by id alone.
    std::set<std::int64_t> chosen;
    auto choose = [&chosen](const protocol_flows& p) {
        for (const top_flows* t : {&p.by_bytes, &p.by_packets, &p.by_duration}) {
            for (std::int64_t id : t->ids()) {
                chosen.insert(id);
            }
        }
    };
    choose(all);
    for (const auto& [protocol, p] : by_protocol) {
        choose(p);
    }
    value_writer values(s.cut);
    out.begin_object().key("count").integer(all.flows);
    out.key("packets").integer(all.packets).key("bytes").integer(all.bytes);
    // Every column of each chosen flow under its own name, and its packets and bytes.
    out.key("rows").begin_object();
    SQLite::Statement one(*db,
                          "SELECT *, pktsForward + pktsBackward AS packets, bytesForward + "
                          "bytesBackward AS bytes FROM flows WHERE flowId = ?");
    for (std::int64_t id : chosen) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so
        // reset() comes before bind().
        one.reset();
        one.bind(1, id);
        if (!one.executeStep()) {
            continue;
        }
        out.key(std::to_string(id));
        values.row(out, one);
    }
    out.end_object();
    // Writes keys into an object that the caller has opened and must close, which lets a protocol
    // put its number ahead of the same figures.
    auto lists = [&out](const protocol_flows& p) {
        out.key("flows").integer(p.flows).key("packets").integer(p.packets);
        out.key("bytes").integer(p.bytes);
        for (const auto& [name, t] :
             {std::pair{"byBytes", &p.by_bytes}, std::pair{"byPackets", &p.by_packets},
              std::pair{"byDuration", &p.by_duration}}) {
            out.key(name).begin_array();
            for (std::int64_t id : t->ids()) {
                out.integer(id);
            }
            out.end_array();
        }
    };
    out.key("all").begin_object();
    lists(all);
    out.end_object().key("protocols").begin_array();
    for (const auto& [protocol, p] : by_protocol) {
        out.begin_object().key("protocol").integer(protocol);
        lists(p);
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

}  // namespace sections
}  // namespace report
