/*
 * Each request opens one connection through ctx.request, logs its progress through ctx.say, sends
 * one command and reads a single reply line. It then destroys the session before mapping the reply
 * to a RequestOutcome. The two account checks pass the reply to takeToken, so in the token form
 * the token line after "OK" is read while the connection is still open. createDatabaseId reads an
 * id line and, only when that line is a number, a status line.
 */
#include "link/requests.h"

#include "core/buildconfig.h"
#include "core/guard.h"
#include "link/account.h"

namespace zt::link {

namespace {
const QString kNoConnection = QStringLiteral("Greška prilikom povezivanja. Proverite vašu internet vezu !");
const QString kConnecting = QStringLiteral("Povezivanje na DOVozo server ...");
const QString kConnected = QStringLiteral("Veza uspostavljena.");
const QString kAccepted = QStringLiteral("# Korisničko ime/lozinka potvrđena.");
const QString kStatusFailed = QStringLiteral("# Greška prilikom promene statusa !");

QString wrongPassword(const QString &url) {
    // An empty registration URL falls back to the build's vendor URL.
    const QString where = url.isEmpty() ? zt::buildConfig().vendorUrl : url;
    return QStringLiteral("# Pogrešno korisničko ime/lozinka. Molim vas registrujte se na ") + where +
           QStringLiteral(" !");
}

// A connected request session, or null after the no-connection line.
std::unique_ptr<Session> open(const ActionContext &ctx, Command c) {
    std::unique_ptr<Session> s = ctx.request(c);
    // A null session and an unconnected one are treated alike: the no-connection line is logged
    // and callers map the null to NoConnection.
    if (s && s->connected()) return s;
    ctx.say(kNoConnection);
    return nullptr;
}

// In the token form an accepted account check sends the token on the next line.
void takeToken(const ActionContext &ctx, Session &conn, const QString &reply) {
    // Without ctx.auth the token form is off and nothing is read. Otherwise the old token is
    // dropped before every check, so a refused or busy check leaves no token behind.
    if (!ctx.auth) return;
    ctx.auth->forget();
    if (reply != QLatin1String("OK")) return;
    try {
        ctx.auth->accept(conn.readLine());
    } catch (const ChannelError &) {
        // a server that closes after "OK" gives no token: the requests after it are refused
    }
}

// The two status requests: one line, "OK" or failure, logged the same way.
RequestOutcome statusRequest(const ActionContext &ctx, Command c, const QString &startLine,
                             const QString &doneLine) {
    ctx.say(startLine);
    auto conn = open(ctx, c);
    if (!conn) return RequestOutcome::NoConnection;
    conn->send(c, ctx.values.requestValues());
    const QString reply = conn->readLine();
    // The session is destroyed before the outcome is logged; the reply is already held in a local.
    conn.reset();
    if (reply == QLatin1String("OK")) {
        ctx.say(doneLine);
        return RequestOutcome::Ok;
    }
    ctx.say(kStatusFailed);
    return RequestOutcome::Refused;
}
}  // namespace

RequestOutcome checkReplicationUser(const ActionContext &ctx) {
    ctx.say(kConnecting);
    auto conn = open(ctx, Command::CheckRepUser);
    if (!conn) return RequestOutcome::NoConnection;
    ctx.say(kConnected);
    ctx.say(QStringLiteral("Provera replication korisničkog imena/lozinke ..."));
    const RequestValues v = ctx.values.requestValues();
    conn->send(Command::CheckRepUser, v);
    const QString reply = conn->readLine();
    takeToken(ctx, *conn, reply);
    conn.reset();
    if (reply == QLatin1String("OK")) {
        ctx.say(kAccepted);
        // The account is stored only after "OK", with the database id parsed from the request
        // values.
        storeReplicationAccount(ctx.db, v.replicationId, v.replicationPass, parseWholeNumber(v.databaseId));
        return RequestOutcome::Ok;
    }
    // "SS" is the only reply mapped to Busy; the window counts that toward its retries.
    if (reply == QLatin1String("SS")) {
        ctx.say(QStringLiteral("# Server preopterećen ... pokušajte kasnije ! !"));
        return RequestOutcome::Busy;
    }
    ctx.say(wrongPassword(zt::buildConfig().registerUrlReplication));
    return RequestOutcome::Refused;
}

RequestOutcome checkLiveUser(const ActionContext &ctx) {
    ctx.say(kConnecting);
    auto conn = open(ctx, Command::NewCheckZtLiveUser);
    if (!conn) return RequestOutcome::NoConnection;
    ctx.say(kConnected);
    ctx.say(QStringLiteral("Provera ztlive korisničkog imena/lozinke ..."));
    conn->send(Command::NewCheckZtLiveUser, ctx.values.requestValues());
    const QString reply = conn->readLine();
    takeToken(ctx, *conn, reply);
    conn.reset();
    if (reply == QLatin1String("OK")) {
        ctx.say(kAccepted);
        return RequestOutcome::Ok;
    }
    // "XX" is the only reply mapped to Forbidden; every other non-"OK" reply is treated as a wrong
    // account.
    if (reply == QLatin1String("XX")) {
        ctx.say(QStringLiteral(
            "# Nemate ovlašćenja za replikaciju sa ovim DatabaseID-om. Obratite se našem Call Centru !"));
        return RequestOutcome::Forbidden;
    }
    ctx.say(wrongPassword(zt::buildConfig().registerUrlDovozo));
    return RequestOutcome::Refused;
}

RequestOutcome stopServerStatus(const ActionContext &ctx) {
    return statusRequest(ctx, Command::StopStatus, QStringLiteral("Promena statusa tabela na serveru ..."),
                         QStringLiteral("# Promena statusa izvršena."));
}

RequestOutcome deleteServerTables(const ActionContext &ctx) {
    return statusRequest(ctx, Command::ObrisiTblTables, QStringLiteral("Brisanje/Ažuriranje tabela na serveru ..."),
                         QStringLiteral("# Brisanje/Ažuriranje tabela na serveru izvršeno."));
}

DatabaseIdReply createDatabaseId(const ActionContext &ctx) {
    DatabaseIdReply out;
    ctx.say(kConnecting);
    auto conn = open(ctx, Command::CreateDatabaseId);
    if (!conn) return out;
    ctx.say(kConnected);
    ctx.say(QStringLiteral("Dodeljivanje databaseid-a ..."));
    conn->send(Command::CreateDatabaseId, RequestValues());
    const QString idLine = conn->readLine();
    // If the first line is not a number, the status line is never read and status stays empty.
    out.id = parseWholeNumber(idLine);
    // Anything but a number is refused here, with a line, before it names anything.
    const QString status = out.id ? conn->readLine() : QString();
    conn.reset();
    const bool granted = status == QLatin1String("OK");
    // Zero or a negative number is no id either, whatever the status line says.
    if (!out.id || (granted && !parseSiteDatabaseId(idLine))) {
        ctx.say(QStringLiteral("Server je poslao neispravan Database ID: '") + idLine +
                QStringLiteral("' ! Prijava nije uspela."));
        out.outcome = RequestOutcome::Refused;
        return out;
    }
    if (granted) {
        ctx.say(QStringLiteral("# DatabaseID dodeljen."));
        out.outcome = RequestOutcome::Ok;
        return out;
    }
    ctx.say(QStringLiteral("# Greška prilikom dodele DatadbaseID-a !"));
    out.outcome = RequestOutcome::Refused;
    return out;
}

}  // namespace zt::link
