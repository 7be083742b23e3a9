#include "utilities.h"

void split_str(const std::string&, char, std::vector<std::string>&) {}
std::string getIPv4Class(const std::string&) { return "Unknown"; }
void convertIPv4toArray(const std::string&, u16 IP_bytes[4]) {
    for (int k = 0; k < 4; ++k) IP_bytes[k] = 0;
}

int getClosestIndex(const std::vector<std::chrono::microseconds>& v,
                    std::chrono::microseconds refElem) {
    if (v.empty()) return 0;
    std::size_t best = 0;
    auto dist = [&](std::size_t i) {
        auto d = v[i].count() - refElem.count();
        return d < 0 ? -d : d;
    };
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (dist(i) < dist(best)) best = i;
    }
    return static_cast<int>(best);
}

int timestamp_list::closest_index(value_type ref) const { return getClosestIndex(values_, ref); }
void timestamp_list::go_unordered() { ordered_ = false; }
void timestamp_list::absorb_pending() const {}
int getClosestIndex(const timestamp_list& v, std::chrono::microseconds refElem) {
    return v.closest_index(refElem);
}

u16 tcp_sum_calc(u16, const u16[4], const u16[4], bool, const u16[]) { return 0; }
bool check_tcpChecksum(std::string, std::string, Tins::TCP) { return false; }
