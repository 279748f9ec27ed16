// Whole tables at once: the initial send (every row of the send tables copied into
// their shadow tables as inserts), the administrator access code that guards it,
// and the request that asks the server for all data of the receive tables.
#pragma once

#include "core/action.h"

#include <QDate>
#include <functional>

namespace zt::capture {

// The access code of `date`: the four-letter word, then day and month as two digits each.
QString adminAccessCode(const QString &word, const QDate &date);
// Whether `typed` (blanks trimmed, any letter case) is the code of `date`. An empty
// word never matches.
bool adminAccessGranted(const QString &typed, const QString &word, const QDate &date);

// Copies the rows of the ticked send tables of ctx.values.database (only the rule of
// `table` when it is not empty) into their shadow tables as inserts of this site. The
// connection's current database is the business database; `processEvents` runs after
// each table's log line. A table whose copy fails is logged with the server's reason
// and the others go on; the send then fails with a closing line instead of
// "Inicijalna sinhronizacija završena.", since that table is missing from the transfer.
ActionResult initialSend(const ActionContext &ctx, const QString &table, const std::function<void()> &processEvents);

// "inprijem", after both account checks (the server serves a request without a
// password only to a site that has just passed them). Done when the server answered
// "OK"; any other answer, or none, fails with a line that says so. Logs "Greška u
// komunikaciji !" when it cannot be reached.
ActionResult requestInitialReceive(const ActionContext &ctx);

// The line of an initial send in which `failed` tables could not be copied.
QString initialSendFailedLine(int failed);

}  // namespace zt::capture
