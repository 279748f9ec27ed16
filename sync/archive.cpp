/*
 * Archive helpers built on plain QFile calls. archiveNameDate reads fixed positions counted from
 * the end of the name, and both pruneArchive and copyArchivesSince list the folder and filter by
 * that date. archiveSentFile copies a file in and then prunes.
 */
#include "sync/archive.h"

#include "sync/folders.h"

#include <QFile>
#include <QFileInfo>

namespace zt {

namespace {

constexpr qint64 kKeepDays = 40;

// Returns -1 when any character is not an ASCII digit, so a non-numeric field is told apart from a
// zero one.
int digits(const QString &s) {
    for (QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
    return s.toInt();
}

// Copy with overwrite (QFile::copy itself never overwrites).
bool copyOver(const QString &from, const QString &to) {
    if (QFileInfo(to).isDir()) return false;
    QFile::remove(to);
    return QFile::copy(from, to);
}

QString withSlash(QString path) {
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    return path;
}

}  // namespace

QDate archiveNameDate(const QString &name) {
    const int last = name.size() - 1;
    // An 18-character name, the 14-digit stamp plus ".ztz", has last 17 and reads its year from
    // index 0; shorter names cannot hold a stamp.
    if (last < 17) return QDate();
    const int y = digits(name.mid(last - 17, 4));
    const int m = digits(name.mid(last - 13, 2));
    const int d = digits(name.mid(last - 11, 2));
    if (y < 1 || m < 0 || d < 0) return QDate();
    return QDate(y, m, d);  // invalid for a month or day out of range
}

void pruneArchive(const QString &archiveFolder, const QDate &today) {
    const QString folder = withSlash(archiveFolder);
    for (const QString &name : listFiles(folder + QStringLiteral("*.*"))) {
        if (name.size() <= 5) continue;
        const QDate date = archiveNameDate(name);
        // Dates on or after today are skipped, so the age below is positive; an archive exactly 40
        // days old stays, and one 41 days old is removed.
        if (!date.isValid() || date >= today) continue;
        if (date.daysTo(today) > kKeepDays && !QFileInfo(folder + name).isDir()) QFile::remove(folder + name);
    }
}

void archiveSentFile(const QString &path, const QString &archiveFolder, const QDate &today,
                     const std::function<void(const QString &)> &log) {
    copyOver(path, withSlash(archiveFolder) + QFileInfo(path).fileName());
    log(QStringLiteral("Ažuriranje/sređivanje arhive ..."));
    pruneArchive(archiveFolder, today);
}

int copyArchivesSince(const QString &archiveFolder, const QString &workFolder, const QDate &since) {
    const QString from = withSlash(archiveFolder), to = withSlash(workFolder);
    int copied = 0;
    for (const QString &name : listFiles(from + QStringLiteral("*.*"))) {
        const QDate date = archiveNameDate(name);
        if (!date.isValid() || since > date) continue;
        if (!QFileInfo(from + name).isFile()) continue;
        if (copyOver(from + name, to + name)) ++copied;
    }
    return copied;
}

}  // namespace zt
