// The login's database work on an action's context: the catalog, the replication
// account, the site's database id and the lists of databases (no widgets).
#pragma once

#include "core/action.h"

#include <QStringList>
#include <optional>

namespace zt::setup {

// The local server's data folder ("show variables like 'datadir'"); nullopt, after
// the log line, when the server does not say.
std::optional<QString> readDataFolder(const ActionContext &ctx);

// Creates the catalog when the database `ztreplication` is missing; an existing
// catalog only gets its password columns widened (widenSecretColumns).
void ensureCatalog(const ActionContext &ctx);
// Widens the two password columns of an existing catalog that are narrower than
// the protected form needs (once, with a log line); nothing else is altered.
void widenSecretColumns(const ActionContext &ctx);

// The business databases the login offers: names of at least `minLength` characters.
QStringList offeredDatabases(Connection &db, bool hosted, int minLength);

// The replication account kept in the catalog (the password in plain text); nullopt
// when none is stored.
struct StoredAccount {
    QString replicationId;
    QString replicationPass;
    QString unopenedPass;  // the stored text when this user's key cannot open it (replicationPass empty)
};
std::optional<StoredAccount> readStoredAccount(Connection &db);

// Stores the account of ctx.values (replicationId, replicationPass) and returns the
// site's database id: the one the catalog holds, else a new one from the server
// (link::createDatabaseId), stored with the account. Failed, with the request's
// line, when the server gave none.
struct LoginDatabaseId {
    qlonglong id = 0;
    bool created = false;  // handed out by the server just now
    ActionResult result;
    explicit operator bool() const { return result.ok; }
};
// `keepStoredPass`: a stored password that could not be opened; while no password is
// typed it is written back as it stands instead of an empty one.
LoginDatabaseId storeAccountAndDatabaseId(const ActionContext &ctx, const QString &keepStoredPass = QString());

// The databases under replication (status 1); nullopt when the catalog cannot be read.
std::optional<QStringList> runningDatabases(Connection &db);

}  // namespace zt::setup
