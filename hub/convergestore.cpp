/*
 * Keeps the hub's record of what each job routed and to whom, so a later upload can find which of
 * its rows another site's change also touched. RoutedKeyWriter writes a job's keys either as full
 * rows in `zt-routed` or, for keys it packs, as sorted hash sets in `zt-routed-sets`.
 * `zt-deliveries` ties each job to the archive a receiving site gets and to the sequence at which
 * that site fetched it. The lookups join routed keys with deliveries that are still waiting or
 * were fetched at or after a given sequence. settleDeliveries marks fetches, drops old deliveries,
 * and then drops a job's keys once none of its deliveries is left.
 */
#include "hub/convergestore.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstring>
#include <set>

namespace zt::hub {

// Backquoted because the names contain hyphens; each result is pasted straight into SQL text.
QString routedTable() { return QStringLiteral("`zt-routed`"); }
QString routedSetsTable() { return QStringLiteral("`zt-routed-sets`"); }
QString deliveriesTable() { return QStringLiteral("`zt-deliveries`"); }
QString conflictsTable() { return QStringLiteral("`zt-conflicts`"); }

namespace {
// kBatchRows bounds the placeholders of one IN list; kWriteRows bounds one multi-row insert
// statement.
constexpr int kBatchRows = 400;     // keys per lookup
constexpr int kWriteRows = 1000;    // keys per insert
// 50000 hashes of 16 bytes make 800000 bytes per part, plus one flag byte per hash.
constexpr int kSetSize = 50000;     // hashes per packed set (800 KB, well below max_allowed_packet)
// The column order here must match the indices keyAt reads, 0 to 8.
const char kKeyColumns[] = "kh, job, row_no, rcv, origin, made, makes_or_ends, kv, base";

// Turns row i of a result into a RoutedKey; a NULL base leaves the optional empty.
RoutedKey keyAt(const DbResult &r, int i) {
    RoutedKey k;
    k.hash = r.bytes(i, 0);
    k.job = r.toLongLong(i, 1);
    k.rowNo = quint32(r.toLongLong(i, 2));
    k.receiver = quint32(r.toLongLong(i, 3));
    k.origin = quint32(r.toLongLong(i, 4));
    k.made = r.toLongLong(i, 5) != 0;
    k.makesOrEnds = r.toLongLong(i, 6) != 0;
    k.key = r.bytes(i, 7);
    if (!r.isNull(i, 8)) k.base = r.bytes(i, 8);
    // Only the routedToSite query adds a tenth column (whether the delivery is still unfetched);
    // nine-column results leave waiting at its default.
    if (r.columnCount() > 9) k.waiting = r.toLongLong(i, 9) != 0;
    return k;
}
}  // namespace

// Every statement uses IF NOT EXISTS or INSERT IGNORE, so this can run at every start.
void prepareConvergeTables(Connection &db) {
    db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS `zt-order` (id TINYINT UNSIGNED NOT NULL PRIMARY KEY,"
                           " uploads BIGINT UNSIGNED NOT NULL) ENGINE=InnoDB"));
    // Seeds the single counter row that takeTenantOrder updates; an existing row keeps its count.
    db.exec(QStringLiteral("INSERT IGNORE INTO `zt-order` (id, uploads) VALUES (1, 0)"));
    // The primary key (job, kh, rcv, row_no) turns a repeated key of the same row into a
    // duplicate, which flushRows merges; job_row serves keysOfRow's lookup.
    db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ") + routedTable() +
            QStringLiteral(" (kh BINARY(16) NOT NULL, job BIGINT UNSIGNED NOT NULL, row_no INT UNSIGNED NOT NULL,"
                           " rcv INT UNSIGNED NOT NULL, origin INT UNSIGNED NOT NULL, made TINYINT NOT NULL,"
                           " makes_or_ends TINYINT NOT NULL, kv BLOB NOT NULL, base VARBINARY(255) NULL,"
                           " PRIMARY KEY (job, kh, rcv, row_no), KEY job_row (job, row_no))"
                           " ENGINE=InnoDB"));
    // One row per part of a job's packed hash set: hashes holds 16 bytes per key, and flags holds
    // one '0' or '1' per key at the same position.
    db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ") + routedSetsTable() +
            QStringLiteral(" (job BIGINT UNSIGNED NOT NULL, part INT UNSIGNED NOT NULL, origin INT UNSIGNED NOT NULL,"
                           " hashes LONGBLOB NOT NULL, flags LONGBLOB NOT NULL, PRIMARY KEY (job, part)) ENGINE=InnoDB"));
    // fetched_seq stays NULL until the receiver's fetch of the archive is noted; the binary
    // collation compares archive names byte by byte.
    db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ") + deliveriesTable() +
            QStringLiteral(" (rcv INT UNSIGNED NOT NULL, rcv_rep VARCHAR(100) NOT NULL, job BIGINT UNSIGNED NOT NULL,"
                           " archive VARCHAR(255) NOT NULL, fetched_seq BIGINT UNSIGNED NULL,"
                           " PRIMARY KEY (rcv, rcv_rep, job), KEY archive (archive), KEY job (job))"
                           " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"));
    db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ") + conflictsTable() +
            QStringLiteral(" (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, job BIGINT UNSIGNED NOT NULL,"
                           " recorded DATETIME(3) NOT NULL, tbl VARCHAR(64) NOT NULL, row_key TEXT NOT NULL,"
                           " site INT UNSIGNED NOT NULL, site_rep VARCHAR(100) NOT NULL, site_row LONGTEXT NULL,"
                           " other INT UNSIGNED NOT NULL, other_rep VARCHAR(100) NOT NULL,"
                           " other_job BIGINT UNSIGNED NOT NULL, other_time DATETIME NULL, other_row LONGTEXT NULL,"
                           " kind VARCHAR(12) NOT NULL, winner VARCHAR(8) NOT NULL, reason VARCHAR(16) NOT NULL,"
                           " final_row LONGTEXT NULL, KEY recorded (recorded), KEY job (job))"
                           " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"));
}

// Every caller increments the same row, so the InnoDB row lock it holds until commit serializes
// uploads that take it.
void takeTenantOrder(Connection &db) {
    // An UPDATE, not a locking read: on a cluster two nodes taking it at once conflict
    // at certification, and one upload is applied again later.
    db.exec(QStringLiteral("UPDATE `zt-order` SET uploads=uploads+1 WHERE id=1"));
}

namespace {
// Writes bytes as a hex literal (bytes 0x0a 0xff become X'0aff'), so binary values need no
// escaping.
void appendHex(QByteArray &sql, const QByteArray &bytes) {
    sql += "X'";
    sql += bytes.toHex();
    sql += '\'';
}
}  // namespace

// Packed keys go to the in-memory set that finish writes; all other keys are appended to the
// pending multi-row insert.
void RoutedKeyWriter::add(const RoutedKey &k) {
    if (packs(k)) {
        HashBytes h;
        std::memcpy(h.data(), k.hash.constData(), h.size());
        // For packed keys only the hash and the insert-or-delete flag are kept; job, receiver and
        // key value are not stored.
        plain_.emplace_back(h, k.makesOrEnds);
        return;
    }
    // A repeat of the same hash and receiver is skipped unless it newly brings makesOrEnds: seen
    // false and then true is written, while seen true and then anything is dropped.
    if (k.rowNo == 0) {   // one entry per key and receiver is enough to find it again
        const QByteArray id = k.hash + QByteArray::number(k.receiver);
        const auto it = seen_.find(id);
        if (it != seen_.end() && (it->second || !k.makesOrEnds)) return;
        // Clearing only loses the skip; repeats then reach the table, where the primary key merges
        // them.
        if (seen_.size() >= 200000) seen_.clear();   // bounded memory: the table drops repeats too
        seen_[id] = k.makesOrEnds;
    }
    // One text statement per batch: hashes and keys as hex literals, numbers as digits
    // (preparing thousands of placeholders cost more than the rows themselves).
    pending_ += rows_ ? ",(" : "(";
    appendHex(pending_, k.hash);
    pending_ += ',' + QByteArray::number(k.job) + ',' + QByteArray::number(k.rowNo) + ',' +
                QByteArray::number(k.receiver) + ',' + QByteArray::number(k.origin) + ',' + (k.made ? "1," : "0,") +
                (k.makesOrEnds ? "1," : "0,");
    appendHex(pending_, k.key);
    pending_ += ',';
    if (k.base) appendHex(pending_, *k.base);
    else pending_ += "NULL";
    pending_ += ')';
    // At 1000 rows the statement is sent and a new one is started.
    if (++rows_ >= kWriteRows) flushRows();
}

// Call once after the job's last add: it sends the pending rows, writes the packed hashes and
// empties plain_.
void RoutedKeyWriter::finish() {
    flushRows();
    // Sorting groups equal hashes and leaves each stored part ascending, which routedSetsToSite's
    // single walk relies on.
    std::sort(plain_.begin(), plain_.end());
    // One entry per hash; an insert or delete on it anywhere in the job is kept.
    std::vector<std::pair<HashBytes, bool>> unique;
    for (const auto &p : plain_) {
        // Merging by OR: (h,false) and (h,true) become one entry (h,true).
        if (!unique.empty() && unique.back().first == p.first) unique.back().second = unique.back().second || p.second;
        else unique.push_back(p);
    }
    plain_.clear();
    // For 120000 unique hashes this writes parts 0, 1 and 2, holding 50000, 50000 and 20000
    // hashes.
    for (size_t from = 0, part = 0; from < unique.size(); from += kSetSize, ++part) {
        const size_t n = std::min<size_t>(kSetSize, unique.size() - from);
        QByteArray hashes, flags;
        hashes.reserve(qsizetype(n * 16));
        flags.reserve(qsizetype(n));
        for (size_t i = from; i < from + n; ++i) {
            hashes.append(reinterpret_cast<const char *>(unique[i].first.data()), 16);
            flags.append(unique[i].second ? '1' : '0');
        }
        QElapsedTimer clock;
        clock.start();
        db_.exec(QStringLiteral("INSERT INTO ") + routedSetsTable() +
                     QStringLiteral(" (job, part, origin, hashes, flags) VALUES (?, ?, ?, ?, ?)"),
                 {job_, quint32(part), origin_, hashes, flags});
        // setsNs_ and rowsNs_ add up the time spent in database writes; written_ counts the rows
        // and hashes written.
        setsNs_ += clock.nsecsElapsed();
        written_ += qint64(n);
    }
}

// Does nothing when no row is pending, so finish can call it unconditionally.
void RoutedKeyWriter::flushRows() {
    if (rows_ == 0) return;
    // The first row on a key keeps its counter value; an insert or delete among later
    // ones is remembered.
    QElapsedTimer clock;
    clock.start();
    // On a duplicate primary key only makes_or_ends changes, by OR; kv, base and the other columns
    // of the first row stay.
    db_.exec(QStringLiteral("INSERT INTO ") + routedTable() +
             QStringLiteral(" (kh, job, row_no, rcv, origin, made, makes_or_ends, kv, base) VALUES ") +
             QString::fromLatin1(pending_) +
             QStringLiteral(" ON DUPLICATE KEY UPDATE makes_or_ends=makes_or_ends OR VALUES(makes_or_ends)"));
    rowsNs_ += clock.nsecsElapsed();
    written_ += rows_;
    pending_.clear();
    rows_ = 0;
}

// Returns the keys among hashes that were routed to site by jobs whose delivery is still unfetched
// or was fetched at or after sinceSeq. A row counts when it was addressed to every receiver (rcv
// 0) by another origin, or addressed to this site directly. A negative sinceSeq counts as 0.
QVector<RoutedKey> routedToSite(Connection &db, const SiteRef &site, qint64 sinceSeq, const QVector<QByteArray> &hashes) {
    QVector<RoutedKey> out;
    for (int from = 0; from < hashes.size(); from += kBatchRows) {
        const int n = std::min<int>(kBatchRows, int(hashes.size()) - from);
        // The parameters follow placeholder order: join receiver, n hashes, origin exclusion,
        // direct receiver, sequence.
        QVariantList p{site.databaseid, site.replicationid};
        for (int i = 0; i < n; ++i) p << hashes[from + i];
        p << site.databaseid << site.databaseid << std::max<qint64>(0, sinceSeq);
        const DbResult r = db.query(
            QStringLiteral("SELECT t.kh, t.job, t.row_no, t.rcv, t.origin, t.made, t.makes_or_ends, t.kv, t.base,"
                           " d.fetched_seq IS NULL FROM ") +
                routedTable() + QStringLiteral(" t JOIN ") + deliveriesTable() +
                QStringLiteral(" d ON d.job=t.job AND d.rcv=? AND d.rcv_rep=? WHERE t.kh IN (") +
                QStringList(n, QStringLiteral("?")).join(QLatin1Char(',')) +
                QStringLiteral(") AND ((t.rcv=0 AND t.origin<>?) OR t.rcv=?)"
                               " AND (d.fetched_seq IS NULL OR d.fetched_seq>=?) ORDER BY t.job, t.row_no"),
            p);
        // Batches are appended one after another, so the results are ordered by job and row only
        // within a batch.
        for (int i = 0; i < r.rowCount(); ++i) out << keyAt(r, i);
    }
    return out;
}

// Applies routedToSite's test to the packed sets of other origins' jobs. sorted must ascend in the
// order the sets were stored; each match yields a key with an empty key value, row 0 and receiver
// 0.
QVector<RoutedKey> routedSetsToSite(Connection &db, const SiteRef &site, qint64 sinceSeq,
                                    const std::vector<HashBytes> &sorted) {
    QVector<RoutedKey> out;
    if (sorted.empty()) return out;
    const DbResult r = db.query(QStringLiteral("SELECT s.job, s.origin, s.hashes, s.flags, d.fetched_seq IS NULL FROM ") +
                                    routedSetsTable() + QStringLiteral(" s JOIN ") + deliveriesTable() +
                                    QStringLiteral(" d ON d.job=s.job AND d.rcv=? AND d.rcv_rep=? WHERE s.origin<>?"
                                                   " AND (d.fetched_seq IS NULL OR d.fetched_seq>=?) ORDER BY s.job, s.part"),
                                {site.databaseid, site.replicationid, site.databaseid, std::max<qint64>(0, sinceSeq)});
    for (int row = 0; row < r.rowCount(); ++row) {
        const QByteArray hashes = r.bytes(row, 2), flags = r.bytes(row, 3);
        // If the two blobs differ in length, n covers only the positions both of them hold.
        const qsizetype n = std::min(hashes.size() / 16, flags.size());
        // Both sorted: one walk.
        size_t u = 0;
        // u only moves forward because both sequences ascend, and it restarts at 0 for each part.
        for (qsizetype i = 0; i < n && u < sorted.size(); ++i) {
            const char *h = hashes.constData() + i * 16;
            while (u < sorted.size() && std::memcmp(sorted[u].data(), h, 16) < 0) ++u;
            if (u == sorted.size() || std::memcmp(sorted[u].data(), h, 16) != 0) continue;
            RoutedKey k = routedKey(QByteArray(h, 16), QByteArray(), r.toLongLong(row, 0), 0, 0,
                                    quint32(r.toLongLong(row, 1)), false, flags[i] == '1');
            k.waiting = r.toLongLong(row, 4) != 0;
            out << k;
        }
    }
    return out;
}

// Reports whether any delivery to the site is unfetched or was fetched at or after sinceSeq,
// without looking at keys.
bool anyRoutedTo(Connection &db, const SiteRef &site, qint64 sinceSeq) {
    return !db.query(QStringLiteral("SELECT 1 FROM ") + deliveriesTable() +
                         QStringLiteral(" WHERE rcv=? AND rcv_rep=? AND (fetched_seq IS NULL OR fetched_seq>=?) LIMIT 1"),
                     {site.databaseid, site.replicationid, std::max<qint64>(0, sinceSeq)})
                .empty();
}

// Returns every key written for the same routed row (job, row number, receiver), each marked
// waiting as the given row is.
QVector<RoutedKey> keysOfRow(Connection &db, const RoutedKey &row) {
    const DbResult r = db.query(QStringLiteral("SELECT ") + QLatin1String(kKeyColumns) + QStringLiteral(" FROM ") +
                                    routedTable() + QStringLiteral(" WHERE job=? AND row_no=? AND rcv=?"),
                                {row.job, row.rowNo, row.receiver});
    QVector<RoutedKey> out;
    for (int i = 0; i < r.rowCount(); ++i) {
        out << keyAt(r, i);
        out.last().waiting = row.waiting;
    }
    return out;
}

// Delivering the same job to the same site again replaces the archive and clears fetched_seq, so
// the delivery counts as waiting again.
void addDelivery(Connection &db, const SiteRef &site, qint64 job, const QString &archive) {
    db.exec(QStringLiteral("INSERT INTO ") + deliveriesTable() +
                QStringLiteral(" (rcv, rcv_rep, job, archive) VALUES (?, ?, ?, ?)"
                               " ON DUPLICATE KEY UPDATE archive=VALUES(archive), fetched_seq=NULL"),
            {site.databaseid, site.replicationid, job, archive});
}

// Returns the names of all archives passed in, whether or not an unmarked delivery matched.
QStringList settleDeliveries(Connection &db, const QVector<FetchedArchive> &fetched, const QVector<SiteSeq> &seqs,
                             int window) {
    QStringList noted;
    for (const FetchedArchive &f : fetched) {
        // Only deliveries not yet marked take the sequence, so a repeated report keeps the first
        // one.
        db.exec(QStringLiteral("UPDATE ") + deliveriesTable() +
                    QStringLiteral(" SET fetched_seq=? WHERE archive=? AND fetched_seq IS NULL"),
                {f.seq, f.name});
        noted << f.name;
    }
    std::set<qint64> expired;
    for (const SiteSeq &s : seqs) {
        // With seq 100 and window 30, deliveries fetched before 70 are dropped, and a seq of 30 or
        // less drops nothing. Unfetched deliveries never match fetched_seq<?.
        const qint64 before = s.seq - window;
        if (before <= 0) continue;
        const QVariantList p{s.databaseid, s.replicationid, before};
        const DbResult r = db.query(QStringLiteral("SELECT job FROM ") + deliveriesTable() +
                                        QStringLiteral(" WHERE rcv=? AND rcv_rep=? AND fetched_seq<?"),
                                    p);
        if (r.empty()) continue;
        for (int i = 0; i < r.rowCount(); ++i) expired.insert(r.toLongLong(i, 0));
        db.exec(QStringLiteral("DELETE FROM ") + deliveriesTable() +
                    QStringLiteral(" WHERE rcv=? AND rcv_rep=? AND fetched_seq<?"),
                p);
    }
    // A job delivered to several sites keeps its keys and sets until every one of its deliveries
    // is gone.
    for (qint64 job : expired) {
        const DbResult left = db.query(QStringLiteral("SELECT 1 FROM ") + deliveriesTable() +
                                           QStringLiteral(" WHERE job=? LIMIT 1"),
                                       {job});
        if (!left.empty()) continue;
        db.exec(QStringLiteral("DELETE FROM ") + routedTable() + QStringLiteral(" WHERE job=?"), {job});
        db.exec(QStringLiteral("DELETE FROM ") + routedSetsTable() + QStringLiteral(" WHERE job=?"), {job});
    }
    return noted;
}

}  // namespace zt::hub
