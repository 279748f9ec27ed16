/*
 * Writes and reads the conflict ledger table of a tenant's central database. recordConflict stores
 * one ConflictEntry, turning its enums into words through the kWinner and kReason tables and its
 * rows into compact JSON objects. conflictLosers and conflictLines read back one job's lost
 * conflicts through the shared kLost filter. listConflicts dumps the ledger from a given time on.
 * The word tables are indexed directly by the Winner and Reason enum values, so their order must
 * match the enums.
 */
#include "hub/conflictledger.h"

#include "hub/tenantdb.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace zt::hub {

namespace {
// Positions match ConflictEntry::Winner (Site, Other, Merged, Nobody) and Reason (AppliedLater
// through NotAtHub), in that order.
const char *const kWinner[] = {"site", "other", "merged", "none"};
const char *const kReason[] = {"later", "existed", "gone", "central", "counter", "absent"};
// Conflicts a site lost. A change the site fetched lately that its own later change
// replaced is most likely a change made after it was applied (a cycle lasts far longer
// than the exchange): in the ledger, not counted or told.
const char kLost[] = "(winner='other' OR (winner='site' AND kind='waiting'))";

// No row gives a null QVariant. Columns and fields pair up by position, extras on either side are
// dropped, and a null field becomes JSON null.
QVariant json(const QStringList &columns, const std::optional<ChangeRow> &row) {
    if (!row) return QVariant();
    QJsonObject o;
    for (int i = 0; i < columns.size() && i < row->size(); ++i)
        o.insert(columns[i], (*row)[i] ? QJsonValue(QString::fromUtf8(*(*row)[i])) : QJsonValue());
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// "id=5, code=x" of a stored key, in ASCII, not longer than a log line should be.
QString keyText(const QString &stored) {
    // A stored key that is not a JSON object parses to an empty object and gives empty text.
    // QJsonObject iterates its keys in sorted order, so the parts come out in name order rather
    // than key-column order.
    const QJsonObject o = QJsonDocument::fromJson(stored.toUtf8()).object();
    QStringList parts;
    for (auto it = o.begin(); it != o.end(); ++it)
        parts << it.key() + QLatin1Char('=') + (it.value().isNull() ? QStringLiteral("NULL") : it.value().toString());
    QString text = parts.join(QStringLiteral(", "));
    // Every character outside 0x20..126 becomes ?, keeping the text 7-bit ASCII.
    for (QChar &c : text)
        if (c.unicode() < 0x20 || c.unicode() > 126) c = QLatin1Char('?');
    // A text longer than 100 characters keeps its first 97 plus three dots, exactly 100 in all.
    return text.size() > 100 ? text.left(97) + QStringLiteral("...") : text;
}

// The ledger words counter and absent have no text here and are returned unchanged.
QString reasonText(const QString &reason) {
    if (reason == QLatin1String("later")) return QStringLiteral("ona je kasnije primenjena na serveru");
    if (reason == QLatin1String("existed")) return QStringLiteral("red sa tim kljucem je na serveru vec postojao");
    if (reason == QLatin1String("gone")) return QStringLiteral("red je na serveru vec obrisan ili mu je promenjen kljuc");
    if (reason == QLatin1String("central")) return QStringLiteral("za ovu tabelu vazi kopija na serveru");
    return reason;
}
}  // namespace

void recordConflict(Connection &db, const ConflictEntry &e) {
    QJsonObject key;
    for (int i = 0; i < e.keyColumns.size() && i < e.key.size(); ++i)
        key.insert(e.keyColumns[i], e.key[i] ? QJsonValue(QString::fromUtf8(*e.key[i])) : QJsonValue());
    // The other change's time comes from a subquery on the applied table by job, so it is NULL
    // when that job has no row there. For this reason otherJob is bound twice: once for other_job
    // and once for the subquery.
    db.exec(QStringLiteral("INSERT INTO ") + conflictsTable() +
                QStringLiteral(" (job, recorded, tbl, row_key, site, site_rep, site_row, other, other_rep, other_job,"
                               " other_time, other_row, kind, winner, reason, final_row) VALUES (?, NOW(3), ?, ?, ?, ?,"
                               " ?, ?, ?, ?, (SELECT applied FROM ") +
                appliedTable() + QStringLiteral(" WHERE job=?), ?, ?, ?, ?, ?)"),
            {e.job, e.table, QString::fromUtf8(QJsonDocument(key).toJson(QJsonDocument::Compact)), e.site.databaseid,
             e.site.replicationid, json(e.siteColumns, e.siteRow), e.other.databaseid, e.other.replicationid,
             e.otherJob, e.otherJob, json(e.centralColumns, e.otherRow),
             QLatin1String(e.kind == ConflictEntry::Waiting ? "waiting" : "received"),
             QLatin1String(kWinner[e.winner]), QLatin1String(kReason[e.reason]), json(e.centralColumns, e.finalRow)});
}

QVector<QPair<SiteRef, int>> conflictLosers(Connection &db, qint64 job) {
    // The loser is the other site when the upload's site won, and the upload's site otherwise.
    // Grouping by that site's id and replication id counts how many conflicts each lost.
    const DbResult r = db.query(QStringLiteral("SELECT IF(winner='site', other, site), IF(winner='site', other_rep,"
                                               " site_rep), COUNT(*) FROM ") +
                                    conflictsTable() +
                                    QStringLiteral(" WHERE job=? AND ") + QLatin1String(kLost) + QStringLiteral(" GROUP BY 1, 2"),
                                {job});
    QVector<QPair<SiteRef, int>> out;
    for (int i = 0; i < r.rowCount(); ++i)
        out << qMakePair(SiteRef{quint32(r.toLongLong(i, 0)), r.text(i, 1)}, int(r.toLongLong(i, 2)));
    return out;
}

QStringList conflictLines(Connection &db, const SiteRef &site, qint64 job, int max) {
    // Picks the entries the given site lost, whether as the other site beaten by the uploader or
    // as the uploader beaten by the other. The time shown is when the entry was recorded in the
    // first case and the other change's time in the second. Only the max entries with the lowest
    // ids are returned.
    const DbResult r = db.query(
        QStringLiteral("SELECT tbl, row_key, IF(winner='site', site, other), reason,"
                       " DATE_FORMAT(IF(winner='site', recorded, other_time), '%Y-%m-%d %H:%i:%s') FROM ") +
            conflictsTable() +
            QStringLiteral(" WHERE job=? AND ") + QLatin1String(kLost) +
            QStringLiteral(" AND ((winner='site' AND other=? AND other_rep=?) OR"
                           " (winner='other' AND site=? AND site_rep=?)) ORDER BY id LIMIT ?"),
        {job, site.databaseid, site.replicationid, site.databaseid, site.replicationid, max});
    QStringList lines;
    for (int i = 0; i < r.rowCount(); ++i)
        lines << QStringLiteral("## Sukob izmena: tabela %1, red %2: izmena ove baze je zamenjena izmenom baze %3"
                                " od %4 (%5).")
                     .arg(r.text(i, 0), keyText(r.text(i, 1)), r.text(i, 2), r.text(i, 4), reasonText(r.text(i, 3)));
    return lines;
}

DbResult listConflicts(Connection &db, const QString &since) {
    // IFNULL turns absent rows and times into the text NULL or an empty string, so every column of
    // the dump holds text.
    QString sql = QStringLiteral("SELECT DATE_FORMAT(recorded, '%Y-%m-%d %H:%i:%s.%f'), tbl, row_key, kind, winner,"
                                 " reason, site, site_rep, job, IFNULL(site_row, 'NULL'), other, other_rep, other_job,"
                                 " IFNULL(DATE_FORMAT(other_time, '%Y-%m-%d %H:%i:%s'), ''),"
                                 " IFNULL(other_row, 'NULL'), IFNULL(final_row, 'NULL') FROM ") +
                  conflictsTable();
    QVariantList p;
    // An empty since means no filter. Otherwise it is bound as a value compared with recorded.
    if (!since.isEmpty()) {
        sql += QStringLiteral(" WHERE recorded>=?");
        p << since;
    }
    return db.query(sql + QStringLiteral(" ORDER BY recorded, id"), p);
}

}  // namespace zt::hub
