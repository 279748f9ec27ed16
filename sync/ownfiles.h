// Change files of this site's own that an older version left in the work folder
// under the "rep___" name received files have (its own files did not wait as
// "izvoz___" then). Only their rows tell them apart: every row this site exports
// carries its own id in rep_sync_databaseid, a received row that of the site it
// came from.
#pragma once

#include "core/db.h"

#include <QString>

namespace zt {

// True when the first row of the change file at `path` carries `siteId` in the
// column rep_sync_databaseid of its table in `shadowDb` (the file's columns are
// the shadow table's, in their order). False when the file, the table or the
// column cannot be read.
bool isOwnChangeFile(Connection &db, const QString &shadowDb, const QString &path, qlonglong siteId);

}  // namespace zt
