/*
 * Keeps the rows of a shadow table through a rebuild. copyPendingRows appends them to the new
 * table, matching columns by name and renumbering rep_sync_id. When they cannot be copied,
 * moveAside renames the table into the keepDatabase() catalog as a kept_ table and writes
 * shadowDb.table into its comment. keptTablesOf later finds those tables by that comment or by
 * their name ending, so they can be copied again. keptRowsLine gives the log line that says where
 * the rows wait.
 */
#include "capture/pending_rows.h"

#include "capture/capture_sql.h"

#include <QDateTime>

namespace zt::capture {

namespace {

// Returns the first column of each row that the showFields query returns, in the server's order;
// an empty result gives an empty list.
QStringList columnsOf(Connection &db, const QString &ref) {
    const DbResult r = db.query(showFields(ref));
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

// What a kept_ table says about where its rows belong.
QString origin(const QString &shadowDb, const QString &table) { return shadowDb + QLatin1Char('.') + table; }

}  // namespace

QString keepDatabase() { return QStringLiteral("ztreplication"); }

QStringList keptTablesOf(Connection &db, const QString &shadowDb, const QString &table) {
    // marked by their comment; tables kept by an older version only by their full name
    const QString suffix = QLatin1Char('_') + shadowDb + QLatin1Char('$') + table;
    // The escaped underscore makes LIKE take 'kept_' literally. right(table_name, n) compares the
    // last n characters with the suffix: shadowDb SYN_7_shop and table items give
    // '_SYN_7_shop$items', 17 characters. Name order is creation order, because every name starts
    // with kept_ and a fixed-width timestamp.
    const DbResult r = db.query(
        QStringLiteral("select table_name from information_schema.tables where table_schema=? and "
                       "table_name like 'kept\\_%' and (table_comment=? or right(table_name, ?)=?) order by table_name"),
        {keepDatabase(), origin(shadowDb, table), qlonglong(suffix.size()), suffix});
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

void copyPendingRows(Connection &db, const QString &fromRef, const QString &intoRef) {
    // Only columns both tables have (case-insensitive) are copied, in the target's order.
    // rep_sync_id is left out because the insert renumbers it.
    const QStringList into = columnsOf(db, intoRef), from = columnsOf(db, fromRef);
    QStringList common;
    for (const QString &c : into)
        if (from.contains(c, Qt::CaseInsensitive) && c.compare(QLatin1String("rep_sync_id"), Qt::CaseInsensitive) != 0)
            common << quoteName(c);
    const QString list = common.join(QLatin1Char(','));
    // New numbers go on from the target's highest rep_sync_id, or from 0 when the target is empty.
    const DbResult last = db.query(QStringLiteral("select coalesce(max(`rep_sync_id`),0) from ") + intoRef);
    const QString base = QString::number(last.toLongLong(0, 0));
    // The source's order is kept only when it has rep_sync_id. Otherwise row_number() gets an
    // empty window order and numbers rows in whatever order the server reads them.
    const QString order = from.contains(QStringLiteral("rep_sync_id"), Qt::CaseInsensitive)
                              ? QStringLiteral("order by `rep_sync_id`")
                              : QString();
    // With a target maximum of 40 and source rows numbered 5, 9 and 12, the rows arrive as 41, 42
    // and 43 in the same relative order. fromRef and intoRef go into the SQL unchanged, so callers
    // must pass them already quoted.
    db.exec(QStringLiteral("insert into ") + intoRef + QStringLiteral(" (") + list + QStringLiteral(",`rep_sync_id`) select ") +
            list + QLatin1Char(',') + base + QStringLiteral("+row_number() over (") + order + QStringLiteral(") from ") +
            fromRef);
}

QString moveAside(Connection &db, const QString &shadowDb, const QString &table) {
    // The name is kept_, the local time down to milliseconds, then _shadowDb$table, cut to 64
    // characters. When the name is cut, its suffix no longer matches, and only the comment still
    // ties it to its origin.
    const QString kept = (QStringLiteral("kept_") +
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmsszzz")) +
                          QLatin1Char('_') + shadowDb + QLatin1Char('$') + table)
                             .left(64);
    // A single statement moves the table, with its rows, into the catalog database and writes the
    // origin string that keptTablesOf compares with table_comment.
    db.exec(QStringLiteral("alter table ") + qualifiedName(shadowDb, table) + QStringLiteral(" rename to ") +
            qualifiedName(keepDatabase(), kept) + QStringLiteral(", comment=") + quoteString(origin(shadowDb, table)));
    return kept;
}

// Names the source table, the caller's reason and the kept table in keepDatabase(), so the rows
// can be found by hand.
QString keptRowsLine(const QString &shadowDb, const QString &table, const QString &kept, const QString &reason) {
    return QStringLiteral("PAŽNJA: Neobrađene izmene tabele ") + shadowDb + QLatin1Char('.') + table +
           QStringLiteral(" nisu prenete u novu tabelu (") + reason + QStringLiteral("). Sačuvane su u tabeli ") +
           keepDatabase() + QLatin1Char('.') + kept + QStringLiteral(" !");
}

}  // namespace zt::capture
