#include "sync/transferzip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

namespace zt {

namespace {
bool syncPath(const QByteArray &path, int flags) {
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Adds `files` to the zip at `path` (created when missing). libzip writes the
// result to "<path>.XXXXXX" and renames it over `path` in zip_close.
bool addToZip(const QString &path, const QStringList &files, const QStringList &entryNames) {
    int err = 0;
    zip_t *za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE, &err);
    if (!za) return false;
    for (int i = 0; i < files.size(); ++i) {
        const QString &file = files[i];
        zip_source_t *src = zip_source_file(za, QFile::encodeName(file).constData(), 0, -1);
        if (!src) {
            zip_discard(za);
            return false;
        }
        // Names are stored as they are on this system (UTF-8), without a folder.
        const QString entry = entryNames.value(i);
        const QByteArray name = (entry.isEmpty() ? QFileInfo(file).fileName() : QFileInfo(entry).fileName()).toUtf8();
        const zip_int64_t index = zip_file_add(za, name.constData(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            zip_discard(za);
            return false;
        }
        if (zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 9) != 0) {
            zip_discard(za);
            return false;
        }
    }
    // Every read and write happens here; on failure the old file stays intact.
    if (zip_close(za) != 0) {
        zip_discard(za);
        return false;
    }
    return true;
}
}  // namespace

QString unfinishedArchivePath(const QString &archivePath) {
    const QFileInfo fi(archivePath);
    return fi.path() + QLatin1Char('/') + kUnfinishedArchivePrefix + fi.fileName();
}

int removeUnfinishedArchives(const QString &folder) {
    int removed = 0;
    QDir dir(folder);
    // Ours, and libzip's temporary files beside an archive built in place by
    // earlier versions ("DOVOZO_….ztz.XXXXXX"), which the upload mask took.
    static const QRegularExpression libzipTemp(QStringLiteral("^DOVOZO_.*\\.ztz\\.[A-Za-z0-9]{6}$"));
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &n : names)
        if ((n.startsWith(kUnfinishedArchivePrefix) || libzipTemp.match(n).hasMatch()) && dir.remove(n)) ++removed;
    return removed;
}

int packFiles(const QString &archivePath, const QStringList &files) { return packFiles(archivePath, files, {}); }

int packFiles(const QString &archivePath, const QStringList &files, const QStringList &entryNames) {
    if (files.isEmpty()) return 0;
    const QString folder = QFileInfo(archivePath).path();
    removeUnfinishedArchives(folder);
    // Built under a name the upload mask does not take, and renamed once complete:
    // a packing cut short never leaves a partial archive that would be sent.
    const QString building = unfinishedArchivePath(archivePath);
    if (QFile::exists(archivePath) && !QFile::copy(archivePath, building)) return 0;
    if (!addToZip(building, files, entryNames) || !syncPath(QFile::encodeName(building), O_RDONLY) ||
        ::rename(QFile::encodeName(building).constData(), QFile::encodeName(archivePath).constData()) != 0) {
        QFile::remove(building);
        return 0;
    }
    syncPath(QFile::encodeName(folder), O_RDONLY | O_DIRECTORY);
    return int(files.size());
}

}  // namespace zt
