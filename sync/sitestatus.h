// What `ztreplication status` prints: per database under replication, the changes
// still waiting at this site and the last cycle's time and outcome.
#pragma once

#include "core/db.h"
#include "sync/health.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace zt::sync {

// The last cycle per database, kept in an INI file beside the executable (a cycle
// writes it for each database it walked).
void recordLastCycle(const QString &path, const QStringList &databases, const QDateTime &when, bool ok);
struct LastCycle {
    QString time;     // "yyyy-MM-dd HH:mm:ss", empty when none ran
    QString outcome;  // "ok", "failed", empty when none ran
};
LastCycle readLastCycle(const QString &path, const QString &database);

struct DatabaseStatus {
    QString database;
    qlonglong waiting = 0;   // own rows in its shadow tables, not yet exported
    qlonglong received = 0;  // rows of other sites in its shadow tables, not yet applied
    qlonglong kept = 0;      // rows set aside in kept_ tables (Stop, Start again): sent after the next Start
    int archives = 0;        // transfer archives of its DOVozo database in the work folder
    int quarantined = 0;     // received archives and change files of it waiting in the quarantine folder
    LastCycle last;
    DatabaseHealth health;   // last success, failures in a row, last error (lastcycle.ini)
    bool running = true;     // under replication (else listed for its kept rows only)
};

// Every database under replication, and every stopped one that has kept rows;
// nullopt when the catalog cannot be read. A table that cannot be counted counts 0.
std::optional<QList<DatabaseStatus>> readSiteStatus(Connection &db, qlonglong databaseId,
                                                    const QString &workFolder, const QString &lastCyclePath,
                                                    const QString &quarantineFolder = QString());

// Header line, then one tab-separated line per database (new columns go last, so
// scripts reading by position keep working); the last error comes last (tabs and line
// breaks in it become blanks).
QString formatSiteStatus(const QList<DatabaseStatus> &rows);

}  // namespace zt::sync
