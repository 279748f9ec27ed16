// Putting a database under replication and taking it out again: the database and
// server work of Start and Stop (the window asks, switches buttons and runs the
// rules action between).
#pragma once

#include "core/action.h"
#include "link/requests.h"

namespace zt::setup {

// The check of the DOVozo database name: the log line that refuses it, or empty
// when the name may be used ('opp' + company code + year, at least 8 characters).
QString dovozoNameProblem(const QString &dovozoDb);

// The line that refuses an action on the local database the user typed (`typed`, the
// text of "Lokalna baza:") when it is none of the offered ones (`chosen` empty);
// empty when `chosen` names one.
QString chosenDatabaseProblem(const QString &typed, const QString &chosen);

// Start after its question, before the rules are rebuilt: the DOVozo account
// checked, then the database registered with it.
ActionResult checkAndRegisterForStart(const ActionContext &ctx);

// Start: switches the connection to the chosen database and creates its empty
// shadow database. Rows an old shadow database still holds are kept first and come
// back when the capture is built (capture/keep.h).
void createShadowDatabase(const ActionContext &ctx);

// Marks the chosen database running (1) or stopped (0) in the catalog.
void markRunning(const ActionContext &ctx, bool running);

// Stop: the capture triggers go from every base table of the chosen database, send
// tables that still hold this site's rows are kept, the shadow database is dropped
// and the database marked stopped. Failed, with a line, when that mark could not be
// set: the database would still count as running (the cycle would walk it).
ActionResult removeLocalCapture(const ActionContext &ctx);

// Stop: "stop_replication", its reply logged as received. Nothing happens when the
// server cannot be reached; a broken connection throws.
void stopOnServer(const ActionContext &ctx);

// Stop after its question: both account checks (`accountCheck` tells how the
// replication account's went, for the window's busy count), the registration,
// "stopstatus", the local capture removed and the server told. Failed, with the
// request's line, when a check or "stopstatus" was refused (nothing local changed
// then), or when the database could not be marked stopped.
ActionResult stopReplication(const ActionContext &ctx, link::RequestOutcome &accountCheck);

}  // namespace zt::setup
