// Who a request acts for. The original request lines of "obrisitbltables",
// "stopstatus", "updatetbltables", "kreiraj_bazu_i_trigere", "stop_replication",
// "inprijem" and "delfile" carry no password: they name a site by its IDs, which
// every file name shows. The token form binds them to the site that proved who it
// is: the account checks, sent in that form, answer with a token signed by the hub
// and bound to the site's ids, and every later request carries it before its
// command word:
//
//   ztauth
//   <token, or "-" before the checks>
//   <command word and its lines, unchanged>
//
// "checkreppuser" in that form answers "OK" and a token of the replication account;
// "newcheckztliveuser" sent with that token answers "OK" and a token of the site
// (replication ID, DOVozo ID, database id). The original lines stay for peers that
// follow them, served only where [auth] allows the address window.
#pragma once

#include "core/db.h"
#include "hub/framing.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace zt::hub {

struct Request;

struct SiteToken {
    QString replicationid;
    QString ztliveid;           // empty: a token of the replication account alone
    quint32 databaseid = 0;
    qint64 expires = 0;         // seconds since the epoch
    QByteArray repDigest, liveDigest;   // of the account's password hash when issued
};

// The token form's part of one request.
struct RequestAuth {
    bool wrapped = false;   // the request came in the token form
    QString text;           // its token line ("-": none)
    bool checked = false;
    std::optional<SiteToken> token;   // valid, unexpired, accounts unchanged
    QString problem;                  // why not, when it is not
};

constexpr char kAuthWord[] = "ztauth";

// The token key of the hub catalog, made once (random) and shared by every hub on it.
QByteArray loadTokenKey(Connection &catalog);

// Signs and encodes `t` (URL-safe base64, no padding).
QString encodeToken(const QByteArray &key, const SiteToken &t);
// The token in `text` when its signature holds (expiry and accounts not checked).
std::optional<SiteToken> decodeToken(const QByteArray &key, const QString &text);

// When `line` is the token form's first line, reads the token line into `auth` and
// the command word into `line`.
ReadStatus readAuthForm(LineChannel &ch, RequestAuth &auth, QByteArray &line);

// The request's token once checked: signature, expiry, and both accounts still
// with the password they had when it was issued (a new password ends old tokens).
const std::optional<SiteToken> &requestToken(Request &r);

// Token lines of the account checks in the token form (none: "-").
QString replicationToken(Request &r, const QString &replicationid);
QString siteToken(Request &r, const QString &ztliveid, quint32 databaseid);

// The address window of the original lines: account checks passed from the
// request's address, remembered for login_window_sec.
void noteReplicationChecked(Request &r, const QString &replicationid);
void noteSiteChecked(Request &r, const QString &ztliveid, quint32 databaseid);

// Empty when a request without passwords may act for the site (ztliveid,
// replicationid, databaseid); else why not, for the log.
QString siteMayAct(Request &r, const QString &ztliveid, const QString &replicationid, quint32 databaseid);
// For requests that prove the site with its passwords: in the token form the token
// must be that site's too. Empty when fine.
QString tokenMatches(Request &r, const QString &ztliveid, const QString &replicationid, quint32 databaseid);

}  // namespace zt::hub
