#include "sync/apply.h"

#include "app/session.h"
#include "sync/apply_sql.h"
#include "sync/folders.h"

#include <QFile>
#include <map>
#include <memory>

namespace zt::apply {

namespace {

// Received rows replayed per transaction.
constexpr int kBatch = 500;

const QString kAttention = QStringLiteral("PAŽNJA: Nisu kreirani trigeri za tabelu ");

QStringList columnsOf(Connection &db, const QString &from) {
    const DbResult r = db.query(QStringLiteral("show fields from ") + from);
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

// Column names compare without regard to case, as the server compares them.
bool hasColumn(const QStringList &columns, const QString &name) {
    for (const QString &c : columns)
        if (c.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QStringList oldKeyColumns(const QStringList &shadow) {
    QStringList out;
    for (const QString &c : shadow)
        if (c.startsWith(QLatin1String("rep_old_"), Qt::CaseInsensitive)) out << c;
    return out;
}

QStringList commonColumns(const QStringList &shadow, const QStringList &business) {
    QStringList out;
    for (const QString &c : shadow)
        if (hasColumn(business, c)) out << c;
    return out;
}

// Copies one failed shadow row, as JSON, into the catalog's table of failed rows.
QString failedRowCopy(const QString &s, const QString &t, const QStringList &shadowColumns) {
    QStringList pairs;
    for (const QString &c : shadowColumns) pairs << quoteString(c) + QLatin1Char(',') + quoteName(c);
    return QStringLiteral("insert into ztreplication.rep_failed (failed_at, shadow_database, table_name, "
                          "rep_sync_id, rep_action, rep_sync_databaseid, error, statement, row_data) "
                          "select now(), ?, ?, rep_sync_id, rep_action, rep_sync_databaseid, ?, ?, json_object(") +
           pairs.join(QLatin1Char(',')) + QStringLiteral(") from ") + quoteName(s) + QLatin1Char('.') +
           quoteName(t) + QStringLiteral(" where rep_sync_id=?");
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
                ctx.db.exec(QStringLiteral("load data local infile ") + quoteString(path) +
                            QStringLiteral(" into table ") + quoteName(s) + QLatin1Char('.') + quoteName(table) +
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

struct TableRun {
    const ActionContext &ctx;
    QString s, r, t;
    qlonglong siteId;
    ReceiveResult &res;

    void run() {
        const QString others = QStringLiteral(" where rep_sync_databaseid<>'") + QString::number(siteId) +
                               QLatin1Char('\'');
        qlonglong count = 0;
        try {
            count = ctx.db.query(QStringLiteral("select count(*) from ") + quoteName(t) + others).toLongLong(0, 0);
        } catch (const DbError &) {
            ctx.say(kAttention + t + QStringLiteral(". Stopirajte i ponovo startujte replikaciju za bazu ") + r +
                    QStringLiteral(" !"));
            res.outcome = ctx.failed();
            return;
        }
        if (count == 0) return;
        qlonglong m = 0;
        try {
            m = ctx.db.query(QStringLiteral("select max(rep_sync_id) from ") + quoteName(t) + others).toLongLong(0, 0);
        } catch (const DbError &) {
            m = 0;
        }
        const QStringList shadow = columnsOf(ctx.db, s + QLatin1Char('.') + t);
        const QStringList business = columnsOf(ctx.db, r + QLatin1Char('.') + t);
        const QStringList common = commonColumns(shadow, business), oldKeys = oldKeyColumns(shadow);
        const QString ins = insertTemplate(r, s, t, common), del = deleteTemplate(r, s, t, oldKeys),
                      upd = updateTemplate(r, s, t, common, oldKeys);
        const QString copyFailed = failedRowCopy(s, t, shadow);

        const DbResult rows = ctx.db.query(QStringLiteral("select rep_sync_id, rep_action from ") + quoteName(t) +
                                           others + QStringLiteral(" order by rep_sync_id"));
        // Rows are replayed in transactions of kBatch rows: one log flush per batch
        // instead of per row. A failing statement undoes only itself, so the rows
        // around it stay applied; should the server have undone the whole batch
        // (deadlock, lock wait), the batch's rows run again one by one.
        auto statementOf = [&](int i) {
            const QString action = rows.text(i, 1);
            const QString &tmpl = action == QLatin1String("I") ? ins : action == QLatin1String("D") ? del : upd;
            return rowStatement(tmpl, action, rows.toLongLong(i, 0), siteId);
        };
        // Each template prepared once with the row's number as its parameter; a
        // template the server cannot prepare runs as text, so every row still
        // fails with its own statement in the log.
        std::map<QString, std::unique_ptr<PreparedStatement>> prepared;
        for (const auto &[action, tmpl] : {std::pair<QString, QString>{QStringLiteral("I"), ins},
                                           {QStringLiteral("D"), del}, {QStringLiteral("U"), upd}}) {
            try {
                prepared[action] = std::make_unique<PreparedStatement>(
                    ctx.db, rowStatementWith(tmpl, action, QStringLiteral("?"), siteId));
            } catch (const DbError &) {
                prepared[action] = nullptr;
            }
        }
        auto runRow = [&](int i, bool inBatch) {
            const QString action = rows.text(i, 1);
            const auto p = prepared.find(action);
            if (p == prepared.end()) return true;  // no statement for another action
            try {
                if (p->second)
                    p->second->exec({rows.toLongLong(i, 0)});
                else
                    ctx.db.exec(statementOf(i));
                return true;
            } catch (const DbError &e) {
                if (inBatch && batchLost(e)) return false;
                const QString sql = statementOf(i);
                ++res.rowsFailed;
                ctx.say(e.message() + QStringLiteral(" --- ") + sql);
                res.outcome = ctx.failed();
                keepFailed(copyFailed, e.message(), sql, rows.toLongLong(i, 0));
                return true;
            }
        };
        int batchStart = 0;
        ctx.db.exec(QStringLiteral("start transaction"));
        try {
            for (int i = 0; i < rows.rowCount(); ++i) {
                ++res.rows;
                if (res.rows % 10000 == 0)
                    ctx.say(QStringLiteral("Obrađeno ") + QString::number(res.rows) + QStringLiteral(" slogova ... "));
                if (!runRow(i, true)) {
                    ctx.db.tryExec(QStringLiteral("rollback"));
                    for (int j = batchStart; j <= i; ++j) runRow(j, false);
                    ctx.db.exec(QStringLiteral("start transaction"));
                    batchStart = i + 1;
                    continue;
                }
                if (i + 1 - batchStart >= kBatch) {
                    ctx.db.exec(QStringLiteral("commit"));
                    ctx.db.exec(QStringLiteral("start transaction"));
                    batchStart = i + 1;
                }
            }
            ctx.db.exec(QStringLiteral("commit"));
        } catch (...) {
            ctx.db.tryExec(QStringLiteral("rollback"));
            throw;
        }

        ctx.db.exec(QStringLiteral("lock table ") + quoteName(t) + QStringLiteral(" write"));
        try {
            ctx.db.exec(QStringLiteral("delete from ") + quoteName(t) + others + QStringLiteral(" and rep_sync_id<=") +
                        QString::number(m));
            qlonglong left = 0;
            try {
                left = ctx.db.query(QStringLiteral("select count(*) from ") + quoteName(t)).toLongLong(0, 0);
            } catch (const DbError &) {
                left = 0;
            }
            if (left == 0) ctx.db.exec(QStringLiteral("alter table ") + quoteName(t) + QStringLiteral(" auto_increment=0"));
        } catch (...) {
            ctx.db.tryExec(QStringLiteral("unlock tables"));
            throw;
        }
        ctx.db.exec(QStringLiteral("unlock tables"));
    }

    // Whether the server undid the whole open transaction, not just the statement.
    bool batchLost(const DbError &e) {
        if (e.code() == 1213 || e.code() == 1205) return true;
        try {
            return ctx.db.query(QStringLiteral("select @@in_transaction")).toLongLong(0, 0) == 0;
        } catch (const DbError &) {
            return true;
        }
    }

    void keepFailed(const QString &copy, const QString &error, const QString &sql, qlonglong id) {
        try {
            ctx.db.exec(copy, {QVariant(s), QVariant(t), QVariant(error), QVariant(sql), QVariant(id)});
        } catch (const DbError &e) {
            ctx.say(QStringLiteral("Neuspeli slog nije sačuvan u ztreplication.rep_failed: ") + e.message());
        }
    }
};

}  // namespace

void ensureFailedTable(Connection &db) {
    db.exec(QStringLiteral(
        "create table if not exists ztreplication.rep_failed (id bigint not null auto_increment primary key, "
        "failed_at datetime not null, shadow_database varchar(255) not null, table_name varchar(255) not null, "
        "rep_sync_id bigint, rep_action char(1), rep_sync_databaseid bigint, error text, statement longtext, "
        "row_data longtext, key (table_name, failed_at)) default charset=utf8mb4"));
}

QString buildTemplate(Connection &db, const QString &s, const QString &r, const QString &action, const QString &t) {
    const QStringList shadow = columnsOf(db, s + QLatin1Char('.') + t);
    const QStringList oldKeys = oldKeyColumns(shadow);
    if (action == QLatin1String("D")) return deleteTemplate(r, s, t, oldKeys);
    const QStringList common = commonColumns(shadow, columnsOf(db, r + QLatin1Char('.') + t));
    if (action == QLatin1String("I")) return insertTemplate(r, s, t, common);
    return updateTemplate(r, s, t, common, oldKeys);
}

ReceiveResult receiveChanges(const ActionContext &ctx) {
    ReceiveResult res;
    const ActionValues &v = ctx.values;
    const qlonglong siteId = v.requireSiteId();
    const QString s = v.shadowDatabase(), r = v.database;
    loadFiles(ctx, s, res);

    ctx.say(QStringLiteral("Obrada primljenih podataka ... "));
    auto finish = [&] {
        ctx.db.tryExec(QStringLiteral("set @pecav=null"));
        ctx.say(QStringLiteral("Obrađeno ") + QString::number(res.rows) + QStringLiteral(" slogova ... "));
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
                TableRun{ctx, s, r, t, siteId, res}.run();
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
