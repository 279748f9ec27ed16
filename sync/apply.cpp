#include "sync/apply.h"

#include "core/session.h"
#include "sync/apply_load.h"
#include "sync/apply_sql.h"
#include "sync/apply_table.h"

#include <QSet>

namespace zt::apply {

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
    if (!v.siteId()) {
        ctx.say(invalidDatabaseIdLine(v.databaseId));
        res.outcome = ctx.failed();
        return res;
    }
    const qlonglong siteId = *v.siteId();
    const QString s = v.shadowDatabase(), r = v.database;
    try {
        // What a step cut short had applied goes first: nothing may be loaded before.
        removeAppliedRows(ctx, s, siteId);
    } catch (const DbError &e) {
        ctx.say(QStringLiteral("Greška pri obradi primljenih podataka: ") + e.message());
        res.outcome = ctx.failed();
        return res;
    }
    try {
        loadReceivedFiles(ctx, s, siteId, res);
    } catch (const DbError &e) {
        // nothing of this step is lost: the files wait in the work folder
        ctx.say(QStringLiteral("Greška pri učitavanju primljenih fajlova: ") + e.message());
        res.outcome = ctx.failed();
    }

    ctx.say(QStringLiteral("Obrada primljenih podataka ... "));
    auto finish = [&] {
        ctx.db.tryExec(QStringLiteral("set @pecav=null"));
        try {
            ctx.db.selectDatabase(s);
        } catch (const DbError &) {
        }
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
        // The business tables read once: a shadow table whose name is among them
        // needs no question of its own (one per table made an idle step slow).
        QSet<QString> business;
        try {
            const DbResult b = ctx.db.query(QStringLiteral("show tables from ") + quoteName(r));
            for (int i = 0; i < b.rowCount(); ++i) business.insert(b.text(i, 0));
        } catch (const DbError &) {
            // each table asks on its own below, and fails there as it always did
        }
        // The business database current while rows are replayed: its triggers then
        // run without switching the session's database twice for every row. Every
        // statement of the replay names its database.
        try {
            ctx.db.selectDatabase(r);
        } catch (const DbError &) {
        }
        for (int i = 0; i < tables.rowCount(); ++i) {
            const QString t = tables.text(i, 0);
            try {
                if (v.noAttributes && isAttributeTable(t)) continue;
                if (!business.contains(t) &&
                    ctx.db.query(QStringLiteral("show tables from ") + quoteName(r) + QStringLiteral(" like ") + likeLiteral(t))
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
