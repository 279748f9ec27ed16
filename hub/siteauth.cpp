/*
 * Issues and checks the hub's signed tokens and decides whether a request without passwords may
 * act for a site. A token is a list of length-prefixed fields followed by an HMAC-SHA256 over
 * them, made with the catalog-wide key from loadTokenKey and encoded as URL-safe base64;
 * decodeToken reverses encodeToken step for step. readAuthForm marks a request as wrapped while
 * its lines are read. requestToken then checks the token once and caches the verdict in
 * Request::auth, which siteToken, siteMayAct and tokenMatches read. Unwrapped requests fall back
 * to the address window that the note functions fill.
 */
#include "hub/siteauth.h"

#include "hub/server.h"

#include <QDateTime>
#include <sodium.h>

namespace zt::hub {

namespace {

// Eight bytes of libsodium's unkeyed generic hash over the password hash text, as 16 hex
// characters, which is enough to tell whether the stored hash changed since a token was issued. An
// empty hash gives an empty digest, not the digest of empty text.
QByteArray digestOf(const QString &hash) {
    if (hash.isEmpty()) return {};
    const QByteArray h = hash.toLatin1();
    unsigned char out[8];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char *>(h.constData()), size_t(h.size()),
                       nullptr, 0);
    return QByteArray(reinterpret_cast<const char *>(out), sizeof out).toHex();
}

// Fields as "<length>:<bytes>", so no value can pass for another.
void put(QByteArray &out, const QByteArray &field) { out += QByteArray::number(field.size()) + ':' + field; }

// Reads one field written by put(), starting at `at`, and moves `at` past it; on malformed input
// it returns false and leaves `at` unchanged. The length text may be at most six characters long.
// Example: in "3:abc2:de" from 0 the colon is at 1, n is 3, the field is "abc" and `at` becomes 5.
bool take(const QByteArray &in, int &at, QByteArray &field) {
    const int colon = int(in.indexOf(':', at));
    if (colon < 0 || colon - at > 6) return false;
    bool ok = false;
    const int n = in.mid(at, colon - at).toInt(&ok);
    if (!ok || n < 0 || colon + 1 + n > in.size()) return false;
    field = in.mid(colon + 1, n);
    at = colon + 1 + n;
    return true;
}

// The address window's keys: a one-letter kind, then the peer and the IDs, joined by a separator,
// so a replication key and a site key never compare equal.
QString repKey(const Request &r, const QString &replicationid) {
    return QStringLiteral("R\x1f") + r.peer + QLatin1Char('\x1f') + replicationid;
}
QString liveKey(const Request &r, const QString &ztliveid, quint32 databaseid) {
    return QStringLiteral("L\x1f") + r.peer + QLatin1Char('\x1f') + ztliveid + QLatin1Char('\x1f') +
           QString::number(databaseid);
}

bool sameSite(const SiteToken &t, const QString &ztliveid, const QString &replicationid, quint32 databaseid) {
    return !t.ztliveid.isEmpty() && t.ztliveid == ztliveid && t.replicationid == replicationid &&
           t.databaseid == databaseid;
}

}  // namespace

QByteArray loadTokenKey(Connection &catalog) {
    // A new random key is made on every call, but INSERT IGNORE keeps it only when no token key
    // exists yet. A missing row or a key of the wrong length throws rather than being used for
    // signing.
    QByteArray fresh(crypto_auth_hmacsha256_KEYBYTES, '\0');
    randombytes_buf(fresh.data(), size_t(fresh.size()));
    // Every hub on the catalog signs with the first key stored.
    catalog.exec(QStringLiteral("INSERT IGNORE INTO hub_keys (name, secret) VALUES ('token', ?)"), {fresh});
    const DbResult r = catalog.query(QStringLiteral("SELECT secret FROM hub_keys WHERE name='token'"));
    const QByteArray key = r.empty() ? QByteArray() : r.bytes(0, 0);
    if (key.size() != crypto_auth_hmacsha256_KEYBYTES) throw DbError(0, QStringLiteral("the token key is damaged"));
    return key;
}

// The field order is fixed and starts with the version "1". The 32-byte MAC covers the whole field
// list and is appended after it, before the base64 step.
QString encodeToken(const QByteArray &key, const SiteToken &t) {
    QByteArray payload;
    put(payload, "1");
    put(payload, QByteArray::number(t.expires));
    put(payload, t.replicationid.toUtf8());
    put(payload, t.ztliveid.toUtf8());
    put(payload, QByteArray::number(t.databaseid));
    put(payload, t.repDigest);
    put(payload, t.liveDigest);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char *>(payload.constData()),
                           (unsigned long long)payload.size(), reinterpret_cast<const unsigned char *>(key.constData()));
    payload.append(reinterpret_cast<const char *>(mac), sizeof mac);
    return QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<SiteToken> decodeToken(const QByteArray &key, const QString &text) {
    if (key.size() != crypto_auth_hmacsha256_KEYBYTES || text.size() > 2048) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() <= crypto_auth_hmacsha256_BYTES) return std::nullopt;
    const QByteArray &all = decoded.decoded;
    const qsizetype n = all.size() - crypto_auth_hmacsha256_BYTES;
    // The last 32 bytes are the MAC. The fields are parsed only after it verifies over everything
    // before it, so bytes that were not signed never reach take().
    if (crypto_auth_hmacsha256_verify(reinterpret_cast<const unsigned char *>(all.constData() + n),
                                      reinterpret_cast<const unsigned char *>(all.constData()), (unsigned long long)n,
                                      reinterpret_cast<const unsigned char *>(key.constData())) != 0)
        return std::nullopt;
    const QByteArray payload = all.left(n);
    QByteArray version, expires, rep, live, dbid;
    SiteToken t;
    int at = 0;
    if (!take(payload, at, version) || version != "1" || !take(payload, at, expires) || !take(payload, at, rep) ||
        !take(payload, at, live) || !take(payload, at, dbid) || !take(payload, at, t.repDigest) ||
        !take(payload, at, t.liveDigest) || at != payload.size())
        return std::nullopt;
    t.expires = expires.toLongLong();
    t.replicationid = QString::fromUtf8(rep);
    t.ztliveid = QString::fromUtf8(live);
    t.databaseid = dbid.toUInt();
    return t;
}

ReadStatus readAuthForm(LineChannel &ch, RequestAuth &auth, QByteArray &line) {
    // Any other first line is the command word itself, and the request stays unwrapped. In the
    // token form the token line is kept as text and `line` is overwritten with the next line; a
    // failed read is passed up.
    if (line != kAuthWord) return ReadStatus::Ok;
    auth.wrapped = true;
    QByteArray token;
    ReadStatus s = ch.readLine(token);
    if (s != ReadStatus::Ok) return s;
    auth.text = asciiText(token);
    return ch.readLine(line);
}

const std::optional<SiteToken> &requestToken(Request &r) {
    RequestAuth &a = r.auth;
    // The verdict, including any problem set, is reached once per request, and later calls return
    // it.
    if (a.checked) return a.token;
    a.checked = true;
    if (!a.wrapped || a.text.isEmpty() || a.text == QLatin1String("-")) {
        a.problem = QStringLiteral("no token");
        return a.token;
    }
    // The checks run cheapest first: the signature, then expiry, then the catalog lookups of the
    // current password hashes. The DOVozo account is compared only for a site token.
    std::optional<SiteToken> t = decodeToken(r.hub.tokenKey(), a.text);
    if (!t) {
        a.problem = QStringLiteral("token not signed by this hub");
        return a.token;
    }
    if (t->expires < QDateTime::currentSecsSinceEpoch()) {
        a.problem = QStringLiteral("token expired");
        return a.token;
    }
    // A password set since (or an account removed) ends the tokens issued before.
    if (digestOf(r.catalog().replicationHash(t->replicationid)) != t->repDigest ||
        (!t->ztliveid.isEmpty() && digestOf(r.catalog().dovozoHash(t->ztliveid)) != t->liveDigest)) {
        a.problem = QStringLiteral("token of an account that changed");
        return a.token;
    }
    a.token = t;
    return a.token;
}

QString replicationToken(Request &r, const QString &replicationid) {
    SiteToken t;
    t.replicationid = replicationid;
    // The token lasts tokenSec seconds from now and records the digest of the current password
    // hash, so a change of that password ends it.
    t.expires = QDateTime::currentSecsSinceEpoch() + r.hub.config().auth.tokenSec;
    t.repDigest = digestOf(r.catalog().replicationHash(replicationid));
    return encodeToken(r.hub.tokenKey(), t);
}

QString siteToken(Request &r, const QString &ztliveid, quint32 databaseid) {
    // Only on top of a valid token of the replication account.
    const std::optional<SiteToken> &rep = requestToken(r);
    // Without a valid replication token the reply's token line is "-". Otherwise the replication
    // ID and digest are copied from that token, so the site token stays tied to the same account.
    if (!rep) return QStringLiteral("-");
    SiteToken t;
    t.replicationid = rep->replicationid;
    t.repDigest = rep->repDigest;
    t.ztliveid = ztliveid;
    t.databaseid = databaseid;
    t.liveDigest = digestOf(r.catalog().dovozoHash(ztliveid));
    t.expires = QDateTime::currentSecsSinceEpoch() + r.hub.config().auth.tokenSec;
    return encodeToken(r.hub.tokenKey(), t);
}

void noteReplicationChecked(Request &r, const QString &replicationid) {
    r.hub.logins().note(repKey(r, replicationid));
}

void noteSiteChecked(Request &r, const QString &ztliveid, quint32 databaseid) {
    r.hub.logins().note(liveKey(r, ztliveid, databaseid));
}

QString siteMayAct(Request &r, const QString &ztliveid, const QString &replicationid, quint32 databaseid) {
    // A wrapped request is judged by its token alone. An unwrapped one is refused when the address
    // window is off or its tenant requires tokens. A window of 0 lets it through with no earlier
    // check; otherwise both accounts must have been checked from this address within the window.
    if (r.auth.wrapped) return tokenMatches(r, ztliveid, replicationid, databaseid);
    const AuthConfig &auth = r.hub.config().auth;
    if (!auth.addressWindow || auth.tokenTenants.contains(ztliveid))
        return QStringLiteral("original request lines refused: the token form is required");
    const int window = r.hub.config().loginWindowSec;
    if (window == 0) return QString();
    if (r.hub.logins().recent(repKey(r, replicationid), window) &&
        r.hub.logins().recent(liveKey(r, ztliveid, databaseid), window))
        return QString();
    return QStringLiteral("accounts not checked first");
}

QString tokenMatches(Request &r, const QString &ztliveid, const QString &replicationid, quint32 databaseid) {
    // Unwrapped requests pass here, and the caller's password check decides. Wrapped ones need a
    // valid token for exactly this site.
    if (!r.auth.wrapped) return QString();
    const std::optional<SiteToken> &t = requestToken(r);
    if (!t) return r.auth.problem;
    if (!sameSite(*t, ztliveid, replicationid, databaseid)) return QStringLiteral("token of another site");
    return QString();
}

}  // namespace zt::hub
