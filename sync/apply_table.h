// Replaying the received rows of one shadow table on its business table: what a
// step has applied is known in the transaction that applies it (the count of rows
// applied, kept in the catalog, or the rows' removal), so that a kill or a restart
// of the server at any moment leaves exactly the rows not yet applied.
#pragma once

#include "sync/apply.h"

namespace zt::apply {

// The columns the templates of table T are built from: the shadow table's, those
// of them the business table has too (in the shadow's order), and its rep_old_ ones.
struct TableColumns {
    QStringList shadow, common, oldKeys;
};
TableColumns readColumns(Connection &db, const QString &s, const QString &r, const QString &t);

// The progress line written every 10000 rows and at the end of the step.
QString progressLine(qlonglong rows);

// S shadow database (current), R business database, T table. Throws DbError for
// a failure outside the rows' own statements.
void replayTable(const ActionContext &ctx, const QString &s, const QString &r, const QString &t, qlonglong siteId,
                 Replay replay, ReceiveResult &res);

// The catalog table ztreplication.rep_applied: per shadow table, how many of its
// received rows (the first, in number order) a step has applied but not yet removed.
void ensureAppliedTable(Connection &db);
// Removes, with their count, the rows a step cut short (a kill, a restart of the
// server) had applied. Runs before anything is loaded. Throws DbError.
void removeAppliedRows(const ActionContext &ctx, const QString &s, qlonglong siteId);

}  // namespace zt::apply
