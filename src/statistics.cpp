#include "statistics.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "statistics_db.h"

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

void statistics::setTimestampFirstPacket(Tins::Timestamp ts) { timestamp_firstPacket = ts; }
void statistics::setTimestampLastPacket(Tins::Timestamp ts) { timestamp_lastPacket = ts; }
Tins::Timestamp statistics::getTimestampFirstPacket() { return timestamp_firstPacket; }
Tins::Timestamp statistics::getTimestampLastPacket() { return timestamp_lastPacket; }

void statistics::assignMacAddress(std::string, std::string) {}
void statistics::addIpStat_packetSent(std::string, std::string, long, std::chrono::microseconds) {}

std::int64_t statistics::getPacketCount() { return packetCount; }
std::uint64_t statistics::getSumPacketSize() { return sumPacketSize; }

bool statistics::writeToDatabase(std::string) { return true; }

void statistics::addPacketSize(std::uint32_t packetSize) { sumPacketSize += packetSize; }

std::string statistics::getCaptureDurationTimestamp() const { return {}; }
float statistics::getCaptureDurationSeconds() const { return 0; }

float statistics::getAvgPacketSize() const {
    return static_cast<float>(static_cast<double>(sumPacketSize) /
                              static_cast<double>(packetCount)) /
           1024.0f;
}

void statistics::printStats(std::string) {}
ip_stats statistics::getStatsForIP(std::string) { return {}; }

bool statistics::getDoTests() { return doTests; }
void statistics::setDoTests(bool var) { doTests = var; }

std::int64_t statistics::captureDurationMicroseconds() const {
    return (to_microseconds(timestamp_lastPacket) - to_microseconds(timestamp_firstPacket)).count();
}
