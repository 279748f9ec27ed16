/*
 * Splits one upload's change rows into per-site change files, packs each site's files into a zip
 * archive, and later moves those archives into the sites' FTP homes. RouteStage keeps targets, one
 * per site it has written for, each with a build and stamp fixed when the site is first seen, and
 * outputs, one open file per receiver of the current table. beginTable closes the previous table's
 * outputs and maps its columns; addRow writes a row to every output, and addSiteRows writes rows
 * for a single site. finish packs, syncs and renames the archives and writes a manifest;
 * publishRouted then reads that manifest, records each archive in the outbox and renames it into
 * the drop folder.
 */
#include "hub/routing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

namespace zt::hub {

namespace {
const char kManifest[] = "manifest.txt";
// Buffered lines are flushed once they reach 256 KiB.
constexpr qsizetype kWriteBytes = 256 * 1024;

// Column names match case-insensitively; the first match wins, and -1 means absent.
int indexOf(const QStringList &names, const QString &name) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i].compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

// Reopens the file by path and fsyncs it, so the packed bytes are on disk before a rename makes
// the name visible.
bool syncFile(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Writes and empties `bytes`; a short write (a full disk) fails the upload.
void writeAll(QFile &file, QByteArray &bytes) {
    if (bytes.isEmpty()) return;
    if (file.write(bytes) != bytes.size()) throw DbError(0, QStringLiteral("cannot write ") + file.fileName());
    bytes.clear();
}
}  // namespace

// A linear search over all four key fields; an unknown site is appended with its build and next
// stamp taken once, so every file it gets in this upload ends up under one archive name.
int RouteStage::targetIndex(const SiteKey &site) {
    for (size_t i = 0; i < targets_.size(); ++i) {
        const SiteKey &t = targets_[i].site;
        if (t.ztliveid == site.ztliveid && t.replicationid == site.replicationid && t.databaseid == site.databaseid &&
            t.livedatabase == site.livedatabase)
            return int(i);
    }
    targets_.push_back(Target{site, store_.build(site), store_.nextStamp(site), {}});
    return int(targets_.size() - 1);
}


void RouteStage::closeOutputs() {
    for (Output &out : outputs_) {
        writeAll(*out.file, out.pending);
        out.file->close();
    }
    outputs_.clear();
}

void RouteStage::beginTable(const QString &table, const TableLayout &from) {
    // The previous table's outputs are closed first, so only one table's files are open at a time.
    closeOutputs();
    table_ = table;
    for (const SiteKey &site : store_.receivers(origin_, table)) {
        Output out;
        out.target = targetIndex(site);
        // The receiver loads the file into its shadow table by position: write its
        // columns (known from its structure), else the origin's.
        TableLayout to = tableLayout(store_.structure(site, table));
        // When the receiver's structure gives no layout, the origin's is used and each column maps
        // to itself.
        if (!to.ok()) to = from;
        // An origin row holds its n columns, then k key values, then the rep_sync_id at n+k, the
        // action at n+k+1 and the origin id at n+k+2. With origin columns a,b,c and key a, and a
        // receiver with columns a,c,d and key a, columnFrom becomes 0,2,-1, then 3, then -1,5,6.
        const int n = int(from.columns.size()), k = int(from.primaryKey.size());
        // A column the origin lacks gets the receiver's default, as an insert there
        // without it would: NULL loaded into a NOT NULL column becomes '' or 0 instead.
        for (int i = 0; i < to.columns.size(); ++i) {
            out.columnFrom << indexOf(from.columns, to.columns[i]);
            out.fill << (out.columnFrom.last() < 0 ? to.defaults.value(i) : ChangeField());
        }
        for (const QString &c : to.primaryKey) {
            const int at = indexOf(from.primaryKey, c);
            out.columnFrom << (at < 0 ? -1 : n + at);
        }
        out.columnFrom << -1 << n + k + 1 << n + k + 2;   // rep_sync_id given afresh, action, origin id
        // fill is padded with empty entries so it has one entry for each output column.
        out.fill.resize(out.columnFrom.size());
        out.file = openFile(targets_[size_t(out.target)], table);
        // A receiver whose file name is not allowed gets no output, and its rows of this table are
        // not written.
        if (out.file) outputs_.push_back(std::move(out));
    }
}

std::unique_ptr<QFile> RouteStage::openFile(Target &t, const QString &table) {
    const QString name = changeFileName(t.site, t.build, t.stamp, table);
    if (!isSafeFileName(name)) return nullptr;   // IDs that cannot make a file name: never routed
    // The same table appearing again in one upload appends to its file instead of truncating it.
    const bool again = t.files.contains(name);   // the table twice in one upload
    auto file = std::make_unique<QFile>(folder_ + QLatin1Char('/') + name);
    // Unbuffered: the callers write in large pieces of their own.
    if (!file->open(QIODevice::Unbuffered | (again ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate)))
        throw DbError(0, QStringLiteral("cannot write ") + file->fileName());
    if (!again) t.files << name;
    return file;
}

void RouteStage::addSiteRows(const SiteKey &site, const QString &table, const QVector<ChangeRow> &rows) {
    if (rows.isEmpty()) return;
    // Rows for one site go into the same per-table file that openFile names; the file closes when
    // the unique_ptr leaves scope at return.
    const auto file = openFile(targets_[size_t(targetIndex(site))], table);
    if (!file) return;
    QByteArray lines;
    for (const ChangeRow &row : rows) {
        appendChangeLine(lines, row);
        if (lines.size() >= kWriteBytes) writeAll(*file, lines);
    }
    writeAll(*file, lines);
}

QString RouteStage::archiveName(const Target &t) const {
    // Database id 7, stamp 12 and job 345 give PRIJEM_7_12_345.ztz.
    return QStringLiteral("PRIJEM_%1_%2_%3.ztz").arg(t.site.databaseid).arg(t.stamp).arg(job_);
}

QVector<QPair<SiteKey, QString>> RouteStage::archives() const {
    QVector<QPair<SiteKey, QString>> out;
    for (const Target &t : targets_)
        if (!t.files.isEmpty()) out << qMakePair(t.site, archiveName(t));
    return out;
}

void RouteStage::addRow(const ChangeRow &row) {
    static const ChangeField kNull;
    for (Output &out : outputs_) {
        const int n = int(out.columnFrom.size());
        for (int i = 0; i < n; ++i) {
            if (i) out.pending.append('\t');
            const int from = out.columnFrom[i];
            // A source index past the end of the row writes kNull, so a short row is never read
            // out of range.
            appendChangeField(out.pending, from < 0 ? out.fill[i] : from < row.size() ? row[from] : kNull);
        }
        out.pending.append('\n');
        if (out.pending.size() >= kWriteBytes) writeAll(*out.file, out.pending);
    }
}

bool RouteStage::finish(QString &error) {
    // Open outputs are flushed and closed before packing, so each change file is complete.
    closeOutputs();
    QFile manifest(folder_ + QLatin1Char('/') + QLatin1String(kManifest));
    if (!manifest.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = QStringLiteral("cannot write the manifest");
        return false;
    }
    for (const Target &t : targets_) {
        if (t.files.isEmpty()) continue;   // only rows of names that cannot be files
        const QString name = archiveName(t);
        const QString path = folder_ + QLatin1Char('/') + name;
        // The archive is built under .part and renamed only after a sync, so the final name never
        // refers to a half-written archive; a .part left by an earlier try is removed first.
        const QString part = path + QStringLiteral(".part");
        QFile::remove(part);
        QElapsedTimer clock;
        clock.start();
        int zerr = 0;
        zip_t *z = zip_open(QFile::encodeName(part).constData(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
        if (!z) {
            error = QStringLiteral("cannot create %1").arg(part);
            return false;
        }
        for (const QString &file : t.files) {
            zip_source_t *src =
                zip_source_file(z, QFile::encodeName(folder_ + QLatin1Char('/') + file).constData(), 0, -1);
            const QByteArray entry = file.toUtf8();
            // ZIP_FL_OVERWRITE replaces an entry of the same name instead of failing; when
            // zip_file_add fails, the source is freed here before the archive is discarded.
            const zip_int64_t at = src ? zip_file_add(z, entry.constData(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
            if (at < 0) {
                if (src) zip_source_free(src);
                zip_discard(z);
                error = QStringLiteral("cannot pack %1").arg(file);
                return false;
            }
            zip_set_file_compression(z, zip_uint64_t(at), ZIP_CM_DEFLATE, zip_uint32_t(zipLevel_));
        }
        // zip_close is where the files are read and compressed, so errors with them show up here;
        // on failure the handle is still open and is discarded.
        if (zip_close(z) != 0) {
            error = QStringLiteral("cannot pack %1: %2").arg(name, QString::fromUtf8(zip_strerror(z)));
            zip_discard(z);
            return false;
        }
        packNs_ += clock.nsecsElapsed();
        clock.restart();
        const bool synced = syncFile(part);
        syncNs_ += clock.nsecsElapsed();
        if (!synced || ::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
            error = QStringLiteral("cannot store %1").arg(name);
            return false;
        }
        // Staged change files are removed only after their archive is in place under its final
        // name.
        for (const QString &file : t.files) QFile::remove(folder_ + QLatin1Char('/') + file);
        // Each manifest line holds the archive name and then the four site key fields, the five
        // fields publishRouted expects.
        ChangeRow line{name.toUtf8(), t.site.ztliveid.toUtf8(), t.site.replicationid.toUtf8(),
                       QByteArray::number(t.site.databaseid), t.site.livedatabase.toUtf8()};
        manifest.write(changeLine(line));
    }
    manifest.close();
    QElapsedTimer clock;
    clock.start();
    // The manifest is synced last, after every archive, and a line is written only once its
    // archive is renamed, so the manifest lists only stored archives.
    const bool synced = syncFile(manifest.fileName());
    syncNs_ += clock.nsecsElapsed();
    if (!synced) {
        error = QStringLiteral("cannot store the manifest");
        return false;
    }
    return true;
}

void publishRouted(DataStore &store, const QString &folder, const DataFolders &folders, qint64 job) {
    QFile manifest(folder + QLatin1Char('/') + QLatin1String(kManifest));
    if (!manifest.open(QIODevice::ReadOnly)) return;   // nothing was routed
    QVector<ChangeRow> rows;
    // Every row is kept; the callback answers false for a row that lacks the five fields finish
    // writes.
    ChangeRowReader reader(4096, [&](const ChangeRow &row) {
        rows << row;
        return row.size() == 5;
    });
    // Reads at most 16 MiB of the manifest.
    const QByteArray text = manifest.read(16 << 20);
    if (!reader.feed(text.constData(), text.size()) || !reader.finish())
        throw DbError(0, QStringLiteral("damaged manifest in ") + folder);
    for (const ChangeRow &row : rows) {
        const QString name = QString::fromUtf8(row[0].value_or(QByteArray()));
        // A name not allowed as a file is neither listed in the outbox nor moved.
        if (!isSafeFileName(name)) continue;
        const SiteKey site{QString::fromUtf8(row[1].value_or(QByteArray())), QString::fromUtf8(row[2].value_or(QByteArray())),
                           row[3].value_or(QByteArray()).toUInt(), QString::fromUtf8(row[4].value_or(QByteArray()))};
        // Listed first: a file in the FTP home is never without its owner.
        store.addOutbox(name, site, job);
        const QString staged = folder + QLatin1Char('/') + name;
        if (!QFileInfo::exists(staged)) continue;   // published before a crash
        QString error;
        // The drop folder of a replication id is created when it is first needed.
        if (!folders.ensureDrop(site.replicationid, error)) throw DbError(0, error);
        const QString to = folders.dropOf(site.replicationid) + QLatin1Char('/') + name;
        // rename only moves within one file system, so the drop folder must share the staging
        // folder's file system; a failure throws with the outbox entry already made and the staged
        // file still present.
        if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(to).constData()) != 0)
            throw DbError(0, QStringLiteral("cannot move %1 into the FTP home").arg(name));
    }
}

}  // namespace zt::hub
