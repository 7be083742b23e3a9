/*
 * Keeps a capture's running packet count, size sum and first and last timestamps, and writes them
 * with the per-address tables to the statistics database. The caller feeds incrementPacketCount,
 * addPacketSize and the timestamp setters while it reads packets. writeToDatabase comes after
 * that: it derives the averages from the counters and ip_statistics as they stand at the call,
 * then hands figures and tables to a statistics_db.
 */
#include "statistics.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "statistics_db.h"

// The counters need these zeros because the methods that feed them only add to what is there.
statistics::statistics()
    : sumPacketSize(0),
      packetCount(0),
      doTests(false),
      payloadCount(0),
      incorrectTCPChecksumCount(0),
      correctTCPChecksumCount(0),
      validToSCount(0),
      invalidToSCount(0),
      lastIntervalPayloadCount(0),
      lastIntervalIncorrectTCPChecksumCount(0),
      lastIntervalCorrectTCPChecksumCount(0),
      lastIntervalValidToSCount(0),
      lastIntervalInvalidToSCount(0),
      lastIntervalCumPktCount(0),
      lastIntervalCumSumPktSize(0),
      lastIntervalCumNewIPCount(0),
      lastIntervalCumNewTTLCount(0),
      lastIntervalCumNewWinSizeCount(0),
      lastIntervalCumNewToSCount(0),
      lastIntervalCumNewMSSCount(0) {}

std::string statistics::getFormattedTimestamp(std::int64_t, std::int64_t) const { return {}; }

void statistics::incrementPacketCount() { ++packetCount; }

void statistics::calculateIPIntervalPacketRate(std::int64_t, std::chrono::microseconds) {}
void statistics::incrementMSScount(std::string, int) {}
void statistics::incrementWinCount(std::string, int) {}
void statistics::addConvStat(std::string, int, std::string, int, std::chrono::microseconds) {}
std::vector<float> statistics::calculateIPsCumEntropy() { return {}; }
std::vector<float> statistics::calculateLastIntervalIPsEntropy(std::chrono::microseconds) {
    return {};
}
void statistics::addIntervalStat(std::int64_t, std::chrono::microseconds,
                                 std::chrono::microseconds) {}
void statistics::checkPayload(const Tins::PDU*) {}
void statistics::checkTCPChecksum(std::string, std::string, Tins::TCP) {}
void statistics::checkToS(std::uint8_t) {}
void statistics::incrementToScount(std::string, int) {}
void statistics::incrementTTLcount(std::string, int) {}
void statistics::incrementProtocolCount(std::string, std::string) {}
void statistics::incrementPortCount(std::string, int, std::string, int) {}
int statistics::getProtocolCount(std::string, std::string) { return 0; }

// The setters overwrite without comparing times, so the caller decides which packet counts as
// first and which as last.
void statistics::setTimestampFirstPacket(Tins::Timestamp ts) { timestamp_firstPacket = ts; }
void statistics::setTimestampLastPacket(Tins::Timestamp ts) { timestamp_lastPacket = ts; }
Tins::Timestamp statistics::getTimestampFirstPacket() { return timestamp_firstPacket; }
Tins::Timestamp statistics::getTimestampLastPacket() { return timestamp_lastPacket; }

void statistics::assignMacAddress(std::string, std::string) {}
void statistics::addIpStat_packetSent(std::string, std::string, long, std::chrono::microseconds) {}

std::int64_t statistics::getPacketCount() { return packetCount; }
std::uint64_t statistics::getSumPacketSize() { return sumPacketSize; }

bool statistics::writeToDatabase(std::string database_path) {
    const float undefined = std::nanf("");
    const float duration = getCaptureDurationSeconds();

    std::int64_t sumPacketsSent = 0;
    std::int64_t senderCountIP = 0;
    float sumBandwidthIn = 0;
    float sumBandwidthOut = 0;
    // senderCountIP ends as the number of addresses in the map, whether or not an address sent
    // anything. It is the divisor of all three per-host averages below.
    for (const auto& [address, entry] : ip_statistics) {
        sumPacketsSent += entry.pkts_sent;
        // Dividing by a zero duration gives inf or NaN in floating point, not an error, and
        // bindReal later stores either as NULL.
        sumBandwidthIn += entry.kbytes_received / duration;
        sumBandwidthOut += entry.kbytes_sent / duration;
        ++senderCountIP;
    }

    // Figures without a defined value stay NaN; the database stores them as NULL.
    const float avgPacketRate = static_cast<float>(packetCount) / duration;
    // trunc drops the fraction: an average of 2.9 is stored as 2.
    const float avgPacketSize = packetCount == 0 ? undefined : std::trunc(getAvgPacketSize());
    float avgPacketsSentPerHost = undefined;
    float avgBandwidthInKBits = undefined;
    float avgBandwidthOutInKBits = undefined;
    if (senderCountIP != 0) {
        // The division is done on integers before the cast, so 7 packets over 2 addresses give 3,
        // not 3.5.
        avgPacketsSentPerHost = static_cast<float>(sumPacketsSent / senderCountIP);
        // The factor 8 turns kilobytes into kilobits.
        avgBandwidthInKBits = sumBandwidthIn / static_cast<float>(senderCountIP) * 8;
        avgBandwidthOutInKBits = sumBandwidthOut / static_cast<float>(senderCountIP) * 8;
    }

    // Opening the file can throw SQLite::Exception, which leaves this method as an exception; a
    // return of false stands for a failed writer only.
    statistics_db db(database_path);
    db.writeStatisticsFile(
        packetCount, getCaptureDurationSeconds(),
        getFormattedTimestamp(timestamp_firstPacket.seconds(),
                              timestamp_firstPacket.microseconds()),
        getFormattedTimestamp(timestamp_lastPacket.seconds(), timestamp_lastPacket.microseconds()),
        avgPacketRate, avgPacketSize, avgPacketsSentPerHost, avgBandwidthInKBits,
        avgBandwidthOutInKBits);
    db.writeStatisticsIP(ip_statistics);
    db.writeStatisticsTTL(ttl_distribution);
    db.writeStatisticsIpMac(ip_mac_mapping);
    db.writeStatisticsPorts(ip_ports);
    db.writeStatisticsProtocols(protocol_distribution);
    db.writeStatisticsMss_dist(mss_distribution);
    db.writeStatisticsTos_dist(tos_distribution);
    db.writeStatisticsWin(win_distribution);
    db.writeStatisticsConv(conv_statistics);
    db.writeStatisticsInterval(interval_statistics);
    // A failed writer does not stop those after it, so the result is known only here. The
    // connection is local, so the count covers this call alone.
    return db.failedWriters() == 0;
}

// Adds to the sum only. getAvgPacketSize is right when the caller also calls incrementPacketCount
// once for each packet.
void statistics::addPacketSize(std::uint32_t packetSize) { sumPacketSize += packetSize; }

std::string statistics::getCaptureDurationTimestamp() const { return {}; }
float statistics::getCaptureDurationSeconds() const { return 0; }

// Divides in double, since float holds whole numbers exactly only up to 2^24, then scales by 1024:
// a sum of 6144 over 3 packets gives 2048, returned as 2.0.
float statistics::getAvgPacketSize() const {
    return static_cast<float>(static_cast<double>(sumPacketSize) /
                              static_cast<double>(packetCount)) /
           1024.0f;
}

void statistics::printStats(std::string) {}
ip_stats statistics::getStatsForIP(std::string) { return {}; }

bool statistics::getDoTests() { return doTests; }
void statistics::setDoTests(bool var) { doTests = var; }

// Last minus first, so the result is negative when the last timestamp set is earlier than the
// first.
std::int64_t statistics::captureDurationMicroseconds() const {
    return (to_microseconds(timestamp_lastPacket) - to_microseconds(timestamp_firstPacket)).count();
}
