// The replication account kept in the catalog table ztreplication.tbl_basic.
#pragma once

#include "core/db.h"

#include <QString>
#include <optional>

namespace zt::link {

// Writes the account (the password protected) into tbl_basic after the server has
// accepted it. The table holds one row; if it holds more, they would all take the
// same primary key, so the row that carries the site's database id is kept (before
// that, the one already under this ID; else the first) and the others go, all in one
// transaction. `siteDatabaseId` is the id the window shows, when it has one.
void storeReplicationAccount(Connection &c, const QString &replicationId, const QString &password,
                             std::optional<qint32> siteDatabaseId = std::nullopt);

// A decimal whole number (optional sign, digits only, 32-bit range); nothing else.
std::optional<qint32> parseWholeNumber(const QString &text);

}  // namespace zt::link
