/*
 * Counts requests, lease waits and deadlock retries in one process-wide object, and renders them
 * as metric text for a scrape together with per-site figures read from the catalog. Request counts
 * live in a map keyed by command and result and guarded by a mutex; the other counters are atomics
 * that need no lock. renderMetrics writes the counters first, then queries the catalog once for
 * every site and writes one labelled line per site for each per-site family. A null or failing
 * catalog yields ztrephub_catalog_up 0 and no catalog figures. Every label value goes through
 * labelValue, so a quote, backslash or line feed cannot break a line.
 */
#include "hub/metrics.h"

#include <QStringList>

namespace zt::hub {

namespace {
// Writes the HELP and TYPE lines that head a family, with the name in both through the repeated
// %1; the arguments fill %1, %2 and %3 as name, help and type, so family(out, "x", "counter", "h")
// appends "# HELP x h\n# TYPE x counter\n".
void family(QString &out, const char *name, const char *type, const char *help) {
    out += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
               .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
}
}  // namespace

// A function-local static is built on the first call and shared by every later caller; C++ makes
// that first construction thread-safe.
HubMetrics &hubMetrics() {
    static HubMetrics m;
    return m;
}

void HubMetrics::noteRequest(const QString &command, const QString &result) {
    std::lock_guard<std::mutex> l(m_);
    // operator[] inserts a missing (command, result) pair at 0 before the increment, so the first
    // request of a kind counts 1; the mutex is needed because inserting into a map is not atomic.
    ++requests_[{command.toStdString(), result.toStdString()}];
}

// Three separate atomic updates, not one locked step: each counter stays exact on its own, but a
// scrape running at the same moment may read the wait count before the milliseconds are added.
void HubMetrics::noteLeaseWait(qint64 waitedMs, bool acquired) {
    ++leaseWaits_;
    leaseWaitMs_ += waitedMs;
    if (!acquired) ++leaseTimeouts_;
}

void HubMetrics::noteDeadlockRetry(Store where) {
    // The conditional yields a reference to one of the two atomics, so a single increment serves
    // both stores.
    ++(where == Store::Catalog ? catalogRetries_ : centralRetries_);
}

QString HubMetrics::counters() const {
    QString out;
    // The header is written even before any request has been counted, leaving the family with no
    // sample lines.
    family(out, "ztrephub_requests_total", "counter", "Requests served since start, by command and result.");
    {
        // The lock covers only the map; std::map iterates in key order, so lines come sorted by
        // command and then by result.
        std::lock_guard<std::mutex> l(m_);
        for (const auto &[key, n] : requests_)
            out += QStringLiteral("ztrephub_requests_total{command=\"") +
                   labelValue(QString::fromStdString(key.first)) + QStringLiteral("\",result=\"") +
                   labelValue(QString::fromStdString(key.second)) + QStringLiteral("\"} ") + QString::number(n) +
                   QLatin1Char('\n');
    }
    family(out, "ztrephub_lease_waits_total", "counter", "Site lease requests that had to wait for another request.");
    out += QStringLiteral("ztrephub_lease_waits_total %1\n").arg(leaseWaits_.load());
    family(out, "ztrephub_lease_wait_seconds_total", "counter", "Time spent waiting for site leases.");
    // Milliseconds are summed as integers and become seconds only here; a total of 2500 ms prints
    // as 2.5.
    out += QStringLiteral("ztrephub_lease_wait_seconds_total %1\n").arg(double(leaseWaitMs_.load()) / 1000.0);
    family(out, "ztrephub_lease_timeouts_total", "counter", "Site lease waits that gave up (the site was busy).");
    out += QStringLiteral("ztrephub_lease_timeouts_total %1\n").arg(leaseTimeouts_.load());
    family(out, "ztrephub_deadlock_retries_total", "counter",
           "Statements and transactions run again after a deadlock or a lost certification, by database.");
    out += QStringLiteral("ztrephub_deadlock_retries_total{store=\"catalog\"} %1\n").arg(catalogRetries_.load());
    out += QStringLiteral("ztrephub_deadlock_retries_total{store=\"central\"} %1\n").arg(centralRetries_.load());
    return out;
}

QString requestResult(const QString &outcome, const QString &problem) {
    // A non-empty problem wins over any outcome text, and the "SS" test comes before the refusal
    // words: outcome "ERR x" with no problem gives refused, with problem "timeout" gives error,
    // and empty outcome and problem give ok.
    if (!problem.isEmpty()) return QStringLiteral("error");
    if (outcome.startsWith(QLatin1String("SS"))) return QStringLiteral("busy");
    // Case-sensitive prefix match; the trailing space in "no " means an outcome such as "notice"
    // still counts as ok.
    for (const char *word : {"ERR", "XX", "refused", "no "})
        if (outcome.startsWith(QLatin1String(word))) return QStringLiteral("refused");
    return QStringLiteral("ok");
}

qint64 conflictCount(Connection &catalog) {
    try {
        // IFNULL turns the sum over an empty table into 0 instead of NULL, and an empty result is
        // read as 0 as well.
        const DbResult r = catalog.query(QStringLiteral("SELECT IFNULL(SUM(lost), 0) FROM data_conflicts"));
        return r.empty() ? 0 : r.toLongLong(0, 0);
    } catch (const DbError &) {
        return 0;   // a catalog no data request has touched yet
    }
}

QString labelValue(const QString &text) {
    QString out;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\')) out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('"')) out += QStringLiteral("\\\"");
        else if (c == QLatin1Char('\n')) out += QStringLiteral("\\n");
        else out += c;
    }
    return out;
}

QString renderMetrics(const HubMetrics &metrics, Connection *catalog) {
    QString out = metrics.counters();
    DbResult sites;
    qint64 conflicts = 0;
    // up starts true only when a catalog was given; an exception from the query flips it to false,
    // and the sites result is then not used.
    bool up = catalog != nullptr;
    if (up) {
        try {
            // One row per site: columns 0–3 are the site key used as labels, and 4–8 are the last
            // sync time, waiting outbox entries, quarantined jobs, done jobs and summed rows of
            // done jobs. The LEFT JOIN keeps sites without a data_sites row, whose sync time
            // becomes 0.
            sites = catalog->query(QStringLiteral(
                "SELECT s.ztliveid, s.replicationid, s.databaseid, s.livedatabase,"
                " IFNULL(UNIX_TIMESTAMP(d.last_sync), 0),"
                " (SELECT COUNT(*) FROM data_outbox o WHERE o.ztliveid=s.ztliveid AND o.replicationid=s.replicationid"
                "  AND o.databaseid=s.databaseid AND o.livedatabase=s.livedatabase),"
                " (SELECT COUNT(*) FROM data_jobs j WHERE j.ztliveid=s.ztliveid AND j.replicationid=s.replicationid"
                "  AND j.databaseid=s.databaseid AND j.livedatabase=s.livedatabase AND j.state='quarantined'),"
                " (SELECT COUNT(*) FROM data_jobs j WHERE j.ztliveid=s.ztliveid AND j.replicationid=s.replicationid"
                "  AND j.databaseid=s.databaseid AND j.livedatabase=s.livedatabase AND j.state='done'),"
                " (SELECT IFNULL(SUM(j.row_count), 0) FROM data_jobs j WHERE j.ztliveid=s.ztliveid"
                "  AND j.replicationid=s.replicationid AND j.databaseid=s.databaseid"
                "  AND j.livedatabase=s.livedatabase AND j.state='done')"
                " FROM sites s LEFT JOIN data_sites d ON d.ztliveid=s.ztliveid AND d.replicationid=s.replicationid"
                "  AND d.databaseid=s.databaseid AND d.livedatabase=s.livedatabase"
                " ORDER BY s.ztliveid, s.databaseid, s.livedatabase"));
            conflicts = conflictCount(*catalog);
        } catch (const DbError &) {
            up = false;
        }
    }
    family(out, "ztrephub_catalog_up", "gauge", "1 when the catalog database answered this scrape.");
    out += QStringLiteral("ztrephub_catalog_up %1\n").arg(up ? 1 : 0);
    // With the catalog down the scrape ends here, so the per-site families and the conflict
    // counter are left out rather than reported as zero.
    if (!up) return out;

    family(out, "ztrephub_sites", "gauge", "Sites (DOVozo database of a site's database id) known to the hub.");
    out += QStringLiteral("ztrephub_sites %1\n").arg(sites.rowCount());
    struct PerSite {
        const char *name, *type, *help;
        int column;
    };
    // Each entry's column picks a column of the query above, so this table must stay in step with
    // the SELECT list.
    const PerSite perSite[] = {
        {"ztrephub_site_last_sync_timestamp_seconds", "gauge", "Time of the site's last \"sinhronizuj\" (0: never).", 4},
        {"ztrephub_site_archives_waiting", "gauge", "Archives waiting for the site to fetch them.", 5},
        {"ztrephub_site_archives_quarantined", "gauge", "Uploads of the site set aside as damaged.", 6},
        {"ztrephub_site_jobs_applied_total", "counter", "Uploads of the site applied.", 7},
        {"ztrephub_site_rows_applied_total", "counter", "Rows of the site's uploads applied.", 8},
    };
    // All sites' lines for one family follow its header before the next family starts, keeping
    // each family's samples together.
    for (const PerSite &m : perSite) {
        family(out, m.name, m.type, m.help);
        // Rows come in the query's ORDER BY order, and each figure is read as an integer through
        // toLongLong.
        for (int i = 0; i < sites.rowCount(); ++i)
            // concatenated, not .arg(): a value may hold "%1"
            out += QLatin1String(m.name) + QStringLiteral("{ztliveid=\"") + labelValue(sites.text(i, 0)) +
                   QStringLiteral("\",replicationid=\"") + labelValue(sites.text(i, 1)) +
                   QStringLiteral("\",databaseid=\"") + labelValue(sites.text(i, 2)) +
                   QStringLiteral("\",livedatabase=\"") + labelValue(sites.text(i, 3)) + QStringLiteral("\"} ") +
                   QString::number(sites.toLongLong(i, m.column)) + QLatin1Char('\n');
    }
    family(out, "ztrephub_conflicts_total", "counter", "Changes of sites that lost a conflict to another site's change.");
    out += QStringLiteral("ztrephub_conflicts_total %1\n").arg(conflicts);
    return out;
}

}  // namespace zt::hub
