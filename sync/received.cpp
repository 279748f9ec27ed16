/*
 * Checks names that come from the replication server or from inside received archives, and
 * extracts received zip archives into the work folder. `receivedNameProblem` is the single gate
 * for both server-listed names and zip entry names, and `printableName` makes refused names safe
 * to log. `extractZip` never writes outside the destination folder and never writes through an
 * existing file, and stops once the unpacked total passes its bound. `unpackStream` hands packed
 * streams to the stream unpacker and turns only an open failure into an exception.
 */
#include "sync/received.h"

#include "core/guard.h"
#include "sync/packedstream.h"
#include "sync/zipentry.h"

#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace zt {

// Checks run in a fixed order and the first failure is returned. For example, "a..b" passes the
// length and character checks but is refused for its "..", and "." or ".hidden" is refused for its
// leading dot.
QString receivedNameProblem(const QString &name) {
    if (name.isEmpty()) return QStringLiteral("prazno ime");
    // The length is counted in UTF-8 bytes, not characters, so a name of 128 two-byte characters
    // (256 bytes) is refused.
    if (name.toUtf8().size() > kMaxReceivedName) return QStringLiteral("predugačko ime");
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return QStringLiteral("kontrolni znak u imenu");
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) return QStringLiteral("putanja u imenu");
    if (name.contains(QLatin1String(".."))) return QStringLiteral("\"..\" u imenu");
    if (name.startsWith(QLatin1Char('.'))) return QStringLiteral("ime počinje tačkom");
    return QString();
}

QString printableName(const QString &name) {
    QString out = name;
    for (QChar &c : out)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    return out;
}

namespace {
struct ZipCloser {
    void operator()(zip_t *z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t *f) const { zip_fclose(f); }
};
}  // namespace

// Entries are written one after another. An entry whose read fails part way is removed and
// skipped. Passing `maxTotal` removes the current entry and returns at once with `error` set,
// leaving entries already written in place.
ZipExtract extractZip(const QString &path, const QString &destFolder, const LineLog &log, qint64 maxTotal) {
    ZipExtract res;
    int err = 0;
    const QByteArray p = QFile::encodeName(path);
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(p.constData(), ZIP_RDONLY, &err));
    if (!z) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        res.error = QString::fromUtf8(zip_error_strerror(&e));
        zip_error_fini(&e);
        return res;
    }
    qint64 total = 0;
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const QString name = zipEntryName(z.get(), zip_uint64_t(i));
        QString problem = receivedNameProblem(name);
        if (problem.isEmpty() && zipEntryIsLink(z.get(), zip_uint64_t(i))) problem = QStringLiteral("veza (link)");
        if (!problem.isEmpty()) {
            if (log) log(QStringLiteral("Preskačem fajl sa nedozvoljenim imenom: ") + printableName(name) +
                         QStringLiteral(" (") + problem + QStringLiteral(")"));
            continue;
        }
        const QByteArray target = QFile::encodeName(destFolder + name);
        // O_EXCL: an existing file (or link) of that name is never written through.
        const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // When the target exists already, or cannot be created for any other reason, the entry is
        // skipped without a log line and does not count as extracted.
        if (fd < 0) continue;
        std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z.get(), zip_uint64_t(i), 0));
        bool ok = in != nullptr;
        char buf[65536];
        while (ok) {
            const zip_int64_t got = zip_fread(in.get(), buf, sizeof buf);
            if (got == 0) break;
            if (got < 0) {
                ok = false;
                break;
            }
            total += got;
            // `total` runs over all entries, not per entry, so the bound applies to the whole
            // archive.
            if (total > maxTotal) {
                res.error = QStringLiteral("Arhiva prelazi dozvoljenu veličinu: ") + printableName(name);
                ok = false;
                break;
            }
            for (zip_int64_t done = 0; ok && done < got;) {
                const ssize_t w = ::write(fd, buf + done, size_t(got - done));
                if (w <= 0) ok = false;
                else done += w;
            }
        }
        ::close(fd);
        if (!ok) {
            ::unlink(target.constData());
            // Only the size bound sets `error`, so a plain read or write failure moves on to the
            // next entry.
            if (!res.error.isEmpty()) return res;
            continue;
        }
        ++res.extracted;
    }
    return res;
}

void unpackStream(const QString &path, const QString &destFolder, const LineLog &log) {
    bool opened = false;
    // Entry names are UTF-8, as the server writes them; on this system that is
    // also how the file names are stored, so they pass through as bytes.
    unpackPackedFile(
        QFile::encodeName(path).toStdString(), QFile::encodeName(destFolder).toStdString(),
        [&log](const std::string &name) {
            if (log) log(QStringLiteral("Preskačem fajl sa nedozvoljenim imenom: ") + QString::fromStdString(name));
        },
        &opened);
    // Damage inside the stream is not reported: what was written stays.
    if (!opened) throw Failure(QStringLiteral("Cannot open file \"%1\".").arg(path));
}

}  // namespace zt
