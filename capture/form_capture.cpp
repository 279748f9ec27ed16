// Shadow tables and capture triggers: the window's methods.
//
// The statement texts come from capture/capture_sql.h; here they are run on the
// local connection in their order, with the failures the schema work expects
// (a column that exists, an index dropped already) ignored.
#include "app/guard.h"
#include "app/mainunit.h"
#include "capture/capture_sql.h"

#include <QDateTime>
#include <QLineEdit>

using namespace zt::capture;

namespace {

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

// The site's database id. It reaches statement texts as a number only.
qlonglong siteDatabaseId(const TZTReplicationForm &form) {
    bool ok = false;
    const QString text = form.Edit7->text().trimmed();
    const qlonglong id = text.toLongLong(&ok);
    if (!ok || id <= 0) throw zt::Failure(QStringLiteral("Neispravan Database ID: '") + text + QStringLiteral("' !"));
    return id;
}

// The shadow table as a copy of the business table's layout; a failing create
// leaves its statement in the log and the steps after it report the rest.
void createShadowLike(TZTReplicationForm &form, const QString &table, const QString &shadowRef) {
    const QString create = QStringLiteral("create table if not exists ") + shadowRef + QStringLiteral(" like ") +
                           zt::quoteName(table);
    try {
        form.MyQuery2.execSql(create);
    } catch (const zt::DbError &) {
        form.mylog(create);
    }
}

// Steps shared by both directions once the shadow table exists: the business
// table's auto-increment columns lose the attribute in the copy, and the copy
// loses its primary key and every other index.
void stripShadowIndexes(TZTReplicationForm &form, const QString &table, const QString &shadowRef,
                        Direction direction) {
    zt::Query &q3 = form.MyQuery3;
    q3.open(showFields(zt::quoteName(table)));
    for (q3.first(); !q3.eof(); q3.next()) {
        if (q3.field(QStringLiteral("Extra")).toUpper() != QLatin1String("AUTO_INCREMENT")) continue;
        const FieldDef f{q3.field(QStringLiteral("Field")), q3.field(QStringLiteral("Type"))};
        runIgnoringFailure(form.MyQuery2, dropAutoIncrementStatement(shadowRef, f, direction));
        runIgnoringFailure(form.MyQuery2, dropPrimaryKeyStatement(shadowRef, direction));
    }
    q3.open(showPrimaryIndex(shadowRef));
    if (!q3.eof()) runIgnoringFailure(form.MyQuery2, dropPrimaryKeyStatement(shadowRef, direction));
    q3.open(showOtherIndexes(shadowRef));
    QStringList indexes;
    for (q3.first(); !q3.eof(); q3.next()) indexes << q3.field(QStringLiteral("Key_name"));
    for (const QString &index : indexes) runIgnoringFailure(form.MyQuery2, dropIndexStatement(shadowRef, index));
}

// Runs the key widening when the table's key holds an auto-increment column;
// returns that column (empty when there is none).
QString widenAutoIncrementKey(TZTReplicationForm &form, const QString &table) {
    form.MyQuery3.open(showAutoIncrementKeyFields(table));
    if (form.MyQuery3.eof()) return QString();
    const QString key = form.MyQuery3.field(QStringLiteral("Field"));
    for (const QString &sql : keyWideningStatements(table, key)) runIgnoringFailure(form.MyQuery2, sql);
    return key;
}

// A send shadow table that still holds rows (captured and not yet exported, or
// received and not yet applied) is moved aside before the rebuild instead of
// being dropped. Returns the name it was moved to, empty when there was nothing
// to keep. A failing move ends the operation before anything was dropped.
QString holdPendingRows(TZTReplicationForm &form, const QString &shadowDb, const QString &table) {
    zt::Query &q = form.MyQuery2;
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

void logKeptRows(TZTReplicationForm &form, const QString &shadowDb, const QString &table, const QString &held,
                 const QString &reason) {
    form.mylog(QStringLiteral("PAŽNJA: Neobrađene izmene tabele ") + shadowDb + QLatin1Char('.') + table +
               QStringLiteral(" nisu prenete u novu tabelu (") + reason + QStringLiteral("). Sačuvane su u tabeli ") +
               kKeepDatabase + QLatin1Char('.') + held + QStringLiteral(" !"));
}

// Copies the held rows into the rebuilt shadow table (common columns by name, in
// capture order) and drops the held table. When that fails, the held table stays
// and the log says where.
void carryPendingRows(TZTReplicationForm &form, const QString &shadowDb, const QString &table,
                      const QString &held) {
    const QString heldRef = qualifiedName(kKeepDatabase, held);
    try {
        const QStringList newColumns = namesOf(readFields(form.MyQuery3, showFields(qualifiedName(shadowDb, table))));
        const QStringList oldColumns = namesOf(readFields(form.MyQuery3, showFields(heldRef)));
        QStringList common;
        for (const QString &c : newColumns)
            if (oldColumns.contains(c, Qt::CaseInsensitive)) common << zt::quoteName(c);
        const QString list = common.join(QLatin1Char(','));
        QString sql = QStringLiteral("insert into ") + qualifiedName(shadowDb, table) + QStringLiteral(" (") + list +
                      QStringLiteral(") select ") + list + QStringLiteral(" from ") + heldRef;
        if (oldColumns.contains(QStringLiteral("rep_sync_id"), Qt::CaseInsensitive))
            sql += QStringLiteral(" order by `rep_sync_id`");
        form.MyQuery2.execSql(sql);
    } catch (const zt::DbError &e) {
        logKeptRows(form, shadowDb, table, held, e.message());
        return;
    }
    runIgnoringFailure(form.MyQuery2, QStringLiteral("drop table ") + heldRef);
}

// Creates a trigger; a failure puts the statement's text into the log.
void createTrigger(TZTReplicationForm &form, const QString &sql) {
    try {
        form.MyQuery2.execSql(sql);
    } catch (const zt::DbError &) {
        form.mylog(sql);
    }
}

void dropCaptureTriggersOf(TZTReplicationForm &form, const QString &table) {
    for (const QString &sql : dropCaptureTriggers(table)) form.MyQuery2.execSql(sql);
}

void installCaptureTriggers(TZTReplicationForm &form, const QString &table, const QString &condition,
                            const QString &shadowDb, const QString &autoIncrementKey, qlonglong id) {
    dropCaptureTriggersOf(form, table);
    const QString shadowRef = qualifiedName(shadowDb, table);
    CaptureColumns columns;
    columns.shadow = namesOf(readFields(form.MyQuery3, showFields(shadowRef)));
    columns.business = namesOf(readFields(form.MyQuery3, showFields(zt::quoteName(table))));
    columns.keys = namesOf(readFields(form.MyQuery3, showKeyFields(table)));

    zt::Query &own = form.MyQuery1;
    own.open(showOwnTriggers(table));
    bool served[3] = {false, false, false};
    for (own.first(); !own.eof(); own.next()) {
        const QString trigger = own.field(QStringLiteral("Trigger"));
        const QString eventName = own.field(QStringLiteral("Event"));
        form.MyQuery2.execSql(QStringLiteral("drop trigger if exists ") + zt::quoteName(trigger));
        Event event;
        if (!eventFromName(eventName, &event)) continue;
        served[int(event)] = true;
        createTrigger(form, mergedTrigger(trigger, eventName, own.field(QStringLiteral("Table")),
                                          own.field(QStringLiteral("Statement")), condition, shadowRef, columns, id));
    }
    for (Event event : {Event::Insert, Event::Delete, Event::Update})
        if (!served[int(event)]) createTrigger(form, standaloneTrigger(event, table, condition, shadowRef, columns, id));
    if (!autoIncrementKey.isEmpty()) createTrigger(form, keyRangeTrigger(table, autoIncrementKey, id));
}

}  // namespace

void TZTReplicationForm::wireCapture() {}

void TZTReplicationForm::mypreparetable(const QString &table, const QString &condition,
                                        const QString &shadowDatabase) {
    if (isExcludedTable(table, Direction::Send)) return;
    const qlonglong id = siteDatabaseId(*this);
    MyQuery3.open(showKeyFields(table));
    if (MyQuery3.eof()) return;  // no primary key: no capture
    const QString autoIncrementKey = widenAutoIncrementKey(*this, table);

    const QString shadowRef = qualifiedName(shadowDatabase, table);
    const QString held = holdPendingRows(*this, shadowDatabase, table);
    try {
        runIgnoringFailure(MyQuery2, QStringLiteral("drop table if exists ") + shadowRef);
        createShadowLike(*this, table, shadowRef);
        stripShadowIndexes(*this, table, shadowRef, Direction::Send);
        const QList<FieldDef> keys = readFields(MyQuery3, showKeyFields(table));
        runIgnoringFailure(MyQuery2, sendBookkeepingStatement(shadowRef, keys, id));
    } catch (const zt::DbError &e) {
        // the rebuild broke off: the held rows stay where they are, and the log says where
        if (!held.isEmpty()) logKeptRows(*this, shadowDatabase, table, held, e.message());
        throw;
    }
    if (!held.isEmpty()) carryPendingRows(*this, shadowDatabase, table, held);

    installCaptureTriggers(*this, table, condition, shadowDatabase, autoIncrementKey, id);
}

void TZTReplicationForm::mypreparereceivetable(const QString &table, const QString &shadowDatabase) {
    if (isExcludedTable(table, Direction::Receive)) return;
    const qlonglong id = siteDatabaseId(*this);
    MyQuery3.open(showKeyFields(table));
    if (MyQuery3.recordCount() == 1) widenAutoIncrementKey(*this, table);

    const QString shadowRef = qualifiedName(shadowDatabase, table);
    createShadowLike(*this, table, shadowRef);
    stripShadowIndexes(*this, table, shadowRef, Direction::Receive);
    const QList<FieldDef> keys = readFields(MyQuery3, showKeyFields(table));
    for (const QString &sql : receiveBookkeepingStatements(shadowRef, keys, id)) runIgnoringFailure(MyQuery2, sql);
}

void TZTReplicationForm::myremovetriggers(const QString &table) {
    dropCaptureTriggersOf(*this, table);
    zt::Query &own = MyQuery1;
    own.open(showOwnTriggers(table));
    for (own.first(); !own.eof(); own.next()) {
        const QString trigger = own.field(QStringLiteral("Trigger"));
        const QString eventName = own.field(QStringLiteral("Event"));
        MyQuery2.execSql(QStringLiteral("drop trigger if exists ") + zt::quoteName(trigger));
        Event event;
        if (!eventFromName(eventName, &event)) continue;
        runIgnoringFailure(MyQuery2, restoredTrigger(trigger, eventName, own.field(QStringLiteral("Table")),
                                                     own.field(QStringLiteral("Statement"))));
    }
}
