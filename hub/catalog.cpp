/*
 * Stores the hub's catalog in a MySQL-style server: account password hashes, allowed database ids,
 * which DOVozo account owns each central database, and each site with its rules and table
 * structures. Catalog keeps a single Connection, and every member uses db_. Only open or
 * openAndPrepare creates db_, so one of them must run first. Updates that take several statements
 * run inside the local Transaction guard, which rolls back unless it is committed. clearRules puts
 * the local database name in pending_local, and the next replaceRules for the same account triple
 * moves that name into sites.mydatabase, so the two must come in that order.
 */
#include "hub/catalog.h"

#include "hub/datastore.h"
#include "hub/metrics.h"

namespace zt::hub {

namespace {
// Run in array order by openAndPrepare. Because each statement is CREATE TABLE IF NOT EXISTS,
// running it again against an existing catalog leaves the tables as they are, old columns
// included. The utf8mb4_bin collation compares ids byte for byte, so two ids that differ only in
// case are different keys.
const char *const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS replication_accounts ("
    " replicationid VARCHAR(100) NOT NULL PRIMARY KEY, pwhash VARCHAR(255) NOT NULL,"
    " created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS dovozo_accounts ("
    " ztliveid VARCHAR(100) NOT NULL PRIMARY KEY, pwhash VARCHAR(255) NOT NULL,"
    " created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS dovozo_databases ("
    " ztliveid VARCHAR(100) NOT NULL, databaseid INT UNSIGNED NOT NULL,"
    " PRIMARY KEY (ztliveid, databaseid))"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    // Each central database belongs to one DOVozo account; `accountno` numbers the
    // database account that reaches it.
    "CREATE TABLE IF NOT EXISTS central_databases ("
    " livedatabase VARCHAR(64) NOT NULL PRIMARY KEY, ztliveid VARCHAR(100) NOT NULL,"
    " accountno INT UNSIGNED NOT NULL AUTO_INCREMENT UNIQUE,"
    " created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    // Rows are kept, so an id is never handed out twice, restarts included.
    "CREATE TABLE IF NOT EXISTS database_ids ("
    " databaseid INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, peer VARCHAR(64) NULL)"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE IF NOT EXISTS sites ("
    " ztliveid VARCHAR(100) NOT NULL, replicationid VARCHAR(100) NOT NULL,"
    " databaseid INT UNSIGNED NOT NULL, livedatabase VARCHAR(64) NOT NULL,"
    " mydatabase VARCHAR(64) NULL, status VARCHAR(16) NOT NULL DEFAULT 'new',"
    " build VARCHAR(32) NULL, updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " PRIMARY KEY (ztliveid, replicationid, databaseid, livedatabase))"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS site_rules ("
    " ztliveid VARCHAR(100) NOT NULL, replicationid VARCHAR(100) NOT NULL,"
    " databaseid INT UNSIGNED NOT NULL, livedatabase VARCHAR(64) NOT NULL,"
    " mytable VARCHAR(64) NOT NULL, sendrcv TINYINT NOT NULL, dotable TINYINT NOT NULL,"
    " uslov TEXT NULL, status VARCHAR(16) NOT NULL DEFAULT 'active',"
    " PRIMARY KEY (ztliveid, replicationid, databaseid, livedatabase, mytable, sendrcv))"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS site_structures ("
    " ztliveid VARCHAR(100) NOT NULL, replicationid VARCHAR(100) NOT NULL,"
    " databaseid INT UNSIGNED NOT NULL, livedatabase VARCHAR(64) NOT NULL,"
    " tablename VARCHAR(64) NOT NULL, sqlcommand MEDIUMTEXT NOT NULL, build VARCHAR(32) NULL,"
    " received DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " PRIMARY KEY (ztliveid, replicationid, databaseid, livedatabase, tablename))"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    // Keys of the hub itself (the signing key of the account checks' tokens).
    "CREATE TABLE IF NOT EXISTS hub_keys ("
    " name VARCHAR(32) NOT NULL PRIMARY KEY, secret VARBINARY(64) NOT NULL,"
    " created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP) ENGINE=InnoDB",
    // The local database name of the last "obrisitbltables"; the rules that follow
    // name the DOVozo database instead, and this links the two.
    "CREATE TABLE IF NOT EXISTS pending_local ("
    " ztliveid VARCHAR(100) NOT NULL, replicationid VARCHAR(100) NOT NULL,"
    " databaseid INT UNSIGNED NOT NULL, mydatabase VARCHAR(64) NOT NULL,"
    " seen DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " PRIMARY KEY (ztliveid, replicationid, databaseid))"
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
};

// The order must match the placeholders of kKeyWhere, which every caller appends after any values
// of its own.
QVariantList keyParams(const SiteKey &k) {
    return {k.ztliveid, k.replicationid, k.databaseid, k.livedatabase};
}
// Takes four values, in SiteKey field order.
const char *const kKeyWhere = "ztliveid=? AND replicationid=? AND databaseid=? AND livedatabase=?";
// Sites of one local database: named by the remembered local name, or, before one is
// known, by a DOVozo database of the same name.
const char *const kLocalWhere =
    "ztliveid=? AND replicationid=? AND databaseid=? AND (mydatabase=? OR (mydatabase IS NULL AND livedatabase=?))";

// Scope guard for one transaction on the catalog connection. If an exec throws (DbError, as
// openAndPrepare catches) before commit, the destructor rolls back every statement that has run
// since START TRANSACTION. It uses tryExec, the form this file also uses where a failure is
// ignored, so a failed ROLLBACK does not throw out of a destructor.
class Transaction {
public:
    explicit Transaction(Connection &c) : c_(c) { c_.exec(QStringLiteral("START TRANSACTION")); }
    void commit() {
        c_.exec(QStringLiteral("COMMIT"));
        // done_ is set only after COMMIT returns, so a COMMIT that throws is still followed by a
        // ROLLBACK attempt.
        done_ = true;
    }
    ~Transaction() {
        if (!done_) c_.tryExec(QStringLiteral("ROLLBACK"));
    }
private:
    Connection &c_;
    bool done_ = false;
};
}  // namespace

// Called after each successful open in this file, because a session variable is lost when the
// connection is replaced.
void readsSeeTheCluster(Connection &db) {
    // A server without the variable (no cluster support) has nothing to wait for.
    db.tryExec(QStringLiteral("SET SESSION wsrep_sync_wait=1"));
}

// A catalog statement that loses against another hub's write (on a cluster: at
// certification, against another node) is run again.
void Catalog::newConnection() {
    // Replaces any earlier connection, and the old one is destroyed along with its session. Each
    // deadlock retry is counted in the hub metrics under the catalog store.
    db_ = std::make_unique<Connection>();
    db_->params() = cfg_.catalog;
    db_->retryDeadlocks(kDeadlockRetries, [] { hubMetrics().noteDeadlockRetry(HubMetrics::Store::Catalog); });
}

// Needs the catalog database to exist already. On failure, db_ stays an unopened connection and
// the caller gets its error text.
bool Catalog::open(QString &error) {
    newConnection();
    if (!db_->open()) {
        error = db_->lastErrorText();
        return false;
    }
    readsSeeTheCluster(*db_);
    return true;
}

bool Catalog::openAndPrepare(QString &error) {
    newConnection();
    // Connects without a default database, so the connection works even before the catalog
    // database has been created.
    db_->params().database.clear();
    if (!db_->open()) {
        error = db_->lastErrorText();
        return false;
    }
    readsSeeTheCluster(*db_);
    try {
        // The database name comes from the configuration and is spliced into the statement, so it
        // goes through quoteName rather than being bound.
        db_->exec(QStringLiteral("CREATE DATABASE IF NOT EXISTS ") + quoteName(cfg_.catalog.database) +
                  QStringLiteral(" CHARACTER SET utf8mb4"));
        db_->selectDatabase(cfg_.catalog.database);
        // The first failing statement throws and ends preparation with its message. Tables created
        // before it are kept.
        for (const char *sql : kSchema) db_->exec(QLatin1String(sql));
        prepareDataTables(*db_);
    } catch (const DbError &e) {
        error = e.message();
        return false;
    }
    return true;
}

// A new id is inserted. An existing id gets only its hash replaced, and its created time stays.
void Catalog::setReplicationAccount(const QString &id, const QString &hash) {
    db_->exec(QStringLiteral("INSERT INTO replication_accounts (replicationid, pwhash) VALUES (?, ?)"
                             " ON DUPLICATE KEY UPDATE pwhash=VALUES(pwhash)"),
              {id, hash});
}

void Catalog::setDovozoAccount(const QString &id, const QString &hash) {
    db_->exec(QStringLiteral("INSERT INTO dovozo_accounts (ztliveid, pwhash) VALUES (?, ?)"
                             " ON DUPLICATE KEY UPDATE pwhash=VALUES(pwhash)"),
              {id, hash});
}

// affectedRows is 0 when no row had that id, so removing an id twice returns false the second
// time.
bool Catalog::removeReplicationAccount(const QString &id) {
    db_->exec(QStringLiteral("DELETE FROM replication_accounts WHERE replicationid=?"), {id});
    return db_->affectedRows() > 0;
}

QString Catalog::replicationHash(const QString &id) {
    const DbResult r =
        db_->query(QStringLiteral("SELECT pwhash FROM replication_accounts WHERE replicationid=?"), {id});
    // replicationid is the primary key, so at most one row comes back.
    return r.empty() ? QString() : r.text(0, 0);
}

QString Catalog::dovozoHash(const QString &id) {
    const DbResult r = db_->query(QStringLiteral("SELECT pwhash FROM dovozo_accounts WHERE ztliveid=?"), {id});
    return r.empty() ? QString() : r.text(0, 0);
}

void Catalog::allowDatabase(const QString &ztliveid, quint32 databaseid) {
    // INSERT IGNORE makes allowing the same pair twice a no-op.
    db_->exec(QStringLiteral("INSERT IGNORE INTO dovozo_databases (ztliveid, databaseid) VALUES (?, ?)"),
              {ztliveid, databaseid});
}

bool Catalog::isAllowed(const QString &ztliveid, quint32 databaseid) {
    return !db_->query(QStringLiteral("SELECT 1 FROM dovozo_databases WHERE ztliveid=? AND databaseid=?"),
                       {ztliveid, databaseid})
                .empty();
}

// INSERT IGNORE leaves an existing row untouched, so the first account to claim a name keeps it,
// and the read-back compares owners. If account A claims "shop", it gets true. If account B then
// claims "shop", the insert is ignored, tenantOf returns A, and B gets false. If A claims it
// again, it gets true.
bool Catalog::assignDovozoDatabase(const QString &ztliveid, const QString &livedatabase) {
    db_->exec(QStringLiteral("INSERT IGNORE INTO central_databases (livedatabase, ztliveid) VALUES (?, ?)"),
              {livedatabase, ztliveid});
    const auto t = tenantOf(livedatabase);
    return t && t->ztliveid == ztliveid;
}

std::optional<Tenant> Catalog::tenantOf(const QString &livedatabase) {
    const DbResult r = db_->query(
        QStringLiteral("SELECT ztliveid, accountno FROM central_databases WHERE livedatabase=?"), {livedatabase});
    if (r.empty()) return std::nullopt;
    // accountNo comes from the AUTO_INCREMENT accountno column. centralDb is derived from the
    // configured prefix, not read from the table.
    return Tenant{r.text(0, 0), livedatabase, centralDatabaseName(cfg_, livedatabase), r.toLongLong(0, 1)};
}

// Each call inserts a row and returns its AUTO_INCREMENT value. The column is INT UNSIGNED, so the
// value fits quint32.
quint32 Catalog::newDatabaseId(const QString &peer) {
    db_->exec(QStringLiteral("INSERT INTO database_ids (peer) VALUES (?)"), {peer});
    return quint32(db_->lastInsertId());
}

// Creates the site with this status, or updates only status and updated. mydatabase and build keep
// their values. It opens no transaction, so its callers wrap it in theirs.
void Catalog::upsertSite(const SiteKey &key, const QString &status) {
    QVariantList p = keyParams(key);
    p << status;
    db_->exec(QStringLiteral("INSERT INTO sites (ztliveid, replicationid, databaseid, livedatabase, status)"
                             " VALUES (?, ?, ?, ?, ?)"
                             " ON DUPLICATE KEY UPDATE status=VALUES(status), updated=CURRENT_TIMESTAMP"),
              p);
}

// Finds every site of the local database through kLocalWhere, deletes each site's rules, and
// records the local name for the replaceRules that follows. Example: with mydatabase "shop", a
// site whose mydatabase is still NULL and whose livedatabase is "shop" matches, and so does any
// site whose remembered local name is "shop".
void Catalog::clearRules(const QString &ztliveid, const QString &replicationid, quint32 databaseid,
                         const QString &mydatabase) {
    Transaction t(*db_);
    // mydatabase appears twice, once for the mydatabase match and once for the livedatabase
    // fallback in kLocalWhere.
    const QVariantList p{ztliveid, replicationid, databaseid, mydatabase, mydatabase};
    const DbResult sites = db_->query(
        QStringLiteral("SELECT livedatabase FROM sites WHERE ") + QLatin1String(kLocalWhere), p);
    // One DELETE per matched site, each keyed by the livedatabase found for it.
    for (int i = 0; i < sites.rowCount(); ++i)
        db_->exec(QStringLiteral("DELETE FROM site_rules WHERE ") + QLatin1String(kKeyWhere),
                  {ztliveid, replicationid, databaseid, sites.text(i, 0)});
    // REPLACE keeps one pending name per account triple. A later call overwrites the earlier name.
    db_->exec(QStringLiteral("REPLACE INTO pending_local (ztliveid, replicationid, databaseid, mydatabase)"
                             " VALUES (?, ?, ?, ?)"),
              {ztliveid, replicationid, databaseid, mydatabase});
    t.commit();
}

// Sets the site status to 'rules', attaches any pending local name, then swaps the old rules for
// the new ones. Everything runs in one transaction, so a failure part way through leaves the old
// rules in place.
void Catalog::replaceRules(const SiteKey &key, const QVector<RuleRow> &rules) {
    Transaction t(*db_);
    upsertSite(key, QStringLiteral("rules"));
    const QVariantList local{key.ztliveid, key.replicationid, key.databaseid};
    const DbResult pending = db_->query(
        QStringLiteral("SELECT mydatabase FROM pending_local WHERE ztliveid=? AND replicationid=? AND databaseid=?"),
        local);
    // The pending name is deleted once it has been copied, so only the first replaceRules after a
    // clearRules attaches it.
    if (!pending.empty()) {
        QVariantList p{pending.text(0, 0)};
        p << keyParams(key);
        db_->exec(QStringLiteral("UPDATE sites SET mydatabase=? WHERE ") + QLatin1String(kKeyWhere), p);
        db_->exec(QStringLiteral("DELETE FROM pending_local WHERE ztliveid=? AND replicationid=? AND databaseid=?"),
                  local);
    }
    // Every rule of this key is deleted first. Two rows in `rules` with the same mytable and
    // sendrcv then collide on the primary key, the insert fails, and the whole transaction rolls
    // back.
    db_->exec(QStringLiteral("DELETE FROM site_rules WHERE ") + QLatin1String(kKeyWhere), keyParams(key));
    for (const RuleRow &r : rules) {
        QVariantList p = keyParams(key);
        // A missing uslov is bound as a null QVariant, which becomes SQL NULL. The rule's status
        // takes the table default 'active'.
        p << r.mytable << r.sendrcv << r.dotable << (r.uslov ? QVariant(*r.uslov) : QVariant());
        db_->exec(QStringLiteral("INSERT INTO site_rules (ztliveid, replicationid, databaseid, livedatabase,"
                                 " mytable, sendrcv, dotable, uslov) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                  p);
    }
    t.commit();
}

// Uses the same local-name lookup as clearRules. Only the rule rows change, and the site's own
// status is left as it is.
void Catalog::markTablesStopped(const QString &ztliveid, const QString &replicationid, quint32 databaseid,
                                const QString &mydatabase) {
    Transaction t(*db_);
    const QVariantList p{ztliveid, replicationid, databaseid, mydatabase, mydatabase};
    const DbResult sites = db_->query(
        QStringLiteral("SELECT livedatabase FROM sites WHERE ") + QLatin1String(kLocalWhere), p);
    for (int i = 0; i < sites.rowCount(); ++i)
        db_->exec(QStringLiteral("UPDATE site_rules SET status='stopped' WHERE ") + QLatin1String(kKeyWhere),
                  {ztliveid, replicationid, databaseid, sites.text(i, 0)});
    t.commit();
}

bool Catalog::stopSite(const SiteKey &key) {
    Transaction t(*db_);
    db_->exec(QStringLiteral("UPDATE sites SET status='stopped', updated=CURRENT_TIMESTAMP WHERE ") +
                  QLatin1String(kKeyWhere),
              keyParams(key));
    // affectedRows counts changed rows only. A site that is already stopped, updated again within
    // the same second, reports 0 here, so a zero falls back to a SELECT to decide whether the site
    // exists.
    const bool known = db_->affectedRows() > 0 ||
                       !db_->query(QStringLiteral("SELECT 1 FROM sites WHERE ") + QLatin1String(kKeyWhere),
                                   keyParams(key))
                            .empty();
    // The rules are stopped whether or not the site row exists.
    db_->exec(QStringLiteral("UPDATE site_rules SET status='stopped' WHERE ") + QLatin1String(kKeyWhere),
              keyParams(key));
    t.commit();
    return known;
}

// Marks the site running, records the build, turns its rules back to 'active', and stores one
// structure per table, all in one transaction. REPLACE touches only the tables named in `tables`,
// so structures of other tables from earlier builds are kept.
void Catalog::storeStructures(const SiteKey &key, const QString &build, const QVector<StructureRow> &tables) {
    Transaction t(*db_);
    upsertSite(key, QStringLiteral("running"));
    QVariantList p{build};
    p << keyParams(key);
    db_->exec(QStringLiteral("UPDATE sites SET build=? WHERE ") + QLatin1String(kKeyWhere), p);
    db_->exec(QStringLiteral("UPDATE site_rules SET status='active' WHERE ") + QLatin1String(kKeyWhere),
              keyParams(key));
    for (const StructureRow &s : tables) {
        QVariantList q = keyParams(key);
        q << s.tablename << s.sqlcommand << build;
        db_->exec(QStringLiteral("REPLACE INTO site_structures (ztliveid, replicationid, databaseid, livedatabase,"
                                 " tablename, sqlcommand, build) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                  q);
    }
    t.commit();
}

DbResult Catalog::listSites() {
    // Columns 0 to 6 hold the site key, mydatabase, status and build, with NULL shown as ''.
    // Column 7 is the rule count and column 8 the structure count of that site.
    return db_->query(QStringLiteral(
        "SELECT s.ztliveid, s.replicationid, s.databaseid, s.livedatabase, IFNULL(s.mydatabase, ''), s.status,"
        " IFNULL(s.build, ''), (SELECT COUNT(*) FROM site_rules r WHERE r.ztliveid=s.ztliveid AND"
        " r.replicationid=s.replicationid AND r.databaseid=s.databaseid AND r.livedatabase=s.livedatabase),"
        " (SELECT COUNT(*) FROM site_structures t WHERE t.ztliveid=s.ztliveid AND"
        " t.replicationid=s.replicationid AND t.databaseid=s.databaseid AND t.livedatabase=s.livedatabase)"
        " FROM sites s ORDER BY s.ztliveid, s.databaseid, s.livedatabase"));
}

// Plain concatenation. For example, prefix "central_" with "shop" gives "central_shop".
QString centralDatabaseName(const HubConfig &cfg, const QString &livedatabase) {
    return cfg.centralPrefix + livedatabase;
}

}  // namespace zt::hub
