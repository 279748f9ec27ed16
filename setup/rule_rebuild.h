// Choosing a database: its catalog entry, its company name and the rebuild of its
// table rules, on an action's context (no widgets).
#pragma once

#include "core/action.h"
#include "setup/rules.h"

#include <QList>
#include <optional>

namespace zt::setup {

// A database's row of ztreplication.tbl_clients (the password in plain text).
struct ClientEntry {
    QString liveDatabase;
    QString liveId;
    QString livePass;
    bool running = false;  // status 1
    bool livePassUnopened = false;  // stored, but this user's key cannot open it (livePass empty)
};
std::optional<ClientEntry> readClientEntry(Connection &db, const QString &database);

// "<company name> - <year>" for the company field; empty when the company has no
// row (the field keeps what it shows); nullopt when the lookup fails (cleared).
std::optional<QString> companyCaption(Connection &db, const QString &database, bool hosted);

// Rebuilds the rules of ctx.values.database under the rule key (dovozoId,
// replicationId, databaseId, database): the rules of vanished tables or tables
// without a primary key go, every offered base table gets its send and receive rule,
// and the group of each category whose entry in `keptCategories` (ruleCategories()
// order) is false goes. Returns the rule key; nullopt, after the log line, while the
// database id is unknown (before a complete login).
std::optional<RuleKey> rebuildRules(const ActionContext &ctx, const QList<bool> &keptCategories);

}  // namespace zt::setup
