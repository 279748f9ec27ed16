#include "sync/apply.h"

#include "app/session.h"
#include "sync/apply_sql.h"
#include "sync/apply_table.h"
#include "sync/folders.h"

#include <QFile>

namespace zt::apply {

namespace {

// The shadow table's columns in their order, named: a load without a list leaves
// out INVISIBLE columns, and every field after one would land a column early.
QString loadColumnList(Connection &db, const QString &s, const QString &table) {
    const DbResult r = db.query(QStringLiteral("select column_name from information_schema.columns where "
                                               "table_schema=? and table_name=? order by ordinal_position"),
                                {s, table});
    QStringList names;
    for (int i = 0; i < r.rowCount(); ++i) names << quoteName(r.text(i, 0));
    return names.isEmpty() ? QString() : QStringLiteral(" (") + names.join(QLatin1Char(',')) + QLatin1Char(')');
}

int loadFiles(const ActionContext &ctx, const QString &s, ReceiveResult &res) {
    const ActionValues &v = ctx.values;
    const QStringList files =
        listFiles(v.workFolder + receivedFileMask(v.databaseId, v.replicationId, v.dovozoId, v.dovozoDb));
    if (files.isEmpty()) {
        ctx.say(QStringLiteral("Nema fajlova za obradu."));
        return 0;
    }
    // LOAD DATA LOCAL may read the work folder only, whatever the server asks for.
    QString &allowed = ctx.db.params().localInfileFolder;
    const QString before = allowed;
    allowed = v.workFolder;
    for (const QString &name : files) {
        const QString path = v.workFolder + name;
        const QString table = tableOfChangeFile(name);
        bool keep = false;
        if (!table.isEmpty()) {
            try {
                // Named, not left to the database's default: change files are utf8mb4.
                ctx.db.exec(QStringLiteral("load data local infile ") + quoteString(path) +
                            QStringLiteral(" into table ") + quoteName(s) + QLatin1Char('.') + quoteName(table) +
                            QStringLiteral(" character set utf8mb4") + loadColumnList(ctx.db, s, table) +
                            QStringLiteral(" set rep_sync_id=null"));
                ++res.filesLoaded;
            } catch (const DbError &e) {
                // A file for a table this site does not receive goes silently; any
                // other failure keeps the file for the next exchange.
                if (e.code() != dberr::NoSuchTable) {
                    keep = true;
                    ++res.filesKept;
                    ctx.say(QStringLiteral("Greška pri učitavanju fajla ") + name +
                            QStringLiteral(" (ostaje za sledeću razmenu): ") + e.message());
                    res.outcome = ctx.failed();
                }
            }
        }
        if (!keep) QFile::remove(path);
    }
    allowed = before;
    return files.size();
}

}  // namespace

void ensureFailedTable(Connection &db) {
    db.exec(QStringLiteral(
        "create table if not exists ztreplication.rep_failed (id bigint not null auto_increment primary key, "
        "failed_at datetime not null, shadow_database varchar(255) not null, table_name varchar(255) not null, "
        "rep_sync_id bigint, rep_action char(1), rep_sync_databaseid bigint, error text, statement longtext, "
        "row_data longtext, key (table_name, failed_at)) default charset=utf8mb4"));
}

QString buildTemplate(Connection &db, const QString &s, const QString &r, const QString &action, const QString &t) {
    const TableColumns c = readColumns(db, s, r, t);
    if (action == QLatin1String("D")) return deleteTemplate(r, s, t, c.oldKeys);
    if (action == QLatin1String("I")) return insertTemplate(r, s, t, c.common);
    return updateTemplate(r, s, t, c.common, c.oldKeys);
}

ReceiveResult receiveChanges(const ActionContext &ctx, Replay replay) {
    ReceiveResult res;
    const ActionValues &v = ctx.values;
    const qlonglong siteId = v.requireSiteId();
    const QString s = v.shadowDatabase(), r = v.database;
    loadFiles(ctx, s, res);

    ctx.say(QStringLiteral("Obrada primljenih podataka ... "));
    auto finish = [&] {
        ctx.db.tryExec(QStringLiteral("set @pecav=null"));
        ctx.say(progressLine(res.rows));
        ctx.say(QStringLiteral("Obrada primljenih podataka završena. "));
    };
    try {
        ctx.db.ensureOpen();
        ctx.db.selectDatabase(s);
        runSessionStatements(ctx.db);
        ctx.db.exec(QStringLiteral("set @pecav=1"));
        // Created here, not when a row fails: DDL would commit an open batch.
        try {
            ensureFailedTable(ctx.db);
        } catch (const DbError &e) {
            ctx.say(QStringLiteral("Tabela ztreplication.rep_failed nije dostupna: ") + e.message());
        }
        const DbResult tables = ctx.db.query(QStringLiteral("show full tables where `table_type`='BASE TABLE'"));
        for (int i = 0; i < tables.rowCount(); ++i) {
            const QString t = tables.text(i, 0);
            try {
                if (v.noAttributes && isAttributeTable(t)) continue;
                if (ctx.db.query(QStringLiteral("show tables from ") + quoteName(r) + QStringLiteral(" like ") + likeLiteral(t))
                        .empty())
                    continue;
                replayTable(ctx, s, r, t, siteId, replay, res);
            } catch (const DbError &) {
                ctx.say(QStringLiteral("Greška prilikom obrade. Tabela ") + t + QStringLiteral(" !"));
                res.outcome = ctx.failed();
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return res;
}

}  // namespace zt::apply
