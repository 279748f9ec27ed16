// "inprijem": one packed stream for the site with every row of the central copy of
// each of its ticked receive tables, as insert rows in the site's change-file names
// and layout. Rows are streamed from the server into a text file per table and
// compressed from there, so neither a table nor the stream is held in memory.
#include "hub/datacommands.h"
#include "hub/datastore.h"
#include "hub/tenantdb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <fcntl.h>
#include <mysql.h>
#include <unistd.h>
#include <zlib.h>

namespace zt::hub {

namespace {

void putInt32(QFile &f, qint32 v) {
    const unsigned char b[4] = {uchar(v), uchar(v >> 8), uchar(v >> 16), uchar(v >> 24)};
    f.write(reinterpret_cast<const char *>(b), 4);
}

// The packed stream, written entry by entry; the count is set at the end.
class PackedFileWriter {
public:
    bool open(const QString &path) {
        out_.setFileName(path);
        if (!out_.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        putInt32(out_, 0);
        return true;
    }
    bool add(const QString &name, const QString &source) {
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly) || in.size() > 0x7fffffff) return false;
        const QByteArray bare = name.toUtf8();
        putInt32(out_, qint32(bare.size()));
        out_.write(bare);
        putInt32(out_, qint32(in.size()));
        z_stream z{};
        if (deflateInit(&z, 9) != Z_OK) return false;
        QByteArray inBuf(1 << 16, Qt::Uninitialized), outBuf(1 << 16, Qt::Uninitialized);
        int flush = Z_NO_FLUSH;
        bool ok = true;
        do {
            const qint64 got = in.read(inBuf.data(), inBuf.size());
            if (got < 0) {
                ok = false;
                break;
            }
            flush = in.atEnd() || got == 0 ? Z_FINISH : Z_NO_FLUSH;
            z.next_in = reinterpret_cast<Bytef *>(inBuf.data());
            z.avail_in = uInt(got);
            do {
                z.next_out = reinterpret_cast<Bytef *>(outBuf.data());
                z.avail_out = uInt(outBuf.size());
                deflate(&z, flush);
                if (out_.write(outBuf.constData(), outBuf.size() - z.avail_out) < 0) ok = false;
            } while (z.avail_out == 0);
        } while (ok && flush != Z_FINISH);
        deflateEnd(&z);
        ++count_;
        return ok;
    }
    bool finish() {
        if (!out_.seek(0)) return false;
        putInt32(out_, count_);
        out_.flush();
        const bool synced = ::fsync(out_.handle()) == 0;
        out_.close();
        return synced && out_.error() == QFile::NoError;
    }

private:
    QFile out_;
    qint32 count_ = 0;
};

// Rows of `sql` one at a time, straight from the server (nothing buffered).
void streamRows(Connection &db, const QString &sql, const std::function<void(const ChangeRow &)> &onRow) {
    const QByteArray text = sql.toUtf8();
    MYSQL *h = db.handle();
    if (mysql_real_query(h, text.constData(), text.size()) != 0)
        throw DbError(mysql_errno(h), QString::fromUtf8(mysql_error(h)), sql);
    MYSQL_RES *res = mysql_use_result(h);
    if (!res) throw DbError(mysql_errno(h), QString::fromUtf8(mysql_error(h)), sql);
    const unsigned n = mysql_num_fields(res);
    ChangeRow row(static_cast<int>(n));
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
        const unsigned long *len = mysql_fetch_lengths(res);
        for (unsigned i = 0; i < n; ++i)
            row[int(i)] = r[i] ? ChangeField(QByteArray(r[i], int(len[i]))) : ChangeField();
        onRow(row);
    }
    const unsigned err = mysql_errno(h);
    mysql_free_result(res);
    if (err) throw DbError(err, QString::fromUtf8(mysql_error(h)), sql);
}

}  // namespace

void initialReceive(Request &r) {
    r.logIds = QStringLiteral("ztliveid=%1 replicationid=%2 databaseid=%3 livedatabase=%4")
                   .arg(r.args[0], r.args[1], r.args[2], r.args[3]);
    const auto id = parseDatabaseId(r.args[2]);
    const DataFolders folders = dataFolders(r.hub.config());
    bool answered = false;
    auto fail = [&](const QString &why) {
        if (!answered) r.reply(QStringLiteral("ERR"));
        r.outcome = QStringLiteral("ERR ") + why;
    };
    if (!id || !isPlainIdentifier(r.args[3]) || r.args[0].isEmpty() || r.args[1].isEmpty())
        return fail(QStringLiteral("malformed request"));
    const SiteKey site{r.args[0], r.args[1], *id, r.args[3]};
    const QString unbound = siteMayAct(r, site.ztliveid, site.replicationid, site.databaseid);
    if (!unbound.isEmpty()) return fail(unbound);
    if (!folders.ok()) return fail(QStringLiteral("no ftp_home"));
    DataStore store(r.catalog().db());
    if (!store.siteKnown(site)) return fail(QStringLiteral("no such site"));
    SiteLease lease(r.catalog().db(), site, r.hub.config().data.siteLockSec);
    if (!lease.acquire(std::min(30000, r.hub.config().channel.idleTimeoutMs / 2)))
        return fail(QStringLiteral("site busy"));

    // The site waits 30 s for the answer: a large central copy takes longer to write,
    // so the answer comes first and the stream is listed for the site once complete
    // (a later cycle of the site fetches it). Failures from here on are logged only.
    auto central = openCentral(r, site);   // the DOVozo database must be the site's
    r.reply(QStringLiteral("OK"));
    answered = true;
    const qint64 job = store.newJob(site, QStringLiteral("inprijem"));
    const QString folder = folders.work + QLatin1Char('/') + QString::number(job);
    QDir().mkpath(folder);
    const QString build = store.build(site);
    QString stamp = store.nextStamp(site);
    if (!isSafeFileName(changeFileName(site, build, stamp, QStringLiteral("t"))))
        return fail(QStringLiteral("IDs that cannot make a file name"));
    const QString name = QStringLiteral("PRIJEM_%1_%2_%3.zip").arg(site.databaseid).arg(stamp).arg(job);
    PackedFileWriter packed;
    if (!packed.open(folder + QLatin1Char('/') + name)) return fail(QStringLiteral("cannot write the stream"));
    const qint64 maxEntry = r.hub.config().data.maxEntryBytes;
    qint64 rows = 0;
    int entries = 0;
    for (const QString &table : store.receiveTables(site)) {
        const QStringList have = centralColumns(*central, table);
        if (have.isEmpty()) continue;   // nothing of this table reached the hub yet
        TableLayout layout = tableLayout(store.structure(site, table));
        if (!layout.ok()) {
            layout.table = table;
            layout.columns = have;
            layout.primaryKey = centralColumns(*central, table, true);
        }
        // The site's columns from the central table (NULL where it has none), then
        // the key again for the rep_old_ columns.
        QStringList select;
        for (const QString &c : layout.columns)
            select << (have.contains(c, Qt::CaseInsensitive) ? quoteName(c) : QStringLiteral("NULL"));
        for (const QString &c : layout.primaryKey)
            select << (have.contains(c, Qt::CaseInsensitive) ? quoteName(c) : QStringLiteral("NULL"));
        // Rows from the hub carry database id 0, which no site has, so the site
        // applies them as received and never sends them back.
        const ChangeRow tail{ChangeField(), QByteArray("I"), QByteArray("0")};
        QFile text;
        auto openPart = [&] {
            text.setFileName(folder + QLatin1Char('/') + changeFileName(site, build, stamp, table));
            if (!text.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw DbError(0, QStringLiteral("cannot write ") + text.fileName());
        };
        auto closePart = [&] {
            text.close();
            if (!packed.add(QFileInfo(text.fileName()).fileName(), text.fileName()))
                throw DbError(0, QStringLiteral("cannot pack ") + text.fileName());
            QFile::remove(text.fileName());
            ++entries;
        };
        openPart();
        streamRows(*central, QStringLiteral("SELECT ") + select.join(QLatin1Char(',')) + QStringLiteral(" FROM ") +
                                 quoteName(table),
                   [&](const ChangeRow &row) {
                       const QByteArray line = changeLine(row + tail);
                       if (text.size() + line.size() > maxEntry && text.size() > 0) {
                           // Entries have a 32-bit size: go on in a later-named file.
                           closePart();
                           stamp = store.nextStamp(site);
                           openPart();
                       }
                       text.write(line);
                       ++rows;
                   });
        closePart();
    }
    if (!packed.finish()) return fail(QStringLiteral("cannot write the stream"));
    QString dropError;
    if (!folders.ensureDrop(site.replicationid, dropError)) return fail(dropError);
    store.addOutbox(name, site, job);
    if (::rename(QFile::encodeName(folder + QLatin1Char('/') + name).constData(),
                 QFile::encodeName(folders.dropOf(site.replicationid) + QLatin1Char('/') + name).constData()) != 0) {
        store.removeOutbox(name);
        return fail(QStringLiteral("cannot move the stream into the FTP home"));
    }
    QDir(folder).removeRecursively();
    store.finishJob(job, QStringLiteral("done"), rows);
    r.outcome = QStringLiteral("OK %1 rows in %2 files").arg(rows).arg(entries);
}

}  // namespace zt::hub
