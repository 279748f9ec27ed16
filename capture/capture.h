// Shadow tables and capture triggers on the local connection of an action.
//
// The statement texts come from capture/capture_sql.h; these functions run them in
// their order, with the failures the schema work expects (a column that exists, an
// index dropped already) ignored. The site's database id comes from the context's
// values (ActionValues::requireSiteId()); nothing here touches the window.
#pragma once

#include "core/action.h"

#include <QString>

namespace zt::capture {

// Builds (or rebuilds) the send shadow table `shadowDb`.`table` and the capture
// triggers of the business table `table` (the connection's current database),
// keeping the rows the old shadow table still holds. `condition` is the rule's row
// condition with "#field" names. A table without a primary key is left alone.
void prepareSendTable(const ActionContext &ctx, const QString &table, const QString &condition,
                      const QString &shadowDb);

// Builds the receive shadow table `shadowDb`.`table` when it is missing.
void prepareReceiveTable(const ActionContext &ctx, const QString &table, const QString &shadowDb);

// Drops the capture triggers of `table` and gives the business suite's own
// triggers back their own bodies.
void removeCaptureTriggers(const ActionContext &ctx, const QString &table);

}  // namespace zt::capture
