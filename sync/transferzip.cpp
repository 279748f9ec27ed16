#include "sync/transferzip.h"

#include <QFile>
#include <QFileInfo>
#include <zip.h>

namespace zt {

int packFiles(const QString &archivePath, const QStringList &files) { return packFiles(archivePath, files, {}); }

int packFiles(const QString &archivePath, const QStringList &files, const QStringList &entryNames) {
    if (files.isEmpty()) return 0;
    int err = 0;
    zip_t *za = zip_open(QFile::encodeName(archivePath).constData(), ZIP_CREATE, &err);
    if (!za) return 0;
    for (int i = 0; i < files.size(); ++i) {
        const QString &path = files[i];
        zip_source_t *src = zip_source_file(za, QFile::encodeName(path).constData(), 0, -1);
        if (!src) {
            zip_discard(za);
            return 0;
        }
        // Names are stored as they are on this system (UTF-8), without a folder.
        const QString entry = entryNames.value(i);
        const QByteArray name = (entry.isEmpty() ? QFileInfo(path).fileName() : QFileInfo(entry).fileName()).toUtf8();
        const zip_int64_t index = zip_file_add(za, name.constData(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            zip_discard(za);
            return 0;
        }
        if (zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 9) != 0) {
            zip_discard(za);
            return 0;
        }
    }
    // Every read and write happens here; on failure the old archive stays intact.
    if (zip_close(za) != 0) {
        zip_discard(za);
        return 0;
    }
    return int(files.size());
}

}  // namespace zt
