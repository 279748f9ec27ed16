/*
 * Implements the whole-table operations: the date-based administrator access code, the initial
 * send that copies each active send rule's table into its shadow table with one insert ... select
 * per table, and the request that asks the server for an initial receive. initialSend reads its
 * rules from ztreplication.tbl_tables, builds both column lists from information_schema, and goes
 * on past a table whose copy fails, counting it for the closing line. requestInitialReceive runs
 * two account checks in order, then opens a session, sends the command with the request values and
 * takes only the reply "OK" as acceptance.
 */
#include "capture/initial.h"

#include "capture/capture_sql.h"
#include "link/requests.h"
#include "setup/rules.h"

namespace zt::capture {

// For example, on 5 March the code is the word in lower case followed by "0503": the day comes
// first, and each part is padded to two digits.
QString adminAccessCode(const QString &word, const QDate &date) {
    return word.toLower() + QStringLiteral("%1%2").arg(date.day(), 2, 10, QLatin1Char('0')).arg(date.month(), 2, 10, QLatin1Char('0'));
}

// The typed text is trimmed and lowered, and the word is lowered in adminAccessCode, so letter
// case never matters on either side.
bool adminAccessGranted(const QString &typed, const QString &word, const QDate &date) {
    if (word.trimmed().isEmpty()) return false;
    return typed.trimmed().toLower() == adminAccessCode(word, date);
}

namespace {
// Every column of `database`.`table` in its order, quoted (each after `prefix` + "."
// when one is given); in parentheses when `parenthesised`. "*" (or nothing) when
// the table has none, so that the statement fails as it would have.
QString namedColumns(Connection &db, const QString &database, const QString &table, const QString &prefix,
                     bool parenthesised) {
    // Ordering by ordinal_position keeps the shadow list and the business list aligned by
    // position.
    const DbResult r = db.query(QStringLiteral("select column_name from information_schema.columns where "
                                               "table_schema=? and table_name=? order by ordinal_position"),
                                {database, table});
    const QString qualifier = prefix.isEmpty() ? QString() : prefix + QLatin1Char('.');
    QStringList names;
    for (int i = 0; i < r.rowCount(); ++i) names << qualifier + quoteName(r.text(i, 0));
    // With no columns, the parenthesised form gives no list at all and the select form gives "*",
    // so the insert fails the same way it would without named columns.
    if (names.isEmpty()) return parenthesised ? QString() : qualifier + QStringLiteral("*");
    const QString list = names.join(QLatin1Char(','));
    return parenthesised ? QStringLiteral(" (") + list + QLatin1Char(')') : list;
}
}  // namespace

QString initialSendFailedLine(int failed) {
    return QStringLiteral("Inicijalna sinhronizacija NIJE završena: ") + QString::number(failed) +
           (failed == 1 ? QStringLiteral(" tabela nije preneta u pomoćnu tabelu !")
                        : QStringLiteral(" tabela nisu prenete u pomoćne tabele !"));
}

ActionResult initialSend(const ActionContext &ctx, const QString &table, const std::function<void()> &processEvents) {
    const ActionValues &v = ctx.values;
    ctx.say(QStringLiteral("Startovanje inicijalne sinhronizacije podataka ..."));
    // An invalid database id throws before any rule is read.
    const std::optional<qint32> id = setup::parseDatabaseId(v.databaseId);
    if (!id) throw Failure(invalidDatabaseIdLine(v.databaseId));
    QString sql = QStringLiteral("select mytable,uslov from ztreplication.tbl_tables where ") + setup::ruleKeyWhere() +
                  QStringLiteral(" and sendrcv=1 and dotable=1");
    // The parameters bind the placeholders in order; the optional table comes last, matching the
    // clause appended after ruleKeyWhere().
    QVariantList params{v.dovozoId, v.replicationId, *id, v.database};
    if (!table.isEmpty()) {
        sql += QStringLiteral(" and mytable=?");
        params << table;
    }
    const DbResult rules = ctx.db.query(sql, params);
    const QString shadowDb = v.shadowDatabase();
    int failed = 0;
    for (int i = 0; i < rules.rowCount(); ++i) {
        const QString t = rules.text(i, 0);
        ctx.say(QStringLiteral("Tabela ") + t + QStringLiteral(" ..."));
        if (processEvents) processEvents();
        const QString upper = t.toUpper();
        // REPLICATION_LOG and TMP... tables are skipped without a word and do not count as
        // failures.
        if (upper == QLatin1String("REPLICATION_LOG") || upper.startsWith(QLatin1String("TMP"))) continue;
        const QString tableRef = quoteName(t);
        // The primary-key columns are selected a second time after the business columns, followed
        // by null, 'I' and the site id; all of these must line up by position with the shadow
        // table's columns. For key id, table t and id 7: "select
        // `t`.`a`,`t`.`id`,`t`.`id`,null,'I',7 from `t`".
        const DbResult keys = ctx.db.query(QStringLiteral("show fields from ") + tableRef +
                                           QStringLiteral(" where `Key`='Pri'"));
        QString keyList;
        for (int k = 0; k < keys.rowCount(); ++k)
            keyList += QLatin1Char(',') + tableRef + QLatin1Char('.') + quoteName(keys.text(k, 0));
        // Both column lists named: "*" and an insert without a list leave INVISIBLE
        // columns out, the one on the business side and the other on the shadow side.
        QString insert = QStringLiteral("insert into ") + qualifiedName(shadowDb, t) +
                         namedColumns(ctx.db, shadowDb, t, QString(), true) + QStringLiteral(" select ") +
                         namedColumns(ctx.db, ctx.db.currentDatabase(), t, tableRef, false) + keyList +
                         QStringLiteral(",null,'I',") + QString::number(*id) + QStringLiteral(" from ") + tableRef;
        const QString condition = rules.text(i, 1).trimmed();
        // The rule's "#" markers are only removed here, so "#status=1" becomes "status=1" and
        // refers to the business table directly.
        if (!condition.isEmpty()) insert += QStringLiteral(" where ") + QString(condition).remove(QLatin1Char('#'));
        // Only a DbError is caught: it is logged and counted, and the next table goes on. Any
        // other exception ends the whole send.
        try {
            ctx.db.exec(insert);
        } catch (const DbError &e) {
            // the table would be missing from the transfer without a word
            ctx.say(QStringLiteral("Greška prilikom prenosa tabele ") + t + QStringLiteral(": ") + e.message());
            ++failed;
        }
    }
    if (failed > 0) {
        ctx.say(initialSendFailedLine(failed));
        return ctx.failed();
    }
    ctx.say(QStringLiteral("Inicijalna sinhronizacija završena."));
    return ActionResult::done();
}

ActionResult requestInitialReceive(const ActionContext &ctx) {
    using link::Command;
    using link::RequestOutcome;
    // The replication-user check runs before the live-user check. NoConnection adds the
    // communication line; any outcome other than Ok stops before the server is asked.
    for (auto check : {&link::checkReplicationUser, &link::checkLiveUser}) {
        const RequestOutcome outcome = check(ctx);
        if (outcome == RequestOutcome::NoConnection) ctx.say(QStringLiteral("Greška u komunikaciji !"));
        if (outcome != RequestOutcome::Ok) return ctx.failed();
    }
    ctx.say(QStringLiteral("Povezivanje na DOVozo server ..."));
    std::unique_ptr<link::Session> s = ctx.request(Command::InPrijem);
    if (!s || !s->connected()) {
        ctx.say(QStringLiteral("Greška u komunikaciji !"));
        return ctx.failed();
    }
    ctx.say(QStringLiteral("Veza uspostavljena."));
    ctx.say(QStringLiteral("Inicijalizacija prijema podataka ..."));
    s->send(Command::InPrijem, ctx.values.requestValues());
    const QString reply = s->readLine();
    // A timed-out read is told apart from a wrong answer, and it is read before the session is
    // closed.
    const bool silent = s->lastReadTimedOut();
    s->close();
    // Only the exact reply "OK" counts as acceptance.
    if (reply == QLatin1String("OK")) return ActionResult::done();
    // without a word the operator would wait for data the server never prepares
    if (silent)
        ctx.say(QStringLiteral("Server nije odgovorio na zahtev za inicijalni prijem podataka !"));
    else
        ctx.say(QStringLiteral("# Server nije prihvatio zahtev za inicijalni prijem podataka (odgovor: ") + reply +
                QStringLiteral(") !"));
    return ctx.failed();
}

}  // namespace zt::capture
