// The hub's own database: accounts, database ids, sites, their rules and structures.
// Every value from a request goes in as a bound parameter.
#pragma once

#include "core/db.h"
#include "hub/central_accounts.h"
#include "hub/config.h"
#include "hub/outfile.h"

#include <memory>
#include <optional>

namespace zt::hub {

// One site's database as the requests name it.
struct SiteKey {
    QString ztliveid, replicationid;
    quint32 databaseid = 0;
    QString livedatabase;
};

class Catalog {
public:
    explicit Catalog(const HubConfig &cfg) : cfg_(cfg) {}
    // Connects to the catalog database (false with the error text when it cannot).
    bool open(QString &error);
    // Connects to the server, creates the catalog database and its tables if missing.
    bool openAndPrepare(QString &error);
    Connection &db() { return *db_; }

    void setReplicationAccount(const QString &id, const QString &hash);
    void setDovozoAccount(const QString &id, const QString &hash);
    // False when there was no such account. Its tokens end with it.
    bool removeReplicationAccount(const QString &id);
    QString replicationHash(const QString &id);   // empty: no such account
    QString dovozoHash(const QString &id);
    void allowDatabase(const QString &ztliveid, quint32 databaseid);
    bool isAllowed(const QString &ztliveid, quint32 databaseid);
    quint32 newDatabaseId(const QString &peer);
    // Gives DOVozo database `livedatabase` (and so its central database) to that
    // DOVozo account. False when it belongs to another account already.
    bool assignDovozoDatabase(const QString &ztliveid, const QString &livedatabase);
    std::optional<Tenant> tenantOf(const QString &livedatabase);

    // "obrisitbltables": drops the rules of the site's database known locally as
    // `mydatabase` and remembers the name for the rules that follow.
    void clearRules(const QString &ztliveid, const QString &replicationid, quint32 databaseid,
                    const QString &mydatabase);
    // "updatetbltables": the site's rules replaced by `rules` in one transaction.
    void replaceRules(const SiteKey &key, const QVector<RuleRow> &rules);
    // "stopstatus": the tables of that local database marked stopped.
    void markTablesStopped(const QString &ztliveid, const QString &replicationid, quint32 databaseid,
                           const QString &mydatabase);
    // "stop_replication": false when the site is not known.
    bool stopSite(const SiteKey &key);
    // "kreiraj_bazu_i_trigere": stores the structures and marks the site running.
    void storeStructures(const SiteKey &key, const QString &build, const QVector<StructureRow> &tables);
    DbResult listSites();

private:
    void newConnection();
    void upsertSite(const SiteKey &key, const QString &status);
    const HubConfig &cfg_;
    std::unique_ptr<Connection> db_;
};

// On a cluster node, the session's reads first wait until the node has applied
// every write the cluster committed before them: a hub on one node then sees what a
// hub (or an operator's step) on another node just wrote: an account allowed, an
// upload applied, an archive listed. Nothing on a single server.
void readsSeeTheCluster(Connection &db);

// Times a statement of the catalog or of a central database that lost at a deadlock
// (or at a cluster's certification) is run again, and a central transaction too.
constexpr int kDeadlockRetries = 5;

QString centralDatabaseName(const HubConfig &cfg, const QString &livedatabase);

}  // namespace zt::hub
