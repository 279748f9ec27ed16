// What a business table allows the replay to do with set-based statements,
// read from the server's catalog once per table.
#pragma once

#include "core/db.h"
#include "sync/apply_plan.h"

namespace zt::apply {

struct TableTraits {
    PlanRules rules;
    bool transactional = false;  // a failing statement undoes itself (InnoDB)
    QString autoColumn;          // the business table's auto-increment column when replayed
};

// `common` and `oldKeys` as the templates use them.
TableTraits tableTraits(Connection &db, const QString &s, const QString &r, const QString &t,
                        const QStringList &common, const QStringList &oldKeys);

}  // namespace zt::apply
