// The export of one database's captured changes: every row this site captured in
// the shadow tables goes into a change file per table (written by the database
// server with "select * into outfile"), the exported rows leave the shadow tables,
// and the run's change files are packed into one transfer archive in the work
// folder, where the exchange finds it.
#pragma once

#include "core/action.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>

namespace zt {

// ---------------------------------------------------------------- names

// What the names of change files and transfer archives are made of.
struct ExportNameParts {
    QString databaseId;     // the site's database id
    QString replicationId;  // Edit1
    QString dovozoId;       // tbl_clients.ztliveid of the database
    QString dovozoDb;       // tbl_clients.livedatabase
    QString build;          // the business database's build number ("" without a row)
};

// The build value when the business database's build cannot be read.
inline const QString kUnreadableBuild = QStringLiteral("14060");

// Local date and time as 14 digits: yyyyMMddHHmmss.
QString exportStamp(const QDateTime &local);
// "rep___" + id + "_" + replication ID + "_" + DOVozo ID + "_" + DOVozo database +
// "_BUILD" + build + "_" + stamp + "$$" + table + ".txt". A "/" or "\" (or NUL) in a
// part becomes "_", so that a name never points into another folder.
QString changeFileName(const ExportNameParts &p, const QString &stamp, const QString &table);
// "DOVOZO_" + id + "_" + replication ID + "_" + DOVozo ID + "_" + DOVozo database +
// "_BUILD" + build + "_" + stamp + ".ztz", parts cleaned the same way.
QString transferArchiveName(const ExportNameParts &p, const QString &stamp);
// A change file of this site as it waits in the work folder until it is packed:
// changeFileName with "izvoz___" for "rep___". Received change files have the
// "rep___" form with this site's own values, so the receiving step would take a
// file of the other form for one of them.
QString outgoingChangeFileName(const ExportNameParts &p, const QString &stamp, const QString &table);
// The name an outgoing change file is packed under (its changeFileName); empty for
// a name that is not an outgoing change file.
QString packedNameOf(const QString &outgoingName);
// A path as the database server is given it: every backslash turned into "/",
// inside double quotes with backslash and double quote escaped.
QString outfileLiteral(const QString &path);

// ---------------------------------------------------------------- export

struct ExportOptions {
    // The local time the names are stamped with (tests fix it); a stamp is still
    // never earlier than a second after the last one used (sync/stamps.h).
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
    // Called after each step of a table's export that leaves a trace (the file
    // written, its record, its rows removed, the archive): tests cut the run there.
    std::function<void(const char *step)> afterStep;
};

struct ExportResult {
    QStringList changeFiles;  // paths of the change files written in this run
    QString archive;          // the transfer archive's path (set when files were written)
    bool archived = false;    // the archive was built and the change files deleted
    // Archives made of change files an earlier export of the database left behind
    // (its archive could not be built), one per stamp, oldest first.
    QStringList leftoverArchives;
    // Failed when a table kept its rows ("rep_sync_id nema ..."), the archive or a
    // leftover one could not be built: the line logged for the last of them.
    ActionResult outcome;
};

// Exports the captured changes of ctx.values.database (already the chosen
// database). Leaves the connection on the database's shadow database. Change files
// an earlier export left (an archive that could not be built) are packed first,
// under their own stamp; while they cannot be, nothing new is exported, so that
// nothing overtakes them. A database id that is none fails it at once. A failing
// session statement, catalog statement, build query, table list or count ends the
// export with a DbError; a table whose export fails is logged
// ("rep_sync_id nema " + table) and keeps its rows. Which file took a table's rows
// is recorded in ztreplication.rep_exported as the rows leave; change files found
// without a record (an export that died before) are deleted, not sent.
ExportResult exportChanges(const ActionContext &ctx, const ExportOptions &options = ExportOptions());

}  // namespace zt
