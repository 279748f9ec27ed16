#include "sync/export.h"

#include "core/session.h"
#include "sync/folders.h"
#include "sync/stamps.h"
#include "sync/transferzip.h"

#include <QFile>
#include <QMap>
#include <algorithm>

namespace zt {

// ---------------------------------------------------------------- names

namespace {
QString namePart(QString part) {
    for (QChar &c : part)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QChar(0)) c = QLatin1Char('_');
    return part;
}

QString middle(const ExportNameParts &p, const QString &stamp) {
    return namePart(p.databaseId) + QLatin1Char('_') + namePart(p.replicationId) + QLatin1Char('_') +
           namePart(p.dovozoId) + QLatin1Char('_') + namePart(p.dovozoDb) + QStringLiteral("_BUILD") +
           namePart(p.build) + QLatin1Char('_') + stamp;
}
}  // namespace

QString exportStamp(const QDateTime &local) { return local.toString(QStringLiteral("yyyyMMddHHmmss")); }

QString changeFileName(const ExportNameParts &p, const QString &stamp, const QString &table) {
    return QStringLiteral("rep___") + middle(p, stamp) + QStringLiteral("$$") + namePart(table) +
           QStringLiteral(".txt");
}

QString transferArchiveName(const ExportNameParts &p, const QString &stamp) {
    return QStringLiteral("DOVOZO_") + middle(p, stamp) + QStringLiteral(".ztz");
}

namespace {
const QString kOutgoing = QStringLiteral("izvoz___");
const QString kPacked = QStringLiteral("rep___");
}  // namespace

QString outgoingChangeFileName(const ExportNameParts &p, const QString &stamp, const QString &table) {
    return kOutgoing + changeFileName(p, stamp, table).mid(kPacked.size());
}

QString packedNameOf(const QString &outgoingName) {
    if (!outgoingName.startsWith(kOutgoing)) return QString();
    return kPacked + outgoingName.mid(kOutgoing.size());
}

QString outfileLiteral(const QString &path) {
    QString out = QStringLiteral("\"");
    for (QChar c : path) {
        if (c == QLatin1Char('\\'))
            out += QLatin1Char('/');
        else if (c == QLatin1Char('"'))
            out += QStringLiteral("\\\"");
        else if (c == QChar(0))
            out += QStringLiteral("\\0");
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

// ---------------------------------------------------------------- export

namespace {

const QString kUnlock = QStringLiteral("unlock tables");

// First column of the first row as text; "" when there is no row.
QString buildValue(const DbResult &r) {
    if (r.empty()) return QString();
    if (r.columnCount() < 1) return kUnreadableBuild;
    return r.text(0, 0);
}

// The count in a one-cell result; 0 when it cannot be read.
qlonglong countOf(const DbResult &r) {
    if (r.empty() || r.columnCount() < 1 || r.isNull(0, 0)) return 0;
    return r.toLongLong(0, 0, 0);
}

ExportNameParts nameParts(Connection &db, const ActionValues &v, const QString &build) {
    ExportNameParts p;
    p.databaseId = QString::number(v.requireSiteId());
    p.replicationId = v.replicationId;
    p.build = build;
    const DbResult r = db.query(
        QStringLiteral("select ztliveid, livedatabase from ztreplication.tbl_clients where mydatabase=?"),
        {v.database});
    if (!r.empty()) {
        p.dovozoId = r.text(0, 0);
        p.dovozoDb = r.text(0, 1);
    }
    return p;
}

// The select list of a change file: every text column converted to utf8mb4, the
// character set the loads read the file in; other columns as they are. The outfile
// itself has no character set clause: that would also push binary columns through
// utf8mb4 and turn their bytes 0x80-0xFF into '?'.
QString utf8Columns(Connection &db, const QString &table) {
    const DbResult r = db.query(QStringLiteral("select column_name, character_set_name from information_schema.columns"
                                               " where table_schema=database() and table_name=?"
                                               " order by ordinal_position"),
                                {table});
    QStringList list;
    for (int i = 0; i < r.rowCount(); ++i) {
        const QString name = quoteName(r.text(i, 0));
        list << (r.isNull(i, 1) ? name : QStringLiteral("convert(") + name + QStringLiteral(" using utf8mb4)"));
    }
    return list.isEmpty() ? QStringLiteral("*") : list.join(QLatin1Char(','));
}

// What every name of this database's files holds before the build: id, IDs and
// DOVozo database, then "_BUILD".
QString namesStem(const ExportNameParts &p) {
    ExportNameParts stem = p;
    stem.build.clear();
    const QString m = middle(stem, QString());
    return m.left(m.size() - 1);  // without the "_" before the stamp
}

// Change files an earlier export of the database left in the work folder (its
// archive was never built: a full disk, a kill), grouped by the name before "$$":
// one archive per stamp, as that export would have built it.
QMap<QString, QStringList> leftoverGroups(const QString &work, const QString &stem) {
    QMap<QString, QStringList> groups;
    for (const QString &name : listFiles(work + kOutgoing + QLatin1Char('*'))) {
        const int at = name.indexOf(QLatin1String("$$"));
        if (!name.startsWith(kOutgoing + stem) || at < 0 || stampOfName(name).isEmpty() ||
            !name.endsWith(QLatin1String(".txt")))
            continue;
        groups[name.mid(kOutgoing.size(), at - kOutgoing.size())] << name;
    }
    return groups;
}

// Packs every leftover group into "DOVOZO_" + its name part + ".ztz" (oldest stamp
// first; the server takes a site's archives in name order) and deletes its files.
// False, after the log line, when one cannot be packed. `waiting` gets the stamps
// of the leftovers.
bool packLeftovers(const ActionContext &ctx, const ExportNameParts &p, ExportResult &result, QStringList &waiting) {
    const QString work = ctx.values.workFolder, stem = namesStem(p);
    const QMap<QString, QStringList> groups = leftoverGroups(work, stem);
    QList<QString> order = groups.keys();
    // a group's name is its archive's name without "DOVOZO_" and ".ztz"
    std::sort(order.begin(), order.end(), [](const QString &a, const QString &b) {
        const QString sa = stampOfName(a + QStringLiteral(".ztz")), sb = stampOfName(b + QStringLiteral(".ztz"));
        return sa != sb ? sa < sb : a < b;
    });
    for (const QString &group : order) {
        const QStringList names = groups.value(group);
        QStringList paths, entries;
        for (const QString &n : names) {
            paths << work + n;
            entries << packedNameOf(n);
        }
        waiting << stampOfName(names.first());
        const QString archive = work + QStringLiteral("DOVOZO_") + group + QStringLiteral(".ztz");
        ctx.say(QStringLiteral("Pakujem izmene prethodnog izvoza (") + QString::number(names.size()) +
                QStringLiteral(" fajl(ova)) ..."));
        if (packFiles(archive, paths, entries) == 0) {
            ctx.say(QStringLiteral("Greška prilikom formiranja fajla ! Izmene prethodnog izvoza ostaju u ") +
                    paths.first() + QStringLiteral(" ...; nove izmene čekaju na sledeći izvoz."));
            result.outcome = ctx.failed();
            return false;
        }
        ctx.say(QStringLiteral("Fajl ") + archive + QStringLiteral(" kreiran uspešno !"));
        for (const QString &f : paths) QFile::remove(f);
        result.leftoverArchives << archive;
    }
    return true;
}

// Steps of one shadow table after its count: max id, lock, outfile, delete,
// counter reset; "unlock tables" however they end. The written file is added to
// `files` once its rows have left the table; when they stay, it is deleted again.
void exportTable(Connection &db, const QString &table, const QString &site, const QString &path,
                 QStringList &files) {
    const QString t = quoteName(table);
    const DbResult maxResult = db.query(QStringLiteral("select max(rep_sync_id) from ") + t);
    const qlonglong maxId = countOf(maxResult);
    const QString mine =
        QStringLiteral(" where rep_sync_id<=") + QString::number(maxId) + QStringLiteral(" and rep_sync_databaseid='") +
        site + QLatin1Char('\'');
    const QString columns = utf8Columns(db, table);
    db.exec(QStringLiteral("lock table ") + t + QStringLiteral(" write"));
    struct Unlock {
        Connection &db;
        ~Unlock() { db.tryExec(kUnlock); }
    } unlock{db};
    db.exec(QStringLiteral("select ") + columns + QStringLiteral(" into outfile ") + outfileLiteral(path) +
            QStringLiteral(" from ") + t + mine +
            QStringLiteral(" order by rep_sync_id"));
    const qulonglong written = db.affectedRows();
    // The file goes out only once its rows have left the table: rows that stay are
    // exported again, and must not also travel in this file.
    try {
        // Under the lock nothing else changes the table: when the file holds every row,
        // emptying it at once is the same as the delete and the counter reset, and does
        // not cost a row-by-row delete.
        const qlonglong before = countOf(db.query(QStringLiteral("select count(*) from ") + t));
        if (before >= 0 && qulonglong(before) == written) {
            db.exec(QStringLiteral("truncate table ") + t);
            files << path;
            return;
        }
        db.exec(QStringLiteral("delete from ") + t + mine);
    } catch (...) {
        QFile::remove(path);
        throw;
    }
    files << path;
    if (countOf(db.query(QStringLiteral("select count(*) from ") + t)) == 0)
        db.exec(QStringLiteral("alter table ") + t + QStringLiteral(" auto_increment=0"));
}

}  // namespace

ExportResult exportChanges(const ActionContext &ctx, const ExportOptions &options) {
    Connection &db = ctx.db;
    const ActionValues &v = ctx.values;
    ExportResult result;
    if (!v.siteId()) {
        ctx.say(invalidDatabaseIdLine(v.databaseId));
        result.outcome = ctx.failed();
        return result;
    }
    const QString site = QString::number(*v.siteId());
    const QString shadow = v.shadowDatabase();
    if (!db.ensureOpen()) throw DbError(db.lastErrorCode(), db.lastErrorText());
    db.selectDatabase(v.database);
    runSessionStatements(db);
    ctx.say(QStringLiteral("Startovanje sinhronizacije/replikacije za bazu ") + v.database + QStringLiteral("..."));
    ctx.say(QStringLiteral("MOLIMO SAČEKAJTE ..."));

    db.exec(QStringLiteral("create table if not exists ztreplication.indsync (indikator int(1) not null default 0)"));
    db.exec(QStringLiteral("delete from ztreplication.indsync"));
    db.exec(QStringLiteral("insert into ztreplication.indsync set indikator=1"));
    const QString build = buildValue(db.query(QStringLiteral("select build from build")));

    db.selectDatabase(shadow);
    runSessionStatements(db);
    const DbResult tables = db.query(QStringLiteral("show full tables where `table_type`='BASE TABLE'"));

    const ExportNameParts parts = nameParts(db, v, build);
    QStringList waiting;
    if (!packLeftovers(ctx, parts, result, waiting)) return result;
    // One stamp for the whole run, taken (and kept) before the first file is written.
    QString stamp;
    QStringList entries;
    for (int i = 0; i < tables.rowCount(); ++i) {
        const QString table = tables.text(i, 0);
        if (countOf(db.query(QStringLiteral("select count(*) from ") + quoteName(table))) == 0) continue;
        if (stamp.isEmpty()) stamp = takeExportStamp(db, v.database, options.clock(), waiting);
        const qsizetype written = result.changeFiles.size();
        try {
            QString path = v.workFolder + outgoingChangeFileName(parts, stamp, table);
            path.replace(QLatin1Char('\\'), QLatin1Char('/'));  // the server is given forward slashes
            exportTable(db, table, site, path, result.changeFiles);
        } catch (const std::exception &) {
            // the rows stay in the shadow table for the next export
            ctx.say(QStringLiteral("rep_sync_id nema ") + table);
            result.outcome = ctx.failed();
        }
        if (result.changeFiles.size() > written) entries << changeFileName(parts, stamp, table);
    }

    if (result.changeFiles.isEmpty()) {
        ctx.say(QStringLiteral("Nije bilo izmena od zadnje sinhronizacije !"));
        return result;
    }
    result.archive = v.workFolder + transferArchiveName(parts, stamp);
    if (packFiles(result.archive, result.changeFiles, entries) == 0) {
        // The files stay; the next export packs them first, under this stamp.
        ctx.say(QStringLiteral("Greška prilikom formiranja fajla !"));
        result.outcome = ctx.failed();
        return result;
    }
    ctx.say(QStringLiteral("Fajl ") + result.archive + QStringLiteral(" kreiran uspešno !"));
    for (const QString &f : result.changeFiles)
        if (!f.trimmed().isEmpty()) QFile::remove(f);
    result.archived = true;
    return result;
}

}  // namespace zt
