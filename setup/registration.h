// A business database's entry in the catalog (ztreplication.tbl_clients).
#pragma once

#include "core/action.h"

namespace zt::setup {

// Registers ctx.values.database with its DOVozo database, ID and password (stored
// protected); an existing entry gets the three values, its status stays.
void registerDatabase(const ActionContext &ctx);

// Sets the status of ctx.values.database's entry: 1 running, 0 stopped.
void setDatabaseStatus(const ActionContext &ctx, int status);

}  // namespace zt::setup
