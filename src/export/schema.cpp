#include "export/schema.h"

#include <utility>

namespace schema {

table::table(const char* name, std::vector<column> columns, std::vector<const char*> key,
             const char* key_lead)
    : name_(name), columns_(std::move(columns)), key_(std::move(key)) {
    bool key_column = false;
    create_ = std::string("CREATE TABLE ") + name_ + " (";
    insert_ = std::string("INSERT INTO ") + name_ + " VALUES (";
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const column& c = columns_[i];
        if (i > 0) {
            create_ += ',';
            insert_ += ", ";
        }
        create_ += c.lead;
        create_ += c.name;
        create_ += c.gap;
        create_ += c.type;
        if (c.key) {
            create_ += " PRIMARY KEY";
            key_ = {c.name};
            key_column = true;
        }
        insert_ += '?';
    }
    if (!key_column && !key_.empty()) {
        create_ += ',';
        create_ += key_lead;
        create_ += "PRIMARY KEY(";
        for (std::size_t i = 0; i < key_.size(); ++i) {
            if (i > 0) create_ += ',';
            create_ += key_[i];
        }
        create_ += ')';
    }
    create_ += ");";
    insert_ += ')';
}

namespace {
// The four distributions share one shape: address, value, count.
table distribution(const char* name, const char* value, const char* count) {
    return table(name, {{"ipAddress", "TEXT"}, {value, "INTEGER"}, {count, "INTEGER"}},
                 {"ipAddress", value});
}
}  // namespace

const table& file_statistics() {
    static const table t("file_statistics", {{"packetCount", "INTEGER", false, "", "\t"},
                                             {"captureDuration", "TEXT"},
                                             {"timestampFirstPacket", "TEXT"},
                                             {"timestampLastPacket", "TEXT"},
                                             {"avgPacketRate", "REAL"},
                                             {"avgPacketSize", "REAL"},
                                             {"avgPacketsSentPerHost", "REAL"},
                                             {"avgBandwidthIn", "REAL"},
                                             {"avgBandwidthOut", "REAL"}});
    return t;
}

const table& ip_statistics() {
    static const table t("ip_statistics",
                         {{"ipAddress", "TEXT", false, " "},
                          {"pktsReceived", "INTEGER", false, " "},
                          {"pktsSent", "INTEGER", false, " "},
                          {"kbytesReceived", "REAL", false, " "},
                          {"kbytesSent", "REAL", false, " "},
                          {"maxPktRate", "REAL", false, " "},
                          {"minPktRate", "REAL"},
                          {"ipClass", "TEXT"},
                          {"srcAnomalyScore", "REAL", false, " "},
                          {"dstAnomalyScore", "REAL", false, " "}},
                         {"ipAddress"}, " ");
    return t;
}

const table& ip_ttl() {
    static const table t = distribution("ip_ttl", "ttlValue", "ttlCount");
    return t;
}

const table& ip_mac() {
    static const table t("ip_mac", {{"ipAddress", "TEXT"}, {"macAddress", "TEXT"}}, {"ipAddress"});
    return t;
}

const table& ip_ports() {
    static const table t("ip_ports",
                         {{"ipAddress", "TEXT"},
                          {"portDirection", "TEXT"},
                          {"portNumber", "INTEGER"},
                          {"portCount", "INTEGER"}},
                         {"ipAddress", "portDirection", "portNumber"});
    return t;
}

const table& ip_protocols() {
    static const table t(
        "ip_protocols",
        {{"ipAddress", "TEXT"}, {"protocolName", "TEXT"}, {"protocolCount", "INTEGER"}},
        {"ipAddress", "protocolName"});
    return t;
}

const table& tcp_mss_dist() {
    static const table t = distribution("tcp_mss_dist", "mssValue", "mssCount");
    return t;
}

const table& ip_tos() {
    static const table t = distribution("ip_tos", "tosValue", "tosCount");
    return t;
}

const table& tcp_syn_win() {
    static const table t = distribution("tcp_syn_win", "winSize", "winCount");
    return t;
}

const table& conv_statistics() {
    static const table t("conv_statistics",
                         {{"ipAddressA", "TEXT"},
                          {"portA", "INTEGER"},
                          {"ipAddressB", "TEXT"},
                          {"portB", "INTEGER"},
                          {"pktsCount", "INTEGER"},
                          {"avgDelay", "INTEGER"},
                          {"varianceDelay", "INTEGER"},
                          {"minDelay", "INTEGER"},
                          {"maxDelay", "INTEGER"}},
                         {"ipAddressA", "portA", "ipAddressB", "portB"});
    return t;
}

const table& interval_statistics() {
    static const table t("interval_statistics",
                         {{"lastPktTimestamp", "TEXT"},
                          {"pktsCount", "INTEGER"},
                          {"kBytes", "REAL"},
                          {"ipSrcEntropy", "REAL"},
                          {"ipDstEntropy", "REAL"},
                          {"ipSrcCumEntropy", "REAL"},
                          {"ipDstCumEntropy", "REAL"},
                          {"payloadCount", "INTEGER"},
                          {"incorrectTCPChecksumCount", "INTEGER"},
                          {"correctTCPChecksumCount", "INTEGER"},
                          {"newIPCount", "INTEGER"},
                          {"newTTLCount", "INTEGER"},
                          {"newWinSizeCount", "INTEGER"},
                          {"newToSCount", "INTEGER"},
                          {"newMSSCount", "INTEGER"}},
                         {"lastPktTimestamp"});
    return t;
}

// The wire-true tables: flows, time_bins and hosts keyed by their first column, capture_info
// a single row.
const table& flows() {
    static const table t(
        "flows",
        {{"flowId", "INTEGER", true},  {"protocol", "INTEGER"},     {"srcAddress", "TEXT"},
         {"srcPort", "INTEGER"},       {"dstAddress", "TEXT"},      {"dstPort", "INTEGER"},
         {"firstSeen", "INTEGER"},     {"lastSeen", "INTEGER"},     {"duration", "INTEGER"},
         {"pktsForward", "INTEGER"},   {"bytesForward", "INTEGER"}, {"pktsBackward", "INTEGER"},
         {"bytesBackward", "INTEGER"}, {"synCount", "INTEGER"},     {"finCount", "INTEGER"},
         {"rstCount", "INTEGER"},      {"flagsForward", "INTEGER"}, {"flagsBackward", "INTEGER"},
         {"endReason", "TEXT"},        {"tunnel", "TEXT"}});
    return t;
}

const table& time_bins() {
    static const table t("time_bins",
                         {{"binStart", "INTEGER", true},  {"binEnd", "INTEGER"},
                          {"packets", "INTEGER"},         {"bytes", "INTEGER"},
                          {"ipv4Packets", "INTEGER"},     {"ipv6Packets", "INTEGER"},
                          {"tcpPackets", "INTEGER"},      {"udpPackets", "INTEGER"},
                          {"icmpPackets", "INTEGER"},     {"synPackets", "INTEGER"},
                          {"sources", "INTEGER"},         {"destinations", "INTEGER"},
                          {"newSources", "INTEGER"},      {"newDestinations", "INTEGER"},
                          {"srcEntropy", "REAL"},         {"dstEntropy", "REAL"},
                          {"flowsStarted", "INTEGER"},    {"outOfOrder", "INTEGER"},
                          {"cutRecords", "INTEGER"},      {"undecodedRecords", "INTEGER"},
                          {"checksumCorrect", "INTEGER"}, {"checksumIncorrect", "INTEGER"}});
    return t;
}

const table& hosts() {
    static const table t("hosts", {{"ipAddress", "TEXT", true},
                                   {"pktsSent", "INTEGER"},
                                   {"pktsReceived", "INTEGER"},
                                   {"bytesSent", "INTEGER"},
                                   {"bytesReceived", "INTEGER"},
                                   {"firstSeen", "INTEGER"},
                                   {"lastSeen", "INTEGER"},
                                   {"peers", "INTEGER"},
                                   {"dstPorts", "INTEGER"},
                                   {"flowsInitiated", "INTEGER"},
                                   {"flowsAccepted", "INTEGER"}});
    return t;
}

const table& capture_info() {
    static const table t("capture_info", {{"fileName", "TEXT"},
                                          {"fileBytes", "INTEGER"},
                                          {"sha256", "TEXT"},
                                          {"format", "TEXT"},
                                          {"linkTypes", "TEXT"},
                                          {"snapLengths", "TEXT"},
                                          {"records", "INTEGER"},
                                          {"cutRecords", "INTEGER"},
                                          {"outOfOrderRecords", "INTEGER"},
                                          {"undecodedRecords", "INTEGER"},
                                          {"noIpRecords", "INTEGER"},
                                          {"vlanTaggedRecords", "INTEGER"},
                                          {"firstTimestamp", "INTEGER"},
                                          {"lastTimestamp", "INTEGER"},
                                          {"firstTime", "TEXT"},
                                          {"lastTime", "TEXT"},
                                          {"binWidth", "INTEGER"},
                                          {"flowIdle", "INTEGER"},
                                          {"flowActive", "INTEGER"},
                                          {"options", "TEXT"},
                                          {"timeZone", "TEXT"},
                                          {"version", "TEXT"},
                                          {"runStarted", "TEXT"},
                                          {"runSeconds", "REAL"},
                                          {"warnings", "TEXT"},
                                          {"badTimestampRecords", "INTEGER"},
                                          {"filter", "TEXT"},
                                          {"timeFrom", "INTEGER"},
                                          {"timeTo", "INTEGER"},
                                          {"filteredRecords", "INTEGER"},
                                          {"outOfRangeRecords", "INTEGER"},
                                          {"tunnels", "INTEGER"},
                                          {"tunnelledRecords", "INTEGER"}});
    return t;
}

namespace {
std::vector<column> with(const table& t, std::vector<column> more) {
    std::vector<column> all = t.columns();
    all.insert(all.end(), more.begin(), more.end());
    return all;
}
}  // namespace

// The label of a flow's first packet, and 1 when its packets carry more than one label.
const table& labelled_flows() {
    static const table t("flows", with(flows(), {{"label", "TEXT"}, {"labelMixed", "INTEGER"}}));
    return t;
}

const table& labelled_capture_info() {
    static const table t("capture_info",
                         with(capture_info(), {{"labelsFile", "TEXT"}, {"labelsSha256", "TEXT"}}));
    return t;
}

const table& labels() {
    static const table t("labels", {{"label", "TEXT", true},
                                    {"packets", "INTEGER"},
                                    {"bytes", "INTEGER"},
                                    {"flows", "INTEGER"},
                                    {"hosts", "INTEGER"},
                                    {"firstSeen", "INTEGER"},
                                    {"lastSeen", "INTEGER"}});
    return t;
}

const table& label_bins() {
    static const table t("label_bins",
                         {{"binStart", "INTEGER"},
                          {"binEnd", "INTEGER"},
                          {"label", "TEXT"},
                          {"packets", "INTEGER"},
                          {"bytes", "INTEGER"},
                          {"flowsStarted", "INTEGER"},
                          {"synPackets", "INTEGER"}},
                         {"binStart", "label"});
    return t;
}

const table& label_values() {
    static const table t(
        "label_values",
        {{"label", "TEXT"}, {"dimension", "TEXT"}, {"value", "INTEGER"}, {"count", "INTEGER"}},
        {"label", "dimension", "value"});
    return t;
}

const std::vector<const table*>& statistics_tables() {
    static const std::vector<const table*> all = {
        &file_statistics(),    &ip_statistics(), &ip_ttl(), &ip_mac(),      &ip_ports(),
        &ip_protocols(),       &tcp_mss_dist(),  &ip_tos(), &tcp_syn_win(), &conv_statistics(),
        &interval_statistics()};
    return all;
}

const std::vector<const table*>& wire_tables() {
    static const std::vector<const table*> all = {&flows(), &time_bins(), &hosts(),
                                                  &capture_info()};
    return all;
}

const std::vector<const table*>& label_tables() {
    static const std::vector<const table*> all = {&labels(), &label_bins(), &label_values()};
    return all;
}

}  // namespace schema
