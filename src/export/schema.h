// The tables pcapstats writes, described once: each one's name and columns with their SQL
// types, in order, and its key. The CREATE and INSERT texts are made from the description.
#ifndef PCAPSTATS_SCHEMA_H
#define PCAPSTATS_SCHEMA_H

#include <string>
#include <vector>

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
};

class table {
  public:
    // `key` names the columns of a "PRIMARY KEY(...)" clause after the columns, written
    // with `key_lead` before it; none when the table has no such clause.
    table(const char* name, std::vector<column> columns, std::vector<const char*> key = {},
          const char* key_lead = "");

    const char* name() const { return name_; }
    const std::vector<column>& columns() const { return columns_; }
    // The names of the columns in the key, in key order.
    const std::vector<const char*>& key() const { return key_; }
    // "CREATE TABLE name (...);" and "INSERT INTO name VALUES (?, ...)".
    const char* create_sql() const { return create_.c_str(); }
    const char* insert_sql() const { return insert_.c_str(); }

  private:
    const char* name_;
    std::vector<column> columns_;
    std::vector<const char*> key_;
    std::string create_;
    std::string insert_;
};

// The capture-wide figures, one row.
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

}  // namespace schema

#endif  // PCAPSTATS_SCHEMA_H
