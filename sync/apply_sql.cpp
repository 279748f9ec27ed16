/*
 * Builds the SQL text that replays received shadow rows onto their business tables. A per-table
 * template is built once from the column lists, and rowStatement or setStatement then appends a
 * condition that picks rows by rep_sync_id and skips rows whose rep_sync_databaseid is this
 * site's. How the template ends decides the joining word: the insert template has no where clause,
 * while delete and update already end in one. The remaining helpers check update runs, remove
 * shadow rows, parse change-file names and escape LIKE patterns.
 */
#include "sync/apply_sql.h"

#include "core/db.h"

namespace zt::apply {

namespace {
// Pairs each business key column with its shadow copy: mid(8) strips the "rep_old_" prefix, so
// "rep_old_id" gives R.T.`id`=S.T.`rep_old_id`, and the pairs are joined with "and" to match rows
// by the key they had before the change.
QString joinCond(const QString &r, const QString &s, const QString &t, const QStringList &oldKeys) {
    QStringList parts;
    for (const QString &old : oldKeys)
        parts << r + QLatin1Char('.') + t + QLatin1Char('.') + quoteName(old.mid(8)) + QLatin1Char('=') + s +
                     QLatin1Char('.') + t + QLatin1Char('.') + quoteName(old);
    return parts.join(QStringLiteral(" and "));
}

QString quotedList(const QStringList &columns) {
    QStringList q;
    for (const QString &c : columns) q << quoteName(c);
    return q.join(QLatin1Char(','));
}
}  // namespace

// The same quoted list goes on both sides, so each selected value lands in the column of the same
// name; "insert ignore" skips a row whose key already exists rather than failing.
QString insertTemplate(const QString &r, const QString &s, const QString &t, const QStringList &common) {
    const QString c = quotedList(common);
    return QStringLiteral("insert ignore into ") + r + QLatin1Char('.') + t + QStringLiteral(" (") + c +
           QStringLiteral(") select ") + c + QStringLiteral(" from ") + s + QLatin1Char('.') + t;
}

// "R.T.*" limits the multi-table delete to the business rows matched by the old key; the joined
// shadow rows stay.
QString deleteTemplate(const QString &r, const QString &s, const QString &t, const QStringList &oldKeys) {
    return QStringLiteral("delete ") + r + QLatin1Char('.') + t + QStringLiteral(".* from ") + r + QLatin1Char('.') +
           t + QLatin1Char(',') + s + QLatin1Char('.') + t + QStringLiteral(" where ") + joinCond(r, s, t, oldKeys);
}

// Sets every common column, key columns included, so a changed key carries over while the rows are
// matched by the old key.
QString updateTemplate(const QString &r, const QString &s, const QString &t, const QStringList &common,
                       const QStringList &oldKeys) {
    QStringList a;
    for (const QString &c : common)
        a << r + QLatin1Char('.') + t + QLatin1Char('.') + quoteName(c) + QLatin1Char('=') + s + QLatin1Char('.') + t +
                 QLatin1Char('.') + quoteName(c);
    return QStringLiteral("update ") + r + QLatin1Char('.') + t + QLatin1Char(',') + s + QLatin1Char('.') + t +
           QStringLiteral(" set ") + a.join(QLatin1Char(',')) + QStringLiteral(" where ") +
           joinCond(r, s, t, oldKeys);
}

QString rowStatement(const QString &tmpl, const QString &action, qlonglong syncId, qlonglong siteId) {
    return rowStatementWith(tmpl, action, QString::number(syncId), siteId);
}

QString rowStatementWith(const QString &tmpl, const QString &action, const QString &syncId, qlonglong siteId) {
    const QString tail = QStringLiteral("rep_sync_id=") + syncId +
                         QStringLiteral(" and rep_sync_databaseid<>'") + QString::number(siteId) + QLatin1Char('\'');
    // With tmpl "X", syncId "42" and site 7, an insert gives "X where rep_sync_id=42 and
    // rep_sync_databaseid<>'7'"; delete and update append the same tail with "and".
    if (action == QLatin1String("I")) return tmpl + QStringLiteral(" where ") + tail;
    if (action == QLatin1String("D") || action == QLatin1String("U")) return tmpl + QStringLiteral(" and ") + tail;
    return QString();
}

namespace {
// The ids {3,9} give "rep_sync_id in (3,9) and rep_sync_databaseid<>'<site>'".
QString rowsCondition(const QVector<qlonglong> &syncIds, qlonglong siteId) {
    QString ids;
    ids.reserve(syncIds.size() * 8);
    for (qlonglong id : syncIds) {
        if (!ids.isEmpty()) ids += QLatin1Char(',');
        ids += QString::number(id);
    }
    return QStringLiteral("rep_sync_id in (") + ids + QStringLiteral(") and rep_sync_databaseid<>'") +
           QString::number(siteId) + QLatin1Char('\'');
}
}  // namespace

QString setStatement(const QString &tmpl, const QString &action, const QVector<qlonglong> &syncIds,
                     qlonglong siteId) {
    const QString cond = rowsCondition(syncIds, siteId);
    if (action == QLatin1String("I")) return tmpl + QStringLiteral(" where ") + cond + QStringLiteral(" order by rep_sync_id");
    if (action == QLatin1String("D") || action == QLatin1String("U")) return tmpl + QStringLiteral(" and ") + cond;
    return QString();
}

QString removeRowsStatement(const QString &shadowRef, const QVector<qlonglong> &syncIds, qlonglong siteId) {
    return QStringLiteral("delete from ") + shadowRef + QStringLiteral(" where ") + rowsCondition(syncIds, siteId);
}

// Returns 1 only when three tests hold. First, count(*) equals the count of distinct old keys.
// Second, no row has a NULL new key. Third, the distinct count over the union of old keys and
// changed new keys equals the two separate distinct counts added together, which holds only when
// the two sets share no key.
QString updateRunCheck(const QString &shadowRef, const QStringList &oldKeys, const QVector<qlonglong> &syncIds,
                       qlonglong siteId) {
    const QString from = QStringLiteral(" from ") + shadowRef + QStringLiteral(" where ") + rowsCondition(syncIds, siteId);
    QStringList olds, news, same, nulls, aliases, oldAs;
    for (int i = 0; i < oldKeys.size(); ++i) {
        // The alias kN gives both union branches the same column names, so count(distinct k0,...)
        // can read them.
        const QString o = quoteName(oldKeys[i]), n = quoteName(oldKeys[i].mid(8)), a = QStringLiteral("k%1").arg(i);
        olds << o;
        news << n;
        same << n + QStringLiteral("<=>") + o;
        nulls << n + QStringLiteral(" is null");
        aliases << a;
        oldAs << o + QStringLiteral(" as ") + a;
    }
    // "<=>" treats two NULLs as equal, so a key that stays NULL does not count as changed.
    const QString changed = QStringLiteral(" and not (") + same.join(QStringLiteral(" and ")) + QLatin1Char(')');
    const QString distinctOld = QStringLiteral("(select count(distinct ") + olds.join(QLatin1Char(',')) + QLatin1Char(')') + from + QLatin1Char(')');
    return QStringLiteral("select (select count(*)") + from + QStringLiteral(")=") + distinctOld +
           QStringLiteral(" and (select count(*)") + from + QStringLiteral(" and (") +
           nulls.join(QStringLiteral(" or ")) + QStringLiteral("))=0 and (select count(distinct ") +
           aliases.join(QLatin1Char(',')) + QStringLiteral(") from (select ") + oldAs.join(QLatin1Char(',')) + from +
           QStringLiteral(" union all select ") + news.join(QLatin1Char(',')) + from + changed +
           QStringLiteral(") u)=") + distinctOld + QStringLiteral("+(select count(distinct ") +
           news.join(QLatin1Char(',')) + QLatin1Char(')') + from + changed + QLatin1Char(')');
}

bool isAttributeTable(const QString &table) { return table.toLower().contains(QLatin1String("atribut")); }

QString tableOfChangeFile(const QString &name) {
    const int at = name.indexOf(QLatin1String("$$"));
    // For "a$$T1.txt", at=1, so the text from position 3 of length 9-4-3=2 is "T1".
    if (at < 0 || name.size() - 4 <= at + 2) return QString();
    return name.mid(at + 2, name.size() - 4 - (at + 2));
}

QString receivedFileMask(qlonglong databaseId, const QString &replicationId, const QString &dovozoId,
                         const QString &dovozoDb) {
    return QStringLiteral("rep___") + QString::number(databaseId) + QLatin1Char('_') + replicationId + QLatin1Char('_') + dovozoId +
           QLatin1Char('_') + dovozoDb + QStringLiteral("_*.txt");
}

QString likeLiteral(const QString &text) {
    QString t = text;
    // Backslashes are escaped first so that the backslashes added for % and _ are not doubled
    // again.
    t.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    t.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    t.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    // quoteString doubles the backslashes once more: the literal's value keeps one.
    return quoteString(t);
}

}  // namespace zt::apply
