// The stamps in the names of this site's change files and transfer archives (14
// digits, yyyyMMddHHmmss, local time). The server and the upload take archives in
// name order, so a stamp must never go back: each export takes one at least a
// second after the last one used for its database, whatever the clock does (set
// back by hand, daylight saving's fall-back). The last one is kept in the catalog
// (ztreplication.rep_stamps, one row per database, created when missing).
#pragma once

#include "core/db.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace zt {

// `now` (14 digits) when it is later than every stamp of `used`, else one second
// after the latest of them (calendar arithmetic, no time zone). Entries that are
// not 14 digits are passed over.
QString nextStamp(const QString &now, const QStringList &used);

// The 14 digits of a name "…_<stamp>$$<table>.txt" or "…_<stamp>.ztz"; empty when
// the name has none there.
QString stampOfName(const QString &name);

// Takes the stamp of a new export of `database`: nextStamp of `now` after the one
// the catalog holds and the stamps in `waiting` (of files this site still has to
// send), and stores it before anything is named with it. Throws DbError.
QString takeExportStamp(Connection &db, const QString &database, const QDateTime &now, const QStringList &waiting);

}  // namespace zt
