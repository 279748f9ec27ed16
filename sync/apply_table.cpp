#include "sync/apply_table.h"

#include "sync/apply_plan.h"
#include "sync/apply_rules.h"
#include "sync/apply_sql.h"

#include <map>
#include <memory>

namespace zt::apply {

namespace {

// Rows read and replayed per window: one transaction each. Row by row keeps the
// transactions of 500 rows; set-based windows are larger so that runs are long.
constexpr int kRowWindow = 500;
constexpr int kSetWindow = 5000;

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

struct TableRun {
    TableRun(const ActionContext &c, const QString &shadowDb, const QString &businessDb, const QString &table,
             qlonglong site, Replay mode, ReceiveResult &result)
        : ctx(c), s(shadowDb), r(businessDb), t(table), siteId(site), replay(mode), res(result) {}

    const ActionContext &ctx;
    QString s, r, t;
    qlonglong siteId;
    Replay replay;
    ReceiveResult &res;

    QString st;      // the shadow table, qualified: the business database is the current one
    QString others;  // " where rep_sync_databaseid<>'<id>'"
    // Both tables transactional (InnoDB): the count of rows applied is kept in
    // ztreplication.rep_applied in the transaction that applies them. Otherwise each
    // statement's rows leave the shadow table right after the statement, so that a
    // kill or a restart can only leave the last statement to run again, which finds
    // its work done.
    bool atomic = false;
    qlonglong applied = 0;  // received rows of this table applied by this step, in order
    bool alone = false;  // rows in transactions of their own: a failure starts a new one
    QStringList oldKeys;
    QString tmplI, tmplD, tmplU, copyFailed;
    // An update that sets only the columns outside the key, for runs in which no
    // row changes its key (whole-number keys compared on the client): the server
    // then has no key to compare or carry per row. Empty where it does not apply.
    QString tmplUSameKey;
    TableTraits traits;
    std::map<QString, std::unique_ptr<PreparedStatement>> prepared;

    // The window being replayed: its log lines wait for its commit, so that a
    // window undone and replayed again row by row logs each line once.
    std::vector<PlanRow> rows;
    qlonglong before = 0;  // rows counted before the window
    qlonglong counted = 0; // rows whose progress line is written
    QStringList lines;
    QString lastFailure;  // the window's last failing row, once its lines are said
    int failed = 0;

    enum class Outcome { Applied, Failed, Lost };

    void run() {
        st = quoteName(s) + QLatin1Char('.') + quoteName(t);
        others = QStringLiteral(" where rep_sync_databaseid<>'") + QString::number(siteId) + QLatin1Char('\'');
        qlonglong count = 0, m = 0;
        try {
            const DbResult n = ctx.db.query(QStringLiteral("select count(*), ifnull(max(rep_sync_id),0) from ") + st + others);
            count = n.toLongLong(0, 0);
            m = n.toLongLong(0, 1, 0);
        } catch (const DbError &) {
            ctx.say(QStringLiteral("PAŽNJA: Nisu kreirani trigeri za tabelu ") + t +
                    QStringLiteral(". Stopirajte i ponovo startujte replikaciju za bazu ") + r + QStringLiteral(" !"));
            res.outcome = ctx.failed();
            return;
        }
        if (count == 0) return;
        prepare();
        replayUpTo(m);
        removeReplayed(m);
    }

    void prepare() {
        const TableColumns columns = readColumns(ctx.db, s, r, t);
        const QStringList &shadow = columns.shadow, &common = columns.common;
        oldKeys = columns.oldKeys;
        tmplI = insertTemplate(r, s, t, common);
        tmplD = deleteTemplate(r, s, t, oldKeys);
        tmplU = updateTemplate(r, s, t, common, oldKeys);
        QStringList values;
        for (const QString &c : common) {
            bool key = false;
            for (const QString &o : oldKeys) key = key || c.compare(o.mid(8), Qt::CaseInsensitive) == 0;
            if (!key) values << c;
        }
        if (!values.isEmpty() && values.size() < common.size()) tmplUSameKey = updateTemplate(r, s, t, values, oldKeys);
        copyFailed = failedRowCopy(s, t, shadow);
        if (replay == Replay::Sets) traits = tableTraits(ctx.db, s, r, t, common, oldKeys);
        atomic = isInnoDb(r) && isInnoDb(s);
        // Created here, not in a window: DDL would commit an open transaction.
        if (atomic) ensureAppliedTable(ctx.db);
        // Rows change places only where a failure undoes the whole window.
        if (!atomic) traits.rules.reorder = false;
        // Each template prepared once with the row's number as its parameter; a
        // template the server cannot prepare runs as text, so every row still
        // fails with its own statement in the log.
        for (const QString &a : {QStringLiteral("I"), QStringLiteral("D"), QStringLiteral("U")}) {
            try {
                prepared[a] = std::make_unique<PreparedStatement>(
                    ctx.db, rowStatementWith(templateOf(a), a, QStringLiteral("?"), siteId));
            } catch (const DbError &) {
                prepared[a] = nullptr;
            }
        }
    }

    bool isInnoDb(const QString &schema) {
        const DbResult e = ctx.db.query(
            QStringLiteral("select engine from information_schema.tables where table_schema=? and table_name=?"),
            {schema, t});
        return !e.empty() && e.text(0, 0).compare(QLatin1String("InnoDB"), Qt::CaseInsensitive) == 0;
    }

    // A set step's template: an update run in which every key stays as it was
    // sets only the other columns.
    const QString &setTemplateOf(const PlanStep &step) const {
        if (step.action != QLatin1String("U") || tmplUSameKey.isEmpty() || !traits.rules.clientKeys)
            return templateOf(step.action);
        for (int i : step.rows)
            if (rows[size_t(i)].newKey != rows[size_t(i)].oldKey) return tmplU;
        return tmplUSameKey;
    }

    const QString &templateOf(const QString &action) const {
        return action == QLatin1String("I") ? tmplI : action == QLatin1String("D") ? tmplD : tmplU;
    }

    // The rows are read a window at a time (never all of a table at once), in
    // capture order; only rows up to `m` are replayed.
    void replayUpTo(qlonglong m) {
        const bool sets = replay == Replay::Sets;
        const bool keys = sets && traits.rules.clientKeys;
        QString select = QStringLiteral("select rep_sync_id, rep_action");
        QStringList olds, news, nulls;
        for (const QString &o : oldKeys) {
            olds << quoteName(o);
            news << quoteName(o.mid(8));
            nulls << quoteName(o.mid(8)) + QStringLiteral(" is null");
        }
        if (keys)
            select += QStringLiteral(", concat_ws(0x1f,") + olds.join(QLatin1Char(',')) + QStringLiteral("), concat_ws(0x1f,") +
                      news.join(QLatin1Char(',')) + QStringLiteral("), ") + nulls.join(QStringLiteral(" or "));
        else
            select += QStringLiteral(", '', '', 0");
        // A key the server generates (0 or NULL in an auto-increment column) depends
        // on the rows inserted before: such a row runs alone.
        select += traits.autoColumn.isEmpty() || !sets
                      ? QStringLiteral(", 0")
                      : QStringLiteral(", ") + quoteName(traits.autoColumn) + QStringLiteral(" is null or ") +
                            quoteName(traits.autoColumn) + QStringLiteral("=0");
        select += QStringLiteral(" from ") + st + others + QStringLiteral(" and rep_sync_id<=") +
                  QString::number(m) + QStringLiteral(" and rep_sync_id>");
        const QString limit = QStringLiteral(" order by rep_sync_id limit ") + QString::number(sets ? kSetWindow : kRowWindow);
        qlonglong last = 0;
        for (;;) {
            const DbResult w = ctx.db.query(select + QString::number(last) + limit);
            if (w.empty()) break;
            rows.clear();
            rows.reserve(size_t(w.rowCount()));
            for (int i = 0; i < w.rowCount(); ++i) {
                PlanRow p;
                p.syncId = w.toLongLong(i, 0);
                p.action = w.text(i, 1);
                p.oldKey = w.text(i, 2);
                p.newKey = w.text(i, 3);
                // A NULL new key would be made 0 or fail: such an insert or update runs alone.
                p.alone = (p.action != QLatin1String("D") && w.toLongLong(i, 4) != 0) ||
                          (p.action == QLatin1String("I") && w.toLongLong(i, 5) != 0);
                rows.push_back(std::move(p));
            }
            last = rows.back().syncId;
            replayWindow();
        }
    }

    void progressTo(qlonglong n) {
        for (qlonglong c = (counted / 10000 + 1) * 10000; c <= n; c += 10000) lines << progressLine(c);
        counted = std::max(counted, n);
    }

    std::vector<PlanStep> rowSteps() const {
        std::vector<PlanStep> out;
        for (int i = 0; i < int(rows.size()); ++i) out.push_back(PlanStep{false, false, rows[size_t(i)].action, {i}});
        return out;
    }

    // The window's steps in one transaction, with the count of rows applied (or,
    // where that cannot be undone, the rows' removal); false when it was undone (by
    // the server, or by us when a statement over reordered rows failed: their
    // failures must be logged in capture order).
    bool attempt(const std::vector<PlanStep> &steps, bool reordered) {
        ctx.db.exec(QStringLiteral("start transaction"));
        for (const PlanStep &step : steps) {
            if (!runStep(step, reordered)) {
                ctx.db.tryExec(QStringLiteral("rollback"));
                return false;
            }
            if (!atomic) {
                // The statement is done for good: its rows leave the shadow table at once.
                removeRows(step.rows);
                ctx.db.exec(QStringLiteral("commit"));
                ctx.db.exec(QStringLiteral("start transaction"));
            }
        }
        markApplied(qlonglong(rows.size()));
        return true;
    }

    // The window's first `n` rows are applied: counted where the count commits with
    // them; else (rows of no statement, another action, too) removed.
    void markApplied(qlonglong n) {
        if (atomic) {
            ctx.db.exec(QStringLiteral("insert into ztreplication.rep_applied (shadow_database, table_name, applied) "
                                       "values (?, ?, ?) on duplicate key update applied=values(applied)"),
                        {s, t, applied + n});
            return;
        }
        std::vector<int> first(size_t(n), 0);
        for (size_t i = 0; i < first.size(); ++i) first[i] = int(i);
        removeRows(first);
    }

    // Rows of the window (indexes) leave the shadow table.
    void removeRows(const std::vector<int> &indexes) {
        QVector<qlonglong> ids;
        ids.reserve(int(indexes.size()));
        for (int i : indexes) ids << rows[size_t(i)].syncId;
        ctx.db.exec(removeRowsStatement(st, ids, siteId));
    }

    void replayWindow() {
        before = res.rows;
        const int failedBefore = res.rowsFailed;
        auto again = [&] {
            restartWindow();
            res.rowsFailed = failedBefore;
        };
        try {
            again();
            bool done = false;
            if (replay == Replay::Sets) {
                done = attempt(planWindow(rows, traits.rules), traits.rules.reorder);
                if (!done && traits.rules.reorder) {
                    PlanRules ordered = traits.rules;
                    ordered.reorder = false;
                    again();
                    done = attempt(planWindow(rows, ordered), false);
                }
            } else {
                done = attempt(rowSteps(), false);
            }
            if (!done) {
                // Undone again: each row in a transaction of its own.
                again();
                rowsAlone();
            }
            progressTo(before + qlonglong(rows.size()));
            ctx.db.exec(QStringLiteral("commit"));
        } catch (...) {
            ctx.db.tryExec(QStringLiteral("rollback"));
            throw;
        }
        applied += qlonglong(rows.size());
        res.rows = before + qlonglong(rows.size());
        for (const QString &l : lines) ctx.say(l);
        if (!lastFailure.isEmpty()) res.outcome = ActionResult::failed(lastFailure);
    }

    void restartWindow() {
        lines.clear();
        lastFailure.clear();
        counted = before;
    }

    // Every row of the window alone, in capture order, each in a transaction of its
    // own with its count (or its removal). A row whose transaction the server undid
    // (a deadlock) is tried once more; failing again, it is kept as failed.
    void rowsAlone() {
        alone = true;
        struct Reset {
            bool &flag;
            ~Reset() { flag = false; }
        } reset{alone};
        for (int i = 0; i < int(rows.size()); ++i) {
            ctx.db.exec(QStringLiteral("start transaction"));
            if (runRow(i, true) == Outcome::Lost) {
                ctx.db.tryExec(QStringLiteral("rollback"));
                ctx.db.exec(QStringLiteral("start transaction"));
                runRow(i, false);
            }
            if (atomic)
                markApplied(i + 1);
            else
                removeRows({i});
            ctx.db.exec(QStringLiteral("commit"));
        }
    }

    // False when the window must be undone and replayed row by row.
    bool runStep(const PlanStep &step, bool reordered) {
        if (!step.set) return runRow(step.rows.front(), true) != Outcome::Lost;
        QVector<qlonglong> ids;
        ids.reserve(int(step.rows.size()));
        for (int i : step.rows) ids << rows[size_t(i)].syncId;
        bool together = true;
        if (step.checkOnServer) {
            try {
                together = ctx.db.query(updateRunCheck(st, oldKeys, ids, siteId)).toLongLong(0, 0) == 1;
            } catch (const DbError &) {
                together = false;
            }
        }
        if (together) {
            try {
                ctx.db.exec(setStatement(setTemplateOf(step), step.action, ids, siteId));
                return true;
            } catch (const DbError &e) {
                if (reordered || batchLost(e)) return false;
            }
        }
        // The statement undid itself (or, on a non-transactional table, left rows
        // that their own statements find applied already): its rows one by one.
        for (int i : step.rows)
            if (runRow(i, true) == Outcome::Lost) return false;
        return true;
    }

    Outcome runRow(int i, bool inBatch) {
        const PlanRow &row = rows[size_t(i)];
        progressTo(before + i + 1);
        const auto p = prepared.find(row.action);
        if (p == prepared.end()) return Outcome::Applied;  // no statement for another action
        try {
            if (p->second)
                p->second->exec({row.syncId});
            else
                ctx.db.exec(rowStatement(templateOf(row.action), row.action, row.syncId, siteId));
            return Outcome::Applied;
        } catch (const DbError &e) {
            if (inBatch && batchLost(e)) return Outcome::Lost;
            const QString sql = rowStatement(templateOf(row.action), row.action, row.syncId, siteId);
            ++res.rowsFailed;
            lines << e.message() + QStringLiteral(" --- ") + sql;
            lastFailure = lines.last();
            // A row alone whose transaction the server undid: its copy and its
            // count still go together.
            if (alone && atomic && !inTransaction()) ctx.db.exec(QStringLiteral("start transaction"));
            keepFailed(e.message(), sql, row.syncId);
            return Outcome::Failed;
        }
    }

    // Whether the server undid the whole open transaction, not just the statement.
    bool batchLost(const DbError &e) {
        if (e.code() == 1213 || e.code() == 1205) return true;
        return !inTransaction();
    }

    bool inTransaction() {
        try {
            return ctx.db.query(QStringLiteral("select @@in_transaction")).toLongLong(0, 0) != 0;
        } catch (const DbError &) {
            return false;
        }
    }

    void keepFailed(const QString &error, const QString &sql, qlonglong id) {
        try {
            ctx.db.exec(copyFailed, {QVariant(s), QVariant(t), QVariant(error), QVariant(sql), QVariant(id)});
        } catch (const DbError &e) {
            lines << QStringLiteral("Neuspeli slog nije sačuvan u ztreplication.rep_failed: ") + e.message();
        }
    }

    // Whether the shadow table (locked) holds nothing but the rows this step
    // replayed, told from its two ends instead of reading every row: they all
    // stayed (the count commits with them), none is above `m`, so when the
    // numbers from the first to the last row are exactly as many as they are, no
    // other row can be among them.
    bool onlyReplayedLeft(qlonglong m) {
        if (!atomic || applied <= 0) return false;
        const DbResult e = ctx.db.query(QStringLiteral("select min(rep_sync_id), max(rep_sync_id) from ") + st);
        if (e.empty() || e.isNull(0, 0)) return false;
        const qlonglong lo = e.toLongLong(0, 0), hi = e.toLongLong(0, 1);
        return hi <= m && hi - lo + 1 == applied;
    }

    // Under the table's write lock the replayed rows leave the shadow table (at once
    // when no other row is left, and the counter starts again), then their count.
    // Where the rows already left statement by statement, only the counter is
    // reset. A kill between the two leaves a count that the next step's start finds
    // with no row left to remove.
    void removeReplayed(qlonglong m) {
        ctx.db.exec(QStringLiteral("lock table ") + st + QStringLiteral(" write"));
        try {
            if (onlyReplayedLeft(m)) {
                ctx.db.exec(QStringLiteral("truncate table ") + st);
            } else {
                const DbResult n = ctx.db.query(QStringLiteral("select count(*), sum(rep_sync_databaseid<>'") +
                                                QString::number(siteId) + QStringLiteral("' and rep_sync_id<=") +
                                                QString::number(m) + QStringLiteral(") from ") + st);
                const qlonglong all = n.toLongLong(0, 0), replayed = n.toLongLong(0, 1, 0);
                if (all == replayed) {
                    ctx.db.exec(QStringLiteral("truncate table ") + st);
                } else if (replayed > 0) {
                    ctx.db.exec(QStringLiteral("delete from ") + st + others + QStringLiteral(" and rep_sync_id<=") +
                                QString::number(m));
                }
            }
        } catch (...) {
            ctx.db.tryExec(QStringLiteral("unlock tables"));
            throw;
        }
        ctx.db.exec(QStringLiteral("unlock tables"));
        if (atomic)
            ctx.db.exec(QStringLiteral("delete from ztreplication.rep_applied where shadow_database=? and table_name=?"),
                        {s, t});
    }
};

}  // namespace

void replayTable(const ActionContext &ctx, const QString &s, const QString &r, const QString &t, qlonglong siteId,
                 Replay replay, ReceiveResult &res) {
    TableRun(ctx, s, r, t, siteId, replay, res).run();
}

void ensureAppliedTable(Connection &db) {
    db.exec(QStringLiteral("create table if not exists ztreplication.rep_applied (shadow_database varchar(64) not null, "
                           "table_name varchar(64) not null, applied bigint not null, "
                           "primary key (shadow_database, table_name)) default charset=utf8mb4"));
}

void removeAppliedRows(const ActionContext &ctx, const QString &s, qlonglong siteId) {
    Connection &db = ctx.db;
    // made by the first step that replayed rows: none before
    if (db.query(QStringLiteral("select 1 from information_schema.tables where table_schema='ztreplication' and "
                                "table_name='rep_applied'"))
            .empty())
        return;
    const DbResult counts = db.query(
        QStringLiteral("select table_name, applied from ztreplication.rep_applied where shadow_database=?"), {s});
    for (int i = 0; i < counts.rowCount(); ++i) {
        const QString t = counts.text(i, 0);
        qulonglong removed = 0;
        db.exec(QStringLiteral("start transaction"));
        try {
            // The first received rows in number order are those the step applied:
            // loads only add rows after them (which is why this runs before any
            // load: a table emptied since numbers from 1 again), and a rebuild of the
            // capture keeps their order.
            db.exec(QStringLiteral("delete from ") + quoteName(s) + QLatin1Char('.') + quoteName(t) +
                    QStringLiteral(" where rep_sync_databaseid<>'") + QString::number(siteId) +
                    QStringLiteral("' order by rep_sync_id limit ") + QString::number(counts.toLongLong(i, 1, 0)));
            removed = db.affectedRows();
            db.exec(QStringLiteral("delete from ztreplication.rep_applied where shadow_database=? and table_name=?"),
                    {s, t});
            db.exec(QStringLiteral("commit"));
        } catch (const DbError &e) {
            db.tryExec(QStringLiteral("rollback"));
            if (e.code() != dberr::NoSuchTable) throw;
            db.exec(QStringLiteral("delete from ztreplication.rep_applied where shadow_database=? and table_name=?"),
                    {s, t});
        }
        if (removed > 0)
            ctx.say(QStringLiteral("Uklonjeno ") + QString::number(removed) +
                    QStringLiteral(" već primenjenih slogova tabele ") + t + QStringLiteral(" (prekinuta ranija obrada)."));
    }
}

namespace {
QStringList columnsOf(Connection &db, const QString &from) {
    const DbResult r = db.query(QStringLiteral("show fields from ") + from);
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}
}  // namespace

TableColumns readColumns(Connection &db, const QString &s, const QString &r, const QString &t) {
    TableColumns out;
    out.shadow = columnsOf(db, s + QLatin1Char('.') + t);
    const QStringList business = columnsOf(db, r + QLatin1Char('.') + t);
    for (const QString &c : out.shadow) {
        // column names compare without regard to case, as the server compares them
        if (business.contains(c, Qt::CaseInsensitive)) out.common << c;
        if (c.startsWith(QLatin1String("rep_old_"), Qt::CaseInsensitive)) out.oldKeys << c;
    }
    return out;
}

QString progressLine(qlonglong rows) {
    return QStringLiteral("Obrađeno ") + QString::number(rows) + QStringLiteral(" slogova ... ");
}

}  // namespace zt::apply
