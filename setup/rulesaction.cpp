#include "setup/rulesaction.h"

#include "core/session.h"
#include "capture/capture.h"
#include "capture/keep.h"
#include "link/channel.h"
#include "setup/registration.h"
#include "setup/rules.h"
#include "setup/startstop.h"
#include "sync/folders.h"

#include <QFile>

namespace zt::setup {

namespace {

using link::Command;
using link::RequestOutcome;

const QString kFailure3 = QStringLiteral(". Greška prilikom startovanja replikacije 3. Pokušajte ponovo !");
// Read time-outs in a row after which the structures request is given up.
constexpr int kMaxSilentReads = 3;
// Reads of the rules request's answer (30 s each): 150 s, more than the 120 s the
// reference hub allows itself for the request.
constexpr int kRulesReads = 5;

RuleKey ruleKeyOf(const ActionValues &v) {
    const std::optional<qint32> id = parseDatabaseId(v.databaseId);
    if (!id) throw Failure(invalidDatabaseIdLine(v.databaseId));
    return RuleKey{v.dovozoId, v.replicationId, *id, v.database};
}

// Deletes `path`, lets the database server write it, and reads it back as text.
QString exportToFile(Connection &db, const QString &path, const QString &select, const QVariantList &params) {
    QFile::remove(path);
    db.exec(select + outfileClause(path), params);
    return fileToString(path);
}

QString writeRuleFile(const ActionContext &ctx, const RuleKey &key) {
    Connection &db = ctx.db;
    const QVariantList k = key.params();
    const QString path = ctx.values.workFolder + QStringLiteral("rep_uslovi.txt");
    QFile::remove(path);
    db.exec(QStringLiteral("drop table if exists ztreplication.tmp1_tbl_tables"));
    db.exec(QStringLiteral("create table ztreplication.tmp1_tbl_tables like ztreplication.tbl_tables"));
    db.exec(QStringLiteral("insert into ztreplication.tmp1_tbl_tables select * from ztreplication.tbl_tables where ") +
                ruleKeyWhere(),
            k);
    db.exec(QStringLiteral("update ztreplication.tmp1_tbl_tables set mydatabase=? where ") + ruleKeyWhere(),
            QVariantList{ctx.values.dovozoDb} + k);
    RuleKey live = key;
    live.mydatabase = ctx.values.dovozoDb;
    return exportToFile(db, path,
                        QStringLiteral("select * from ztreplication.tmp1_tbl_tables where ") + ruleKeyWhere(),
                        live.params());
}

// Step of "updatetbltables": done when the server took the rules.
ActionResult sendRules(const ActionContext &ctx, const QString &rules) {
    ctx.say(QStringLiteral("Upis pravila sinhronizacije na server ..."));
    std::unique_ptr<link::Session> s = ctx.request(Command::UpdateTblTables);
    if (!s || !s->connected()) return ActionResult::failed(kRulesFailedLine);
    s->send(Command::UpdateTblTables, ctx.values.requestValues(), rules);
    // The reference hub may work on the rules for up to 120 s, longer than one read
    // time-out: a read that times out is read again, up to kRulesReads in all.
    QString reply = s->readLine();
    for (int read = 1; read < kRulesReads && reply.isEmpty() && s->lastReadTimedOut(); ++read) reply = s->readLine();
    const bool silent = reply.isEmpty() && s->lastReadTimedOut();
    s->close();
    if (silent) {
        // No answer is no acceptance: the server may still be replacing the rules, or
        // have failed to; the capture must not be built on rules it may not hold.
        ctx.say(QStringLiteral("Server nije potvrdio upis pravila sinhronizacije (nema odgovora) !"));
        return ctx.failed();
    }
    if (reply == QLatin1String("ERR")) {
        ctx.say(QStringLiteral("Greška prilikom upisa pravila sinhronizacije !"));
        return ctx.failed();
    }
    ctx.say(QStringLiteral("Pravila sinhronizacije upisana uspešno."));
    return ActionResult::done();
}

struct Rule {
    QString table;
    bool ticked = false;
    QString condition;
};

QList<Rule> readRules(Connection &db, const RuleKey &key, int direction) {
    DbResult r = db.query(QStringLiteral("select mytable,dotable,uslov from ztreplication.tbl_tables where ") +
                              ruleKeyWhere() + QStringLiteral(" and sendrcv=?"),
                          key.params() << direction);
    QList<Rule> out;
    for (int i = 0; i < r.rowCount(); ++i) out << Rule{r.text(i, 0), r.toLongLong(i, 1) == 1, r.text(i, 2)};
    return out;
}

void noteStructure(Connection &db, const QString &table) {
    try {
        DbResult r = db.query(QStringLiteral("show create table ") + quoteName(table));
        if (!r.empty()) db.exec(QStringLiteral("insert into tmp_structsync values (?,?)"), {r.text(0, 0), r.text(0, 1)});
    } catch (const DbError &) {
    }
}

bool shadowTableExists(Connection &db, const QString &shadowDb, const QString &table) {
    QString pattern = table;
    pattern.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('_'), QStringLiteral("\\_"))
        .replace(QLatin1Char('%'), QStringLiteral("\\%"));
    return !db.query(QStringLiteral("show tables from ") + quoteName(shadowDb) + QStringLiteral(" like ") +
                     quoteString(pattern))
                .empty();
}

void buildCapture(const ActionContext &ctx, const RuleKey &key) {
    Connection &db = ctx.db;
    const QString d = ctx.values.database;
    const QString shadowDb = ctx.values.shadowDatabase();
    const QList<Rule> send = readRules(db, key, 1);
    ctx.say(QStringLiteral("Kreiranje trigera za bazu ") + d + QStringLiteral(" ..."));
    for (const Rule &rule : send) {
        noteStructure(db, rule.table);
        if (rule.ticked) {
            ctx.say(QStringLiteral("Tabela za slanje ") + rule.table + QStringLiteral(" ..."));
            capture::prepareSendTable(ctx, rule.table, rule.condition, shadowDb);
        } else {
            capture::removeCaptureTriggers(ctx, rule.table);
        }
    }
    const QList<Rule> receive = readRules(db, key, 2);
    ctx.say(QStringLiteral("Kreiranje tabele za prijem podataka baze ") + d + QStringLiteral(" ..."));
    for (const Rule &rule : receive) {
        if (!rule.ticked || shadowTableExists(db, shadowDb, rule.table)) continue;
        ctx.say(QStringLiteral("Tabela za prijem ") + rule.table + QStringLiteral(" ..."));
        capture::prepareReceiveTable(ctx, rule.table, shadowDb);
    }
    capture::carryKeptRows(ctx, shadowDb);
}

// "kreiraj_bazu_i_trigere": done once the server ended with "####".
ActionResult sendStructures(const ActionContext &ctx, const RulesActionRun &run, const QString &structures,
                            const QString &build) {
    ctx.say(QStringLiteral("Kreiranje potrebnih tabela na serveru ..."));
    std::unique_ptr<link::Session> s = ctx.request(Command::KreirajBazuITrigere);
    if (!s || !s->connected()) return ActionResult::failed(kRulesFailedLine);
    link::RequestValues v = ctx.values.requestValues();
    v.buildNumber = build;
    try {
        s->send(Command::KreirajBazuITrigere, v, structures);
        int silent = 0;
        for (;;) {
            const QString line = s->readLine();
            if (line == QLatin1String("####")) break;
            if (line.startsWith(QLatin1String("##"))) ctx.say(line);
            silent = s->lastReadTimedOut() ? silent + 1 : 0;
            // a server that stays silent this long has stopped working on the request
            if (silent >= kMaxSilentReads) throw link::ChannelError(QStringLiteral("Server ne odgovara"));
            if (run.processEvents) run.processEvents();
        }
    } catch (const link::ChannelError &e) {
        ctx.say(QStringLiteral("Poruka: ") + e.message() + kFailure3);
        s->close();
        return ctx.failed();
    }
    s->close();
    return ActionResult::done();
}

void deleteLeftoverArchives(const ActionContext &ctx) {
    const ActionValues &v = ctx.values;
    // names compared as text: the account values never become part of a path
    const QString prefix = QStringLiteral("DOVOZO_") + v.databaseId + QLatin1Char('_') + v.replicationId +
                           QLatin1Char('_') + v.dovozoId + QLatin1Char('_') + v.database;
    for (const QString &name : listFiles(v.workFolder + QStringLiteral("*.zipsynchro"))) {
        if (!name.startsWith(prefix, Qt::CaseInsensitive)) continue;
        const QString path = v.workFolder + name;
        if (!QFile::remove(path) && QFile::exists(path))
            ctx.say(QStringLiteral("Greška prilikom brisanja fajla ") + path);
    }
}

}  // namespace

QString outfileClause(const QString &path) {
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    p.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QStringLiteral(" into outfile \"") + p + QLatin1Char('"');
}

QString buildNumber(Connection &db) {
    try {
        DbResult r = db.query(QStringLiteral("select build from build order by build desc limit 1"));
        return r.empty() ? QString() : r.text(0, 0);
    } catch (const DbError &) {
        return QStringLiteral("16000");
    }
}

ActionResult runRulesAction(const ActionContext &ctx, const RulesActionRun &run, RulesActionState &state) {
    ctx.say(QStringLiteral("Upis pravila sinhronizacje na DOVozo server ..."));
    if (ctx.values.database.isEmpty()) {
        ctx.say(chosenDatabaseProblem(QString(), QString()));
        return ctx.failed();
    }
    state.accountCheck = link::checkReplicationUser(ctx);
    if (state.accountCheck != RequestOutcome::Ok) return ctx.failed();
    if (link::checkLiveUser(ctx) != RequestOutcome::Ok) return ctx.failed();
    registerDatabase(ctx);
    if (link::deleteServerTables(ctx) != RequestOutcome::Ok) return ctx.failed();
    state.iserror = true;

    const RuleKey key = ruleKeyOf(ctx.values);
    const QString rules = writeRuleFile(ctx, key);
    if (const ActionResult sent = sendRules(ctx, rules); !sent) return sent;
    // accepted (cleared), and set again until the server has built its side
    state.iserror = false;
    state.iserror = true;
    if (!run.byStart && !run.listed) {
        // not under replication: the rules are on the server, there is no capture to build
        state.iserror = false;
        return ActionResult::done();
    }
    Connection &db = ctx.db;
    db.selectDatabase(ctx.values.database);
    runSessionStatements(db);
    // A text column, not varchar(20000): in a utf8mb4 database that row would pass the
    // server's 65 535-byte limit and strict mode refuses the table (and a longer table
    // definition would be cut or refused).
    db.exec(QStringLiteral("create table if not exists tmp_structsync (tablename varchar(255) not null primary key, "
                           "sqlcommand mediumtext)"));
    db.exec(QStringLiteral("truncate table tmp_structsync"));
    const QString build = buildNumber(db);

    buildCapture(ctx, key);

    const QString structures = exportToFile(db, ctx.values.workFolder + QStringLiteral("rep_structsync.txt"),
                                            QStringLiteral("select * from tmp_structsync"), {});
    if (const ActionResult sent = sendStructures(ctx, run, structures, build); !sent) return sent;
    deleteLeftoverArchives(ctx);
    state.iserror = false;
    return ActionResult::done();
}

}  // namespace zt::setup
