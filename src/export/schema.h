// The tables pcapstats writes, described once: each one's name and columns with their SQL
// types, in order, and its key. The CREATE and INSERT texts are made from the description,
// the writers bind each value by the name of its column in it (export/table_rows.h), and
// the readers take their column lists from it.
#ifndef PCAPSTATS_SCHEMA_H
#define PCAPSTATS_SCHEMA_H

#include <array>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/flow_features.h"
#include "store/interval_record.h"

namespace schema {

struct column {
    const char* name;
    const char* type;  // the SQL type: INTEGER, REAL or TEXT
    // Written as "PRIMARY KEY" after the type: the column is the table's key on its own.
    bool key = false;
    // The whitespace before the column and between its name and type. The first databases
    // were written with a few odd spaces, and SQLite keeps a CREATE text byte for byte:
    // stored databases and their comparisons rely on it.
    const char* lead = "";
    const char* gap = " ";
    // Microseconds since the epoch: a CSV file gives the time in ISO 8601 beside it.
    bool time = false;
};

// The columns of interval_statistics after its key (the interval's end), each with the
// field of the store's interval record it holds: an int field is an INTEGER column, a float
// one REAL. The table's columns and its writer's rows are made from this list.
struct interval_field {
    constexpr interval_field(const char* column, int entry_intervalStat::*field)
        : column(column), count(field) {}
    constexpr interval_field(const char* column, float entry_intervalStat::*field)
        : column(column), figure(field) {}
    const char* column;
    int entry_intervalStat::*count = nullptr;
    float entry_intervalStat::*figure = nullptr;
};
inline constexpr interval_field interval_fields[] = {
    {"pktsCount", &entry_intervalStat::pkts_count},
    {"kBytes", &entry_intervalStat::kbytes},
    {"ipSrcEntropy", &entry_intervalStat::ip_src_entropy},
    {"ipDstEntropy", &entry_intervalStat::ip_dst_entropy},
    {"ipSrcCumEntropy", &entry_intervalStat::ip_src_cum_entropy},
    {"ipDstCumEntropy", &entry_intervalStat::ip_dst_cum_entropy},
    {"payloadCount", &entry_intervalStat::payload_count},
    {"incorrectTCPChecksumCount", &entry_intervalStat::incorrect_checksum_count},
    {"correctTCPChecksumCount", &entry_intervalStat::correct_checksum_count},
    {"newIPCount", &entry_intervalStat::new_ip_count},
    {"newTTLCount", &entry_intervalStat::new_ttl_count},
    {"newWinSizeCount", &entry_intervalStat::new_win_size_count},
    {"newToSCount", &entry_intervalStat::new_tos_count},
    {"newMSSCount", &entry_intervalStat::new_mss_count},
};

// The columns of each table, in order.
namespace columns {

// The capture-wide figures, one row.
inline constexpr column file_statistics[] = {{"packetCount", "INTEGER", false, "", "\t"},
                                             {"captureDuration", "TEXT"},
                                             {"timestampFirstPacket", "TEXT"},
                                             {"timestampLastPacket", "TEXT"},
                                             {"avgPacketRate", "REAL"},
                                             {"avgPacketSize", "REAL"},
                                             {"avgPacketsSentPerHost", "REAL"},
                                             {"avgBandwidthIn", "REAL"},
                                             {"avgBandwidthOut", "REAL"}};

inline constexpr column ip_statistics[] = {{"ipAddress", "TEXT", false, " "},
                                           {"pktsReceived", "INTEGER", false, " "},
                                           {"pktsSent", "INTEGER", false, " "},
                                           {"kbytesReceived", "REAL", false, " "},
                                           {"kbytesSent", "REAL", false, " "},
                                           {"maxPktRate", "REAL", false, " "},
                                           {"minPktRate", "REAL"},
                                           {"ipClass", "TEXT"},
                                           {"srcAnomalyScore", "REAL", false, " "},
                                           {"dstAnomalyScore", "REAL", false, " "}};

// The four distributions share one shape: address, value, count.
inline constexpr column ip_ttl[] = {
    {"ipAddress", "TEXT"}, {"ttlValue", "INTEGER"}, {"ttlCount", "INTEGER"}};
inline constexpr column tcp_mss_dist[] = {
    {"ipAddress", "TEXT"}, {"mssValue", "INTEGER"}, {"mssCount", "INTEGER"}};
inline constexpr column ip_tos[] = {
    {"ipAddress", "TEXT"}, {"tosValue", "INTEGER"}, {"tosCount", "INTEGER"}};
inline constexpr column tcp_syn_win[] = {
    {"ipAddress", "TEXT"}, {"winSize", "INTEGER"}, {"winCount", "INTEGER"}};

inline constexpr column ip_mac[] = {{"ipAddress", "TEXT"}, {"macAddress", "TEXT"}};

inline constexpr column ip_ports[] = {{"ipAddress", "TEXT"},
                                      {"portDirection", "TEXT"},
                                      {"portNumber", "INTEGER"},
                                      {"portCount", "INTEGER"}};

inline constexpr column ip_protocols[] = {
    {"ipAddress", "TEXT"}, {"protocolName", "TEXT"}, {"protocolCount", "INTEGER"}};

inline constexpr column conv_statistics[] = {
    {"ipAddressA", "TEXT"},       {"portA", "INTEGER"},     {"ipAddressB", "TEXT"},
    {"portB", "INTEGER"},         {"pktsCount", "INTEGER"}, {"avgDelay", "INTEGER"},
    {"varianceDelay", "INTEGER"}, {"minDelay", "INTEGER"},  {"maxDelay", "INTEGER"}};

// The interval's end, then the fields of interval_fields.
consteval std::array<column, 1 + std::size(interval_fields)> interval_columns() {
    std::array<column, 1 + std::size(interval_fields)> all{};
    all[0] = {"lastPktTimestamp", "TEXT"};
    for (std::size_t i = 0; i < std::size(interval_fields); ++i) {
        all[i + 1] = {interval_fields[i].column,
                      interval_fields[i].count != nullptr ? "INTEGER" : "REAL"};
    }
    return all;
}
inline constexpr std::array<column, 1 + std::size(interval_fields)> interval_statistics =
    interval_columns();

// A count of microseconds since the epoch.
consteval column time_column(const char* name) {
    return {name, "INTEGER", false, "", " ", true};
}

// The wire-true tables: flows, time_bins and hosts keyed by their first column, capture_info
// a single row.
inline constexpr column flows[] = {
    {"flowId", "INTEGER", true},  {"protocol", "INTEGER"},     {"srcAddress", "TEXT"},
    {"srcPort", "INTEGER"},       {"dstAddress", "TEXT"},      {"dstPort", "INTEGER"},
    time_column("firstSeen"),     time_column("lastSeen"),     {"duration", "INTEGER"},
    {"pktsForward", "INTEGER"},   {"bytesForward", "INTEGER"}, {"pktsBackward", "INTEGER"},
    {"bytesBackward", "INTEGER"}, {"synCount", "INTEGER"},     {"finCount", "INTEGER"},
    {"rstCount", "INTEGER"},      {"flagsForward", "INTEGER"}, {"flagsBackward", "INTEGER"},
    {"endReason", "TEXT"},        {"tunnel", "TEXT"},          {"state", "TEXT"},
    {"history", "TEXT"},          {"icmpId", "INTEGER"}};

inline constexpr column time_bins[] = {{"binStart", "INTEGER", true, "", " ", true},
                                       time_column("binEnd"),
                                       {"packets", "INTEGER"},
                                       {"bytes", "INTEGER"},
                                       {"ipv4Packets", "INTEGER"},
                                       {"ipv6Packets", "INTEGER"},
                                       {"tcpPackets", "INTEGER"},
                                       {"udpPackets", "INTEGER"},
                                       {"icmpPackets", "INTEGER"},
                                       {"synPackets", "INTEGER"},
                                       {"sources", "INTEGER"},
                                       {"destinations", "INTEGER"},
                                       {"newSources", "INTEGER"},
                                       {"newDestinations", "INTEGER"},
                                       {"srcEntropy", "REAL"},
                                       {"dstEntropy", "REAL"},
                                       {"flowsStarted", "INTEGER"},
                                       {"outOfOrder", "INTEGER"},
                                       {"cutRecords", "INTEGER"},
                                       {"undecodedRecords", "INTEGER"},
                                       {"checksumCorrect", "INTEGER"},
                                       {"checksumIncorrect", "INTEGER"},
                                       {"tcpBytes", "INTEGER"},
                                       {"udpBytes", "INTEGER"},
                                       {"icmpBytes", "INTEGER"},
                                       {"otherIpBytes", "INTEGER"}};

inline constexpr column hosts[] = {
    {"ipAddress", "TEXT", true},   {"pktsSent", "INTEGER"},      {"pktsReceived", "INTEGER"},
    {"bytesSent", "INTEGER"},      {"bytesReceived", "INTEGER"}, time_column("firstSeen"),
    time_column("lastSeen"),       {"peers", "INTEGER"},         {"dstPorts", "INTEGER"},
    {"flowsInitiated", "INTEGER"}, {"flowsAccepted", "INTEGER"}, {"hostsContacted", "INTEGER"},
    {"portsContacted", "INTEGER"}};

inline constexpr column capture_info[] = {{"fileName", "TEXT"},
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
                                          time_column("firstTimestamp"),
                                          time_column("lastTimestamp"),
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
                                          time_column("timeFrom"),
                                          time_column("timeTo"),
                                          {"filteredRecords", "INTEGER"},
                                          {"outOfRangeRecords", "INTEGER"},
                                          {"tunnels", "INTEGER"},
                                          {"tunnelledRecords", "INTEGER"}};

// flowId, then the features in the order the store makes them.
consteval std::array<column, 1 + std::size(::flow_features::columns)> feature_columns() {
    std::array<column, 1 + std::size(::flow_features::columns)> all{};
    all[0] = {"flowId", "INTEGER", true};
    for (std::size_t i = 0; i < std::size(::flow_features::columns); ++i) {
        all[i + 1] = {::flow_features::columns[i].name,
                      ::flow_features::columns[i].real ? "REAL" : "INTEGER"};
    }
    return all;
}
inline constexpr std::array<column, 1 + std::size(::flow_features::columns)> flow_features =
    feature_columns();

// A labelled run's (--labels): the columns of `first`, then those of `more`.
template <std::size_t N, std::size_t M>
consteval std::array<column, N + M> joined(const column (&first)[N], const column (&more)[M]) {
    std::array<column, N + M> all{};
    for (std::size_t i = 0; i < N; ++i) all[i] = first[i];
    for (std::size_t i = 0; i < M; ++i) all[N + i] = more[i];
    return all;
}
// The label of a flow's first packet, and 1 when its packets carry more than one label.
inline constexpr column flow_labels[] = {{"label", "TEXT"}, {"labelMixed", "INTEGER"}};
inline constexpr std::array<column, std::size(flows) + std::size(flow_labels)> labelled_flows =
    joined(flows, flow_labels);
// The labels file as named, and the SHA-256 of its bytes.
inline constexpr column capture_labels[] = {{"labelsFile", "TEXT"}, {"labelsSha256", "TEXT"}};
inline constexpr std::array<column, std::size(capture_info) + std::size(capture_labels)>
    labelled_capture_info = joined(capture_info, capture_labels);

inline constexpr column labels[] = {
    {"label", "TEXT", true}, {"packets", "INTEGER"},   {"bytes", "INTEGER"},   {"flows", "INTEGER"},
    {"hosts", "INTEGER"},    {"firstSeen", "INTEGER"}, {"lastSeen", "INTEGER"}};
inline constexpr column label_bins[] = {{"binStart", "INTEGER"},  {"binEnd", "INTEGER"},
                                        {"label", "TEXT"},        {"packets", "INTEGER"},
                                        {"bytes", "INTEGER"},     {"flowsStarted", "INTEGER"},
                                        {"synPackets", "INTEGER"}};
inline constexpr column label_values[] = {
    {"label", "TEXT"}, {"dimension", "TEXT"}, {"value", "INTEGER"}, {"count", "INTEGER"}};

}  // namespace columns

class table {
  public:
    // `key` names the columns of a "PRIMARY KEY(...)" clause after the columns, written
    // with `key_lead` before it; none when the table has no such clause.
    table(const char* name, std::vector<column> columns, std::vector<const char*> key = {},
          const char* key_lead = "");
    // The table of one of the column lists above.
    template <class Columns>
    table(const char* name, const Columns& described, std::vector<const char*> key = {},
          const char* key_lead = "")
        : table(name, std::vector<column>(std::begin(described), std::end(described)),
                std::move(key), key_lead) {
        described_ = std::data(described);
    }

    const char* name() const { return name_; }
    const std::vector<column>& columns() const { return columns_; }
    // The names of the columns in the key, in key order.
    const std::vector<const char*>& key() const { return key_; }
    // "CREATE TABLE name (...);" and "INSERT INTO name VALUES (?, ...)".
    const char* create_sql() const { return create_.c_str(); }
    const char* insert_sql() const { return insert_.c_str(); }
    // The INSERT of `rows` rows at once: "INSERT INTO name VALUES (?, ...), (?, ...)", the
    // parameters of each row after those of the one before.
    std::string insert_sql(std::size_t rows) const;
    // The column list of schema::columns the table was made from; null for any other.
    const column* described() const { return described_; }

  private:
    const char* name_;
    std::vector<column> columns_;
    std::vector<const char*> key_;
    std::string create_;
    std::string insert_;
    const column* described_ = nullptr;
};

const table& file_statistics();
const table& ip_statistics();
const table& ip_ttl();
const table& ip_mac();
const table& ip_ports();
const table& ip_protocols();
const table& tcp_mss_dist();
const table& ip_tos();
const table& tcp_syn_win();
const table& conv_statistics();
const table& interval_statistics();

// The wire-true tables, from the bytes on the wire: the flows, fixed time bins, hosts and
// the capture's own record.
const table& flows();
const table& time_bins();
const table& hosts();
const table& capture_info();

// The features of each flow, written with --features: flowId and the columns of
// columns::flow_features.
const table& flow_features();
// A labelled run's (--labels): flows and capture_info with their label columns after the
// others, and the figures of each label over the capture, per time bin and by value.
const table& labelled_flows();
const table& labelled_capture_info();
const table& labels();
const table& label_bins();
const table& label_values();

// The eleven tables of an export, in the order the export writes them.
const std::vector<const table*>& statistics_tables();
// The four wire-true tables, in the order they are written after the eleven.
const std::vector<const table*>& wire_tables();
// The three tables of the labels alone, written after those in a labelled run.
const std::vector<const table*>& label_tables();

// The table of the fifteen, of a labelled run's or flow_features, made from the column list
// that starts at `columns`; throws std::logic_error for any other.
const table& described_by(const column* columns);

// The table made from `Columns`, one of the lists of schema::columns.
template <const auto& Columns>
const table& table_of() {
    static const table& described = described_by(std::data(Columns));
    return described;
}

// The parameter of the column `name` in a table's INSERT, counted from 1 in the order of
// `columns`. In a constant expression, a name the list does not have does not compile.
template <class Columns>
constexpr int parameter_of(const Columns& columns, std::string_view name) {
    int parameter = 1;
    for (const column& c : columns) {
        if (name == c.name) return parameter;
        ++parameter;
    }
    throw std::logic_error("no column " + std::string(name));
}

// A column of the table made from `Columns`, named. The name of a column given as a literal
// is looked up while compiling: a column the table does not have does not compile, and
// binding it costs nothing at run time.
template <const auto& Columns>
class column_in {
  public:
    consteval column_in(const char* name) : parameter_(parameter_of(Columns, name)) {}
    // A name known only at run time; throws std::logic_error when the table has no such
    // column.
    static column_in named(std::string_view name) { return column_in(parameter_of(Columns, name)); }

    // The column's parameter in the table's INSERT, from 1.
    constexpr int parameter() const { return parameter_; }
    static constexpr std::size_t count() { return std::size(Columns); }

  private:
    constexpr explicit column_in(int parameter) : parameter_(parameter) {}
    int parameter_;
};

}  // namespace schema

#endif  // PCAPSTATS_SCHEMA_H
