// The zip writer of transfer archives: deflate level 9, entries under bare names,
// add or replace into an archive of the same name.
#pragma once

#include <QString>
#include <QStringList>

namespace zt {

// An archive being built is named with this prefix before its own name, outside
// the upload mask "DOVOZO_*.ztz*", and renamed when complete.
inline const QString kUnfinishedArchivePrefix = QStringLiteral(".zt-pakovanje-");

// Packs `files` into the zip at `archivePath` (created when missing; an existing
// archive keeps its other entries and an entry of the same bare name is replaced).
// All or nothing: the number of files packed, 0 when the archive could not be
// written (an archive that existed is then left as it was). The archive appears
// under its name only once it is complete and on disk.
int packFiles(const QString &archivePath, const QStringList &files);
// The same with each file stored under the name of the same place in `entryNames`
// (a bare name; the file's own name where it is empty or missing).
int packFiles(const QString &archivePath, const QStringList &files, const QStringList &entryNames);

// Where `archivePath` is built before it is renamed into place.
QString unfinishedArchivePath(const QString &archivePath);
// Removes archives a killed packing left unfinished in `folder`; how many.
int removeUnfinishedArchives(const QString &folder);

}  // namespace zt
