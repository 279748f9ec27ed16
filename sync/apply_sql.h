// Statement texts of the receiving step: the per-table templates that replay a
// received shadow row on its business table, and the per-row suffix.
// R business database, S shadow database, T table; database and table names are
// spliced as the server reports them, columns in backquotes.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

namespace zt::apply {

// "insert ignore into R.T (C) select C from S.T"; `common` = the shadow table's
// columns that the business table has too, in the shadow table's order.
QString insertTemplate(const QString &r, const QString &s, const QString &t, const QStringList &common);
// "delete R.T.* from R.T,S.T where K"; `oldKeys` = the shadow's rep_old_ columns.
QString deleteTemplate(const QString &r, const QString &s, const QString &t, const QStringList &oldKeys);
// "update R.T,S.T set A where K".
QString updateTemplate(const QString &r, const QString &s, const QString &t, const QStringList &common,
                       const QStringList &oldKeys);

// The statement of one row: its action's template with the row's number and the
// site's id; empty for an action other than I, D, U.
QString rowStatement(const QString &tmpl, const QString &action, qlonglong syncId, qlonglong siteId);
// The same with `syncId` as given (a "?" placeholder for a prepared statement).
QString rowStatementWith(const QString &tmpl, const QString &action, const QString &syncId, qlonglong siteId);

// The statement of a run of rows replayed together: its action's template over
// the rows `syncIds` (point lookups, no range: captures into the shadow table go
// on meanwhile); inserts keep capture order, so the first of two equal keys wins
// as it does row by row. Empty for an action other than I, D, U.
QString setStatement(const QString &tmpl, const QString &action, const QVector<qlonglong> &syncIds,
                     qlonglong siteId);
// Removes the received rows `syncIds` from the shadow table `shadowRef` (quoted,
// qualified or not): point lookups, so that captures going into the same table
// meanwhile never wait.
QString removeRowsStatement(const QString &shadowRef, const QVector<qlonglong> &syncIds, qlonglong siteId);
// One row (on the shadow table `shadowRef`, quoted) when the update run `syncIds`
// is safe to run as one statement: old keys pairwise distinct, no new key NULL,
// and no changed new key equal to an old key of the run, all compared by the
// server as the join does.
QString updateRunCheck(const QString &shadowRef, const QStringList &oldKeys, const QVector<qlonglong> &syncIds,
                       qlonglong siteId);

// Whether a shadow table is one of the attribute tables the option leaves out.
bool isAttributeTable(const QString &table);

// The table a received change file is for: the text between the first "$$" and
// the last four characters (".txt"); empty when the name has no such part.
QString tableOfChangeFile(const QString &name);

// Mask of the change files sent to this site (the id in its one form).
QString receivedFileMask(qlonglong databaseId, const QString &replicationId, const QString &dovozoId,
                         const QString &dovozoDb);

// 'text' for LIKE: the pattern characters % and _ and the escape itself escaped,
// then quoted as a string literal.
QString likeLiteral(const QString &text);

}  // namespace zt::apply
