/*
 * Fills and reads the statistics of one capture, keyed by small address ids rather than by texts.
 * The operations that take texts turn each text into its id and pass on to the id operations that
 * the dissection calls directly, so both paths end in the same tables. A sent packet enters host
 * records for its two addresses, extends their timestamp lists and keeps the tails that interval
 * closes use. A close asks the closer for entropies, then stores the growth of the running totals
 * since the close before. The maps returned by the distribution methods are copies that put the
 * texts back in place of the ids.
 */
#include "store/statistics.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "common/saturating.h"
#include "store/capture_summary.h"
#include "store/entropy_sum.h"

// Tests start switched off, so the payload, checksum and ToS counters stay at zero and the
// entropies come out as -1 until setDoTests(true).
statistics::statistics()
    : sumPacketSize(0),
      packetCount(0),
      doTests(false),
      payloadCount(0),
      incorrectTCPChecksumCount(0),
      correctTCPChecksumCount(0),
      validToSCount(0),
      invalidToSCount(0) {}

namespace {

// Appends `t` to a host's list, keeping its latest timestamp and that one's position, and
// the sum `tail` of count - position over all lists of its kind.
void pushTimestamp(timestamp_list& timestamps, long& count, std::chrono::microseconds& latest,
                   long& position, std::int64_t& tail, std::chrono::microseconds t) {
    // Timestamps 5, 7, 6, 9 on one list put the position at 0, 1, 1, 3 and its share of the tail
    // at 1, 1, 2, 1. An equal timestamp is not later, so the position stays on the first entry
    // holding the latest time. The count test lets a first timestamp at or before zero become the
    // latest.
    if (count == 0 || t > latest) {
        tail -= count - position;
        latest = t;
        // Taken from the running count and not from the list's size, because endIntervals empties
        // the lists while the counts go on.
        position = count;
    }
    timestamps.push_back(t);
    ++count;
    ++tail;
}

// Decimal text of a 128-bit value; only the fallback of getFormattedTimestamp needs it.
std::string toDecimal(__int128 v) {
    const bool negative = v < 0;
    // Negated as unsigned, since the most negative 128-bit value has no positive counterpart in
    // the signed type.
    unsigned __int128 m =
        negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string digits;
    // The body runs at least once, so zero gives "0". Digits come out lowest first and the sign
    // goes last; the return reads the string backwards.
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    if (negative) digits.push_back('-');
    return std::string(digits.rbegin(), digits.rend());
}

// DSCP code points that count as valid: CS0-CS7, AF11-AF43, EF and 2.
constexpr int validValues[] = {0,  2,  8,  10, 12, 14, 16, 18, 20, 22, 24,
                               26, 28, 30, 32, 34, 36, 38, 40, 46, 48, 56};

}  // namespace

// Local date and time with microseconds, e.g. "2016-03-01 14:05:09.000123". Microseconds
// outside 0-999999 are carried into the seconds first (floor division), so the text is
// always a valid time. A time that the local-time conversion cannot represent (a year
// beyond int) comes out as the plain count of seconds since the epoch, "S.UUUUUU".
std::string statistics::getFormattedTimestamp(std::int64_t seconds,
                                              std::int64_t microseconds) const {
    // Widened to 128 bits before the carry is added, so seconds near the ends of the 64-bit range
    // cannot overflow. For 10 seconds and -1 microseconds the quotient is 0 and the remainder -1,
    // which the step below turns into 9 seconds and 999999.
    __int128 sec = static_cast<__int128>(seconds) + microseconds / 1000000;
    std::int64_t usec = microseconds % 1000000;
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    char usecText[8];
    std::snprintf(usecText, sizeof usecText, "%06u", static_cast<unsigned>(usec));

    // Read the zone again on every call, as localtime does.
    tzset();
    struct tm broken {};
    const time_t t = static_cast<time_t>(sec);
    // Comparing the converted value with the original catches a time_t too narrow for it;
    // localtime_r returns null when the year does not fit.
    if (static_cast<__int128>(t) != sec || localtime_r(&t, &broken) == nullptr) {
        return toDecimal(sec) + "." + usecText;
    }
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &broken);
    return std::string(date) + "." + usecText;
}

// Tins::Timestamp's seconds() are unsigned: a time before 1970 (a negative if_tsoffset,
// a classic timestamp libpcap reads as negative) would wrap to the year 586,000. The
// signed microseconds are split into whole seconds, rounded down, and 0-999999 µs.
std::string statistics::timestampText(const Tins::Timestamp& ts) const {
    // For -1500000 the division truncates to -1 with remainder -500000; the correction makes that
    // -2 seconds and 500000 microseconds, which is still -1.5 seconds.
    const std::int64_t micros = to_microseconds(ts).count();
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    return getFormattedTimestamp(seconds, fraction);
}

// Independent of addPacketSent, which changes neither this count nor sumPacketSize: the caller has
// to advance all three for a packet.
void statistics::incrementPacketCount() {
    ++packetCount;
}

// The operations by text are those by address id, the sender's looked up first.

void statistics::incrementMSScount(std::string ipAddress, int mssValue) {
    // The hashed text refers to the string by pointer, so the parameter has to live until its
    // address has been interned, which happens within this statement.
    countMSS(addressId(hashed(ipAddress)), mssValue);
}

void statistics::incrementWinCount(std::string ipAddress, int winSize) {
    countWindow(addressId(hashed(ipAddress)), winSize);
}

// Both directions share one record, keyed by the direction of the first segment seen.
void statistics::addConvStat(std::string ipAddressSender, int sport, std::string ipAddressReceiver,
                             int dport, std::chrono::microseconds timestamp) {
    // Looked up in a statement of its own because the evaluation order of function arguments is
    // unspecified. Ids are given out in order of first appearance, so two new addresses could
    // otherwise swap theirs.
    const address_ids::id sender = addressId(hashed(ipAddressSender));
    addConversation(sender, sport, addressId(hashed(ipAddressReceiver)), dport, timestamp);
}

// The table answers for either direction, so the record found is compared with the direction asked
// for. If the first segment went from A port 1000 to B port 80, asking for (A, 1000, B, 80) finds
// the record and (B, 80, A, 1000) gives null. One endpoint is enough to compare, since the record
// holds the same two.
const conversation_table::record* conversation_view::find(const std::string& a, int portA,
                                                          const std::string& b, int portB) const {
    const address_ids::id x = ids_.find(a), y = ids_.find(b);
    if (x == address_ids::none || y == address_ids::none) return nullptr;
    const conversation_table::record* r = table_.find(x, portA, y, portB);
    // The record of the reverse direction is another conversation's key.
    if (r == nullptr || r->a != x || r->portA != portA) return nullptr;
    return r;
}

// The row holds pointers to the address texts and the delays, not copies, so it must not outlive
// the store.
conversation_row conversation_view::at(const std::string& a, int portA, const std::string& b,
                                       int portB) const {
    const conversation_table::record* r = find(a, portA, b, portB);
    if (r == nullptr) throw std::out_of_range("no such conversation");
    return row(*r);
}

std::size_t conversation_view::count(const std::string& a, int portA, const std::string& b,
                                     int portB) const {
    return find(a, portA, b, portB) == nullptr ? 0 : 1;
}

void statistics::forgetTimestampsBefore(std::chrono::microseconds floor) {
    closer.forgetBefore(floor, hosts, hostTimes);
}

// Host records and their packet counts stay; only the closes' data goes. If packets still come,
// host() makes new empty lists for them.
void statistics::endIntervals() {
    hostTimes = id_table<host_timestamps>();
    closer.end();
    hostOrder.drop_list();
}

// Only the cumulative sums are requested, so the request carries no interval start.
std::vector<float> statistics::calculateIPsCumEntropy() {
    if (!doTests) return {-1, -1};
    close_request request;
    request.cumulativeEntropies = true;
    const close_entropies H = closer.walk(request, closeHosts());
    return {H.cumulativeSource, H.cumulativeDestination};
}

// Works on the timestamp lists as they stand, so it has to be called before endIntervals and with
// a start no earlier than the last floor given to forgetTimestampsBefore.
std::vector<float> statistics::calculateLastIntervalIPsEntropy(
    std::chrono::microseconds intervalStartTimestamp) {
    if (!doTests) return {-1, -1};
    close_request request;
    request.start = intervalStartTimestamp;
    request.intervalEntropies = true;
    const close_entropies H = closer.walk(request, closeHosts());
    return {H.source, H.destination};
}

// The walk is made with tests off too, since the request still carries the rate interval; only its
// entropies are then replaced.
void statistics::addIntervalStat(std::int64_t interval,
                                 std::chrono::microseconds intervalStartTimestamp,
                                 std::chrono::microseconds intervalEndTimestamp) {
    close_request request;
    request.start = intervalStartTimestamp;
    request.rateInterval = interval;
    request.intervalEntropies = doTests;
    request.cumulativeEntropies = doTests;
    close_entropies H = closer.walk(request, closeHosts());
    // Without tests the entropies are -1.
    if (!doTests) H = close_entropies{-1, -1, -1, -1};

    // The key is the interval's end in microseconds as decimal text: an end at 1.5 seconds is
    // stored under "1500000".
    const std::string lastPktTimestamp_s = std::to_string(intervalEndTimestamp.count());
    // A second close at the same timestamp overwrites the first one's entry.
    entry_intervalStat& entry = interval_statistics[lastPktTimestamp_s];

    // These are running totals over the whole capture, and the closer keeps those of the last
    // close to subtract. With 100 packets at the last close and 130 now, the entry gets 30. Every
    // close must pass through here once, or the next one's growth covers the wrong span.
    close_totals now;
    now.packets = packetCount;
    now.bytes = sumPacketSize;
    now.payloads = payloadCount;
    now.incorrectChecksums = incorrectTCPChecksumCount;
    now.correctChecksums = correctTCPChecksumCount;
    now.invalidToS = invalidToSCount;
    now.validToS = validToSCount;
    // Hosts and distinct values are counted by table size, so the growth is the number seen for
    // the first time since the last close, not the number active in the interval.
    now.hosts = static_cast<int>(hostOrder.size());
    now.ttlValues = static_cast<int>(ttl_values.size());
    now.winValues = static_cast<int>(win_values.size());
    now.tosValues = static_cast<int>(tos_values.size());
    now.mssValues = static_cast<int>(mss_values.size());
    const close_totals growth = closer.advance(now);
    entry.pkts_count = static_cast<int>(growth.packets);
    // The difference is taken on exact integers and only then turned into a float, so rounding
    // does not build up from one interval to the next.
    entry.kbytes = static_cast<float>(growth.bytes) / 1024.0f;
    entry.payload_count = static_cast<int>(growth.payloads);
    entry.incorrect_checksum_count = static_cast<int>(growth.incorrectChecksums);
    entry.correct_checksum_count = static_cast<int>(growth.correctChecksums);
    entry.invalid_tos_count = static_cast<int>(growth.invalidToS);
    entry.valid_tos_count = static_cast<int>(growth.validToS);
    entry.new_ip_count = growth.hosts;
    entry.new_ttl_count = growth.ttlValues;
    entry.new_win_size_count = growth.winValues;
    entry.new_tos_count = growth.tosValues;
    entry.new_mss_count = growth.mssValues;

    entry.ip_src_entropy = H.source;
    entry.ip_dst_entropy = H.destination;
    entry.ip_src_cum_entropy = H.cumulativeSource;
    entry.ip_dst_cum_entropy = H.cumulativeDestination;
}

// A transport layer with nothing past its header does not count, so payloadCount is the number of
// packets that carried data.
void statistics::checkPayloadSize(std::int64_t payloadSize) {
    if (!doTests) return;
    if (payloadSize > 0) payloadCount++;
}

void statistics::countTCPChecksum(bool matches) {
    if (!doTests) return;
    if (matches) {
        correctTCPChecksumCount++;
    } else {
        incorrectTCPChecksumCount++;
    }
}

void statistics::checkToS(std::uint8_t ToS) {
    if (!doTests) return;
    // An all-zero byte is the common default: counted neither way.
    if (ToS == 0) return;
    // The code point is the upper six bits: byte 184 shifts to 46, which is in the list and counts
    // as valid. Bytes 1 to 3 shift to 0, also in the list.
    const int dscpInt = ToS >> 2;
    bool exists = false;
    for (int v : validValues) {
        if (v == dscpInt) {
            exists = true;
            break;
        }
    }
    if (!exists && (ToS & 0x01) == 0) {
        invalidToSCount++;
    } else {
        validToSCount++;
    }
}

void statistics::incrementToScount(std::string ipAddress, int tosValue) {
    countToS(addressId(hashed(ipAddress)), tosValue);
}

void statistics::incrementTTLcount(std::string ipAddress, int ttlValue) {
    countTTL(addressId(hashed(ipAddress)), ttlValue);
}

void statistics::incrementProtocolCount(std::string ipAddress, std::string protocol) {
    countProtocol(addressId(hashed(ipAddress)), hashed(protocol));
}

// One packet adds two counts: the source port under the sender as outgoing, the destination port
// under the receiver as incoming.
void statistics::incrementPortCount(std::string ipAddressSender, int outgoingPort,
                                    std::string ipAddressReceiver, int incomingPort) {
    const address_ids::id sender = addressId(hashed(ipAddressSender));
    countPorts(sender, outgoingPort, addressId(hashed(ipAddressReceiver)), incomingPort);
}

void statistics::setTimestampFirstPacket(Tins::Timestamp ts) {
    timestamp_firstPacket = ts;
}
void statistics::setTimestampLastPacket(Tins::Timestamp ts) {
    timestamp_lastPacket = ts;
}
Tins::Timestamp statistics::getTimestampFirstPacket() {
    return timestamp_firstPacket;
}
Tins::Timestamp statistics::getTimestampLastPacket() {
    return timestamp_lastPacket;
}

// A later assignment replaces an earlier one, so an address keeps the last MAC text given for it.
// No host record is entered.
void statistics::assignMacAddress(std::string ipAddress, std::string macAddress) {
    setMac(addressId(hashed(ipAddress)), hashed(macAddress));
}

std::unordered_map<std::string, std::string> statistics::ipMacMapping() const {
    std::unordered_map<std::string, std::string> map;
    for (std::size_t i = 0; i < macOf.size(); ++i) {
        // Entries are shifted by one so that a freshly grown zero means no MAC: a stored 3 refers
        // to the text with id 2.
        if (macOf[i] != 0) {
            map.emplace(addresses.text(static_cast<address_ids::id>(i)),
                        macTexts.text(macOf[i] - 1));
        }
    }
    return map;
}

void statistics::addIpStat_packetSent(std::string ipAddressSender, std::string ipAddressReceiver,
                                      long bytesSent, std::chrono::microseconds timestamp) {
    const address_ids::id sender = addressId(hashed(ipAddressSender));
    addPacketSent(sender, addressId(hashed(ipAddressReceiver)), bytesSent, timestamp);
}

void statistics::addPacketSent(address_ids::id sender, address_ids::id receiver, long bytesSent,
                               std::chrono::microseconds timestamp) {
    // The records stay where they are as hosts are added.
    entry_ipStat& snd = host(sender);
    // Both host() calls come before hostTimes is indexed, because they grow that table to cover
    // the two ids. When a host sends to itself both references name one record, which then counts
    // the packet as sent and as received.
    entry_ipStat& rcv = host(receiver);

    // Kilobytes of 1024 bytes: a packet of 1536 bytes adds 1.5 to each side.
    const float kbytes = static_cast<float>(bytesSent) / 1024.0f;
    snd.kbytes_sent += kbytes;
    pushTimestamp(hostTimes[sender].sent, snd.pkts_sent, snd.latestSent, snd.latestSentPosition,
                  tailSent, timestamp);

    rcv.kbytes_received += kbytes;
    pushTimestamp(hostTimes[receiver].received, rcv.pkts_received, rcv.latestReceived,
                  rcv.latestReceivedPosition, tailReceived, timestamp);

    closer.pushed(sender, receiver);
}

// The memo belongs to this id table alone. MAC and protocol texts have memos of their own, since
// an id remembered from one table means another text in the next.
address_ids::id statistics::addressId(hashed_text ipAddress) {
    return idOf(addresses, memo, ipAddress);
}

// An address can have an id without a host record, for example when only its MAC was assigned.
// Growing hosts up to a higher id leaves such entries as zero records, and membership in hostOrder
// is what tells a real host from a gap.
entry_ipStat& statistics::host(address_ids::id address) {
    if (!hostOrder.contains(address)) {
        hosts.grow_to(address + 1);
        hostOrder.insert(address, addresses);
    }
    // A new host gets its lists here, and so does any host after endIntervals, empty.
    if (hostTimes.size() <= address) {
        // Ids are indices, so address 4 needs a size of 5. The closer's own tables are grown in
        // step with the lists.
        hostTimes.grow_to(address + 1);
        closer.grow_to(address + 1);
    }
    return hosts[address];
}

namespace {
// Builds the text-keyed map for the distributions whose value is a plain number. Each address text
// has one id and each pair of id and value one counter, so emplace meets no duplicate key.
template <class Key>
std::unordered_map<Key, int> textKeyed(const distributions& counts, distributions::kind d,
                                       const address_ids& addresses) {
    std::unordered_map<Key, int> map;
    counts.for_each(d, [&](address_ids::id address, std::uint32_t value, int count) {
        map.emplace(Key{addresses.text(address), static_cast<int>(value)}, count);
    });
    return map;
}
}  // namespace

std::unordered_map<ipAddress_ttl, int> statistics::ttlDistribution() const {
    return textKeyed<ipAddress_ttl>(valueCounts, distributions::ttl, addresses);
}
std::unordered_map<ipAddress_mss, int> statistics::mssDistribution() const {
    return textKeyed<ipAddress_mss>(valueCounts, distributions::mss, addresses);
}
std::unordered_map<ipAddress_win, int> statistics::winDistribution() const {
    return textKeyed<ipAddress_win>(valueCounts, distributions::win, addresses);
}
std::unordered_map<ipAddress_tos, int> statistics::tosDistribution() const {
    return textKeyed<ipAddress_tos>(valueCounts, distributions::tos, addresses);
}
std::unordered_map<ipAddress_protocol, int> statistics::protocolDistribution() const {
    std::unordered_map<ipAddress_protocol, int> map;
    // The value here is an id into protocolNames, not a number to show, so this distribution
    // cannot go through textKeyed.
    valueCounts.for_each(
        distributions::protocol, [&](address_ids::id address, std::uint32_t protocol, int count) {
            map.emplace(ipAddress_protocol{addresses.text(address), protocolNames.text(protocol)},
                        count);
        });
    return map;
}
std::unordered_map<ipAddress_inOut_port, int> statistics::ipPorts() const {
    std::unordered_map<ipAddress_inOut_port, int> map;
    // The direction is part of the key, so a port that a host used both ways gives two entries
    // with separate counts.
    auto add = [&](distributions::kind ports, const char* direction) {
        valueCounts.for_each(ports, [&](address_ids::id address, std::uint32_t port, int count) {
            map.emplace(
                ipAddress_inOut_port{addresses.text(address), direction, static_cast<int>(port)},
                count);
        });
    };
    add(distributions::port_out, "out");
    add(distributions::port_in, "in");
    return map;
}

std::int64_t statistics::getPacketCount() {
    return packetCount;
}
std::uint64_t statistics::getSumPacketSize() {
    return sumPacketSize;
}

void statistics::addPacketSize(std::uint32_t packetSize) {
    sumPacketSize += packetSize;
}

// A negative duration (last packet earlier than the first) is the duration of its
// magnitude with a leading "-", e.g. "-00:00:01.200000 ".
std::string statistics::getCaptureDurationTimestamp() const {
    return duration_text(captureDurationMicroseconds());
}

// The float nearest to the decimal seconds "T.UUUUUU", negative for a negative duration.
float statistics::getCaptureDurationSeconds() const {
    const std::int64_t D = captureDurationMicroseconds();
    // The magnitude is formed in unsigned arithmetic, so even the lowest 64-bit value, which a
    // saturated duration can reach, is negated without overflow.
    const std::uint64_t magnitude =
        D < 0 ? 0 - static_cast<std::uint64_t>(D) : static_cast<std::uint64_t>(D);
    char buffer[64];
    // A duration of -1200000 becomes "-1.200000". Parsing the text rounds once, to the float
    // nearest the decimal value; converting and then dividing floats would round more than once.
    std::snprintf(buffer, sizeof buffer, "%s%" PRIu64 ".%06" PRIu64, D < 0 ? "-" : "",
                  magnitude / 1000000, magnitude % 1000000);
    return std::strtof(buffer, nullptr);
}

// Mean size in kilobytes, divided as doubles and narrowed only afterwards: 3 packets of 3072 bytes
// together give 1.0. It needs at least one counted packet, as 0/0 is not a number.
float statistics::getAvgPacketSize() const {
    return static_cast<float>(static_cast<double>(sumPacketSize) /
                              static_cast<double>(packetCount)) /
           1024.0f;
}

// Not a pure read: an address without a host record gets one filled with zeros, which then appears
// in ipStatistics() and in the new hosts of the next close.
ip_stats statistics::getStatsForIP(std::string ipAddress) {
    const float duration = getCaptureDurationSeconds();
    return host_rates(host(addresses.intern(ipAddress)), duration);
}

bool statistics::getDoTests() {
    return doTests;
}
void statistics::setDoTests(bool var) {
    doTests = var;
}

std::int64_t statistics::captureDurationMicroseconds() const {
    const std::int64_t last = to_microseconds(timestamp_lastPacket).count();
    const std::int64_t first = to_microseconds(timestamp_firstPacket).count();
    // Only timestamps far beyond any capture's range can overflow; they saturate.
    return saturating_sub(last, first);
}

// Two checks, because having an id does not imply having a record: the address may be known only
// from a MAC assignment or a count. Unlike getStatsForIP, this enters nothing.
const entry_ipStat& host_view::at(const std::string& address) const {
    const address_ids::id i = ids_.find(address);
    if (i == address_ids::none || !order_.contains(i)) {
        throw std::out_of_range("host_view::at: no host " + address);
    }
    return records_[i];
}

std::size_t host_view::count(const std::string& address) const {
    const address_ids::id i = ids_.find(address);
    return i != address_ids::none && order_.contains(i) ? 1 : 0;
}

// An unknown host throws, while a known host whose lists were freed gives empty ones, so the two
// cases stay distinguishable.
const host_timestamps& statistics::hostTimestamps(const std::string& address) const {
    const address_ids::id i = addresses.find(address);
    if (i == address_ids::none || !hostOrder.contains(i)) {
        throw std::out_of_range("statistics::hostTimestamps: no host " + address);
    }
    // Freed by endIntervals.
    static const host_timestamps none;
    // The fallback is static because a reference to it is returned and has to stay valid after the
    // call.
    return i < hostTimes.size() ? hostTimes[i] : none;
}
