/*
 * Keeps the catalog's records for data commands: per-site leases and counters in data_sites,
 * upload jobs, outbox archives with the request number at which each was fetched, and conflict
 * counts. SiteLease lets one request hold a site: acquire() takes or retakes the row, a background
 * thread renews it, renew() tells the request whether it still holds it, and release() or the
 * destructor stops that thread before freeing the row. DataStore reads sites, their rules and
 * structures from the catalog and writes jobs, stamps, outbox rows, fetch marks and conflicts,
 * most of them keyed by the four site columns.
 */
#include "hub/datastore.h"

#include "hub/metrics.h"

#include "hub/changefile.h"
#include "hub/passwords.h"

#include <QThread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zt::hub {

namespace {
// Run in array order by prepareDataTables, each guarded by IF NOT EXISTS so they can run on every
// start; the ALTERs must follow the CREATEs of their tables, and the binary collation makes the
// key columns compare byte for byte.
const char *const kDataSchema[] = {
    "CREATE TABLE IF NOT EXISTS data_sites ("
    " ztliveid VARCHAR(100) NOT NULL, replicationid VARCHAR(100) NOT NULL,"
    " databaseid INT UNSIGNED NOT NULL, livedatabase VARCHAR(64) NOT NULL,"
    " lock_owner VARCHAR(64) NULL, lock_until DATETIME(3) NULL, lock_beats BIGINT NOT NULL DEFAULT 0,"
    " last_sync DATETIME NULL, route_stamp BIGINT UNSIGNED NOT NULL DEFAULT 0,"
    " PRIMARY KEY (ztliveid, replicationid, databaseid, livedatabase))"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS data_jobs ("
    " id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " ztliveid VARCHAR(100) NOT NULL, replicationid VARCHAR(100) NOT NULL,"
    " databaseid INT UNSIGNED NOT NULL, livedatabase VARCHAR(64) NOT NULL,"
    " name VARCHAR(255) NOT NULL, state VARCHAR(16) NOT NULL DEFAULT 'claimed',"
    " row_count BIGINT NOT NULL DEFAULT 0,"
    " created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, finished DATETIME NULL,"
    " KEY site_state (ztliveid, replicationid, databaseid, livedatabase, state))"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS data_outbox ("
    " name VARCHAR(255) NOT NULL PRIMARY KEY,"
    " ztliveid VARCHAR(100) NOT NULL, replicationid VARCHAR(100) NOT NULL,"
    " databaseid INT UNSIGNED NOT NULL, livedatabase VARCHAR(64) NOT NULL,"
    " job BIGINT UNSIGNED NULL, created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " KEY site (ztliveid, replicationid, databaseid, livedatabase))"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    // Catalogs made before sites' fetches and "sinhronizuj" requests were counted.
    "ALTER TABLE data_sites ADD COLUMN IF NOT EXISTS sync_seq BIGINT UNSIGNED NOT NULL DEFAULT 0",
    "ALTER TABLE data_outbox ADD COLUMN IF NOT EXISTS fetched_seq BIGINT UNSIGNED NULL",
    // Conflicts each applied upload met, per site whose change lost (counts only: the
    // rows themselves stay in the tenant's central database).
    "CREATE TABLE IF NOT EXISTS data_conflicts ("
    " job BIGINT UNSIGNED NOT NULL,"
    " ztliveid VARCHAR(100) NOT NULL, replicationid VARCHAR(100) NOT NULL,"
    " databaseid INT UNSIGNED NOT NULL, livedatabase VARCHAR(64) NOT NULL,"
    " lost INT UNSIGNED NOT NULL, told TINYINT NOT NULL DEFAULT 0,"
    " PRIMARY KEY (job, ztliveid, replicationid, databaseid, livedatabase),"
    " KEY site (ztliveid, replicationid, databaseid, livedatabase, told))"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
};

// Attempts to free a lease after the catalog connection was lost (about 15 s).
constexpr int kReleaseAttempts = 60;
// 60 attempts with 250 ms pauses give the about 15 s of sleeping, plus whatever each failed
// reconnect takes.
constexpr unsigned long kReleasePauseMs = 250;

// The client library's own errors (2000-2999: no server, gone away, lost during a
// query) and a connection the server killed.
bool isConnectionLoss(unsigned code) { return (code >= 2000 && code < 3000) || code == 1927; }

// The four columns that name a site; keyOf gives their values in this order, so placeholders run:
// the prefix's own, then these four, then any suffix the caller appends.
const char *const kKey = "ztliveid=? AND replicationid=? AND databaseid=? AND livedatabase=?";
QVariantList keyOf(const SiteKey &k) { return {k.ztliveid, k.replicationid, k.databaseid, k.livedatabase}; }
// The prefix must end where a condition can follow ("WHERE " or "AND "), since the key conditions
// are appended straight after it.
QString where(const char *sql) { return QLatin1String(sql) + QLatin1String(kKey); }

// Reads the four key columns starting at `col`, in kKey order; databaseid is cut to 32 bits.
SiteKey siteAt(const DbResult &r, int row, int col = 0) {
    return SiteKey{r.text(row, col), r.text(row, col + 1), quint32(r.toLongLong(row, col + 2)), r.text(row, col + 3)};
}

// Leases, stamps and sync counts are UPDATEs that need the data_sites row; INSERT IGNORE creates
// it with defaults (no owner, stamp 0, sync_seq 0) only where it is missing.
void ensureRow(Connection &db, const SiteKey &site) {
    db.exec(QStringLiteral("INSERT IGNORE INTO data_sites (ztliveid, replicationid, databaseid, livedatabase)"
                           " VALUES (?, ?, ?, ?)"),
            keyOf(site));
}
}  // namespace

// A failing statement throws out of the loop, leaving the later ones unrun until the next call.
void prepareDataTables(Connection &catalog) {
    for (const char *sql : kDataSchema) catalog.exec(QLatin1String(sql));
}

// Shared by the request's thread and the renewal thread; `stop`, set under `m`, ends the loop, and
// `wake` cuts its wait short.
struct SiteLease::Beat {
    std::mutex m;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

// owner_ is what every lease UPDATE matches lock_owner against, so only rows this object took are
// renewed or freed by it.
SiteLease::SiteLease(Connection &catalog, const SiteKey &site, int leaseSec)
    : db_(catalog), site_(site), leaseSec_(leaseSec), owner_(randomSecret(16)) {}

// Renews the lease on a connection of its own (the request's may be busy in a long
// statement) until stopped. A failed renewal is tried again at the next beat; the
// request's own renew() finds out when the lease was lost meanwhile.
void SiteLease::startBeat() {
    // Everything the thread needs is copied into the lambda; only the Beat is shared, and stopBeat
    // joins the thread before destroying it.
    beat_ = std::make_unique<Beat>();
    DbParams params = db_.params();
    // A database chosen by USE is not in the parameters, so without this the new connection would
    // open elsewhere.
    if (params.database.isEmpty()) params.database = db_.currentDatabase();   // chosen by USE
    const QVariantList key = keyOf(site_);
    const QString owner = owner_;
    const int leaseSec = leaseSec_;
    Beat *beat = beat_.get();
    beat->thread = std::thread([beat, params, key, owner, leaseSec] {
        // A quarter of the lease, at least 250 ms, so one failed renewal still leaves time for
        // others: 60 s gives 15000 ms, 0 s gives 250 ms.
        const auto every = std::chrono::milliseconds(std::max(250, leaseSec * 1000 / 4));
        Connection db;
        db.params() = params;
        std::unique_lock<std::mutex> l(beat->m);
        // The predicate form returns true as soon as `stop` is set and false on timeout; the mutex
        // is dropped during the database work so stopBeat can set `stop` without waiting for the
        // statement.
        while (!beat->wake.wait_for(l, every, [beat] { return beat->stop; })) {
            l.unlock();
            try {
                if (db.ensureOpen()) {
                    QVariantList p{leaseSec};
                    p << key << owner;
                    // Matching lock_owner keeps a lease another owner took after expiry from being
                    // extended; the affected count is not checked here.
                    db.exec(where("UPDATE data_sites SET lock_until=NOW(3) + INTERVAL ? SECOND,"
                                  " lock_beats=lock_beats+1 WHERE ") + QStringLiteral(" AND lock_owner=?"),
                            p);
                }
            } catch (const DbError &) {
                // Closing makes ensureOpen reconnect on the next beat instead of reusing a broken
                // connection.
                db.close();   // a new connection at the next beat
            }
            l.lock();
        }
    });
}

// Safe to call twice: a second call finds no Beat.
void SiteLease::stopBeat() {
    if (!beat_) return;
    {
        // Setting `stop` under the mutex means the thread cannot miss it between checking the
        // predicate and starting to wait.
        std::lock_guard<std::mutex> l(beat_->m);
        beat_->stop = true;
    }
    beat_->wake.notify_all();
    // Must come before reset: the thread holds a raw pointer to the Beat.
    beat_->thread.join();
    beat_.reset();
}

// A destructor must not throw, so a release that still fails after its retries is dropped and the
// row's lock_until ends the lease.
SiteLease::~SiteLease() {
    stopBeat();
    try {
        release();
    } catch (const DbError &) {
        // the lease runs out by itself
    }
}

// Polls every 200 ms; one try when waitMs is 0, otherwise a last try once `waited` reaches waitMs:
// waitMs 500 tries at 0, 200, 400 and 600 ms and gives up after the fourth.
bool SiteLease::acquire(int waitMs) {
    ensureRow(db_, site_);
    for (int waited = 0;; waited += 200) {
        QVariantList p{owner_, leaseSec_};
        p << keyOf(site_) << owner_;
        // Succeeds when the row is free, its lease has run out, or this owner already holds it, so
        // acquiring again just extends it; lock_beats+1 makes the row change even when lock_until
        // would not.
        db_.exec(where("UPDATE data_sites SET lock_owner=?, lock_until=NOW(3) + INTERVAL ? SECOND,"
                       " lock_beats=lock_beats+1 WHERE ") +
                     QStringLiteral(" AND (lock_owner IS NULL OR lock_until < NOW(3) OR lock_owner=?)"),
                 p);
        if (db_.affectedRows() == 1) {
            if (waited > 0) hubMetrics().noteLeaseWait(waited, true);
            held_ = true;
            // A retake keeps the beat that is already running.
            if (!beat_) startBeat();
            return true;
        }
        if (waited >= waitMs) {
            hubMetrics().noteLeaseWait(waited, false);
            return false;
        }
        QThread::msleep(200);
    }
}

bool SiteLease::renew() {
    if (!held_) return false;
    // lock_beats changes on every renewal: an UPDATE that changes nothing (two
    // renewals in one millisecond) would count no row.
    QVariantList p{leaseSec_};
    p << keyOf(site_) << owner_;
    db_.exec(where("UPDATE data_sites SET lock_until=NOW(3) + INTERVAL ? SECOND, lock_beats=lock_beats+1 WHERE ") +
                 QStringLiteral(" AND lock_owner=?"),
             p);
    // Becomes false once another owner has taken the row, and then stays false: every later
    // renew() returns false without a statement.
    held_ = db_.affectedRows() == 1;
    return held_;
}

void SiteLease::release() {
    // The beat stops first so it cannot renew after the row is freed.
    stopBeat();
    if (!held_) return;
    // Cleared before the statement, so a release that throws is not tried again by a second call
    // or the destructor.
    held_ = false;
    QVariantList p = keyOf(site_);
    p << owner_;
    const QString sql = where("UPDATE data_sites SET lock_owner=NULL, lock_until=NULL WHERE ") +
                        QStringLiteral(" AND lock_owner=?");
    // A request that ended because the catalog's server went away (a restart) still
    // frees its site: on a new connection, while the server comes back. Otherwise
    // the site would be "busy" until the lease runs out.
    for (int attempt = 1;; ++attempt) {
        try {
            db_.exec(sql, p);
            return;
        } catch (const DbError &e) {
            // Only lost connections are retried; any other error, or the 60th failure, reaches the
            // caller.
            if (!isConnectionLoss(e.code()) || attempt >= kReleaseAttempts) throw;
        }
        QThread::msleep(kReleasePauseMs);
        db_.open();   // fails while the server is still down; the next attempt says so
    }
}

bool DataStore::siteKnown(const SiteKey &site) {
    // Looks in the catalog's `sites` table, not in data_sites, which this file creates rows in on
    // demand.
    return !db_.query(where("SELECT 1 FROM sites WHERE "), keyOf(site)).empty();
}

// True when another site with the same databaseid, differing in any other key column, has the same
// uploadPrefix as `site`.
bool DataStore::namesShared(const SiteKey &site) {
    const DbResult r = db_.query(QStringLiteral("SELECT ztliveid, replicationid, databaseid, livedatabase FROM sites"
                                                " WHERE databaseid=?"),
                                 {site.databaseid});
    for (int i = 0; i < r.rowCount(); ++i) {
        const SiteKey other = siteAt(r, i);
        const bool same = other.ztliveid == site.ztliveid && other.replicationid == site.replicationid &&
                          other.livedatabase == site.livedatabase;
        if (!same && uploadPrefix(other) == uploadPrefix(site)) return true;
    }
    return false;
}

// Running sites of the same ztliveid and livedatabase, excluding every site with the origin's
// databaseid, that have an active rule with sendrcv=2 and dotable=1 for `table`; the ORDER BY
// gives a fixed order.
QVector<SiteKey> DataStore::receivers(const SiteKey &origin, const QString &table) {
    const DbResult r = db_.query(
        QStringLiteral("SELECT s.ztliveid, s.replicationid, s.databaseid, s.livedatabase FROM sites s"
                       " JOIN site_rules r ON r.ztliveid=s.ztliveid AND r.replicationid=s.replicationid AND"
                       " r.databaseid=s.databaseid AND r.livedatabase=s.livedatabase"
                       " WHERE s.status='running' AND s.ztliveid=? AND s.livedatabase=? AND s.databaseid<>?"
                       " AND r.mytable=? AND r.sendrcv=2 AND r.dotable=1 AND r.status='active'"
                       " ORDER BY s.databaseid, s.replicationid"),
        {origin.ztliveid, origin.livedatabase, origin.databaseid, table});
    QVector<SiteKey> out;
    for (int i = 0; i < r.rowCount(); ++i) out << siteAt(r, i);
    return out;
}

QStringList DataStore::receiveTables(const SiteKey &site) {
    // The tables for which the site has an active rule with sendrcv=2 and dotable=1, in name
    // order.
    const DbResult r = db_.query(where("SELECT mytable FROM site_rules WHERE sendrcv=2 AND dotable=1 AND"
                                       " status='active' AND ") +
                                     QStringLiteral(" ORDER BY mytable"),
                                 keyOf(site));
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

QString DataStore::build(const SiteKey &site) {
    // Empty both when the site has no row and when its build is NULL.
    const DbResult r = db_.query(where("SELECT IFNULL(build, '') FROM sites WHERE "), keyOf(site));
    return r.empty() ? QString() : r.text(0, 0);
}

QString DataStore::structure(const SiteKey &site, const QString &table) {
    QVariantList p = keyOf(site);
    p << table;
    const DbResult r = db_.query(where("SELECT sqlcommand FROM site_structures WHERE ") +
                                     QStringLiteral(" AND tablename=?"),
                                 p);
    return r.empty() ? QString() : r.text(0, 0);
}

void DataStore::storeStructure(const SiteKey &site, const QString &table, const QString &sql) {
    QVariantList p = keyOf(site);
    // Stores the site's current build next to the statement, which costs one more query.
    p << table << sql << build(site);
    db_.exec(QStringLiteral("REPLACE INTO site_structures (ztliveid, replicationid, databaseid, livedatabase,"
                            " tablename, sqlcommand, build) VALUES (?, ?, ?, ?, ?, ?, ?)"),
             p);
}

qint64 DataStore::newJob(const SiteKey &site, const QString &name) {
    QVariantList p = keyOf(site);
    p << name;
    db_.exec(QStringLiteral("INSERT INTO data_jobs (ztliveid, replicationid, databaseid, livedatabase, name)"
                            " VALUES (?, ?, ?, ?, ?)"),
             p);
    // The AUTO_INCREMENT id; the new job starts in state 'claimed' from the column default.
    return qint64(db_.lastInsertId());
}

QVector<Job> DataStore::openJobs(const SiteKey &site) {
    // Jobs not yet given another state by finishJob, by name and then id.
    const DbResult r = db_.query(where("SELECT id, name FROM data_jobs WHERE state='claimed' AND ") +
                                     QStringLiteral(" ORDER BY name, id"),
                                 keyOf(site));
    QVector<Job> out;
    for (int i = 0; i < r.rowCount(); ++i) out << Job{r.toLongLong(i, 0), r.text(i, 1)};
    return out;
}

void DataStore::finishJob(qint64 id, const QString &state, qint64 rows) {
    db_.exec(QStringLiteral("UPDATE data_jobs SET state=?, row_count=?, finished=NOW() WHERE id=?"),
             {state, rows, id});
}

// Returns a yyyyMMddHHmmss stamp that rises strictly for each site: FOR UPDATE makes concurrent
// calls for one site wait for each other's COMMIT.
QString DataStore::nextStamp(const SiteKey &site) {
    ensureRow(db_, site);
    db_.exec(QStringLiteral("START TRANSACTION"));
    try {
        const DbResult r = db_.query(where("SELECT route_stamp FROM data_sites WHERE ") + QStringLiteral(" FOR UPDATE"),
                                     keyOf(site));
        const QString format = QStringLiteral("yyyyMMddHHmmss");
        QDateTime stamp = QDateTime::currentDateTime();
        // Milliseconds are dropped, otherwise a clock in the same second as the last stamp would
        // compare greater and the same string would be handed out twice.
        stamp.setTime(QTime(stamp.time().hour(), stamp.time().minute(), stamp.time().second()));
        // A route_stamp of 0 reads as "0", which does not parse, so the first stamp is the
        // clock's.
        const QDateTime last = QDateTime::fromString(r.empty() ? QString() : r.text(0, 0), format);
        // When the clock reads the last stamp's second or earlier, the stamp becomes the last one
        // plus a second.
        if (last.isValid() && stamp <= last) stamp = last.addSecs(1);
        QVariantList p{stamp.toString(format).toLongLong()};
        p << keyOf(site);
        db_.exec(where("UPDATE data_sites SET route_stamp=? WHERE "), p);
        db_.exec(QStringLiteral("COMMIT"));
        return stamp.toString(format);
    } catch (...) {
        // tryExec so a failed ROLLBACK does not replace the original error, which is rethrown.
        db_.tryExec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

void DataStore::addOutbox(const QString &name, const SiteKey &site, qint64 job) {
    QVariantList p{name};
    // A job of 0 is stored as NULL; INSERT IGNORE keeps the first row of a name.
    p << keyOf(site) << (job ? QVariant(job) : QVariant());
    db_.exec(QStringLiteral("INSERT IGNORE INTO data_outbox (name, ztliveid, replicationid, databaseid, livedatabase,"
                            " job) VALUES (?, ?, ?, ?, ?, ?)"),
             p);
}

bool DataStore::publishing(const QString &name) {
    // True only while the job that wrote the archive is still 'claimed'; archives with no job
    // never match the join.
    return !db_.query(QStringLiteral("SELECT 1 FROM data_outbox o JOIN data_jobs j ON j.id=o.job"
                                     " WHERE o.name=? AND j.state='claimed'"),
                      {name})
                .empty();
}

std::optional<SiteKey> DataStore::outboxOwner(const QString &name) {
    // Only archives not yet fetched have an owner here.
    const DbResult r = db_.query(QStringLiteral("SELECT ztliveid, replicationid, databaseid, livedatabase"
                                                " FROM data_outbox WHERE name=? AND fetched_seq IS NULL"),
                                 {name});
    if (r.empty()) return std::nullopt;
    return siteAt(r, 0);
}

void DataStore::removeOutbox(const QString &name) {
    db_.exec(QStringLiteral("DELETE FROM data_outbox WHERE name=?"), {name});
}

// Only the first fetch of a name is noted: both UPDATEs skip rows that already have a fetched_seq.
void DataStore::markFetched(const QString &name) {
    // The number of the owner's last "sinhronizuj": archives fetched since it may hold
    // changes the site applied after it had captured changes of its own.
    db_.exec(QStringLiteral("UPDATE data_outbox o JOIN data_sites d ON d.ztliveid=o.ztliveid AND"
                            " d.replicationid=o.replicationid AND d.databaseid=o.databaseid AND"
                            " d.livedatabase=o.livedatabase SET o.fetched_seq=d.sync_seq"
                            " WHERE o.name=? AND o.fetched_seq IS NULL"),
             {name});
    // An archive of a site without a data row (none made since this catalog): no number.
    db_.exec(QStringLiteral("UPDATE data_outbox SET fetched_seq=0 WHERE name=? AND fetched_seq IS NULL"), {name});
}

// All sites of the tenant and live database, not one site's archives.
QVector<FetchedArchive> DataStore::fetchedArchives(const QString &ztliveid, const QString &livedatabase) {
    const DbResult r = db_.query(QStringLiteral("SELECT name, fetched_seq FROM data_outbox WHERE ztliveid=? AND"
                                                " livedatabase=? AND fetched_seq IS NOT NULL ORDER BY name"),
                                 {ztliveid, livedatabase});
    QVector<FetchedArchive> out;
    for (int i = 0; i < r.rowCount(); ++i) out << FetchedArchive{r.text(i, 0), r.toLongLong(i, 1)};
    return out;
}

QVector<SiteSeq> DataStore::siteSeqs(const QString &ztliveid, const QString &livedatabase) {
    const DbResult r = db_.query(QStringLiteral("SELECT databaseid, replicationid, sync_seq FROM data_sites"
                                                " WHERE ztliveid=? AND livedatabase=?"),
                                 {ztliveid, livedatabase});
    QVector<SiteSeq> out;
    // databaseid, replicationid and the count of "sinhronizuj" requests noted by noteSync.
    for (int i = 0; i < r.rowCount(); ++i) out << SiteSeq{quint32(r.toLongLong(i, 0)), r.text(i, 1), r.toLongLong(i, 2)};
    return out;
}

void DataStore::forgetFetched(const QStringList &names) {
    // Rows not yet fetched stay, even under a listed name.
    for (const QString &name : names)
        db_.exec(QStringLiteral("DELETE FROM data_outbox WHERE name=? AND fetched_seq IS NOT NULL"), {name});
}

std::optional<SiteKey> DataStore::jobSite(qint64 job) {
    const DbResult r = db_.query(QStringLiteral("SELECT ztliveid, replicationid, databaseid, livedatabase"
                                                " FROM data_jobs WHERE id=?"),
                                 {job});
    if (r.empty()) return std::nullopt;
    return siteAt(r, 0);
}

// On a repeated job and site the count is replaced, not added to, and `told` keeps its value.
void DataStore::recordConflicts(qint64 job, const QVector<QPair<SiteKey, int>> &lost) {
    for (const auto &l : lost) {
        QVariantList p{job};
        p << keyOf(l.first) << l.second;
        db_.exec(QStringLiteral("INSERT INTO data_conflicts (job, ztliveid, replicationid, databaseid, livedatabase,"
                                " lost) VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE lost=VALUES(lost)"),
                 p);
    }
}

QVector<QPair<qint64, int>> DataStore::untoldConflicts(const SiteKey &site) {
    // Conflict counts the site has not been told of, oldest job first; markTold clears them one
    // job at a time.
    const DbResult r = db_.query(where("SELECT job, lost FROM data_conflicts WHERE told=0 AND ") +
                                     QStringLiteral(" ORDER BY job"),
                                 keyOf(site));
    QVector<QPair<qint64, int>> out;
    for (int i = 0; i < r.rowCount(); ++i) out << qMakePair(r.toLongLong(i, 0), int(r.toLongLong(i, 1)));
    return out;
}

void DataStore::markTold(const SiteKey &site, qint64 job) {
    QVariantList p{job};
    p << keyOf(site);
    db_.exec(where("UPDATE data_conflicts SET told=1 WHERE job=? AND "), p);
}

QStringList DataStore::outbox(const SiteKey &site) {
    // The site's archives still waiting to be fetched, in name order.
    const DbResult r = db_.query(where("SELECT name FROM data_outbox WHERE fetched_seq IS NULL AND ") +
                                     QStringLiteral(" ORDER BY name"),
                                 keyOf(site));
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

// Creates the row when missing, then counts this request; the value read back is the one
// markFetched copies into fetched_seq, and 0 comes only without a row.
qint64 DataStore::noteSync(const SiteKey &site) {
    ensureRow(db_, site);
    db_.exec(where("UPDATE data_sites SET last_sync=NOW(), sync_seq=sync_seq+1 WHERE "), keyOf(site));
    const DbResult r = db_.query(where("SELECT sync_seq FROM data_sites WHERE "), keyOf(site));
    return r.empty() ? 0 : r.toLongLong(0, 0);
}

DbResult DataStore::status() {
    // One row per site in `sites`, also without a data_sites row (last sync then ''): key, status,
    // archives not yet fetched, last sync, and all lost changes summed.
    return db_.query(QStringLiteral(
        "SELECT s.ztliveid, s.replicationid, s.databaseid, s.livedatabase, s.status,"
        " (SELECT COUNT(*) FROM data_outbox o WHERE o.ztliveid=s.ztliveid AND o.replicationid=s.replicationid"
        "  AND o.databaseid=s.databaseid AND o.livedatabase=s.livedatabase AND o.fetched_seq IS NULL),"
        " IFNULL(DATE_FORMAT(d.last_sync, '%Y-%m-%d %H:%i:%s'), ''),"
        " (SELECT IFNULL(SUM(c.lost), 0) FROM data_conflicts c WHERE c.ztliveid=s.ztliveid AND"
        "  c.replicationid=s.replicationid AND c.databaseid=s.databaseid AND c.livedatabase=s.livedatabase)"
        " FROM sites s LEFT JOIN data_sites d ON d.ztliveid=s.ztliveid AND d.replicationid=s.replicationid"
        "  AND d.databaseid=s.databaseid AND d.livedatabase=s.livedatabase"
        " ORDER BY s.ztliveid, s.databaseid, s.livedatabase"));
}

}  // namespace zt::hub
