#include "utilities.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <numeric>
#include <typeinfo>

namespace {

// Reads a base-10 number the way strtol does (leading white space, one optional sign,
// digits up to the first non-digit, rest ignored). False when there is no digit or the
// number does not fit a signed 32-bit integer.
bool read_decimal(const std::string& field, long long& out) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    out = value;
    return true;
}

// |a - b| without overflow: the true difference of two signed 64-bit values always fits
// an unsigned 64-bit one.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    auto ua = static_cast<std::uint64_t>(a);
    auto ub = static_cast<std::uint64_t>(b);
    return a >= b ? ua - ub : ub - ua;
}

// The first i in [0, count) for which pred(i) holds, pred being false and then true along
// the range; count when it never holds. It gallops from `hint` towards the answer and then
// bisects, so a good hint (the interval closes' answers move little from one close to the
// next) costs a few probes near it instead of a bisection of the whole range.
template <class Pred>
std::size_t first_true_around(std::size_t count, std::size_t hint, Pred pred) {
    std::size_t lo = 0;
    std::size_t hi = count;  // the answer is in [lo, hi]; pred(hi) holds unless hi == count
    if (hint >= count || pred(hint)) {
        hi = hint < count ? hint : count;
        for (std::size_t step = 1; step <= hi; step *= 2) {
            if (!pred(hi - step)) {
                lo = hi - step + 1;
                break;
            }
            hi -= step;
        }
    } else {
        lo = hint + 1;
        for (std::size_t step = 1; lo + step - 1 < count; step *= 2) {
            const std::size_t probe = lo + step - 1;
            if (pred(probe)) {
                hi = probe;
                break;
            }
            lo = probe + 1;
        }
    }
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (pred(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// std::lower_bound by the search above.
template <class It, class T, class Less = std::less<>>
It lower_bound_around(It first, It last, It hint, const T& value, Less less = Less()) {
    return first +
           static_cast<std::ptrdiff_t>(first_true_around(
               static_cast<std::size_t>(last - first), static_cast<std::size_t>(hint - first),
               [&](std::size_t i) { return !less(first[i], value); }));
}

// The header of a segment, fields and options, on an object of its own without payload or
// IP layer. libtins writes it as it writes the header of a detached copy of the segment
// (without an IP layer the checksum field is written as 0), while the segment itself stays
// untouched: it may be const, and it belongs to the packet being read.
class tcp_header_writer : public Tins::TCP {
  public:
    explicit tcp_header_writer(const Tins::TCP& from) : Tins::TCP(from.dport(), from.sport()) {
        seq(from.seq());
        ack_seq(from.ack_seq());
        data_offset(from.data_offset());
        flags(from.flags());  // the four reserved bits as well
        window(from.window());
        urg_ptr(from.urg_ptr());
        for (const option& opt : from.options()) {
            add_option(opt);
        }
    }

    // `out` holds header_size() bytes. Throws Tins::serialization_error when the header
    // does not fit them.
    void write(std::uint8_t* out) { serialize(out, header_size()); }
};

// A sum of 16-bit words carried around into 16 bits.
std::uint64_t fold16(std::uint64_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

// The 16-bit word of two octets held one per element, as the checksum reads them.
std::uint32_t octet_word(std::uint32_t high, std::uint32_t low) {
    return ((high << 8) + (low & 0xFF)) & 0xFFFF;
}

// The IPv4 pseudo-header's words: both addresses (one octet per element), then the zero
// octet with the protocol, then the TCP length.
std::uint64_t pseudo_header_sum(const u16 src_addr[4], const u16 dest_addr[4], u16 len_tcp) {
    const std::uint16_t prot_tcp = 6;
    return std::uint64_t{octet_word(src_addr[0], src_addr[1])} +
           octet_word(src_addr[2], src_addr[3]) + octet_word(dest_addr[0], dest_addr[1]) +
           octet_word(dest_addr[2], dest_addr[3]) + prot_tcp + len_tcp;
}

// The one's-complement sum of the big-endian 16-bit words of the `n` bytes at `p`, an odd
// last byte paired with a zero, as a number congruent to their plain sum modulo 0xFFFF.
// That is all the checksum needs: folding a positive sum to 16 bits gives the one value
// of 1..0xFFFF congruent to it, so any positive sum congruent to tcp_sum_calc's folds to
// its result. Congruence also allows the quick way of RFC 1071: add whole 64-bit words in
// host order with the carry brought around (2^64 is 1 modulo 0xFFFF), fold, and turn the
// 16 bits into network order (a byte swap is a product by 256, whose square is 1).
std::uint64_t be_word_sum(const std::uint8_t* p, std::size_t n) {
    std::uint64_t sum = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, p, sizeof v);
        sum += v;
        sum += sum < v ? 1 : 0;
    }
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    for (; n >= 2; p += 2, n -= 2) {
        std::uint16_t w = 0;
        std::memcpy(&w, p, sizeof w);
        sum += w;
    }
    if (n == 1) {
        std::uint16_t w = 0;
        std::memcpy(&w, p, 1);
        sum += w;
    }
    return Tins::Endian::be_to_host(static_cast<std::uint16_t>(fold16(sum)));
}

// A plain dotted quad, the usual text, in one pass: four fields of one to nine digits
// separated by three dots, which read as the general loop of convertIPv4toArray reads
// them and always fit. False, with `IP_bytes` untouched, for any other text.
bool read_plain_dotted_quad(const std::string& text, u16 IP_bytes[4]) {
    std::uint32_t fields[4] = {0, 0, 0, 0};
    std::size_t k = 0;
    std::size_t digits = 0;
    for (const char ch : text) {
        if (ch >= '0' && ch <= '9') {
            if (++digits > 9) {
                return false;
            }
            fields[k] = fields[k] * 10 + static_cast<std::uint32_t>(ch - '0');
        } else if (ch == '.' && digits > 0 && k < 3) {
            ++k;
            digits = 0;
        } else {
            return false;
        }
    }
    if (k != 3 || digits == 0) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        IP_bytes[i] = static_cast<u16>(fields[i]);
    }
    return true;
}

}  // namespace

void split_str(const std::string& s, char delim, std::vector<std::string>& v) {
    std::size_t found = s.find(delim);
    if (found == std::string::npos) {
        return;
    }
    std::size_t start = 0;
    while (found != std::string::npos) {
        v.push_back(s.substr(start, found - start));
        start = found + 1;
        found = s.find(delim, start);
    }
    v.push_back(s.substr(start));
}

std::string getIPv4Class(const std::string& ipAddress) {
    std::vector<std::string> fields;
    split_str(ipAddress, '.', fields);
    if (fields.size() < 2) {
        return "Unknown";
    }
    long long b1 = 0;
    long long b2 = 0;
    if (!read_decimal(fields[0], b1) || !read_decimal(fields[1], b2)) {
        return "Unknown";
    }
    if (b1 >= 1 && b1 <= 126) {
        return b1 == 10 ? "A-private" : "A";
    }
    if (b1 == 127) {
        return "A-unused";
    }
    if (b1 >= 128 && b1 <= 191) {
        return (b1 == 172 && b2 >= 16 && b2 <= 31) ? "B-private" : "B";
    }
    if (b1 >= 192 && b1 <= 223) {
        return (b1 == 192 && b2 == 168) ? "C-private" : "C";
    }
    if (b1 >= 224 && b1 <= 239) {
        return "D";
    }
    if (b1 >= 240 && b1 <= 254) {
        return "E";
    }
    return "Unknown";
}

void convertIPv4toArray(const std::string& IP, u16 IP_bytes[4]) {
    if (read_plain_dotted_quad(IP, IP_bytes)) {
        return;
    }
    // Reads the fields in place rather than through split_str, which allocates: this runs
    // for every checked TCP segment. strtoll stops at the '.' that ends a field, so each
    // field reads exactly as it would on its own.
    std::size_t start = IP.find('.') == std::string::npos ? std::string::npos : 0;
    for (std::size_t k = 0; k < 4; ++k) {
        IP_bytes[k] = 0;
        if (start == std::string::npos) {
            continue;
        }
        std::size_t field_end = IP.find('.', start);
        if (field_end == std::string::npos) {
            field_end = IP.size();
        }
        const char* begin = IP.c_str() + start;
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(begin, &end, 10);
        if (end != begin && end <= IP.c_str() + field_end && errno != ERANGE && value >= INT_MIN &&
            value <= INT_MAX) {
            IP_bytes[k] = static_cast<u16>(value);
        }
        start = field_end == IP.size() ? std::string::npos : field_end + 1;
    }
}

int getClosestIndex(const std::vector<std::chrono::microseconds>& v,
                    std::chrono::microseconds refElem) {
    if (v.empty()) return 0;
    std::size_t best = 0;
    auto dist = [&](std::size_t i) { return distance(v[i].count(), refElem.count()); };
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (dist(i) < dist(best)) best = i;
    }
    return static_cast<int>(best);
}

int timestamp_list::search_closest(value_type ref) const {
    if (values_.empty()) {
        return 0;
    }
    const std::int64_t r = ref.count();
    // Nothing lies above ref: the answer is the first entry holding the largest value
    // (an out-of-order entry is always below an earlier one, so never the largest).
    if (ref >= max_) {
        return static_cast<int>(max_pos_);
    }
    // Where the last query's list ended: the closes' next answer is usually near there.
    const std::size_t hint = last_query_size_ < values_.size() ? last_query_size_ : values_.size();

    if (ordered()) {
        auto first = values_.begin();
        auto above = lower_bound_around(first, values_.end(), first + hint, ref);
        if (above == first) {
            return 0;
        }
        // The nearest smaller value may repeat; its first occurrence is the one to report.
        // Some value is above ref, so `above` is an entry.
        auto below = lower_bound_around(first, above, above - 1, *(above - 1));
        if (distance(below->count(), r) <= distance(above->count(), r)) {
            return static_cast<int>(below - first);
        }
        return static_cast<int>(above - first);
    }

    // In-order entries: the first one at or above ref (there is one, as some value is
    // above ref), and the first one holding the largest in-order value below ref.
    const reach above = first_reaching(ref, hint);
    std::size_t best_pos = above.position;
    std::uint64_t best_dist = distance(values_[best_pos].count(), r);
    auto consider = [&](std::size_t pos) {
        const std::uint64_t d = distance(values_[pos].count(), r);
        if (d < best_dist || (d == best_dist && pos < best_pos)) {
            best_dist = d;
            best_pos = pos;
        }
    };
    if (above.has_before) {
        consider(first_reaching(above.max_before, above.position).position);
    }

    // Out-of-order entries, run by run.
    absorb_pending();
    auto value_less = [this](std::uint32_t p, value_type t) { return values_[p] < t; };
    for (std::size_t k = 0; k < runs_.size(); ++k) {
        const run& span = runs_[k];
        // A run all of whose values are farther than the best so far cannot hold the answer.
        const std::uint64_t nearest = r < span.min.count()   ? distance(span.min.count(), r)
                                      : r > span.max.count() ? distance(span.max.count(), r)
                                                             : 0;
        if (nearest > best_dist) {
            continue;
        }
        auto run_begin = order_.begin() + span.start;
        auto run_end = k + 1 < runs_.size() ? order_.begin() + runs_[k + 1].start : order_.end();
        // Within a run equal values are in position order, so the first of them is the
        // lowest position with that value.
        auto run_above = lower_bound_around(run_begin, run_end, run_end, ref, value_less);
        if (run_above != run_end) {
            consider(*run_above);
        }
        if (run_above != run_begin) {
            consider(*lower_bound_around(run_begin, run_above, run_above - 1,
                                         values_[*(run_above - 1)], value_less));
        }
    }
    return static_cast<int>(best_pos);
}

timestamp_list::reach timestamp_list::first_reaching(value_type x, std::size_t hint) const {
    const std::size_t blocks = (values_.size() + kBlock - 1) / kBlock;
    auto max_through = [&](std::size_t b) { return b + 1 < blocks ? block_max_[b] : max_; };
    // The first block whose maximum so far reaches x; the last block does.
    const std::size_t lo = first_true_around(blocks, hint / kBlock,
                                             [&](std::size_t b) { return max_through(b) >= x; });
    reach found{lo * kBlock, lo > 0, lo > 0 ? block_max_[lo - 1] : value_type{0}};
    for (;; ++found.position) {
        const value_type v = values_[found.position];
        const value_type through = found.has_before && found.max_before > v ? found.max_before : v;
        if (through >= x) {
            return found;
        }
        found.max_before = through;
        found.has_before = true;
    }
}

void timestamp_list::absorb_pending() const {
    const std::size_t indexed = indexed_;
    const std::size_t total = order_.size();
    if (indexed == total) {
        return;
    }
    auto by_value_then_position = [this](std::uint32_t a, std::uint32_t b) {
        return values_[a] < values_[b] || (values_[a] == values_[b] && a < b);
    };
    std::sort(order_.begin() + indexed, order_.end(), by_value_then_position);
    runs_.push_back(
        {static_cast<std::uint32_t>(indexed), values_[order_[indexed]], values_[order_.back()]});
    indexed_ = total;

    // Merge like a binary counter: run sizes stay decreasing by more than half from one
    // run to the next, so there are O(log n) runs and every position is moved O(log n)
    // times over the life of the list.
    while (runs_.size() >= 2) {
        const run& last = runs_[runs_.size() - 1];
        run& prev = runs_[runs_.size() - 2];
        if (2 * (total - last.start) < last.start - prev.start) {
            break;
        }
        std::inplace_merge(order_.begin() + prev.start, order_.begin() + last.start, order_.end(),
                           by_value_then_position);
        prev.min = std::min(prev.min, last.min);
        prev.max = std::max(prev.max, last.max);
        runs_.pop_back();
    }
}

int getClosestIndex(const timestamp_list& v, std::chrono::microseconds refElem) {
    return v.closest_index(refElem);
}

u16 tcp_sum_calc(u16 len_tcp, const u16 src_addr[4], const u16 dest_addr[4], bool padding,
                 const u16 buff[]) {
    // The pad byte, and any byte past the segment, is a virtual zero: the buffer holds
    // exactly len_tcp elements.
    auto byte_at = [&](std::uint32_t i) -> std::uint32_t { return i < len_tcp ? buff[i] : 0; };
    const std::uint32_t loop_len = static_cast<std::uint32_t>(len_tcp) + (padding ? 1 : 0);

    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < loop_len; i += 2) {
        sum += octet_word(byte_at(i), byte_at(i + 1));
    }
    sum += pseudo_header_sum(src_addr, dest_addr, len_tcp);
    return static_cast<u16>(~fold16(sum));
}

bool check_tcpChecksum(std::string ipAddressSender, std::string ipAddressReceiver,
                       Tins::TCP tcpPkt) {
    // Read before serialising: serialising rewrites the checksum field of the object.
    const u16 checksum = tcpPkt.checksum();
    const std::uint32_t headerSize = tcpPkt.header_size();

    std::vector<std::uint8_t> bufferArray_8;
    try {
        bufferArray_8 = tcpPkt.serialize();
    } catch (const Tins::serialization_error&) {
        std::cout << "Error: Could not serialize TCP packet with sender: " << ipAddressSender
                  << ", receiver: " << ipAddressReceiver << ", seq: " << tcpPkt.seq() << std::endl;
        return false;
    }
    // A segment without an IP layer is written with a zero checksum; make sure of it, the
    // sum must not include the stored value.
    if (bufferArray_8.size() >= 18) {
        bufferArray_8[16] = 0;
        bufferArray_8[17] = 0;
    }

    // Reused across calls: one allocation per segment is enough.
    thread_local std::vector<u16> bufferArray_16;
    bufferArray_16.assign(bufferArray_8.begin(), bufferArray_8.end());

    u16 ipAddressSender_bytes[4];
    u16 ipAddressReceiver_bytes[4];
    convertIPv4toArray(ipAddressSender, ipAddressSender_bytes);
    convertIPv4toArray(ipAddressReceiver, ipAddressReceiver_bytes);

    const std::int32_t dataSize =
        static_cast<std::int32_t>(bufferArray_8.size()) - static_cast<std::int32_t>(headerSize);
    const bool padding = dataSize != 0 && dataSize % 2 != 0;

    const u16 calculatedChecsum =
        tcp_sum_calc(static_cast<u16>(bufferArray_8.size()), ipAddressSender_bytes,
                     ipAddressReceiver_bytes, padding, bufferArray_16.data());
    return calculatedChecsum == checksum;
}

bool tcp_checksum_matches(const std::string& ipAddressSender, const std::string& ipAddressReceiver,
                          const Tins::TCP& tcp) {
    const Tins::PDU* inner = tcp.inner_pdu();
    // A segment parsed from a capture carries its data, if any, as one RawPDU with nothing
    // after it. Any other payload is written by libtins, so it takes the long way.
    if (inner != nullptr &&
        (typeid(*inner) != typeid(Tins::RawPDU) || inner->inner_pdu() != nullptr)) {
        return check_tcpChecksum(ipAddressSender, ipAddressReceiver, tcp);
    }
    tcp_header_writer header(tcp);
    const std::uint32_t header_len = header.header_size();
    // The header is padded to whole 32-bit words, so the data starts on a word of the sum;
    // should it ever not, the long way stays exact.
    if (header_len % 2 != 0) {
        return check_tcpChecksum(ipAddressSender, ipAddressReceiver, tcp);
    }

    std::array<std::uint8_t, 60> fixed{};  // the largest header a capture can hold
    std::vector<std::uint8_t> grown;
    std::uint8_t* bytes = fixed.data();
    if (header_len > fixed.size()) {
        grown.resize(header_len);
        bytes = grown.data();
    }
    try {
        header.write(bytes);
    } catch (const Tins::exception_base&) {
        // libtins 4.0 counts an option without data (SACK-permitted aside) as one byte but
        // writes two, and then its padding: in a whole segment the excess lands on the
        // first bytes of the data, or the segment cannot be written at all. Either way the
        // header alone does not hold it; the long way gives the verdict, the error line
        // when there is one, and any other failure of the library as it would come.
        return check_tcpChecksum(ipAddressSender, ipAddressReceiver, tcp);
    }
    if (header_len >= 18) {
        bytes[16] = 0;
        bytes[17] = 0;
    }

    const Tins::RawPDU::payload_type* payload =
        inner != nullptr ? &static_cast<const Tins::RawPDU*>(inner)->payload() : nullptr;
    const std::uint32_t payload_len =
        payload != nullptr ? static_cast<std::uint32_t>(payload->size()) : 0;
    // The segment length kept to 16 bits, as check_tcpChecksum passes it: bytes past it are
    // not summed. An odd length is completed by a zero byte either way. The sum stays
    // positive (the pseudo-header adds at least 6), so congruent parts are enough.
    const u16 len_tcp = static_cast<u16>(header_len + payload_len);
    std::uint64_t sum = be_word_sum(bytes, std::min<std::uint32_t>(len_tcp, header_len));
    if (len_tcp > header_len) {
        sum += be_word_sum(payload->data(), len_tcp - header_len);
    }

    u16 sender[4];
    u16 receiver[4];
    convertIPv4toArray(ipAddressSender, sender);
    convertIPv4toArray(ipAddressReceiver, receiver);
    sum += pseudo_header_sum(sender, receiver, len_tcp);
    return static_cast<u16>(~fold16(sum)) == tcp.checksum();
}
