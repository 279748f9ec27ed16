// Unpacking a received archive as one step: every change file of the archive is
// written under a temporary name, checked (complete, CRC, every line as wide as
// its shadow table) and synced to disk, and only when all of them passed are they
// renamed into place. A failure leaves no file of the archive behind, so the
// archive can stay on the server and come again; a kill leaves only temporary
// names, which the next run removes.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace zt {

// Temporary names in the work folder start with this: no mask of the program
// (transfer archives, change files, status) ever matches them.
inline const QString kUnpackTempPrefix = QStringLiteral(".zt-prijem-");

// Most entries one received archive may hold.
constexpr int kMaxArchiveEntries = 10000;

struct UnpackTarget {
    QString workFolder;      // ends with "/"
    QString changeFileMask;  // the received change files of this database
    // Field count of the shadow table a change file of `table` loads into; nothing
    // when this site does not receive the table (its file is dropped).
    std::function<std::optional<int>(const QString &table)> fields;
    // Called at named moments ("entry", "renaming"); tests throw from it to stand
    // for a kill at that moment.
    std::function<void(const char *point)> fault;
};

enum class UnpackFailure {
    None,
    Content,   // the archive itself: damaged, odd entries, wrong rows (counted towards quarantine)
    Local,     // this machine: a file that cannot be written or renamed
    DiskFull,  // this machine: no space left
};

struct UnpackResult {
    UnpackFailure failure = UnpackFailure::None;
    QString reason;       // why, in the log's words
    QStringList placed;   // change files put into the work folder
    QStringList junk;     // entries that are not change files of this database (not written)
    int dropped = 0;      // change files of tables this site does not receive (not written)
    bool ok() const { return failure == UnpackFailure::None; }
};

// A zip archive of change files (names flagged UTF-8 read as UTF-8, others in the
// ANSI code page, as the writers of such archives store them).
UnpackResult unpackZipArchive(const QString &path, const UnpackTarget &target);
// A packed stream (entry names UTF-8).
UnpackResult unpackPackedArchive(const QString &path, const UnpackTarget &target);

// Removes what a killed unpacking or download left under temporary names; how many.
int removeUnpackLeftovers(const QString &workFolder);

}  // namespace zt
