// Shadow tables and capture triggers: the statements run on the action's connection.
#include "capture/capture.h"

#include "app/guard.h"
#include "app/query.h"
#include "capture/capture_sql.h"

#include <QDateTime>

namespace zt::capture {

namespace {

// The queries of one preparing step on the action's connection: `own` walks the
// own triggers, `run` executes, `read` lists fields and indexes.
struct Work {
    explicit Work(const ActionContext &c) : ctx(c), own(c.db), run(c.db), read(c.db) {}
    const ActionContext &ctx;
    zt::Query own, run, read;
};

// Where a send shadow table's pending rows wait while the table is rebuilt, and
// where they stay when they cannot be carried into the new table: the program's
// own catalog, which neither the export nor the stop operation touches.
const QString kKeepDatabase = QStringLiteral("ztreplication");

void runIgnoringFailure(zt::Query &q, const QString &sql) {
    try {
        q.execSql(sql);
    } catch (const zt::DbError &) {
    }
}

QList<FieldDef> readFields(zt::Query &q, const QString &sql) {
    q.open(sql);
    QList<FieldDef> out;
    for (q.first(); !q.eof(); q.next()) out << FieldDef{q.field(QStringLiteral("Field")), q.field(QStringLiteral("Type"))};
    return out;
}

QStringList namesOf(const QList<FieldDef> &fields) {
    QStringList out;
    for (const FieldDef &f : fields) out << f.name;
    return out;
}

// The shadow table as a copy of the business table's layout; a failing create
// leaves its statement in the log and the steps after it report the rest.
void createShadowLike(Work &w, const QString &table, const QString &shadowRef) {
    const QString create = QStringLiteral("create table if not exists ") + shadowRef + QStringLiteral(" like ") +
                           zt::quoteName(table);
    try {
        w.run.execSql(create);
    } catch (const zt::DbError &) {
        w.ctx.say(create);
    }
}

// Steps shared by both directions once the shadow table exists: the business
// table's auto-increment columns lose the attribute in the copy, and the copy
// loses its primary key and every other index.
void stripShadowIndexes(Work &w, const QString &table, const QString &shadowRef,
                        Direction direction) {
    zt::Query &q3 = w.read;
    q3.open(showFields(zt::quoteName(table)));
    for (q3.first(); !q3.eof(); q3.next()) {
        if (q3.field(QStringLiteral("Extra")).toUpper() != QLatin1String("AUTO_INCREMENT")) continue;
        const FieldDef f{q3.field(QStringLiteral("Field")), q3.field(QStringLiteral("Type"))};
        runIgnoringFailure(w.run, dropAutoIncrementStatement(shadowRef, f, direction));
        runIgnoringFailure(w.run, dropPrimaryKeyStatement(shadowRef, direction));
    }
    q3.open(showPrimaryIndex(shadowRef));
    if (!q3.eof()) runIgnoringFailure(w.run, dropPrimaryKeyStatement(shadowRef, direction));
    q3.open(showOtherIndexes(shadowRef));
    QStringList indexes;
    for (q3.first(); !q3.eof(); q3.next()) indexes << q3.field(QStringLiteral("Key_name"));
    for (const QString &index : indexes) runIgnoringFailure(w.run, dropIndexStatement(shadowRef, index));
}

// Runs the key widening when the table's key holds an auto-increment column;
// returns that column (empty when there is none).
QString widenAutoIncrementKey(Work &w, const QString &table) {
    w.read.open(showAutoIncrementKeyFields(table));
    if (w.read.eof()) return QString();
    const QString key = w.read.field(QStringLiteral("Field"));
    for (const QString &sql : keyWideningStatements(table, key)) runIgnoringFailure(w.run, sql);
    return key;
}

// A send shadow table that still holds rows (captured and not yet exported, or
// received and not yet applied) is moved aside before the rebuild instead of
// being dropped. Returns the name it was moved to, empty when there was nothing
// to keep. A failing move ends the operation before anything was dropped.
QString holdPendingRows(Work &w, const QString &shadowDb, const QString &table) {
    zt::Query &q = w.run;
    try {
        q.open(QStringLiteral("select count(*) from ") + qualifiedName(shadowDb, table));
    } catch (const zt::DbError &e) {
        if (e.code() == zt::dberr::NoSuchTable || e.code() == zt::dberr::UnknownDatabase) return QString();
        throw;
    }
    if (q.result().empty() || q.result().toLongLong(0, 0) == 0) return QString();
    const QString held = (QStringLiteral("kept_") +
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmsszzz")) +
                          QLatin1Char('_') + shadowDb + QLatin1Char('$') + table)
                             .left(64);
    q.execSql(QStringLiteral("create database if not exists ") + zt::quoteName(kKeepDatabase));
    q.execSql(QStringLiteral("rename table ") + qualifiedName(shadowDb, table) + QStringLiteral(" to ") +
              qualifiedName(kKeepDatabase, held));
    return held;
}

void logKeptRows(Work &w, const QString &shadowDb, const QString &table, const QString &held,
                 const QString &reason) {
    w.ctx.say(QStringLiteral("PAŽNJA: Neobrađene izmene tabele ") + shadowDb + QLatin1Char('.') + table +
               QStringLiteral(" nisu prenete u novu tabelu (") + reason + QStringLiteral("). Sačuvane su u tabeli ") +
               kKeepDatabase + QLatin1Char('.') + held + QStringLiteral(" !"));
}

// Copies the held rows into the rebuilt shadow table (common columns by name, in
// capture order) and drops the held table. When that fails, the held table stays
// and the log says where.
void carryPendingRows(Work &w, const QString &shadowDb, const QString &table,
                      const QString &held) {
    const QString heldRef = qualifiedName(kKeepDatabase, held);
    try {
        const QStringList newColumns = namesOf(readFields(w.read, showFields(qualifiedName(shadowDb, table))));
        const QStringList oldColumns = namesOf(readFields(w.read, showFields(heldRef)));
        QStringList common;
        for (const QString &c : newColumns)
            if (oldColumns.contains(c, Qt::CaseInsensitive)) common << zt::quoteName(c);
        const QString list = common.join(QLatin1Char(','));
        QString sql = QStringLiteral("insert into ") + qualifiedName(shadowDb, table) + QStringLiteral(" (") + list +
                      QStringLiteral(") select ") + list + QStringLiteral(" from ") + heldRef;
        if (oldColumns.contains(QStringLiteral("rep_sync_id"), Qt::CaseInsensitive))
            sql += QStringLiteral(" order by `rep_sync_id`");
        w.run.execSql(sql);
    } catch (const zt::DbError &e) {
        logKeptRows(w, shadowDb, table, held, e.message());
        return;
    }
    runIgnoringFailure(w.run, QStringLiteral("drop table ") + heldRef);
}

// Creates a trigger; a failure puts the statement's text into the log.
void createTrigger(Work &w, const QString &sql) {
    try {
        w.run.execSql(sql);
    } catch (const zt::DbError &) {
        w.ctx.say(sql);
    }
}

void dropCaptureTriggersOf(Work &w, const QString &table) {
    for (const QString &sql : dropCaptureTriggers(table)) w.run.execSql(sql);
}

void installCaptureTriggers(Work &w, const QString &table, const QString &condition,
                            const QString &shadowDb, const QString &autoIncrementKey, qlonglong id) {
    dropCaptureTriggersOf(w, table);
    const QString shadowRef = qualifiedName(shadowDb, table);
    CaptureColumns columns;
    columns.shadow = namesOf(readFields(w.read, showFields(shadowRef)));
    columns.business = namesOf(readFields(w.read, showFields(zt::quoteName(table))));
    columns.keys = namesOf(readFields(w.read, showKeyFields(table)));

    zt::Query &own = w.own;
    own.open(showOwnTriggers(table));
    bool served[3] = {false, false, false};
    for (own.first(); !own.eof(); own.next()) {
        const QString trigger = own.field(QStringLiteral("Trigger"));
        const QString eventName = own.field(QStringLiteral("Event"));
        w.run.execSql(QStringLiteral("drop trigger if exists ") + zt::quoteName(trigger));
        Event event;
        if (!eventFromName(eventName, &event)) continue;
        served[int(event)] = true;
        createTrigger(w, mergedTrigger(trigger, eventName, own.field(QStringLiteral("Table")),
                                          own.field(QStringLiteral("Statement")), condition, shadowRef, columns, id));
    }
    for (Event event : {Event::Insert, Event::Delete, Event::Update})
        if (!served[int(event)]) createTrigger(w, standaloneTrigger(event, table, condition, shadowRef, columns, id));
    if (!autoIncrementKey.isEmpty()) createTrigger(w, keyRangeTrigger(table, autoIncrementKey, id));
}

}  // namespace

void prepareSendTable(const ActionContext &ctx, const QString &table, const QString &condition,
                      const QString &shadowDb) {
    if (isExcludedTable(table, Direction::Send)) return;
    const qlonglong id = ctx.values.requireSiteId();
    Work w(ctx);
    w.read.open(showKeyFields(table));
    if (w.read.eof()) return;  // no primary key: no capture
    const QString autoIncrementKey = widenAutoIncrementKey(w, table);

    const QString shadowRef = qualifiedName(shadowDb, table);
    const QString held = holdPendingRows(w, shadowDb, table);
    try {
        runIgnoringFailure(w.run, QStringLiteral("drop table if exists ") + shadowRef);
        createShadowLike(w, table, shadowRef);
        stripShadowIndexes(w, table, shadowRef, Direction::Send);
        const QList<FieldDef> keys = readFields(w.read, showKeyFields(table));
        runIgnoringFailure(w.run, sendBookkeepingStatement(shadowRef, keys, id));
    } catch (const zt::DbError &e) {
        // the rebuild broke off: the held rows stay where they are, and the log says where
        if (!held.isEmpty()) logKeptRows(w, shadowDb, table, held, e.message());
        throw;
    }
    if (!held.isEmpty()) carryPendingRows(w, shadowDb, table, held);

    installCaptureTriggers(w, table, condition, shadowDb, autoIncrementKey, id);
}

void prepareReceiveTable(const ActionContext &ctx, const QString &table, const QString &shadowDb) {
    if (isExcludedTable(table, Direction::Receive)) return;
    const qlonglong id = ctx.values.requireSiteId();
    Work w(ctx);
    w.read.open(showKeyFields(table));
    if (w.read.recordCount() == 1) widenAutoIncrementKey(w, table);

    const QString shadowRef = qualifiedName(shadowDb, table);
    createShadowLike(w, table, shadowRef);
    stripShadowIndexes(w, table, shadowRef, Direction::Receive);
    const QList<FieldDef> keys = readFields(w.read, showKeyFields(table));
    for (const QString &sql : receiveBookkeepingStatements(shadowRef, keys, id)) runIgnoringFailure(w.run, sql);
}

void removeCaptureTriggers(const ActionContext &ctx, const QString &table) {
    Work w(ctx);
    dropCaptureTriggersOf(w, table);
    w.own.open(showOwnTriggers(table));
    for (w.own.first(); !w.own.eof(); w.own.next()) {
        const QString trigger = w.own.field(QStringLiteral("Trigger"));
        const QString eventName = w.own.field(QStringLiteral("Event"));
        w.run.execSql(QStringLiteral("drop trigger if exists ") + zt::quoteName(trigger));
        Event event;
        if (!eventFromName(eventName, &event)) continue;
        runIgnoringFailure(w.run, restoredTrigger(trigger, eventName, w.own.field(QStringLiteral("Table")),
                                                  w.own.field(QStringLiteral("Statement"))));
    }
}

}  // namespace zt::capture
