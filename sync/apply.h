// The receiving step that ends an exchange: received change files of the work
// folder are loaded into the shadow tables, rows from other sites replayed on the
// business tables with capture off (@pecav), then removed from the shadow tables.
#pragma once

#include "app/action.h"

namespace zt::apply {

// The template of one action ("I", "D", "U") of table `t` (myapplytable): reads
// the columns of S.T and R.T.
QString buildTemplate(Connection &db, const QString &s, const QString &r, const QString &action, const QString &t);

struct ReceiveResult {
    int filesLoaded = 0;
    int filesKept = 0;     // loads that failed for a reason other than a missing table
    qlonglong rows = 0;    // received rows replayed
    int rowsFailed = 0;    // rows whose statement failed (kept in ztreplication.rep_failed)
    // Failed when a file stayed, a row failed or a table could not be served: the
    // line logged for the last of them.
    ActionResult outcome;
};

// Loads and replays for ctx.values (database, ids, folders, attribute option).
// The connection's current database is the shadow database afterwards.
ReceiveResult receiveChanges(const ActionContext &ctx);

// The catalog table of received rows whose statement failed.
void ensureFailedTable(Connection &db);

}  // namespace zt::apply
