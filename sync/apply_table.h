// Replaying the received rows of one shadow table on its business table (item
// 5 of the receiving step for one table), then removing them from the shadow table.
#pragma once

#include "sync/apply.h"

namespace zt::apply {

// S shadow database (current), R business database, T table. Throws DbError for
// a failure outside the rows' own statements.
void replayTable(const ActionContext &ctx, const QString &s, const QString &r, const QString &t, qlonglong siteId,
                 Replay replay, ReceiveResult &res);

}  // namespace zt::apply
