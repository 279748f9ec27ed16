// The triggers of a business table as the server stores them, and their
// re-creation with the settings they were made under.
#pragma once

#include "app/db.h"
#include "capture/capture_sql.h"

namespace zt::capture {

// Every trigger on `table` of the connection's current database, ordered by
// event, timing and place; `own` marks the names the suite's own triggers have.
// The capture triggers of this program (sync_ins_ ... sync_autoinc_ + table) are
// left out.
QList<TriggerInfo> readTriggers(Connection &db, const QString &table);

// Runs a re-creation of `trigger` under the sql_mode it was created with, so
// that the server reads its body as before; the session's own mode is restored.
// Throws the server's error.
void runUnderTriggerMode(Connection &db, const TriggerInfo &trigger, const QString &sql);

}  // namespace zt::capture
