#include "sync/export.h"

#include "core/reopen.h"
#include "core/session.h"
#include "sync/apply_sql.h"
#include "sync/folders.h"
#include "sync/ownfiles.h"
#include "sync/stamps.h"
#include "sync/transferzip.h"

#include <QFile>
#include <QMap>
#include <algorithm>

namespace zt {

// ---------------------------------------------------------------- names

namespace {
// The row count of every shadow table, up to a hundred tables a statement: one
// question per table made an idle export the slowest step of an idle cycle.
QList<qlonglong> rowCounts(Connection &db, const DbResult &tables) {
    QList<qlonglong> out;
    const int n = tables.rowCount();
    for (int first = 0; first < n; first += 100) {
        const int last = std::min(n, first + 100);
        QString sql;
        for (int i = first; i < last; ++i) {
            if (i > first) sql += QStringLiteral(" union all ");
            sql += QStringLiteral("select ") + QString::number(i) + QStringLiteral(", count(*) from ") +
                   quoteName(tables.text(i, 0));
        }
        const DbResult r = db.query(sql);
        QList<qlonglong> part(last - first, 0);
        for (int j = 0; j < r.rowCount(); ++j) {
            const qlonglong at = r.toLongLong(j, 0) - first;
            if (at >= 0 && at < part.size()) part[at] = r.toLongLong(j, 1);
        }
        out += part;
    }
    return out;
}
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

void forgetPacked(Connection &db, const QStringList &paths);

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
        forgetPacked(ctx.db, paths);
        result.leftoverArchives << archive;
    }
    return true;
}

// Which change file took which rows out of a shadow table. A file in the work
// folder goes out only when its record says its rows left the table; one without a
// record was written by an export that died before the removal committed, so its
// rows are still in the table and it is stale. Shadow tables of a transactional
// engine record the file in the transaction that deletes its rows; others record
// it first (removed=0, with the highest id the file took) and mark it once the
// delete ran: the next export finishes such a delete before it packs the file.
const QString kLedger = QStringLiteral("ztreplication.rep_exported");

void ensureLedger(Connection &db) {
    db.exec(QStringLiteral("create table if not exists ") + kLedger +
            QStringLiteral(" (file_name varchar(255) not null primary key, mydatabase varchar(64) not null,"
                           " table_name varchar(64) not null, max_id bigint not null, removed tinyint not null)"
                           " engine=InnoDB default charset=utf8mb4"));
}

// A database's records start with a row "*" + its name (no file is named so); true
// when it is put now, by the first export that keeps records for the database.
bool startRecords(Connection &db, const QString &database) {
    db.exec(QStringLiteral("insert ignore into ") + kLedger +
                QStringLiteral(" (file_name,mydatabase,table_name,max_id,removed) values (?,?,'',0,1)"),
            {QStringLiteral("*") + database, database});
    return db.affectedRows() == 1;
}

// Change files waiting when the records start: the version before them removed a
// table's rows as soon as its file was written, so they go out as they are.
void recordEarlierLeftovers(Connection &db, const QString &work, const QString &stem, const QString &database) {
    for (const QString &name : listFiles(work + kOutgoing + stem + QLatin1Char('*')))
        db.exec(QStringLiteral("insert ignore into ") + kLedger +
                    QStringLiteral(" (file_name,mydatabase,table_name,max_id,removed) values (?,?,?,0,1)"),
                {name, database, apply::tableOfChangeFile(name)});
}

void step(const ExportOptions &o, const char *name) {
    if (o.afterStep) o.afterStep(name);
}

QString fileNameOf(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

QString ownRows(qlonglong maxId, const QString &site) {
    return QStringLiteral(" where rep_sync_id<=") + QString::number(maxId) +
           QStringLiteral(" and rep_sync_databaseid='") + site + QLatin1Char('\'');
}

// Steps of one shadow table after its count: max id, lock, outfile, removal with its
// record, counter reset; "unlock tables" however they end. The written file is added
// to `files` once its rows have left the table. A failure after the outfile keeps
// the file: whether its rows left is what its record says, and the next export
// judges it by that (a lost connection may have committed the removal).
void exportTable(Connection &db, const QString &database, const QString &table, const QString &site,
                 const QString &path, QStringList &files, const ExportOptions &o) {
    const QString t = quoteName(table);
    const qlonglong maxId = countOf(db.query(QStringLiteral("select max(rep_sync_id) from ") + t));
    const QString mine = ownRows(maxId, site);
    const QString columns = utf8Columns(db, table);
    const QString engine =
        db.query(QStringLiteral("select engine from information_schema.tables where table_schema=database()"
                                " and table_name=?"),
                 {table})
            .text(0, 0)
            .toLower();
    const bool transactional = engine == QLatin1String("innodb");
    db.exec(QStringLiteral("lock tables ") + t + QStringLiteral(" write, ") + kLedger + QStringLiteral(" write"));
    struct Unlock {
        Connection &db;
        ~Unlock() {
            // an open transaction is rolled back first: "unlock tables" would commit it
            db.tryExec(QStringLiteral("rollback"));
            db.tryExec(QStringLiteral("set autocommit=1"));
            db.tryExec(kUnlock);
        }
    } unlock{db};
    if (transactional) db.exec(QStringLiteral("set autocommit=0"));
    db.exec(QStringLiteral("select ") + columns + QStringLiteral(" into outfile ") + outfileLiteral(path) +
            QStringLiteral(" from ") + t + mine + QStringLiteral(" order by rep_sync_id"));
    const qulonglong written = db.affectedRows();
    step(o, "outfile");
    const QList<QVariant> record{fileNameOf(path), database, table, maxId};
    const QString insert = QStringLiteral("insert into ") + kLedger +
                           QStringLiteral(" (file_name,mydatabase,table_name,max_id,removed) values (?,?,?,?,");
    if (transactional) {
        // the rows and the record go in one commit: both or neither
        db.exec(QStringLiteral("delete from ") + t + mine);
        step(o, "delete");
        db.exec(insert + QStringLiteral("1)"), record);
        step(o, "record");
        db.exec(QStringLiteral("commit"));
        db.exec(QStringLiteral("set autocommit=1"));
    } else {
        db.exec(insert + QStringLiteral("0)"), record);
        step(o, "record");
        // Under the lock nothing else changes the table: when the file holds every row,
        // a delete without a condition empties it at once (MyISAM and Aria keep the
        // counter, so no id the file took comes back before the record is marked).
        const qlonglong before = countOf(db.query(QStringLiteral("select count(*) from ") + t));
        const bool whole = before >= 0 && qulonglong(before) == written &&
                           (engine == QLatin1String("myisam") || engine == QLatin1String("aria"));
        db.exec(QStringLiteral("delete from ") + t + (whole ? QString() : mine));
        step(o, "delete");
        // Aria makes a change under "lock tables" lasting only at "unlock tables" (a
        // server that dies before rolls it back): the mark waits for that.
        db.exec(kUnlock);
        db.exec(QStringLiteral("update ") + kLedger + QStringLiteral(" set removed=1 where file_name=?"),
                {fileNameOf(path)});
        step(o, "marked");
    }
    files << path;
    if (countOf(db.query(QStringLiteral("select count(*) from ") + t)) == 0)
        db.exec(QStringLiteral("alter table ") + t + QStringLiteral(" auto_increment=0"));
    step(o, "counter");
}

// Judges the change files an earlier export of the database left in the work
// folder by their records: a file without one is deleted (its rows are still in the
// shadow table and go out again), a file whose delete did not finish has it
// finished. Records of files that are gone are dropped.
void settleLeftovers(const ActionContext &ctx, const QString &stem, const QString &site) {
    Connection &db = ctx.db;
    const QString work = ctx.values.workFolder, database = ctx.values.database;
    for (const QString &name : listFiles(work + kOutgoing + QLatin1Char('*'))) {
        if (!name.startsWith(kOutgoing + stem)) continue;
        const DbResult r = db.query(QStringLiteral("select table_name, max_id, removed from ") + kLedger +
                                        QStringLiteral(" where file_name=? and mydatabase=?"),
                                    {name, database});
        if (r.empty()) {
            ctx.say(QStringLiteral("Brišem nedovršen izvoz ") + name +
                    QStringLiteral(": njegovi slogovi nisu uklonjeni i idu sa sledećim izvozom."));
            QFile::remove(work + name);
            continue;
        }
        if (r.toLongLong(0, 2, 0) == 0) {
            db.exec(QStringLiteral("delete from ") + quoteName(r.text(0, 0)) + ownRows(r.toLongLong(0, 1, 0), site));
            db.exec(QStringLiteral("update ") + kLedger + QStringLiteral(" set removed=1 where file_name=?"), {name});
        }
    }
    const DbResult records =
        db.query(QStringLiteral("select file_name from ") + kLedger + QStringLiteral(" where mydatabase=?"), {database});
    for (int i = 0; i < records.rowCount(); ++i)
        if (!records.text(i, 0).startsWith(QLatin1Char('*')) && !QFile::exists(work + records.text(i, 0)))
            db.exec(QStringLiteral("delete from ") + kLedger + QStringLiteral(" where file_name=?"),
                    {records.text(i, 0)});
}

// Own change files an older version left under the name received files have
// ("rep___"): they go out as that version's leftovers did, which had their rows
// removed once written. The record comes first: a renamed file without one would
// be taken for a stale one and deleted.
void adoptOlderOwnFiles(const ActionContext &ctx, const QString &stem, const QString &shadow, qlonglong site) {
    Connection &db = ctx.db;
    const QString work = ctx.values.workFolder;
    for (const QString &name : listFiles(work + kPacked + stem + QLatin1Char('*'))) {
        if (!name.endsWith(QLatin1String(".txt")) || !name.contains(QLatin1String("$$")) ||
            stampOfName(name).isEmpty() || !isOwnChangeFile(db, shadow, work + name, site))
            continue;
        const QString outgoing = kOutgoing + name.mid(kPacked.size());
        db.exec(QStringLiteral("insert ignore into ") + kLedger +
                    QStringLiteral(" (file_name,mydatabase,table_name,max_id,removed) values (?,?,?,0,1)"),
                {outgoing, ctx.values.database, apply::tableOfChangeFile(name)});
        if (QFile::exists(work + outgoing) || !QFile::rename(work + name, work + outgoing)) {
            ctx.say(QStringLiteral("Fajl ") + name + QStringLiteral(" ove baze ne mogu da pripremim za slanje !"));
            continue;
        }
        ctx.say(QStringLiteral("Fajl ") + name +
                QStringLiteral(" sadrži izmene ove baze iz ranije verzije programa; šalje se sa ovim izvozom."));
    }
}

void forgetPacked(Connection &db, const QStringList &paths) {
    for (const QString &p : paths)
        db.exec(QStringLiteral("delete from ") + kLedger + QStringLiteral(" where file_name=?"), {fileNameOf(p)});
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
    // a server restarted since the last cycle is met here, not by a failing statement
    if (!openOrReopen(db)) throw DbError(db.lastErrorCode(), db.lastErrorText());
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
    ensureLedger(db);
    if (startRecords(db, v.database)) recordEarlierLeftovers(db, v.workFolder, namesStem(parts), v.database);
    adoptOlderOwnFiles(ctx, namesStem(parts), shadow, *v.siteId());
    settleLeftovers(ctx, namesStem(parts), site);
    QStringList waiting;
    if (!packLeftovers(ctx, parts, result, waiting)) return result;
    bool undecided = false;  // a file whose rows may or may not have left its table
    // One stamp for the whole run, taken (and kept) before the first file is written.
    QString stamp;
    QStringList entries;
    const QList<qlonglong> counts = rowCounts(db, tables);
    for (int i = 0; i < tables.rowCount(); ++i) {
        const QString table = tables.text(i, 0);
        // A row captured after its count waits in the shadow table for the next export.
        if (counts[i] == 0) continue;
        if (stamp.isEmpty()) stamp = takeExportStamp(db, v.database, options.clock(), waiting);
        const qsizetype written = result.changeFiles.size();
        QString path = v.workFolder + outgoingChangeFileName(parts, stamp, table);
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));  // the server is given forward slashes
        try {
            exportTable(db, v.database, table, site, path, result.changeFiles, options);
        } catch (const std::exception &) {
            // the rows stay in the shadow table for the next export
            ctx.say(QStringLiteral("rep_sync_id nema ") + table);
            result.outcome = ctx.failed();
            if (result.changeFiles.size() == written && QFile::exists(path)) undecided = true;
        }
        if (result.changeFiles.size() > written) entries << changeFileName(parts, stamp, table);
    }

    if (result.changeFiles.isEmpty()) {
        ctx.say(QStringLiteral("Nije bilo izmena od zadnje sinhronizacije !"));
        return result;
    }
    if (undecided) {
        // Its record decides at the next export; the files of this run wait with it
        // and go out together under this stamp, in one archive.
        ctx.say(QStringLiteral("Greška prilikom formiranja fajla ! Izmene ostaju u radnom folderu za sledeći izvoz."));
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
    step(options, "archive");
    for (const QString &f : result.changeFiles)
        if (!f.trimmed().isEmpty()) QFile::remove(f);
    forgetPacked(db, result.changeFiles);
    result.archived = true;
    return result;
}

}  // namespace zt
