#include "setup/startstop.h"

#include "app/session.h"
#include "capture/capture.h"
#include "capture/keep.h"
#include "link/channel.h"
#include "link/requests.h"
#include "setup/registration.h"

namespace zt::setup {

QString dovozoNameProblem(const QString &dovozoDb) {
    const QString trimmed = dovozoDb.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Morate uneti DoVozo bazu !");
    if (dovozoDb.left(3).toUpper() != QLatin1String("OPP") || trimmed.size() < 8)
        return QStringLiteral("DoVozo baza mora da bude u formatu 'opp'+šifrafirme+godina. Primer: opp12009 !");
    return QString();
}

ActionResult checkAndRegisterForStart(const ActionContext &ctx) {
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
    if (ctx.db.tryExec(create)) return;
    capture::keepShadowDatabase(ctx, shadowDb, false);
    ctx.db.exec(QStringLiteral("drop database if exists ") + quoteName(shadowDb));
    ctx.db.exec(create);
}

void markRunning(const ActionContext &ctx, bool running) { setDatabaseStatus(ctx, running ? 1 : 0); }

void removeLocalCapture(const ActionContext &ctx) {
    const QString d = ctx.values.database;
    const QString shadowDb = ctx.values.shadowDatabase();
    ctx.db.selectDatabase(d);
    runSessionStatements(ctx.db);
    ctx.say(QStringLiteral("Brisanje baze ") + shadowDb);
    DbResult tables = ctx.db.query(QStringLiteral("show full tables where `table_type`='BASE TABLE'"));
    ctx.say(QStringLiteral("Brišem trigere za bazu ") + d + QStringLiteral(" ..."));
    for (int i = 0; i < tables.rowCount(); ++i) capture::removeCaptureTriggers(ctx, tables.text(i, 0));
    // triggers are gone, nothing adds to the shadow tables any more
    capture::keepShadowDatabase(ctx, shadowDb, true);
    ctx.db.exec(QStringLiteral("drop database if exists ") + quoteName(shadowDb));

    ctx.say(QStringLiteral("Promena statusa replikcaije ..."));
    ctx.db.tryExec(QStringLiteral("drop table if exists replication_log"));
    ctx.db.tryExec(QStringLiteral("delete from ztreplication.tbl_information where mydatabase=?"), {d});
    try {
        markRunning(ctx, false);
    } catch (const DbError &) {
    }
}

void stopOnServer(const ActionContext &ctx) {
    ctx.say(QStringLiteral("Zaustavljam replikaciju na serveru ..."));
    std::unique_ptr<link::Session> s = ctx.request(link::Command::StopReplication);
    if (!s || !s->connected()) return;
    s->send(link::Command::StopReplication, ctx.values.requestValues());
    const QString reply = s->readLine();
    s->close();
    ctx.say(reply);
}

ActionResult stopReplication(const ActionContext &ctx, link::RequestOutcome &accountCheck) {
    accountCheck = link::checkReplicationUser(ctx);
    if (accountCheck != link::RequestOutcome::Ok) return ctx.failed();
    if (link::checkLiveUser(ctx) != link::RequestOutcome::Ok) return ctx.failed();
    registerDatabase(ctx);
    if (link::stopServerStatus(ctx) != link::RequestOutcome::Ok) return ctx.failed();
    removeLocalCapture(ctx);
    stopOnServer(ctx);
    return ActionResult::done();
}

}  // namespace zt::setup
