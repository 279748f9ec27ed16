// Shadow tables and capture triggers: the statements run on the action's connection.
#include "capture/capture.h"

#include "core/guard.h"
#include "core/query.h"
#include "capture/capture_sql.h"
#include "capture/pending_rows.h"
#include "capture/trigger_catalog.h"

namespace zt::capture {

namespace {

// The queries of one preparing step on the action's connection: `run` executes,
// `read` lists fields and indexes.
struct Work {
    explicit Work(const ActionContext &c) : ctx(c), run(c.db), read(c.db) {}
    const ActionContext &ctx;
    zt::Query run, read;
};

// An own trigger whose body information_schema shows only in part, that still holds
// the replication part: it can be neither merged anew nor given its body back.
QString unreadableTriggerLine(const TriggerInfo &t) {
    return QStringLiteral("PAŽNJA: Triger ") + t.name + QStringLiteral(" ne može da se pročita ceo; ostaje kakav jeste !");
}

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
// returns that column (empty when there is none). A key that is already the
// sole bigint(20) auto-increment key is left alone: the widening statements
// would copy the whole table again and, between them, leave the business
// software without an auto-increment key.
QString widenAutoIncrementKey(Work &w, const QString &table) {
    w.read.open(showAutoIncrementKeyFields(table));
    if (w.read.eof()) return QString();
    const QString key = w.read.field(QStringLiteral("Field"));
    const QList<FieldDef> keys = readFields(w.read, showKeyFields(table));
    if (keys.size() == 1 && keys[0].type == QLatin1String("bigint(20)")) return key;
    for (const QString &sql : keyWideningStatements(table, key)) runIgnoringFailure(w.run, sql);
    return key;
}

// Creates a trigger; a failure puts the statement's text into the log.
bool createTrigger(Work &w, const QString &sql) {
    try {
        w.run.execSql(sql);
        return true;
    } catch (const zt::DbError &) {
        w.ctx.say(sql);
        return false;
    }
}

// Holds the tables of one switch locked for writing; the business software's
// statements on them wait (they do not fail) until the switch is done.
class TableLock {
public:
    TableLock(Connection &db, const QStringList &writeRefs, const QStringList &readRefs) : db_(db) {
        QStringList parts;
        for (const QString &r : writeRefs) parts << r + QStringLiteral(" write");
        for (const QString &r : readRefs) parts << r + QStringLiteral(" read");
        db_.exec(QStringLiteral("lock tables ") + parts.join(QStringLiteral(", ")));
    }
    ~TableLock() { db_.tryExec(QStringLiteral("unlock tables")); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;

private:
    Connection &db_;
};

// What the capture of one send table is made of once the new shadow table is in place.
struct CapturePlan {
    QString table, condition, shadowRef, autoIncrementKey;
    QString sequenceRef;  // the site's keys, for a table with an auto-increment key
    CaptureColumns columns;
    QList<TriggerInfo> triggers;  // every trigger of the table but the capture triggers
    qlonglong id = 0;
};

// Own triggers first: the first own AFTER trigger of an event whose body is a
// compound block gets the replication part, when the server takes the merged
// text (CREATE OR REPLACE: a refused text leaves the own trigger as it was).
// Every other own trigger keeps its own body; one that still holds a replication
// part from an earlier preparation gets its own body back. An event that no own
// trigger serves gets the standalone capture trigger.
void installCapture(Work &w, const CapturePlan &p) {
    Connection &db = w.ctx.db;
    bool served[3] = {false, false, false};
    for (const TriggerInfo &t : p.triggers) {
        Event event;
        if (!t.own || !eventFromName(t.event, &event)) continue;
        // a body read only in part would be stored cut: the trigger stays as it is
        if (!t.bodyReadable) {
            if (hasReplicationPart(t.body)) w.ctx.say(unreadableTriggerLine(t));
            continue;
        }
        const QString own = ownBody(t.body);
        const QString order = orderClause(p.triggers, t);
        if (!served[int(event)] && t.timing == QLatin1String("AFTER") && endsWithBlockEnd(own)) {
            try {
                runUnderTriggerMode(
                    db, t, recreateTrigger(t, mergedBody(own, event, p.condition, p.shadowRef, p.columns, p.id), order));
                served[int(event)] = true;
                continue;
            } catch (const DbError &) {
                // the merged text is no valid body: the own trigger stays, a capture trigger of its own follows
            }
        }
        if (hasReplicationPart(t.body)) {
            const QString restore = recreateTrigger(t, own, order);
            try {
                runUnderTriggerMode(db, t, restore);
            } catch (const DbError &) {
                w.ctx.say(restore);
            }
        }
    }
    for (Event event : {Event::Insert, Event::Delete, Event::Update}) {
        if (served[int(event)]) {
            const char *prefix = event == Event::Insert   ? "sync_ins_"
                                 : event == Event::Delete ? "sync_del_"
                                                          : "sync_upd_";
            const QString name = QLatin1String(prefix) + p.table;
            w.run.execSql(QStringLiteral("drop trigger if exists ") + zt::quoteName(name));
        } else {
            createTrigger(w, orReplace(standaloneTrigger(event, p.table, p.condition, p.shadowRef, p.columns, p.id)));
        }
    }
    if (!p.autoIncrementKey.isEmpty())
        createTrigger(w, orReplace(keyRangeTrigger(p.table, p.autoIncrementKey, p.sequenceRef)));
    else
        w.run.execSql(QStringLiteral("drop trigger if exists ") + zt::quoteName(QStringLiteral("sync_autoinc_") + p.table));
}

// The shadow table's layout as the server shows it, to tell whether a rebuild
// changes anything.
QStringList layoutOf(Connection &db, const QString &ref) {
    const DbResult r = db.query(QStringLiteral("show full fields from ") + ref);
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) {
        QStringList cells;
        for (int c = 0; c < r.columnCount(); ++c)
            if (r.columns()[c].compare(QLatin1String("Privileges"), Qt::CaseInsensitive) != 0)
                cells << (r.isNull(i, c) ? QStringLiteral("\\N") : r.text(i, c));
        out << cells.join(QLatin1Char('\t'));
    }
    return out;
}

// Sets the site's key sequence to the table's largest key of the range: keys the
// table got while no capture ran, or from an older key-range trigger.
void syncKeySequence(Connection &db, const CapturePlan &p) {
    if (p.sequenceRef.isEmpty()) return;
    const DbResult top = db.query(maxSiteKeyQuery(p.table, p.autoIncrementKey, p.id));
    if (!top.empty() && !top.isNull(0, 0))  // a sequence never goes back: a lower value is ignored
        db.exec(QStringLiteral("select setval(") + p.sequenceRef + QLatin1Char(',') +
                QString::number(top.toLongLong(0, 0)) + QLatin1Char(')'));
}

// The switch, while the business table and the shadow tables are locked: the
// rows kept by an earlier failed carry and the rows of the live shadow table go
// into the new table in their order, the new table takes the live one's place and
// the triggers are swapped to it. A business statement waits for the lock and
// then meets the new capture; none meets a missing table or column, and none
// commits between a drop and a create. When the new table has the live one's
// layout and nothing waits in a kept_ table, the live table stays with its rows
// and only the triggers are swapped: the lock then lasts no longer for many
// pending rows than for none.
void switchCapture(Work &w, const QString &shadowDb, const QString &buildName, const CapturePlan &p) {
    Connection &db = w.ctx.db;
    const QString buildRef = qualifiedName(shadowDb, buildName);
    // a live table, empty when it was missing, so that the lock finds every table the
    // triggers in place name
    db.exec(QStringLiteral("create table if not exists ") + p.shadowRef + QStringLiteral(" like ") + buildRef);
    const QStringList kept = keptTablesOf(db, shadowDb, p.table);
    db.exec(QStringLiteral("create database if not exists ") + zt::quoteName(keepDatabase()));  // where rows may go aside
    const bool sameLayout = kept.isEmpty() && layoutOf(db, p.shadowRef) == layoutOf(db, buildRef);
    if (sameLayout) db.exec(QStringLiteral("drop table ") + buildRef);
    QStringList writeRefs{zt::quoteName(p.table), p.shadowRef}, readRefs;
    if (!sameLayout) writeRefs << buildRef;
    if (!p.sequenceRef.isEmpty()) {
        db.exec(createKeySequence(p.sequenceRef, p.id));
        writeRefs << p.sequenceRef;
    }
    for (const QString &k : kept) readRefs << qualifiedName(keepDatabase(), k);

    QStringList carried;
    {
        TableLock lock(db, writeRefs, readRefs);
        if (!sameLayout) {
            for (const QString &k : kept) {
                try {
                    copyPendingRows(db, qualifiedName(keepDatabase(), k), buildRef);
                    carried << k;
                } catch (const DbError &e) {
                    w.ctx.say(keptRowsLine(shadowDb, p.table, k, e.message()));
                }
            }
            try {
                copyPendingRows(db, p.shadowRef, buildRef);
                db.exec(QStringLiteral("drop table ") + p.shadowRef);
            } catch (const DbError &e) {
                const QString aside = moveAside(db, shadowDb, p.table);
                w.ctx.say(keptRowsLine(shadowDb, p.table, aside, e.message()));
            }
            db.exec(QStringLiteral("alter table ") + buildRef + QStringLiteral(" rename to ") + p.shadowRef);
        }
        syncKeySequence(db, p);
        installCapture(w, p);
    }
    for (const QString &k : carried) db.tryExec(QStringLiteral("drop table ") + qualifiedName(keepDatabase(), k));
}

}  // namespace

// The new shadow table is built beside the live one while the old capture goes
// on; only the switch holds the business table, briefly.
void prepareSendTable(const ActionContext &ctx, const QString &table, const QString &condition,
                      const QString &shadowDb) {
    if (isExcludedTable(table, Direction::Send)) return;
    const qlonglong id = ctx.values.requireSiteId();
    Work w(ctx);
    w.read.open(showKeyFields(table));
    if (w.read.eof()) return;  // no primary key: no capture

    CapturePlan p;
    p.table = table;
    p.condition = condition;
    p.shadowRef = qualifiedName(shadowDb, table);
    p.id = id;
    p.autoIncrementKey = widenAutoIncrementKey(w, table);
    if (!p.autoIncrementKey.isEmpty()) p.sequenceRef = qualifiedName(shadowDb, keySequenceName(table));

    const QString buildName = shadowBuildName(table);
    const QString buildRef = qualifiedName(shadowDb, buildName);
    runIgnoringFailure(w.run, QStringLiteral("drop table if exists ") + buildRef);
    createShadowLike(w, table, buildRef);
    try {
        stripShadowIndexes(w, table, buildRef, Direction::Send);
        const QList<FieldDef> keys = readFields(w.read, showKeyFields(table));
        runIgnoringFailure(w.run, sendBookkeepingStatement(buildRef, keys, id));
        p.columns.shadow = namesOf(readFields(w.read, showFields(buildRef)));
        p.columns.business = namesOf(readFields(w.read, showFields(zt::quoteName(table))));
        p.columns.keys = namesOf(keys);
        p.triggers = readTriggers(ctx.db, table);
        switchCapture(w, shadowDb, buildName, p);
    } catch (const DbError &e) {
        // the live capture is as it was; the table built for it goes
        ctx.db.tryExec(QStringLiteral("drop table if exists ") + buildRef);
        ctx.sayIfLockWait(e, table);
        throw;
    }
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

// Capture triggers go; own triggers that hold a replication part get their own
// body back in one step each, with their definer, timing and place.
void removeCaptureTriggers(const ActionContext &ctx, const QString &table) {
    Work w(ctx);
    try {
        for (const QString &sql : dropCaptureTriggers(table)) w.run.execSql(sql);
        const QList<TriggerInfo> triggers = readTriggers(ctx.db, table);
        for (const TriggerInfo &t : triggers) {
            if (!t.own || !hasReplicationPart(t.body)) continue;
            if (!t.bodyReadable) {
                ctx.say(unreadableTriggerLine(t));
                continue;
            }
            const QString restore = recreateTrigger(t, ownBody(t.body), orderClause(triggers, t));
            try {
                runUnderTriggerMode(ctx.db, t, restore);
            } catch (const DbError &e) {
                if (e.code() == dberr::LockWaitTimeout) throw;
                ctx.say(restore);  // the trigger stands as it was, replication part included
            }
        }
    } catch (const DbError &e) {
        ctx.sayIfLockWait(e, table);
        throw;
    }
}

}  // namespace zt::capture
