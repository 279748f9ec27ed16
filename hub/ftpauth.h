// The FTP logins of the per-site layout: pure-ftpd asks pure-authd, which runs
// `ztrephub --config FILE ftp-auth` for every login with the account and password
// in its environment. A replication account logs in with its own ID and password
// (checked against the hash the hub keeps, nothing else stored) and is shut into
// its own folder of the FTP home.
#pragma once

#include "hub/config.h"

#include <QByteArray>

namespace zt::hub {

// The answer for pure-authd: "auth_ok:1" with uid, gid and the folder, "auth_ok:0"
// for an account the hub does not know (the FTP server's other logins may answer),
// "auth_ok:-1" for a wrong password or when the hub cannot decide; then "end".
// `why` says what happened, for the log (never the password).
QByteArray ftpLoginAnswer(const HubConfig &cfg, const QString &account, const QString &password, QString &why);

// Reads AUTHD_ACCOUNT and AUTHD_PASSWORD, writes the answer to standard output and
// one line to standard error. Returns the exit code (0).
int runFtpAuth(const HubConfig &cfg);

}  // namespace zt::hub
