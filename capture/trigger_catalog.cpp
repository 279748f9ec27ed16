#include "capture/trigger_catalog.h"

namespace zt::capture {

QList<TriggerInfo> readTriggers(Connection &db, const QString &table) {
    // the name patterns of the suite's own triggers, as the server's LIKE reads them
    const DbResult r = db.query(QStringLiteral(
        "select trigger_name, event_manipulation, action_timing, event_object_table, action_statement, definer, "
        "sql_mode, action_order, (trigger_name like 'sync_%' or trigger_name like 'upd%' or trigger_name like 'ins%' "
        "or trigger_name like 'del%') from information_schema.triggers where trigger_schema=database() and "
        "event_object_table=? order by event_manipulation, action_timing, action_order"), {table});
    QStringList capture;
    for (const char *prefix : {"sync_ins_", "sync_upd_", "sync_del_", "sync_autoinc_"})
        capture << QLatin1String(prefix) + table;
    QList<TriggerInfo> out;
    for (int i = 0; i < r.rowCount(); ++i) {
        TriggerInfo t;
        t.name = r.text(i, 0);
        if (capture.contains(t.name, Qt::CaseInsensitive)) continue;
        t.event = r.text(i, 1);
        t.timing = r.text(i, 2);
        t.table = r.text(i, 3);
        t.body = r.text(i, 4);
        t.definer = r.text(i, 5);
        t.sqlMode = r.text(i, 6);
        t.order = int(r.toLongLong(i, 7));
        t.own = r.toLongLong(i, 8) != 0;
        out << t;
    }
    return out;
}

void runUnderTriggerMode(Connection &db, const TriggerInfo &trigger, const QString &sql) {
    const DbResult r = db.query(QStringLiteral("select @@session.sql_mode"));
    const QString mode = r.empty() ? QString() : r.text(0, 0);
    const bool switchMode = mode != trigger.sqlMode;
    if (switchMode) db.exec(QStringLiteral("set session sql_mode=?"), {trigger.sqlMode});
    try {
        db.exec(sql);
    } catch (const DbError &) {
        if (switchMode) db.tryExec(QStringLiteral("set session sql_mode=?"), {mode});
        throw;
    }
    if (switchMode) db.exec(QStringLiteral("set session sql_mode=?"), {mode});
}

}  // namespace zt::capture
