// The receiving step that ends an exchange: received change files of the work
// folder are loaded into the shadow tables (sync/apply_load.h), rows from other
// sites replayed on the business tables with capture off (@pecav), each removed
// from its shadow table together with its replay (sync/apply_table.h).
#pragma once

#include "core/action.h"

#include <QStringList>

namespace zt::apply {

// The template of one action ("I", "D", "U") of table `t` (myapplytable): reads
// the columns of S.T and R.T.
QString buildTemplate(Connection &db, const QString &s, const QString &r, const QString &action, const QString &t);

struct ReceiveResult {
    int filesLoaded = 0;
    int filesKept = 0;     // loads that failed for a reason other than a missing table
    int filesWaiting = 0;  // later files of a table whose earlier file was kept
    int filesQuarantined = 0;   // kept files moved to the quarantine folder by this step
    QStringList quarantine;     // this site's change files waiting in the quarantine folder
    qlonglong rows = 0;    // received rows replayed
    int rowsFailed = 0;    // rows whose statement failed (kept in ztreplication.rep_failed)
    // Failed when a file stayed, a row failed or a table could not be served: the
    // line logged for the last of them.
    ActionResult outcome;
};

// How received rows are replayed. Both give the same business tables, failed
// rows, log lines and rep_failed copies.
enum class Replay {
    Sets,       // runs of rows as set-based statements where that is exact, else row by row
    RowByRow,   // one statement per row (the plain form; kept to compare against)
};

// Loads and replays for ctx.values (database, ids, folders, attribute option).
// The connection's current database is the shadow database afterwards.
ReceiveResult receiveChanges(const ActionContext &ctx, Replay replay = Replay::Sets);

// The catalog table of received rows whose statement failed.
void ensureFailedTable(Connection &db);

}  // namespace zt::apply
