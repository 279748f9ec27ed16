/*
 * Connects to a tenant's central database on behalf of a site and routes a site's table definition
 * into it. tenantOf maps the site's database to its tenant through the catalog and requires the
 * tenant's account id to match the site's; openCentral and applySiteStructure both call it before
 * anything else. openCentral prepares the session and the bookkeeping tables on every open.
 * applySiteStructure turns a StructureResult into ok, refused and why, logging the server's detail
 * only on the hub.
 */
#include "hub/tenantdb.h"

#include "hub/convergestore.h"
#include "hub/metrics.h"
#include "hub/structure.h"

namespace zt::hub {

namespace {
Tenant tenantOf(Request &r, const SiteKey &site) {
    // Looked up by the site's database. A missing tenant, or one belonging to another account,
    // throws DbError with code 0.
    const auto tenant = r.catalog().tenantOf(site.livedatabase);
    if (!tenant || tenant->ztliveid != site.ztliveid)
        throw DbError(0, QStringLiteral("DOVozo database not assigned to this DOVozo account"));
    return *tenant;
}
}  // namespace

std::unique_ptr<Connection> openCentral(Request &r, const SiteKey &site) {
    const Tenant tenant = tenantOf(r, site);
    std::unique_ptr<Connection> db;
    try {
        db = r.hub.central().open(tenant);
    } catch (const DbError &e) {
        // Another hub process on the catalog set the account's password since: the
        // refused login made this one forget its own, and the next open sets a fresh one.
        if (e.code() != dberr::AccessDenied) throw;
        // One retry, only after AccessDenied; a second failure propagates to the caller.
        db = r.hub.central().open(tenant);
    }
    // Each deadlock retry is counted in the central-store metrics.
    db->retryDeadlocks(kDeadlockRetries, [] { hubMetrics().noteDeadlockRetry(HubMetrics::Store::Central); });
    // Foreign keys are not checked for the rest of this session.
    db->exec(QStringLiteral("SET SESSION foreign_key_checks=0"));
    readsSeeTheCluster(*db);
    // Created if absent on every open, before prepareConvergeTables.
    db->exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ") + appliedTable() +
             QStringLiteral(" (job BIGINT UNSIGNED NOT NULL PRIMARY KEY, name VARCHAR(255) NOT NULL,"
                            " digest CHAR(64) NOT NULL, row_count BIGINT NOT NULL,"
                            " applied DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, KEY upload (name, digest))"
                            " ENGINE=InnoDB"));
    prepareConvergeTables(*db);
    return db;
}

StructureOutcome applySiteStructure(Request &r, const SiteKey &site, const QString &table, const QString &sql) {
    StructureOutcome out;
    Tenant tenant;
    try {
        // An unassigned database is reported as refused, not as a server failure.
        tenant = tenantOf(r, site);
    } catch (const DbError &e) {
        out.refused = true;
        out.why = e.message();
        return out;
    }
    const StructureResult s = applyStructure(r.hub, tenant, table, sql);
    // The server's texts stay in the hub's log; only our own reason is returned in why.
    if (!s.detail.isEmpty()) r.hub.log(QStringLiteral("structure of %1: %2").arg(table, s.detail));
    out.ok = s.ok();
    out.refused = s.kind == StructureResult::Refused;
    out.why = s.reason;
    return out;
}

QStringList centralColumns(Connection &central, const QString &table, bool primaryKey) {
    // With primaryKey, the columns of the PRIMARY index in key order; otherwise all columns in
    // ordinal order. Both use the connection's current database and a case-sensitive name match,
    // and both come back empty when no such table exists.
    const DbResult r = central.query(
        primaryKey ? QStringLiteral("SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE()"
                                    " AND BINARY TABLE_NAME=? AND INDEX_NAME='PRIMARY' ORDER BY SEQ_IN_INDEX")
                   : QStringLiteral("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE()"
                                    " AND BINARY TABLE_NAME=? ORDER BY ORDINAL_POSITION"),
        {table});
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

}  // namespace zt::hub
