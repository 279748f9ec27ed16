#include "sync/apply_load.h"
#include "sync/ownfiles.h"

#include "sync/apply_sql.h"
#include "sync/folders.h"
#include "sync/stamps.h"

#include <QFile>
#include <QSet>
#include <algorithm>

namespace zt::apply {

namespace {

// "Column set to default value; NULL supplied to NOT NULL column".
constexpr int kNullForNotNull = 1263;

// A file's row in ztreplication.rep_files: "L" loaded (until the file is gone), "K"
// kept after a failed load, "Q" quarantined.
const QString kLoaded = QStringLiteral("L");

void ensureFilesTable(Connection &db) {
    db.exec(QStringLiteral(
        "create table if not exists ztreplication.rep_files (file_name varchar(255) not null primary key, "
        "state char(1) not null, failures int not null default 0, error text, changed_at datetime not null) "
        "default charset=utf8mb4"));
}

// Failures that say nothing about the file: the server went away, a lock was not
// granted, its disk is full. They keep the file (and the later ones of its table)
// without counting towards the quarantine.
bool passingFailure(int code) {
    static const QSet<int> codes{1021, 1053, 1114, 1205, 1213, 1927, 2002, 2003, 2006, 2013, 2055};
    return codes.contains(code);
}

struct Received {
    QString name, table, stamp;
};

class Loader {
public:
    Loader(const ActionContext &c, const QString &shadowDb, qlonglong site, ReceiveResult &result)
        : ctx(c), db(c.db), s(shadowDb), siteId(site), res(result) {}

    void load(const QList<Received> &files) {
        QSet<QString> held;  // tables whose earlier file stays: their later files wait
        for (const Received &f : files) {
            const QString path = ctx.values.workFolder + f.name;
            if (f.table.isEmpty()) {
                QFile::remove(path);
                continue;
            }
            if (stateOf(f.name) == kLoaded) {
                // loaded by a step that ended before it could delete the file
                ctx.say(QStringLiteral("Fajl ") + f.name + QStringLiteral(" je već učitan; brišem ga."));
                removeLoaded(f.name, path);
                continue;
            }
            if (held.contains(f.table)) {
                ++res.filesWaiting;
                ctx.say(QStringLiteral("Fajl ") + f.name + QStringLiteral(" čeka: raniji fajl tabele ") + f.table +
                        QStringLiteral(" nije učitan."));
                continue;
            }
            QString error;
            int code = 0;
            if (loadOne(f, path, error, code)) {
                ++res.filesLoaded;
                removeLoaded(f.name, path);
                continue;
            }
            // A file for a table this site does not receive goes silently.
            if (code == dberr::NoSuchTable) {
                QFile::remove(path);
                continue;
            }
            res.outcome = ActionResult::failed(failed(f, path, error, code, held));
        }
    }

private:
    const ActionContext &ctx;
    Connection &db;
    QString s;
    qlonglong siteId;
    ReceiveResult &res;

    // The file goes, then its row: the row only has to outlive the file.
    void removeLoaded(const QString &name, const QString &path) {
        if (QFile::remove(path) || !QFile::exists(path))
            db.tryExec(QStringLiteral("delete from ztreplication.rep_files where file_name=? and state='L'"), {name});
    }

    QString stateOf(const QString &name) {
        const DbResult r =
            db.query(QStringLiteral("select state from ztreplication.rep_files where file_name=?"), {name});
        return r.empty() ? QString() : r.text(0, 0);
    }

    // The shadow table's columns in their order, named: a load without a list leaves
    // out INVISIBLE columns, and every field after one would land a column early.
    QString columnList(const QString &table) {
        const DbResult r = db.query(QStringLiteral("select column_name from information_schema.columns where "
                                                   "table_schema=? and table_name=? order by ordinal_position"),
                                    {s, table});
        QStringList names;
        for (int i = 0; i < r.rowCount(); ++i) names << quoteName(r.text(i, 0));
        return names.isEmpty() ? QString() : QStringLiteral(" (") + names.join(QLatin1Char(',')) + QLatin1Char(')');
    }

    bool transactional(const QString &table) {
        const DbResult e = db.query(
            QStringLiteral("select engine from information_schema.tables where table_schema=? and table_name=?"),
            {s, table});
        return !e.empty() && e.text(0, 0).compare(QLatin1String("InnoDB"), Qt::CaseInsensitive) == 0;
    }

    // One file, whole or not at all, with its row in rep_files in the same
    // transaction. A load the server only warns about (a value the column does not
    // take, a row of another width: LOCAL loads never stop for them) is undone too.
    bool loadOne(const Received &f, const QString &path, QString &error, int &code) {
        const QString table = quoteName(s) + QLatin1Char('.') + quoteName(f.table);
        const QString received = QStringLiteral(" and rep_sync_databaseid<>'") + QString::number(siteId) + QLatin1Char('\'');
        bool undoable = true;
        qlonglong before = 0;
        try {
            undoable = transactional(f.table);
            const QString columns = columnList(f.table);
            // A table that cannot undo a load: what a failed one left is taken out by number.
            if (!undoable)
                before = db.query(QStringLiteral("select ifnull(max(rep_sync_id),0) from ") + table).toLongLong(0, 0);
            db.exec(QStringLiteral("start transaction"));
            // Named, not left to the database's default: change files are utf8mb4.
            db.exec(QStringLiteral("load data local infile ") + quoteString(path) + QStringLiteral(" into table ") +
                    table + QStringLiteral(" character set utf8mb4") + columns + QStringLiteral(" set rep_sync_id=null"));
            const DbResult w = db.query(QStringLiteral("show warnings"));
            for (int i = 0; i < w.rowCount(); ++i) {
                const int warning = int(w.toLongLong(i, 1, 0));
                // \N for a column the sender's table lacks (the server writes it so)
                // takes the column's default, as a row inserted without it would.
                if (warning == kNullForNotNull ||
                    w.text(i, 0).compare(QLatin1String("Note"), Qt::CaseInsensitive) == 0)
                    continue;
                throw DbError(warning, w.text(i, 2));
            }
            db.exec(QStringLiteral("insert into ztreplication.rep_files (file_name, state, failures, error, changed_at) "
                                   "values (?, 'L', 0, null, now()) on duplicate key update state='L', error=null, "
                                   "changed_at=now()"),
                    {f.name});
            db.exec(QStringLiteral("commit"));
            return true;
        } catch (const DbError &e) {
            db.tryExec(QStringLiteral("rollback"));
            if (!undoable)
                db.tryExec(QStringLiteral("delete from ") + table + QStringLiteral(" where rep_sync_id>") +
                           QString::number(before) + received);
            error = e.message();
            code = e.code();
            return false;
        }
    }

    // Counts the failure; the file stays and holds back its table's later files,
    // or goes to the quarantine folder after kLoadAttempts. The line said.
    QString failed(const Received &f, const QString &path, const QString &error, int code, QSet<QString> &held) {
        int failures = 1;
        if (!passingFailure(code)) {
            try {
                // a file an operator put back from the quarantine counts from 1 again
                db.exec(QStringLiteral("insert into ztreplication.rep_files (file_name, state, failures, error, changed_at) "
                                       "values (?, 'K', 1, ?, now()) on duplicate key update "
                                       "failures=if(state='K', failures+1, 1), state='K', error=values(error), "
                                       "changed_at=now()"),
                        {f.name, error});
                failures = int(db.query(QStringLiteral("select failures from ztreplication.rep_files where file_name=?"),
                                        {f.name})
                                   .toLongLong(0, 0));
            } catch (const DbError &) {
            }
        }
        if (failures >= kLoadAttempts && quarantine(f, path)) {
            ++res.filesQuarantined;
            ctx.say(QStringLiteral("Fajl ") + f.name + QStringLiteral(" nije učitan ni posle ") +
                    QString::number(failures) + QStringLiteral(" pokušaja (") + error +
                    QStringLiteral("); premešten je u karantin. Kasniji fajlovi tabele ") + f.table +
                    QStringLiteral(" se učitavaju dalje."));
            return ctx.lastSaid;
        }
        ++res.filesKept;
        held.insert(f.table);
        ctx.say(QStringLiteral("Greška pri učitavanju fajla ") + f.name + QStringLiteral(" (ostaje za sledeću razmenu): ") +
                error);
        return ctx.lastSaid;
    }

    bool quarantine(const Received &f, const QString &path) {
        const QString target = quarantineFolderFor(ctx.values.archiveFolder) + f.name;
        QFile::remove(target);
        if (!QFile::rename(path, target)) {
            if (!QFile::copy(path, target)) return false;
            QFile::remove(path);
        }
        db.tryExec(QStringLiteral("update ztreplication.rep_files set state='Q', changed_at=now() where file_name=?"),
                   {f.name});
        return true;
    }
};

}  // namespace

QString quarantineLine(const QString &name) {
    return QStringLiteral("PAŽNJA: Fajl ") + name +
           QStringLiteral(" je u karantinu: njegove izmene nisu primenjene. Proverite ga, pa ga vratite u radni "
                          "folder ili obrišite.");
}

QStringList quarantinedFiles(const QString &quarantineFolder, const QString &mask) {
    return listFiles(quarantineFolder + mask);
}

void loadReceivedFiles(const ActionContext &ctx, const QString &s, qlonglong siteId, ReceiveResult &res) {
    const ActionValues &v = ctx.values;
    const QString mask = receivedFileMask(siteId, v.replicationId, v.dovozoId, v.dovozoDb);
    QList<Received> files;
    for (const QString &name : listFiles(v.workFolder + mask)) {
        // an own file of an older version has the same name: the export sends it
        if (isOwnChangeFile(ctx.db, s, v.workFolder + name, siteId)) {
            ctx.say(QStringLiteral("Fajl ") + name +
                    QStringLiteral(" sadrži izmene ove baze, ne primljene: ne učitava se, šalje se sa izvozom."));
            continue;
        }
        files << Received{name, tableOfChangeFile(name), stampOfName(name)};
    }
    if (files.isEmpty()) {
        ctx.say(QStringLiteral("Nema fajlova za obradu."));
    } else {
        // Stamp order, whatever else the names hold (a build number comes first).
        std::stable_sort(files.begin(), files.end(), [](const Received &a, const Received &b) {
            return a.stamp != b.stamp ? a.stamp < b.stamp : a.name < b.name;
        });
        ensureFilesTable(ctx.db);
        // LOAD DATA LOCAL may read the work folder only, whatever the server asks for.
        QString &allowed = ctx.db.params().localInfileFolder;
        const QString before = allowed;
        allowed = v.workFolder;
        struct Restore {
            QString &allowed;
            QString before;
            ~Restore() { allowed = before; }
        } restore{allowed, before};
        Loader(ctx, s, siteId, res).load(files);
    }
    // Named in every step until an operator deals with them.
    if (v.archiveFolder.isEmpty()) return;
    for (const QString &name : quarantinedFiles(quarantineFolderPath(v.archiveFolder), mask)) {
        res.quarantine << name;
        ctx.say(quarantineLine(name));
        res.outcome = ctx.failed();
    }
}

}  // namespace zt::apply
