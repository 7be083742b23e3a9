#include "export/database_export.h"

#include <chrono>
#include <utility>
#include <vector>

#include "export/export_rows.h"
#include "export/schema.h"
#include "export/statistics_db.h"
#include "export/wire_export.h"

bool exportToDatabase(const statistics& store, std::string database_path, const extra_tables* more,
                      run_mode mode, export_lock* lock) {
    // The tables are built side by side and replaced one after another; failures are
    // reported in this order.
    statistics_db db(std::move(database_path), mode, database_connection::new_database::apart,
                     lock);
    const export_rows rows(store);
    std::vector<table_rows> tables{
        statistics_db::fileTable(fileFigures(store)),
        statistics_db::ipTable(rows.hosts()),
        statistics_db::ttlTable(rows.values(distributions::ttl)),
        statistics_db::ipMacTable(rows.macs()),
        statistics_db::portsTable(rows.ports()),
        statistics_db::protocolsTable(rows.protocols()),
        statistics_db::mssTable(rows.values(distributions::mss)),
        statistics_db::tosTable(rows.values(distributions::tos)),
        statistics_db::winTable(rows.values(distributions::win)),
        statistics_db::convTable(rows.conversations()),
        statistics_db::intervalTable(store.contents().intervals),
    };
    std::vector<table_rows> record;
    if (more != nullptr) {
        for (const table_rows& t : more->tables) {
            (t.name == more->record ? record : tables).push_back(t);
        }
        if (!more->record.empty()) db.emptyTable(more->record);
        for (const std::string& name : more->stale) db.emptyTable(name);
        for (const std::string& name : more->dropped) db.dropTable(name);
    }
    db.replaceTables(tables);
    if (!record.empty() && db.failedWriters() == 0) db.replaceTables(record);
    db.finish(more != nullptr ? more->record : "");
    return db.failedWriters() == 0;
}

bool exportCapture(pcap_processor& processor, const std::string& database_path, export_lock* lock) {
    // A record of an earlier run must not vouch for the tables this one writes.
    const std::string record = schema::capture_info().name();
    extra_tables more;
    more.record = record;
    if (processor.wire) {
        processor.wire->info.run_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - processor.runBegan)
                .count();
        more.tables = wire_export::tables(*processor.wire);
        // Features of an earlier run would describe other flows.
        if (!processor.wire->flows.features()) {
            more.dropped.push_back(schema::flow_features().name());
        }
        if (!processor.wire->labels) {
            for (const schema::table* t : schema::label_tables()) more.stale.push_back(t->name());
        }
    }
    return exportToDatabase(processor.stats, database_path, &more, processor.mode, lock);
}

// The operations the store and the processor offer for the export: the store's own tables,
// and everything a pass gathered.
bool statistics::writeToDatabase(std::string database_path) {
    return exportToDatabase(*this, std::move(database_path));
}

bool pcap_processor::write_to_database(std::string database_path) {
    return exportCapture(*this, database_path);
}
