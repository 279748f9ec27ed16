/*
 * Implements the action helpers that are more than plain data. It checks and formats the site
 * database id, builds the shadow database name and request values from ActionValues, opens request
 * sessions with the token lines sent, and writes the lock-wait and TLS log lines. siteId,
 * requireSiteId, shadowDatabase and requestValues all go through parseSiteDatabaseId, so every use
 * of the id shares one form.
 */
#include "core/action.h"

#include "core/guard.h"

#include <limits>

namespace zt {

RequestOpener reportingTlsRefusals(RequestOpener open, LogSink log) {
    // A null opener is returned unchanged, so callers can still see that there is none.
    if (!open) return open;
    return [open = std::move(open), log = std::move(log)](link::Command c) {
        std::unique_ptr<link::Session> s = open(c);
        // Logs only when a session came back unconnected and reports that TLS was refused. Other
        // failures are left to the caller.
        if (s && !s->connected() && s->tlsRefused()) log(s->errorText());
        return s;
    };
}

std::optional<qlonglong> parseSiteDatabaseId(const QString &text) {
    const QString digits = text.trimmed();
    if (digits.isEmpty()) return std::nullopt;
    // Only ASCII digits pass, so signs, inner spaces and digits of other scripts are refused
    // before toLongLong.
    for (QChar ch : digits)
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qlonglong id = digits.toLongLong(&ok);
    // '07' gives 7; '0' and '2147483648' give nullopt.
    if (!ok || id <= 0 || id > std::numeric_limits<qint32>::max()) return std::nullopt;
    return id;
}

QString invalidDatabaseIdLine(const QString &text) {
    return QStringLiteral("Neispravan Database ID: '") + text.trimmed() + QStringLiteral("' !");
}

std::optional<qlonglong> ActionValues::siteId() const { return parseSiteDatabaseId(databaseId); }

qlonglong ActionValues::requireSiteId() const {
    if (auto id = siteId()) return *id;
    throw Failure(invalidDatabaseIdLine(databaseId));
}

QString ActionValues::shadowDatabase() const {
    return QStringLiteral("SYN_") + QString::number(requireSiteId()) + QLatin1Char('_') + database;
}

link::RequestValues ActionValues::requestValues() const {
    link::RequestValues v;
    v.replicationId = replicationId;
    v.replicationPass = replicationPass;
    v.dovozoId = dovozoId;
    v.dovozoPass = dovozoPass;
    v.dovozoDb = dovozoDb;
    // An id that is none stays as it is: the session refuses to send it.
    const std::optional<qlonglong> id = siteId();
    v.databaseId = id ? QString::number(*id) : databaseId;
    v.localDb = database;
    return v;
}

std::unique_ptr<link::Session> ActionContext::request(link::Command c) const {
    std::unique_ptr<link::Session> s = openRequest ? openRequest(c) : nullptr;
    // Token lines are written only to a connected session, before the caller sends anything of its
    // own.
    if (s && s->connected() && auth) {
        const QByteArray lines = auth->prefix(c);
        if (!lines.isEmpty()) s->writeRaw(lines);
    }
    return s;
}

bool ActionContext::sayIfLockWait(const DbError &e, const QString &object) const {
    if (e.code() != dberr::LockWaitTimeout) return false;
    // The seconds are the connection's configured lock-wait time-out.
    say(lockWaitLine(object, db.params().lockWaitTimeoutSec));
    return true;
}

QString lockWaitLine(const QString &object, unsigned seconds) {
    return QStringLiteral("Tabela ") + object + QStringLiteral(" je zauzeta: drugi program je drži zaključanu duže od ") +
           QString::number(seconds) + QStringLiteral(" s. Akcija je prekinuta, pokušajte ponovo !");
}

}  // namespace zt
