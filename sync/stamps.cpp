/*
 * Picks stamps that never go back for this site's export names, and reads stamps back out of file
 * names. `nextStamp` compares stamps as strings, which works because each has exactly 14 digits.
 * `takeExportStamp` keeps the last stamp per database in the catalog under a row lock inside a
 * transaction, so two concurrent exports cannot take the same stamp.
 */
#include "sync/stamps.h"

namespace zt {

namespace {

const QString kFormat = QStringLiteral("yyyyMMddHHmmss");

bool isStamp(const QString &s) {
    if (s.size() != 14) return false;
    for (QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

// Read and counted in UTC: a stamp is a wall-clock reading, and the hour that
// daylight saving skips or repeats must not bend the arithmetic.
QDateTime asUtc(const QString &stamp) {
    QDateTime t = QDateTime::fromString(stamp, kFormat);
    if (!t.isValid()) return t;
    // The same date and time are reinterpreted as UTC, so `addSecs(1)` on a stamp ending in 59
    // seconds simply rolls the minute over.
    return QDateTime(t.date(), t.time(), Qt::UTC);
}

}  // namespace

QString nextStamp(const QString &now, const QStringList &used) {
    QString latest;
    for (const QString &u : used)
        if (isStamp(u) && asUtc(u).isValid() && u > latest) latest = u;
    // The stored "0" of a fresh catalog row is not 14 digits and is passed over. With nothing else
    // in `used`, `now` is returned unchanged.
    if (latest.isEmpty() || now > latest) return now;
    return asUtc(latest).addSecs(1).toString(kFormat);
}

QString stampOfName(const QString &name) {
    int end = name.indexOf(QLatin1String("$$"));
    if (end < 0 && name.endsWith(QLatin1String(".ztz"), Qt::CaseInsensitive)) end = name.size() - 4;
    // The 14 digits must sit just before the end marker with "_" right before them, so
    // "x_12345678901234$$t.txt" yields "12345678901234".
    if (end < 15 || name.at(end - 15) != QLatin1Char('_')) return QString();
    const QString s = name.mid(end - 14, 14);
    return isStamp(s) ? s : QString();
}

QString takeExportStamp(Connection &db, const QString &database, const QDateTime &now, const QStringList &waiting) {
    db.exec(QStringLiteral("create table if not exists ztreplication.rep_stamps (mydatabase varchar(64) not null "
                           "primary key, last_stamp bigint not null, changed_at datetime) default charset=utf8mb4"));
    // This creates the row on the first export of a database. Without it, the `for update` below
    // would lock nothing.
    db.exec(QStringLiteral("insert ignore into ztreplication.rep_stamps (mydatabase, last_stamp) values (?, 0)"),
            {database});
    db.exec(QStringLiteral("start transaction"));
    try {
        const DbResult r = db.query(
            QStringLiteral("select last_stamp from ztreplication.rep_stamps where mydatabase=? for update"), {database});
        QStringList used = waiting;
        if (!r.empty() && !r.isNull(0, 0)) used << r.text(0, 0);
        const QString stamp = nextStamp(now.toString(kFormat), used);
        db.exec(QStringLiteral("update ztreplication.rep_stamps set last_stamp=?, changed_at=now() where mydatabase=?"),
                {stamp.toLongLong(), database});
        db.exec(QStringLiteral("commit"));
        return stamp;
    } catch (...) {
        // On any failure the row lock is released and the error is rethrown, so no stamp is stored
        // or handed out.
        db.tryExec(QStringLiteral("rollback"));
        throw;
    }
}

}  // namespace zt
