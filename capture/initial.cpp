#include "capture/initial.h"

#include "capture/capture_sql.h"
#include "link/requests.h"
#include "setup/rules.h"

namespace zt::capture {

QString adminAccessCode(const QString &word, const QDate &date) {
    return word.toLower() + QStringLiteral("%1%2").arg(date.day(), 2, 10, QLatin1Char('0')).arg(date.month(), 2, 10, QLatin1Char('0'));
}

bool adminAccessGranted(const QString &typed, const QString &word, const QDate &date) {
    if (word.trimmed().isEmpty()) return false;
    return typed.trimmed().toLower() == adminAccessCode(word, date);
}

void initialSend(const ActionContext &ctx, const QString &table, const std::function<void()> &processEvents) {
    const ActionValues &v = ctx.values;
    ctx.say(QStringLiteral("Startovanje inicijalne sinhronizacije podataka ..."));
    const std::optional<qint32> id = setup::parseDatabaseId(v.databaseId);
    if (!id) throw Failure(QStringLiteral("'%1' is not a valid integer value").arg(v.databaseId));
    QString sql = QStringLiteral("select mytable,uslov from ztreplication.tbl_tables where ") + setup::ruleKeyWhere() +
                  QStringLiteral(" and sendrcv=1 and dotable=1");
    QVariantList params{v.dovozoId, v.replicationId, *id, v.database};
    if (!table.isEmpty()) {
        sql += QStringLiteral(" and mytable=?");
        params << table;
    }
    const DbResult rules = ctx.db.query(sql, params);
    const QString shadowDb = v.shadowDatabase();
    for (int i = 0; i < rules.rowCount(); ++i) {
        const QString t = rules.text(i, 0);
        ctx.say(QStringLiteral("Tabela ") + t + QStringLiteral(" ..."));
        if (processEvents) processEvents();
        const QString upper = t.toUpper();
        if (upper == QLatin1String("REPLICATION_LOG") || upper.startsWith(QLatin1String("TMP"))) continue;
        const QString tableRef = quoteName(t);
        const DbResult keys = ctx.db.query(QStringLiteral("show fields from ") + tableRef +
                                           QStringLiteral(" where `Key`='Pri'"));
        QString keyList;
        for (int k = 0; k < keys.rowCount(); ++k)
            keyList += QLatin1Char(',') + tableRef + QLatin1Char('.') + quoteName(keys.text(k, 0));
        QString insert = QStringLiteral("insert into ") + qualifiedName(shadowDb, t) + QStringLiteral(" select ") +
                         tableRef + QStringLiteral(".*") + keyList + QStringLiteral(",null,'I',") +
                         QString::number(*id) + QStringLiteral(" from ") + tableRef;
        const QString condition = rules.text(i, 1).trimmed();
        if (!condition.isEmpty()) insert += QStringLiteral(" where ") + QString(condition).remove(QLatin1Char('#'));
        ctx.db.tryExec(insert);
    }
    ctx.say(QStringLiteral("Inicijalna sinhronizacija završena."));
}

bool requestInitialReceive(const ActionContext &ctx) {
    using link::Command;
    using link::RequestOutcome;
    for (auto check : {&link::checkReplicationUser, &link::checkLiveUser}) {
        const RequestOutcome outcome = check(ctx);
        if (outcome == RequestOutcome::NoConnection) ctx.say(QStringLiteral("Greška u komunikaciji !"));
        if (outcome != RequestOutcome::Ok) return false;
    }
    ctx.say(QStringLiteral("Povezivanje na DOVozo server ..."));
    std::unique_ptr<link::Session> s = ctx.request(Command::InPrijem);
    if (!s || !s->connected()) {
        ctx.say(QStringLiteral("Greška u komunikaciji !"));
        return false;
    }
    ctx.say(QStringLiteral("Veza uspostavljena."));
    ctx.say(QStringLiteral("Inicijalizacija prijema podataka ..."));
    s->send(Command::InPrijem, ctx.values.requestValues());
    const QString reply = s->readLine();
    s->close();
    return reply == QLatin1String("OK");
}

}  // namespace zt::capture
