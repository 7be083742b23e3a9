/*
 * Holds the table definitions and the SQL made from them. The table constructor builds the CREATE
 * and INSERT texts once from a column list, and insert_sql widens the INSERT to several rows. Each
 * accessor keeps one static table, made on its first call, so its address stays valid and the
 * grouping lists can store pointers. described_by goes the other way, from a column list back to
 * its table.
 */
#include "export/schema.h"

#include <stdexcept>
#include <utility>

namespace schema {

// The primary key comes either from a column marked `key` or from the `key` list; a marked column
// wins. At most one column may be marked, as SQLite refuses a table with two PRIMARY KEY clauses.
// Names go into the SQL unquoted, so they must be valid as bare identifiers.
table::table(const char* name, std::vector<column> columns, std::vector<const char*> key,
             const char* key_lead)
    : name_(name), columns_(std::move(columns)), key_(std::move(key)) {
    bool key_column = false;
    create_ = std::string("CREATE TABLE ") + name_ + " (";
    // No column names are listed, so values must be bound in the order of columns_, one for each.
    // A plain INSERT also fails on a duplicate key instead of replacing the row.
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
            // Replaces the list passed in, so that key_ agrees with the SQL.
            key_ = {c.name};
            key_column = true;
        }
        insert_ += '?';
    }
    if (!key_column && !key_.empty()) {
        create_ += ',';
        // key_lead only affects the spacing: with " " ip_statistics ends in ", PRIMARY
        // KEY(ipAddress));".
        create_ += key_lead;
        create_ += "PRIMARY KEY(";
        for (std::size_t i = 0; i < key_.size(); ++i) {
            if (i > 0) create_ += ',';
            create_ += key_[i];
        }
        create_ += ')';
    }
    create_ += ");";
    // Unlike create_, this has no closing semicolon: insert_sql copies everything from the first
    // parenthesis on, and would repeat it in each group.
    insert_ += ')';
}

// For two columns and 3 rows this gives "VALUES (?, ?), (?, ?), (?, ?)". `rows` must be at least
// 1, since 0 leaves no group after VALUES, and rows times columns must stay within SQLite's limit
// on bound parameters.
std::string table::insert_sql(std::size_t rows) const {
    // The one row's values, "(?, ...)", repeated.
    const std::string values = insert_.substr(insert_.find('('));
    std::string sql = insert_.substr(0, insert_.find('('));
    sql.reserve(sql.size() + rows * (values.size() + 2));
    for (std::size_t r = 0; r < rows; ++r) {
        if (r > 0) sql += ", ";
        sql += values;
    }
    return sql;
}

const table& file_statistics() {
    static const table t("file_statistics", columns::file_statistics);
    return t;
}

const table& ip_statistics() {
    static const table t("ip_statistics", columns::ip_statistics, {"ipAddress"}, " ");
    return t;
}

const table& ip_ttl() {
    static const table t("ip_ttl", columns::ip_ttl, {"ipAddress", "ttlValue"});
    return t;
}

const table& ip_mac() {
    static const table t("ip_mac", columns::ip_mac, {"ipAddress"});
    return t;
}

const table& ip_ports() {
    // export_rows::ports visits its rows in this key order, direction before number; change the
    // two together.
    static const table t("ip_ports", columns::ip_ports,
                         {"ipAddress", "portDirection", "portNumber"});
    return t;
}

const table& ip_protocols() {
    static const table t("ip_protocols", columns::ip_protocols, {"ipAddress", "protocolName"});
    return t;
}

const table& tcp_mss_dist() {
    static const table t("tcp_mss_dist", columns::tcp_mss_dist, {"ipAddress", "mssValue"});
    return t;
}

const table& ip_tos() {
    static const table t("ip_tos", columns::ip_tos, {"ipAddress", "tosValue"});
    return t;
}

const table& tcp_syn_win() {
    static const table t("tcp_syn_win", columns::tcp_syn_win, {"ipAddress", "winSize"});
    return t;
}

const table& conv_statistics() {
    // The sort in export_rows::conversations follows this order of address and port, side A before
    // side B.
    static const table t("conv_statistics", columns::conv_statistics,
                         {"ipAddressA", "portA", "ipAddressB", "portB"});
    return t;
}

const table& interval_statistics() {
    static const table t("interval_statistics", columns::interval_statistics, {"lastPktTimestamp"});
    return t;
}

const table& flows() {
    static const table t("flows", columns::flows);
    return t;
}

const table& time_bins() {
    static const table t("time_bins", columns::time_bins);
    return t;
}

const table& hosts() {
    static const table t("hosts", columns::hosts);
    return t;
}

const table& capture_info() {
    static const table t("capture_info", columns::capture_info);
    return t;
}

const table& flow_features() {
    static const table t("flow_features", columns::flow_features);
    return t;
}

// The label of a flow's first packet, and 1 when its packets carry more than one label.
const table& labelled_flows() {
    // Has the same SQL name as flows(), so a database can hold only one of the two forms.
    static const table t("flows", columns::labelled_flows);
    return t;
}

const table& labelled_capture_info() {
    // Because the name is shared, the record name that exportCapture takes from capture_info()
    // fits this form too.
    static const table t("capture_info", columns::labelled_capture_info);
    return t;
}

const table& labels() {
    static const table t("labels", columns::labels);
    return t;
}

const table& label_bins() {
    static const table t("label_bins", columns::label_bins, {"binStart", "label"});
    return t;
}

const table& label_values() {
    static const table t("label_values", columns::label_values, {"label", "dimension", "value"});
    return t;
}

const std::vector<const table*>& statistics_tables() {
    static const std::vector<const table*> all = {
        &file_statistics(),    &ip_statistics(), &ip_ttl(), &ip_mac(),      &ip_ports(),
        &ip_protocols(),       &tcp_mss_dist(),  &ip_tos(), &tcp_syn_win(), &conv_statistics(),
        &interval_statistics()};
    return all;
}

// flow_features is left out, so code that walks this list has to handle it separately.
const std::vector<const table*>& wire_tables() {
    static const std::vector<const table*> all = {&flows(), &time_bins(), &hosts(),
                                                  &capture_info()};
    return all;
}

// exportCapture empties these tables when a run with wire data has no labels.
const std::vector<const table*>& label_tables() {
    static const std::vector<const table*> all = {&labels(), &label_bins(), &label_values()};
    return all;
}

// Matches the address of the column list, not its content: a copy of a list finds nothing and ends
// in the logic_error. flow_features and the labelled forms are looked up on their own because none
// of the three public lists contains them.
const table& described_by(const column* columns) {
    if (flow_features().described() == columns) return flow_features();
    // The tables of a labelled run too: flows and capture_info with their label columns.
    static const std::vector<const table*> labelled = {&labelled_flows(), &labelled_capture_info()};
    for (const auto* tables : {&statistics_tables(), &wire_tables(), &label_tables(), &labelled}) {
        for (const table* t : *tables) {
            if (t->described() == columns) return *t;
        }
    }
    throw std::logic_error("a column list that describes no table");
}

}  // namespace schema
