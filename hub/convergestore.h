// What a tenant's central database keeps so that sites converge when two of them
// change one row between cycles. Row keys are row values, so all of it lives in the
// tenant's own database, written over the tenant's account and in the transaction
// of the upload it belongs to:
//   `zt-order`       one row; every upload's transaction updates it first, which puts
//                    the uploads of a tenant in one order (sites have leases of their
//                    own and would otherwise apply side by side)
//   `zt-routed-sets` the keys of the rows each job routed, hashed and packed, kept
//                    while a receiving site may still apply them out of order
//   `zt-routed`      keys that need more: both ends of a moved key (with their
//                    fields), a counter's value, fix-ups for one site
//   `zt-deliveries`  each archive a job routed: its site, and when it was fetched
//   `zt-conflicts`   the ledger
#pragma once

#include "hub/datastore.h"

#include <array>
#include <map>
#include <vector>

namespace zt::hub {

// The names of these tables: the '-' keeps them apart from every table a site can name.
QString routedTable();
QString deliveriesTable();
QString conflictsTable();

void prepareConvergeTables(Connection &central);
// First statement of an upload's transaction: holds the tenant's order until COMMIT.
void takeTenantOrder(Connection &central);

// A key hash as bytes that sort as memcmp does (unsigned).
using HashBytes = std::array<unsigned char, 16>;

// One key of one routed row.
struct RoutedKey {
    QByteArray hash;          // keyHash()
    QByteArray key;           // keyBytes()
    qint64 job = 0;
    quint32 rowNo = 0;        // links the old and the new key of a row that moved its key; 0: no move
    quint32 receiver = 0;     // 0: every receiver of the job; else the only site (a fix-up for the origin)
    quint32 origin = 0;       // database id of the site whose upload the job was
    bool made = false;        // written by the hub (fix-up, merged counter), not a site's change
    bool makesOrEnds = false; // an insert or a delete was among the rows on this key
    std::optional<QByteArray> base;   // counter rules: the counter's value before the row
    bool waiting = false;     // (read) its archive still waits for the site
};

inline RoutedKey routedKey(const QByteArray &hash, const QByteArray &key, qint64 job, quint32 rowNo, quint32 receiver,
                           quint32 origin, bool made, bool makesOrEnds) {
    RoutedKey k;
    k.hash = hash;
    k.key = key;
    k.job = job;
    k.rowNo = rowNo;
    k.receiver = receiver;
    k.origin = origin;
    k.made = made;
    k.makesOrEnds = makesOrEnds;
    return k;
}

// Writes the keys a job routes. Most are a plain key of a site's row: those go, sorted,
// as packed sets of hashes into `zt-routed-sets` (a few rows per job, whatever its
// size); keys that need more (both ends of a key change, a counter's value, a fix-up
// for one site) go one by one into `zt-routed`.
class RoutedKeyWriter {
public:
    RoutedKeyWriter(Connection &central, qint64 job, quint32 origin) : db_(central), job_(job), origin_(origin) {}
    void add(const RoutedKey &key);
    // Whether `key` goes into the packed sets, which keep its hash alone (not its fields).
    static bool packs(const RoutedKey &k) {
        return k.rowNo == 0 && k.receiver == 0 && !k.made && !k.base && k.hash.size() == 16;
    }
    // Writes what is still held (call once, before COMMIT).
    void finish();
    qint64 written() const { return written_; }
    // Time spent in the inserts (nanoseconds): keys one by one, packed sets.
    qint64 rowsNsecs() const { return rowsNs_; }
    qint64 setsNsecs() const { return setsNs_; }

private:
    void flushRows();
    Connection &db_;
    qint64 job_;
    quint32 origin_;
    std::vector<std::pair<HashBytes, bool>> plain_;   // hash, an insert or delete among its rows
    std::map<QByteArray, bool> seen_;   // one by one: keys without a row number written, and that flag
    QByteArray pending_;                // the VALUES list of the next insert
    int rows_ = 0;
    qint64 written_ = 0;
    qint64 rowsNs_ = 0, setsNs_ = 0;
};

struct SiteRef {
    quint32 databaseid = 0;
    QString replicationid;
};

// The keys among `hashes` (each names its table) that rows routed to `site` carry, of the archives
// still waiting for it or fetched since its "sinhronizuj" number `sinceSeq`; the
// site's own rows are not among them.
QVector<RoutedKey> routedToSite(Connection &central, const SiteRef &site, qint64 sinceSeq,
                                const QVector<QByteArray> &hashes);
// The same for the packed sets: hits carry no key fields (the upload has them).
QVector<RoutedKey> routedSetsToSite(Connection &central, const SiteRef &site, qint64 sinceSeq,
                                    const std::vector<HashBytes> &sortedHashes);
// Whether any archive routed to `site` still waits for it or was fetched since `sinceSeq`.
bool anyRoutedTo(Connection &central, const SiteRef &site, qint64 sinceSeq);
// Every key of one routed row (both ends of a key move).
QVector<RoutedKey> keysOfRow(Connection &central, const RoutedKey &row);

void addDelivery(Connection &central, const SiteRef &site, qint64 job, const QString &archive);
// Takes note of the archives sites fetched and forgets what no site can still apply
// out of order: archives fetched more than `window` "sinhronizuj" requests of their
// site ago, and the keys of jobs without an archive left. Returns the fetched names
// taken note of (the catalog may forget them once this transaction committed).
QStringList settleDeliveries(Connection &central, const QVector<FetchedArchive> &fetched,
                             const QVector<SiteSeq> &seqs, int window);

}  // namespace zt::hub
