// The pre-flight check (`ztreplication doctor [DATABASE]`): what replication needs
// from the local database server, the folders, the replication server and its FTP
// account, one line per check, each either ok or what to do.
#pragma once

#include "core/action.h"
#include "core/db.h"
#include "sync/ftp.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace zt::doctor {

struct Check {
    QString name;
    bool ok = false;
    QString detail;  // ok: what was found; else what to do
};

// "ok    name: detail" or "FAIL  name: detail".
QString formatCheck(const Check &c);
bool allPassed(const QList<Check> &checks);

// ---- the judgements, apart from where their facts come from ----

// Privileges the statements need, from the account's global ones and those it holds
// on every database concerned (names as the server lists them, e.g. "LOCK TABLES").
Check privilegesCheck(const QStringList &global, const QStringList &onDatabases, const QString &account);
// Creating triggers while the binary log is on needs SUPER or
// log_bin_trust_function_creators.
Check binaryLogCheck(bool logBin, bool trustCreators, bool hasSuper);
// `secureFilePriv` as the server reports @@secure_file_priv (invalid: NULL, which
// MariaDB shows when unset, any folder; MySQL when outfiles are off).
Check secureFilePrivCheck(const QVariant &secureFilePriv, const QString &workFolder, bool mariadb);
Check localInfileCheck(bool on);
Check freeSpaceCheck(const QString &what, const QString &folder, qint64 available, qint64 needed);
// `offsetSec`: the server's clock minus ours.
Check clockCheck(qint64 offsetSec, qint64 toleranceSec);

// ---- the run ----

struct Setup {
    DbParams local;              // the configured local account (host, port, user, password)
    QString workFolder;          // ends with "/"
    QString archiveFolder;
    QStringList databases;       // DATABASE; empty: those under replication in the catalog
    RequestOpener openRequest;   // the configured route to the replication server; null: skipped
    FtpSettings ftp;             // empty host: skipped
    qint64 minFreeBytes = qint64(256) << 20;
    qint64 clockToleranceSec = 60;
};

// Every check, in order. Never throws.
QList<Check> run(const Setup &setup);

// The replication server: reachable through the route, and answering "OK".
Check serverCheck(const RequestOpener &openRequest);
// The FTP login; on success the clock is read from the server's time of a probe file
// it stores and removes again.
QList<Check> ftpChecks(const FtpSettings &ftp, qint64 clockToleranceSec);

}  // namespace zt::doctor
