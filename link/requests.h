// The account and status requests to the replication server, on an action's
// context: each opens one request connection through ctx.openRequest, logs the
// same lines the window always showed, and reports how the server answered.
#pragma once

#include "core/action.h"

#include <optional>

namespace zt::link {

enum class RequestOutcome {
    Ok,            // the server accepted ("OK")
    Busy,          // the server is overloaded ("SS"): try again later
    Refused,       // any other answer (wrong account, failed status change, ...)
    Forbidden,     // "XX": no right to replicate with this database id
    NoConnection,  // the server could not be reached
};

// Checks the replication account of ctx.values; once accepted, the account is
// stored in the catalog (storeReplicationAccount).
RequestOutcome checkReplicationUser(const ActionContext &ctx);
// Checks the DOVozo account and its right to replicate with the site's database id.
RequestOutcome checkLiveUser(const ActionContext &ctx);
// Tells the server that ctx.values.database no longer runs.
RequestOutcome stopServerStatus(const ActionContext &ctx);
// Has the server delete/update its tables of ctx.values.database.
RequestOutcome deleteServerTables(const ActionContext &ctx);

// A new database id from the server. `id` is the number the server sent (also when
// it then refused); a first line that is not a whole number throws zt::Failure.
struct DatabaseIdReply {
    RequestOutcome outcome = RequestOutcome::NoConnection;
    std::optional<qint32> id;
};
DatabaseIdReply createDatabaseId(const ActionContext &ctx);

}  // namespace zt::link
