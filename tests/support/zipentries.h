// Reading a zip archive back in tests: every entry's bare name, content and method.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>
#include <zip.h>

namespace zt::test {

struct ZipEntry {
    QByteArray data;
    int method = -1;  // ZIP_CM_*
};

// name -> entry; empty when the archive cannot be opened.
inline QMap<QString, ZipEntry> zipEntries(const QString &archive) {
    QMap<QString, ZipEntry> out;
    int err = 0;
    zip_t *za = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY, &err);
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, zip_uint64_t(i), 0, &st);
        QByteArray data(qsizetype(st.size), '\0');
        zip_file_t *f = zip_fopen_index(za, zip_uint64_t(i), 0);
        if (f && st.size) zip_fread(f, data.data(), st.size);
        if (f) zip_fclose(f);
        out[QString::fromUtf8(st.name)] = {data, int(st.comp_method)};
    }
    zip_close(za);
    return out;
}

// name -> content only.
inline QMap<QString, QByteArray> zipContents(const QString &archive) {
    QMap<QString, QByteArray> out;
    const auto entries = zipEntries(archive);
    for (auto it = entries.begin(); it != entries.end(); ++it) out[it.key()] = it.value().data;
    return out;
}

}  // namespace zt::test
