/*
 * Validates the DoVozo and chosen database names and carries out the local start and stop steps
 * for one database. Start goes through checkAndRegisterForStart, then createShadowDatabase and
 * markRunning. stopReplication checks the replication account and the live user, then registers
 * the database and sets the server's stop status. Only after that does it remove the local capture
 * and send the server the stop request. refuseNoDatabase guards every action against an empty
 * database name.
 */
#include "setup/startstop.h"

#include "core/session.h"
#include "capture/capture.h"
#include "capture/keep.h"
#include "link/channel.h"
#include "link/requests.h"
#include "setup/registration.h"

namespace zt::setup {

QString dovozoNameProblem(const QString &dovozoDb) {
    const QString trimmed = dovozoDb.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Morate uneti DoVozo bazu !");
    // "opp12009" passes: the first three characters match OPP in any case and the trimmed name has
    // 8 characters. "opp1" fails, and so does " opp12009", because the prefix is read before
    // trimming.
    if (dovozoDb.left(3).toUpper() != QLatin1String("OPP") || trimmed.size() < 8)
        return QStringLiteral("DoVozo baza mora da bude u formatu 'opp'+šifrafirme+godina. Primer: opp12009 !");
    return QString();
}

QString chosenDatabaseProblem(const QString &typed, const QString &chosen) {
    // A chosen database wins whatever was typed.
    if (!chosen.isEmpty()) return QString();
    if (typed.trimmed().isEmpty()) return QStringLiteral("Izaberite lokalnu bazu !");
    return QStringLiteral("Baza ") + typed + QStringLiteral(" nije na spisku lokalnih baza. Izaberite lokalnu bazu !");
}

namespace {
// An action on no database would register, rebuild and tell the server about ''.
bool refuseNoDatabase(const ActionContext &ctx) {
    if (!ctx.values.database.isEmpty()) return false;
    ctx.say(chosenDatabaseProblem(QString(), QString()));
    return true;
}
}  // namespace

ActionResult checkAndRegisterForStart(const ActionContext &ctx) {
    if (refuseNoDatabase(ctx)) return ctx.failed();
    ctx.say(QStringLiteral("Povezivanje na DOVozo server ..."));
    if (link::checkLiveUser(ctx) != link::RequestOutcome::Ok) return ctx.failed();
    registerDatabase(ctx);
    return ActionResult::done();
}

void createShadowDatabase(const ActionContext &ctx) {
    const QString d = ctx.values.database;
    const QString shadowDb = ctx.values.shadowDatabase();
    ctx.say(QStringLiteral("Startovanje replikacije za bazu ") + d + QStringLiteral(" ..."));
    ctx.db.selectDatabase(d);
    runSessionStatements(ctx.db);
    ctx.say(QStringLiteral("Kreiranje tabela za bazu ") + d + QStringLiteral(" ..."));
    ctx.say(QStringLiteral("Kreiranje baze ") + shadowDb);
    const QString create = QStringLiteral("create database ") + quoteName(shadowDb);
    // When create succeeds nothing else runs; when it fails, the old shadow database's rows are
    // kept first, then it is dropped and created anew.
    if (ctx.db.tryExec(create)) return;
    capture::keepShadowDatabase(ctx, shadowDb, false);
    ctx.db.exec(QStringLiteral("drop database if exists ") + quoteName(shadowDb));
    ctx.db.exec(create);
}

void markRunning(const ActionContext &ctx, bool running) { setDatabaseStatus(ctx, running ? 1 : 0); }

ActionResult removeLocalCapture(const ActionContext &ctx) {
    const QString d = ctx.values.database;
    const QString shadowDb = ctx.values.shadowDatabase();
    ctx.db.selectDatabase(d);
    runSessionStatements(ctx.db);
    ctx.say(QStringLiteral("Brisanje baze ") + shadowDb);
    // Only base tables of the selected database d are walked.
    DbResult tables = ctx.db.query(QStringLiteral("show full tables where `table_type`='BASE TABLE'"));
    ctx.say(QStringLiteral("Brišem trigere za bazu ") + d + QStringLiteral(" ..."));
    for (int i = 0; i < tables.rowCount(); ++i) capture::removeCaptureTriggers(ctx, tables.text(i, 0));
    // triggers are gone, nothing adds to the shadow tables any more
    capture::keepShadowDatabase(ctx, shadowDb, true);
    ctx.db.exec(QStringLiteral("drop database if exists ") + quoteName(shadowDb));

    ctx.say(QStringLiteral("Promena statusa replikcaije ..."));
    // These two cleanups use tryExec, so the status change below is the only step here that can
    // fail the action.
    ctx.db.tryExec(QStringLiteral("drop table if exists replication_log"));
    ctx.db.tryExec(QStringLiteral("delete from ztreplication.tbl_information where mydatabase=?"), {d});
    try {
        markRunning(ctx, false);
    } catch (const DbError &e) {
        // capture is gone; marked running, the database would be walked by every cycle
        ctx.say(QStringLiteral("Greška prilikom promene statusa replikacije za bazu ") + d + QStringLiteral(": ") +
                e.message());
        return ctx.failed();
    }
    return ActionResult::done();
}

void stopOnServer(const ActionContext &ctx) {
    ctx.say(QStringLiteral("Zaustavljam replikaciju na serveru ..."));
    std::unique_ptr<link::Session> s = ctx.request(link::Command::StopReplication);
    // With no server or no connection the request is dropped without a log line.
    if (!s || !s->connected()) return;
    s->send(link::Command::StopReplication, ctx.values.requestValues());
    const QString reply = s->readLine();
    s->close();
    // The reply is logged as read, even when it is empty.
    ctx.say(reply);
}

ActionResult stopReplication(const ActionContext &ctx, link::RequestOutcome &accountCheck) {
    if (refuseNoDatabase(ctx)) return ctx.failed();
    accountCheck = link::checkReplicationUser(ctx);
    // The outcome is stored before returning, so the caller sees it on failure too.
    if (accountCheck != link::RequestOutcome::Ok) return ctx.failed();
    if (link::checkLiveUser(ctx) != link::RequestOutcome::Ok) return ctx.failed();
    registerDatabase(ctx);
    if (link::stopServerStatus(ctx) != link::RequestOutcome::Ok) return ctx.failed();
    // Local removal runs only after the server accepted the stop status; its result is returned
    // after stopOnServer, so a local failure still sends the stop request.
    const ActionResult local = removeLocalCapture(ctx);
    // the server has "stopstatus" already; it hears the rest in any case
    stopOnServer(ctx);
    return local;
}

}  // namespace zt::setup
