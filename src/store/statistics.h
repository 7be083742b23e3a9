// Stage 3, the store (src/store, above decoding): the in-memory statistics of one capture,
// the eleven tables' and the wire-true tables' (flows, hosts, time bins, the capture's record).
//
// The in-memory statistics of one capture: keys, records and the store that fills them.
#ifndef PCAPSTATS_STATISTICS_H
#define PCAPSTATS_STATISTICS_H

#include <tins/tins.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/utilities.h"
#include "store/address_ids.h"
#include "store/conversation_table.h"
#include "store/delay_summary.h"
#include "store/distributions.h"
#include "store/hashed_text.h"
#include "store/host_records.h"
#include "store/id_table.h"
#include "store/interval_closer.h"
#include "store/interval_record.h"
#include "store/record_memo.h"
#include "store/text_map_order.h"

// Derived rates of one address, computed by statistics::getStatsForIP.
struct ip_stats {
    float bandwidthKBitsIn = 0;
    float bandwidthKBitsOut = 0;
    float packetPerSecondIn = 0;
    float packetPerSecondOut = 0;
    float AvgPacketSizeSent = 0;
    float AvgPacketSizeRecv = 0;
};

struct ipAddress_mss {
    std::string ipAddress;
    int mssValue;

    bool operator==(const ipAddress_mss& other) const {
        return ipAddress == other.ipAddress && mssValue == other.mssValue;
    }
};

struct ipAddress_tos {
    std::string ipAddress;
    int tosValue;

    bool operator==(const ipAddress_tos& other) const {
        return ipAddress == other.ipAddress && tosValue == other.tosValue;
    }
};

struct ipAddress_win {
    std::string ipAddress;
    int winSize;

    bool operator==(const ipAddress_win& other) const {
        return ipAddress == other.ipAddress && winSize == other.winSize;
    }
};

struct ipAddress_ttl {
    std::string ipAddress;
    int ttlValue;

    bool operator==(const ipAddress_ttl& other) const {
        return ipAddress == other.ipAddress && ttlValue == other.ttlValue;
    }
};

struct ipAddress_protocol {
    std::string ipAddress;
    std::string protocol;

    bool operator==(const ipAddress_protocol& other) const {
        return ipAddress == other.ipAddress && protocol == other.protocol;
    }
};

// The class text of a host's row: that of its address (getIPv4Class) once the address was
// seen in an IP packet, as sender or receiver; empty for a record a look-up alone entered.
inline const std::string& hostClass(const std::string& address, const entry_ipStat& e) {
    static const std::string none;
    return e.pkts_sent > 0 || e.pkts_received > 0 ? getIPv4Class(address) : none;
}

struct ipAddress_inOut_port {
    std::string ipAddress;
    std::string trafficDirection;
    int portNumber;

    bool operator==(const ipAddress_inOut_port& other) const {
        return ipAddress == other.ipAddress && trafficDirection == other.trafficDirection &&
               portNumber == other.portNumber;
    }
};

// Hashes of the text-keyed copies of the distributions.
namespace key_hash {
inline std::size_t text_int(std::size_t text, int value) {
    return (text ^ (std::hash<int>()(value) << 1)) >> 1;
}
inline std::size_t text_text(std::size_t first, std::size_t second) {
    return (first ^ (second << 1)) >> 1;
}
inline std::size_t text_text_int(std::size_t first, std::size_t second, int value) {
    return text_text(first, second) ^ (std::hash<int>()(value) << 1);
}
}  // namespace key_hash

namespace std {
template <>
struct hash<ipAddress_ttl> {
    size_t operator()(const ipAddress_ttl& k) const {
        return key_hash::text_int(hash<string>()(k.ipAddress), k.ttlValue);
    }
};

template <>
struct hash<ipAddress_mss> {
    size_t operator()(const ipAddress_mss& k) const {
        return key_hash::text_int(hash<string>()(k.ipAddress), k.mssValue);
    }
};

template <>
struct hash<ipAddress_tos> {
    size_t operator()(const ipAddress_tos& k) const {
        return key_hash::text_int(hash<string>()(k.ipAddress), k.tosValue);
    }
};

template <>
struct hash<ipAddress_win> {
    size_t operator()(const ipAddress_win& k) const {
        return key_hash::text_int(hash<string>()(k.ipAddress), k.winSize);
    }
};

template <>
struct hash<ipAddress_protocol> {
    size_t operator()(const ipAddress_protocol& k) const {
        return key_hash::text_text(hash<string>()(k.ipAddress), hash<string>()(k.protocol));
    }
};

template <>
struct hash<ipAddress_inOut_port> {
    size_t operator()(const ipAddress_inOut_port& k) const {
        return key_hash::text_text_int(hash<string>()(k.ipAddress),
                                       hash<string>()(k.trafficDirection), k.portNumber);
    }
};
}  // namespace std

// The statistics of every address seen in an IP packet, read in the order in which a map
// keyed by the address texts would visit them.
class host_view {
  public:
    host_view(const address_ids& ids, const id_table<entry_ipStat>& records,
              const text_map_order& order)
        : ids_(ids), records_(records), order_(order) {}

    struct row {
        const std::string& first;  // the address
        const entry_ipStat& second;
    };
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    // The record of `address`; throws std::out_of_range when it has none.
    const entry_ipStat& at(const std::string& address) const;
    std::size_t count(const std::string& address) const;
    class const_iterator {
      public:
        const_iterator(const host_view* view, text_map_order::const_iterator it)
            : view_(view), it_(it) {}
        row operator*() const { return row{view_->ids_.text(*it_), view_->records_[*it_]}; }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return it_ == o.it_; }
        bool operator!=(const const_iterator& o) const { return it_ != o.it_; }

      private:
        const host_view* view_;
        text_map_order::const_iterator it_;
    };
    const_iterator begin() const { return const_iterator(this, order_.begin()); }
    const_iterator end() const { return const_iterator(this, order_.end()); }

    // Calls f(row) for every address, in the map's order.
    template <class F>
    void for_each(F&& f) const {
        order_.for_each([&](address_ids::id i) { f(row{ids_.text(i), records_[i]}); });
    }

  private:
    const address_ids& ids_;
    const id_table<entry_ipStat>& records_;
    const text_map_order& order_;
};

// A TCP conversation; A sent the first segment the store saw between the two endpoints.
struct conversation_row {
    const std::string* addressA;
    int portA;
    const std::string* addressB;
    int portB;
    std::int64_t pkts_count;
    std::chrono::microseconds last_timestamp;  // of the latest segment
    const delay_summary* delays;               // from each segment to the next; null for one
};

// The TCP conversations of a store, their endpoints by text.
class conversation_view {
  public:
    conversation_view(const address_ids& ids, const conversation_table& table)
        : ids_(ids), table_(table) {}

    std::size_t size() const { return table_.size(); }
    bool empty() const { return table_.empty(); }
    // The conversations of two segments or more: the rows the table gets.
    std::size_t withDelays() const { return table_.with_delays(); }
    // The conversation whose first segment went from (a, portA) to (b, portB); throws
    // std::out_of_range when there is none.
    conversation_row at(const std::string& a, int portA, const std::string& b, int portB) const;
    std::size_t count(const std::string& a, int portA, const std::string& b, int portB) const;

    // The row of one record of the table.
    conversation_row row(const conversation_table::record& r) const {
        conversation_row out;
        out.addressA = &ids_.text(r.a);
        out.portA = r.portA;
        out.addressB = &ids_.text(r.b);
        out.portB = r.portB;
        out.pkts_count = table_.packets(r);
        out.last_timestamp = std::chrono::microseconds(r.last_timestamp);
        out.delays = table_.delays(r);
        return out;
    }
    // Calls f(conversation_row) for every conversation.
    template <class F>
    void for_each(F&& f) const {
        table_.for_each([&](const conversation_table::record& r) { f(row(r)); });
    }

  private:
    const conversation_table::record* find(const std::string& a, int portA, const std::string& b,
                                           int portB) const;

    const address_ids& ids_;
    const conversation_table& table_;
};

// Microseconds since the epoch of a packet timestamp, exact for any stored value.
inline std::chrono::microseconds to_microseconds(const Tins::Timestamp& ts) {
    return static_cast<std::chrono::microseconds>(ts);
}

// The statistics store of one capture. Every keyed access, reads included, enters an
// absent key with a zero record or counter first.
class statistics {
  public:
    statistics();

    std::string getFormattedTimestamp(std::int64_t seconds, std::int64_t microseconds) const;
    // getFormattedTimestamp of a packet timestamp, also of one before 1970.
    std::string timestampText(const Tins::Timestamp& ts) const;

    void incrementPacketCount();

    void incrementMSScount(std::string ipAddress, int mssValue);
    void incrementWinCount(std::string ipAddress, int winSize);
    void addConvStat(std::string ipAddressSender, int sport, std::string ipAddressReceiver,
                     int dport, std::chrono::microseconds timestamp);
    // Entropies of the addresses' shares of the packets sent and received, {source,
    // destination}: over the whole capture, and from the packet closest to the interval's
    // start on. {-1, -1} when tests are off.
    std::vector<float> calculateIPsCumEntropy();
    std::vector<float> calculateLastIntervalIPsEntropy(
        std::chrono::microseconds intervalStartTimestamp);
    // Closes one interval. `interval` is the nominal length in microseconds, carried in
    // 64 bits so that captures of more than about 59.65 hours keep their length.
    void addIntervalStat(std::int64_t interval, std::chrono::microseconds intervalStartTimestamp,
                         std::chrono::microseconds intervalEndTimestamp);
    // No interval closed from now on starts before `floor`: the address timestamp lists
    // drop what only an earlier start could reach.
    void forgetTimestampsBefore(std::chrono::microseconds floor);
    // The capture is read to its end and no interval is closed from now on: frees what only
    // the closes read, the hosts' timestamp lists above all, before the export needs
    // memory. Packets may still come; a later close would not see the timestamps of the
    // packets before this call.
    void endIntervals();

    // The checks of tests: a transport layer of `payloadSize` bytes past its header, and a
    // TCP checksum verdict the dissection reached.
    void checkPayloadSize(std::int64_t payloadSize);
    void countTCPChecksum(bool matches);
    void checkToS(std::uint8_t ToS);

    void incrementToScount(std::string ipAddress, int tosValue);
    void incrementTTLcount(std::string ipAddress, int ttlValue);
    void incrementProtocolCount(std::string ipAddress, std::string protocol);
    void incrementPortCount(std::string ipAddressSender, int outgoingPort,
                            std::string ipAddressReceiver, int incomingPort);

    void setTimestampFirstPacket(Tins::Timestamp ts);
    void setTimestampLastPacket(Tins::Timestamp ts);
    Tins::Timestamp getTimestampFirstPacket();
    Tins::Timestamp getTimestampLastPacket();

    void assignMacAddress(std::string ipAddress, std::string macAddress);
    void addIpStat_packetSent(std::string ipAddressSender, std::string ipAddressReceiver,
                              long bytesSent, std::chrono::microseconds timestamp);

    std::int64_t getPacketCount();
    std::uint64_t getSumPacketSize();

    // Writes the eleven tables; returns true when every table was written. Defined by the
    // export (src/export), which does the work.
    bool writeToDatabase(std::string database_path);

    void addPacketSize(std::uint32_t packetSize);

    std::string getCaptureDurationTimestamp() const;
    float getCaptureDurationSeconds() const;
    float getAvgPacketSize() const;

    // Prints the per-address report on standard output. Defined by the report (src/report),
    // which formats it.
    void printStats(std::string ipAddress);
    ip_stats getStatsForIP(std::string ipAddress);

    bool getDoTests();
    void setDoTests(bool var);

    // The same operations by address id, the path the dissection takes: it looks a packet's
    // two addresses up once and hands their ids to every table. Results are the same as
    // above, which are made of these. A text with a text id (hashed_text) is found without
    // a look-up of the text.
    address_ids::id addressId(hashed_text ipAddress);
    void addPacketSent(address_ids::id sender, address_ids::id receiver, long bytesSent,
                       std::chrono::microseconds timestamp);
    void countTTL(address_ids::id address, int ttlValue) {
        countValue(ttl_values, distributions::ttl, address, ttlValue);
    }
    void countToS(address_ids::id address, int tosValue) {
        countValue(tos_values, distributions::tos, address, tosValue);
    }
    void countMSS(address_ids::id address, int mssValue) {
        countValue(mss_values, distributions::mss, address, mssValue);
    }
    void countWindow(address_ids::id address, int winSize) {
        countValue(win_values, distributions::win, address, winSize);
    }
    void countProtocol(address_ids::id address, hashed_text protocol) {
        valueCounts.increment(distributions::protocol, address,
                              idOf(protocolNames, protocolMemo, protocol));
    }
    void setMac(address_ids::id address, hashed_text macAddress) {
        macOf.grow_to(address + 1);
        macOf[address] = idOf(macTexts, macMemo, macAddress) + 1;
    }
    void addConversation(address_ids::id sender, int sport, address_ids::id receiver, int dport,
                         std::chrono::microseconds timestamp) {
        conversations.add(sender, sport, receiver, dport, timestamp);
    }
    void countPorts(address_ids::id sender, int outgoingPort, address_ids::id receiver,
                    int incomingPort) {
        valueCounts.increment(distributions::port_out, sender,
                              static_cast<std::uint32_t>(outgoingPort));
        valueCounts.increment(distributions::port_in, receiver,
                              static_cast<std::uint32_t>(incomingPort));
    }

    // Read-only views for the export, the tests and the benchmarks.
    host_view ipStatistics() const { return host_view(addresses, hosts, hostOrder); }
    // The timestamp lists of a host; throws std::out_of_range when the address has none.
    const host_timestamps& hostTimestamps(const std::string& address) const;
    // The distributions as maps keyed by texts: copies, made at each call, for the tests
    // and for inspection. The export reads the tables in place.
    std::unordered_map<ipAddress_ttl, int> ttlDistribution() const;
    std::unordered_map<ipAddress_mss, int> mssDistribution() const;
    std::unordered_map<ipAddress_win, int> winDistribution() const;
    std::unordered_map<ipAddress_tos, int> tosDistribution() const;
    std::unordered_map<ipAddress_protocol, int> protocolDistribution() const;
    std::unordered_map<ipAddress_inOut_port, int> ipPorts() const;
    // The MAC address of each IP address, keyed by text: a copy, as the distributions.
    std::unordered_map<std::string, std::string> ipMacMapping() const;
    conversation_view convStatistics() const { return conversation_view(addresses, conversations); }
    const std::unordered_map<std::string, entry_intervalStat>& intervalStatistics() const {
        return interval_statistics;
    }
    // How often each value came over all addresses: copies, as the distributions.
    std::unordered_map<int, int> ttlValues() const { return ttl_values.counts(); }
    std::unordered_map<int, int> winValues() const { return win_values.counts(); }
    std::unordered_map<int, int> tosValues() const { return tos_values.counts(); }
    std::unordered_map<int, int> mssValues() const { return mss_values.counts(); }
    std::int64_t getPayloadCount() const { return payloadCount; }
    std::int64_t getIncorrectTCPChecksumCount() const { return incorrectTCPChecksumCount; }
    std::int64_t getCorrectTCPChecksumCount() const { return correctTCPChecksumCount; }
    std::int64_t getValidToSCount() const { return validToSCount; }
    std::int64_t getInvalidToSCount() const { return invalidToSCount; }

    // The tables as the store keeps them, for the export, which reads them in place.
    struct contents_view {
        const address_ids& addresses;
        const id_table<entry_ipStat>& hosts;
        const text_map_order& hostOrder;  // the addresses that have a host record
        // The MAC text of each address that has one: 1 + its id in macTexts, 0 for none.
        const id_table<address_ids::id>& macOf;
        const address_ids& macTexts;
        const distributions& valueCounts;
        const address_ids& protocolNames;
        const conversation_table& conversations;
        const std::unordered_map<std::string, entry_intervalStat>& intervals;
    };
    contents_view contents() const {
        return {addresses,     hosts,         hostOrder,          macOf, macTexts, valueCounts,
                protocolNames, conversations, interval_statistics};
    }
    std::int64_t packets() const { return packetCount; }
    const Tins::Timestamp& firstPacketTime() const { return timestamp_firstPacket; }
    const Tins::Timestamp& lastPacketTime() const { return timestamp_lastPacket; }

  private:
    // Microseconds from the first to the last packet.
    std::int64_t captureDurationMicroseconds() const;

    Tins::Timestamp timestamp_firstPacket;
    Tins::Timestamp timestamp_lastPacket;
    // Kept exactly: a float sum loses every small packet once it passes 16 MiB.
    std::uint64_t sumPacketSize;
    std::int64_t packetCount;
    bool doTests;
    std::int64_t payloadCount;
    std::int64_t incorrectTCPChecksumCount;
    std::int64_t correctTCPChecksumCount;
    std::int64_t validToSCount;
    std::int64_t invalidToSCount;
    std::unordered_map<std::string, entry_intervalStat> interval_statistics;
    value_tally ttl_values;
    value_tally win_values;
    value_tally tos_values;
    value_tally mss_values;
    // Every address text the store has seen, and the hosts by address id: an address has a
    // host record once it was seen in an IP packet, and is then in hostOrder.
    address_ids addresses;
    id_table<entry_ipStat> hosts;
    id_table<host_timestamps> hostTimes;
    text_map_order hostOrder;
    // Over all hosts, the packets of each list from the first entry holding its latest
    // timestamp on: the sum of the counts since a close's start when no entry is after it.
    std::int64_t tailSent = 0;
    std::int64_t tailReceived = 0;
    // The interval closes' bookkeeping and the totals at the last close.
    interval_closer closer;
    close_hosts closeHosts() {
        return {hosts, hostTimes, hostOrder, tailSent, tailReceived, packetCount};
    }
    // The MAC text of each address that has one, by address id: 1 + its id in macTexts,
    // 0 for none.
    id_table<address_ids::id> macOf;
    address_ids macTexts;
    record_memo macMemo;
    // The distributions, keyed by (address id, value); protocols by their ids in
    // protocolNames, ports by direction.
    distributions valueCounts;
    address_ids protocolNames;
    record_memo protocolMemo;
    // The TCP conversations, keyed by their endpoints' address ids.
    conversation_table conversations;
    record_memo memo;

    // The id of a text in `ids`, remembered in `memo` when the text has a text id.
    static address_ids::id idOf(address_ids& ids, record_memo& memo, hashed_text text) {
        if (text.id == 0) return ids.intern(*text.text, text.hash);
        record_memo::remembered_id& r = memo.address(text.id);
        if (r.address == address_ids::none) r.address = ids.intern(*text.text, text.hash);
        return r.address;
    }
    // The host record of an address, entered with zeros when it has none.
    entry_ipStat& host(address_ids::id address);
    // One packet's value in a TTL, ToS, MSS or window distribution: counted over all
    // addresses and for its address.
    void countValue(value_tally& values, distributions::kind distribution, address_ids::id address,
                    int value) {
        values.increment(value);
        valueCounts.increment(distribution, address, static_cast<std::uint32_t>(value));
    }
};

#endif  // PCAPSTATS_STATISTICS_H
