// The six statements every action runs on the local connection after connecting
// or after changing its current database, in their order.
#pragma once

#include "app/db.h"

#include <QStringList>

namespace zt {

const QStringList &sessionStatements();
// Runs them one by one; the first that fails throws DbError.
void runSessionStatements(Connection &c);

}  // namespace zt
