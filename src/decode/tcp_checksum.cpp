#include "decode/tcp_checksum.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iostream>
#include <typeinfo>
#include <vector>

#include "common/utilities.h"
#include "common/wire_format.h"

namespace {

std::atomic<std::uint64_t> unserialisable{0};

constexpr std::uint32_t kChecksumAt = 16;  // the checksum field in the TCP header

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
std::uint64_t pseudo_header_sum(const std::uint16_t src_addr[4], const std::uint16_t dest_addr[4],
                                std::uint16_t len_tcp) {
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

// check_tcpChecksum's way, on the octets of the addresses (one per element); `sender` and
// `receiver` name them in the error line.
bool serialised_checksum_matches(const std::uint16_t sender[4], const std::uint16_t receiver[4],
                                 Tins::TCP tcpPkt, run_mode mode, const std::string& sender_text,
                                 const std::string& receiver_text) {
    // Read before serialising: serialising rewrites the checksum field of the object.
    const std::uint16_t checksum = tcpPkt.checksum();
    const std::uint32_t headerSize = tcpPkt.header_size();

    std::vector<std::uint8_t> bufferArray_8;
    try {
        bufferArray_8 = tcpPkt.serialize();
    } catch (const Tins::serialization_error&) {
        unserialisable.fetch_add(1, std::memory_order_relaxed);
        if (mode != run_mode::fixed_driver) {
            return false;
        }
        std::cout << "Error: Could not serialize TCP packet with sender: " << sender_text
                  << ", receiver: " << receiver_text << ", seq: " << tcpPkt.seq() << std::endl;
        return false;
    }
    // A segment without an IP layer is written with a zero checksum; make sure of it, the
    // sum must not include the stored value.
    if (bufferArray_8.size() >= kChecksumAt + 2) {
        bufferArray_8[kChecksumAt] = 0;
        bufferArray_8[kChecksumAt + 1] = 0;
    }

    // Reused across calls: one allocation per segment is enough.
    thread_local std::vector<std::uint16_t> bufferArray_16;
    bufferArray_16.assign(bufferArray_8.begin(), bufferArray_8.end());

    const std::int32_t dataSize =
        static_cast<std::int32_t>(bufferArray_8.size()) - static_cast<std::int32_t>(headerSize);
    const bool padding = dataSize != 0 && dataSize % 2 != 0;

    const std::uint16_t calculatedChecsum =
        tcp_sum_calc(static_cast<std::uint16_t>(bufferArray_8.size()), sender, receiver, padding,
                     bufferArray_16.data());
    return calculatedChecsum == checksum;
}

// The octets of an IPv4 address held in four bytes, one per element.
void widen_address(const std::uint8_t* address, std::uint16_t octets[4]) {
    for (int i = 0; i < 4; ++i) {
        octets[i] = address[i];
    }
}

// The long way for a segment between the addresses `src` and `dst` (four bytes each).
bool serialised_checksum_matches(const std::uint8_t* src, const std::uint8_t* dst,
                                 const Tins::TCP& tcp, run_mode mode) {
    std::uint16_t sender[4];
    std::uint16_t receiver[4];
    widen_address(src, sender);
    widen_address(dst, receiver);
    std::uint32_t src_bits = 0;
    std::uint32_t dst_bits = 0;
    std::memcpy(&src_bits, src, sizeof src_bits);
    std::memcpy(&dst_bits, dst, sizeof dst_bits);
    return serialised_checksum_matches(sender, receiver, tcp, mode,
                                       Tins::IPv4Address(src_bits).to_string(),
                                       Tins::IPv4Address(dst_bits).to_string());
}

}  // namespace

std::uint16_t tcp_sum_calc(std::uint16_t len_tcp, const std::uint16_t src_addr[4],
                           const std::uint16_t dest_addr[4], bool padding,
                           const std::uint16_t buff[]) {
    // The pad byte, and any byte past the segment, is a virtual zero: the buffer holds
    // exactly len_tcp elements.
    auto byte_at = [&](std::uint32_t i) -> std::uint32_t { return i < len_tcp ? buff[i] : 0; };
    const std::uint32_t loop_len = static_cast<std::uint32_t>(len_tcp) + (padding ? 1 : 0);

    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < loop_len; i += 2) {
        sum += octet_word(byte_at(i), byte_at(i + 1));
    }
    sum += pseudo_header_sum(src_addr, dest_addr, len_tcp);
    return static_cast<std::uint16_t>(~fold16(sum));
}

bool check_tcpChecksum(std::string ipAddressSender, std::string ipAddressReceiver, Tins::TCP tcpPkt,
                       run_mode mode) {
    std::uint16_t ipAddressSender_bytes[4];
    std::uint16_t ipAddressReceiver_bytes[4];
    convertIPv4toArray(ipAddressSender, ipAddressSender_bytes);
    convertIPv4toArray(ipAddressReceiver, ipAddressReceiver_bytes);
    return serialised_checksum_matches(ipAddressSender_bytes, ipAddressReceiver_bytes,
                                       std::move(tcpPkt), mode, ipAddressSender, ipAddressReceiver);
}

std::uint64_t unserialisable_segments() {
    return unserialisable.load(std::memory_order_relaxed);
}

bool tcp_checksum_matches(const std::uint8_t* src, const std::uint8_t* dst, const Tins::TCP& tcp,
                          run_mode mode) {
    const Tins::PDU* inner = tcp.inner_pdu();
    // A segment parsed from a capture carries its data, if any, as one RawPDU with nothing
    // after it. Any other payload is written by libtins, so it takes the long way.
    if (inner != nullptr &&
        (typeid(*inner) != typeid(Tins::RawPDU) || inner->inner_pdu() != nullptr)) {
        return serialised_checksum_matches(src, dst, tcp, mode);
    }
    tcp_header_writer header(tcp);
    const std::uint32_t header_len = header.header_size();
    // The header is padded to whole 32-bit words, so the data starts on a word of the sum;
    // should it ever not, the long way stays exact.
    if (header_len % 2 != 0) {
        return serialised_checksum_matches(src, dst, tcp, mode);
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
        return serialised_checksum_matches(src, dst, tcp, mode);
    }
    if (header_len >= kChecksumAt + 2) {
        bytes[kChecksumAt] = 0;
        bytes[kChecksumAt + 1] = 0;
    }

    const Tins::RawPDU::payload_type* payload =
        inner != nullptr ? &static_cast<const Tins::RawPDU*>(inner)->payload() : nullptr;
    const std::uint32_t payload_len =
        payload != nullptr ? static_cast<std::uint32_t>(payload->size()) : 0;
    // The segment length kept to 16 bits, as check_tcpChecksum passes it: bytes past it are
    // not summed. An odd length is completed by a zero byte either way. The sum stays
    // positive (the pseudo-header adds at least 6), so congruent parts are enough.
    const std::uint16_t len_tcp = static_cast<std::uint16_t>(header_len + payload_len);
    std::uint64_t sum = be_word_sum(bytes, std::min<std::uint32_t>(len_tcp, header_len));
    if (len_tcp > header_len) {
        sum += be_word_sum(payload->data(), len_tcp - header_len);
    }

    std::uint16_t sender[4];
    std::uint16_t receiver[4];
    widen_address(src, sender);
    widen_address(dst, receiver);
    sum += pseudo_header_sum(sender, receiver, len_tcp);
    return static_cast<std::uint16_t>(~fold16(sum)) == tcp.checksum();
}

bool segment_checksum_matches(const std::uint8_t* src, const std::uint8_t* dst,
                              const std::uint8_t* segment, std::uint32_t length) {
    // Both parts start on a word of the sum; the length is kept to 16 bits as above.
    const std::uint16_t len_tcp = static_cast<std::uint16_t>(length);
    std::uint64_t sum = be_word_sum(segment, kChecksumAt);
    if (len_tcp > kChecksumAt + 2) {
        sum += be_word_sum(segment + kChecksumAt + 2, len_tcp - kChecksumAt - 2u);
    }
    std::uint16_t sender[4];
    std::uint16_t receiver[4];
    widen_address(src, sender);
    widen_address(dst, receiver);
    sum += pseudo_header_sum(sender, receiver, len_tcp);
    return static_cast<std::uint16_t>(~fold16(sum)) == wire::be16(segment + kChecksumAt);
}
