// The rules action ("OK / UPIŠI"): the chosen database's table rules written to the
// replication server, then the local capture and the server's side built from them.
#pragma once

#include "core/action.h"
#include "link/requests.h"

#include <functional>

namespace zt::setup {

// The line the window ends a failed rules action with; also the failure of a
// request that found no server (which logs nothing of its own).
inline const QString kRulesFailedLine = QStringLiteral("Greška prilikom startovanja replikacije 1. Pokušajte ponovo !");

struct RulesActionRun {
    bool byStart = false;  // run by Start: the capture is built even before the database is listed
    bool listed = false;   // the database is among the databases under replication
    // Lets the window handle pending events between the server's progress lines.
    std::function<void()> processEvents;
};

// The window's state the action reads and writes.
struct RulesActionState {
    // The error flag: not reset on entry; set once the server cleared its rules, cleared
    // when it accepted the new ones, set again while the capture is built and cleared
    // when the server has built its side. False at the end means success.
    bool &iserror;
    // How the replication account check went (the window keeps its busy count).
    link::RequestOutcome accountCheck = link::RequestOutcome::Ok;
};

// Steps from the log line "Upis pravila ..." to the deletion of leftover archives.
// Database and capture failures throw (the flag tells how far it came). A database
// that is neither started now nor listed ends, successfully, once its rules are on
// the server. Failed, with its line, when a request was refused or not answered:
// also where the flag keeps an earlier value (a refused account check).
ActionResult runRulesAction(const ActionContext &ctx, const RulesActionRun &run, RulesActionState &state);

// What the database server writes with "select ... into outfile": `path` as the
// server reads it (forward slashes) inside double quotes.
QString outfileClause(const QString &path);

// The build number sent with the structures: the highest build of the business
// database's table `build`; empty when it has no row; "16000" when it cannot be read.
QString buildNumber(Connection &db);

}  // namespace zt::setup
