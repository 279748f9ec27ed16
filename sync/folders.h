// The work folder and the archive folder of the synchronisation cycle, the check
// that both can be written, the sorted listing by mask and reading a file as text.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace zt {

// Set when the last folder function found option l set to 1 (the "/tmp/" form).
// Paths on this system always use forward slashes, so readers need not turn them
// back into another form; the flag only tells which form the folders are in.
bool folderModeFlag();

// The work folder (exeDir + "/ztrep/", or `tmpRoot` with option l set to 1) and the
// archive folder (exeDir + "/arch/", or tmpRoot + "arch/"). The executable's
// folders are created whenever missing, failures ignored; in the "/tmp/" form the
// work folder itself is not created, the archive folder is. Both set the flag.
QString workFolderFor(const QString &exeDir, const QString &commandLine,
                      const QString &tmpRoot = QStringLiteral("/tmp/"));
QString archiveFolderFor(const QString &exeDir, const QString &commandLine,
                         const QString &tmpRoot = QStringLiteral("/tmp/"));
// The quarantine folder "karantin/" beside the archive folder (exeDir + "/karantin/",
// or tmpRoot + "karantin/"): received archives and change files that failed the same
// way on several cycles wait there for an operator. Created when missing.
QString quarantineFolderFor(const QString &archiveFolder);
// The same path, without creating the folder (for reading what waits there).
QString quarantineFolderPath(const QString &archiveFolder);
// The same for the running program (appEnv().exeDir and the process's command line).
QString workFolder();
QString archiveFolder();

// The write test of one folder with "ztreptest.txt": an old one is deleted (one
// that is read-only cannot be), a new one written and deleted again.
bool folderWritable(const QString &folder);
// Work folder first, then the archive folder; the first that fails is logged and
// ends the check.
bool checkFolders(const std::function<void(const QString &)> &log);

// Whether `name` matches the Windows-style `mask`: "*" any text, "?" one
// character, "*." and ".*"/".?" as a directory listing reads them ("*.*" matches
// every name, also one without a dot); letters in either case.
bool maskMatches(const QString &mask, const QString &name);
// Names (without folder) of every entry in the mask's folder that matches the mask
// (hidden entries, folders, "." and ".." included), ordered by name comparing UTF-16
// code units, so capitals come before small letters.
QStringList listFiles(const QString &maskWithFolder);

// The whole file as text: a UTF-8 or UTF-16 byte-order mark decides the decoding
// (the mark left out), otherwise the ANSI code page. Throws zt::Failure when the
// file cannot be read.
QString fileToString(const QString &path);

}  // namespace zt
