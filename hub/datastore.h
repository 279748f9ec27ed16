// What the hub catalog keeps about the data side: the per-site lease that keeps one
// site's data work to one request at a time (across every hub process on the
// catalog), the uploads taken on (jobs), the archives waiting for a site (outbox),
// and the stamps of the change files routed to a site.
#pragma once

#include "hub/catalog.h"

#include <QDateTime>
#include <memory>
#include <optional>

namespace zt::hub {

// Creates the data side's catalog tables when missing.
void prepareDataTables(Connection &catalog);

// A lease on one site's data work, held in a catalog row: taken by an UPDATE that
// only succeeds when the row is free or its lease ran out, so it holds across hub
// processes (and across the nodes of a cluster, where named locks stay local).
// While held, a beat on a catalog connection of its own renews it every quarter of
// its length, so a short lease lasts as long as the work, and a holder that dies
// (a killed hub, a lost machine) leaves the site free within one length.
class SiteLease {
public:
    SiteLease(Connection &catalog, const SiteKey &site, int leaseSec);
    ~SiteLease();
    SiteLease(const SiteLease &) = delete;
    SiteLease &operator=(const SiteLease &) = delete;
    // Tries until `waitMs` passed; false when another request holds the site.
    bool acquire(int waitMs);
    // Extends the lease; false when it was lost (ran out and taken by another).
    bool renew();
    void release();

private:
    Connection &db_;
    SiteKey site_;
    int leaseSec_;
    void startBeat();
    void stopBeat();

    QString owner_;
    bool held_ = false;
    struct Beat;
    std::unique_ptr<Beat> beat_;
};

struct Job {
    qint64 id = 0;
    QString name;     // the upload's name in the FTP home
};

// An archive a site fetched, and the number of that site's last "sinhronizuj" then.
struct FetchedArchive {
    QString name;
    qint64 seq = 0;
};
struct SiteSeq {
    quint32 databaseid = 0;
    QString replicationid;
    qint64 seq = 0;   // "sinhronizuj" requests so far
};

class DataStore {
public:
    explicit DataStore(Connection &catalog) : db_(catalog) {}

    bool siteKnown(const SiteKey &site);
    // Other sites whose names would make the same file names as `site`'s.
    bool namesShared(const SiteKey &site);
    // Running sites of the same DOVozo account and database that receive `table`
    // (ticked receive rule), except `origin` and any site with its database id.
    QVector<SiteKey> receivers(const SiteKey &origin, const QString &table);
    // The site's ticked receive tables.
    QStringList receiveTables(const SiteKey &site);
    QString build(const SiteKey &site);
    // The site's CREATE TABLE text of `table` (empty when not known).
    QString structure(const SiteKey &site, const QString &table);
    void storeStructure(const SiteKey &site, const QString &table, const QString &sql);

    qint64 newJob(const SiteKey &site, const QString &name);
    QVector<Job> openJobs(const SiteKey &site);
    void finishJob(qint64 id, const QString &state, qint64 rows);

    // The next stamp (14 digits) for files routed to `site`: the current time, but
    // always later than the previous one, so that the site loads them in order.
    QString nextStamp(const SiteKey &site);
    void addOutbox(const QString &name, const SiteKey &site, qint64 job);
    // The site an archive still waits for (none once fetched).
    std::optional<SiteKey> outboxOwner(const QString &name);
    void removeOutbox(const QString &name);
    // The archive's job has not finished publishing (its file may not be in place yet).
    bool publishing(const QString &name);
    // The archive was fetched ("delfile"): kept, with the number of its site's last
    // "sinhronizuj", until the central database has taken note of it.
    void markFetched(const QString &name);
    QVector<FetchedArchive> fetchedArchives(const QString &ztliveid, const QString &livedatabase);
    QVector<SiteSeq> siteSeqs(const QString &ztliveid, const QString &livedatabase);
    void forgetFetched(const QStringList &names);
    // Archives waiting for the site, by name.
    QStringList outbox(const SiteKey &site);
    // A "sinhronizuj" of the site began: its time and number (returned).
    qint64 noteSync(const SiteKey &site);

    std::optional<SiteKey> jobSite(qint64 job);
    // Per site whose change lost a conflict of `job`: how many (set again when a job
    // is published again after a crash, never added twice).
    void recordConflicts(qint64 job, const QVector<QPair<SiteKey, int>> &lost);
    // Jobs whose conflicts the site lost and was not told of yet.
    QVector<QPair<qint64, int>> untoldConflicts(const SiteKey &site);   // (job, lost)
    void markTold(const SiteKey &site, qint64 job);

    // Per site: IDs, status, waiting archives, last "sinhronizuj", conflicts lost.
    DbResult status();

private:
    Connection &db_;
};

}  // namespace zt::hub
