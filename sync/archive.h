// Sent transfer archives kept in the archive folder: the date in their names,
// pruning after 40 days, and copying them back for sending again.
#pragma once

#include <QDate>
#include <QString>
#include <functional>

namespace zt {

// The date a name carries before its last 4 characters, as a transfer archive's
// stamp does ("..._YYYYMMDDhhmmss.ztz"): year from the 18th character from the
// end, month from the 14th, day from the 12th. Invalid when the name is too short
// or those characters do not form a valid date.
QDate archiveNameDate(const QString &name);

// Deletes every archive whose name date lies more than 40 whole days before
// `today`; names without a valid date stay. Failures are ignored.
void pruneArchive(const QString &archiveFolder, const QDate &today);

// Keeps a copy of a sent file in the archive folder (overwriting an older copy),
// logs "Ažuriranje/sređivanje arhive ..." and prunes the archive.
void archiveSentFile(const QString &path, const QString &archiveFolder, const QDate &today,
                     const std::function<void(const QString &)> &log);

// Copies every archive whose name date is on or after `since` into the work folder,
// overwriting files of the same name; how many were copied.
int copyArchivesSince(const QString &archiveFolder, const QString &workFolder, const QDate &since);

}  // namespace zt
