/*
 * Answers one pure-authd login check for the per-site FTP layout and logs the outcome. runFtpAuth
 * takes the account and password from the environment. ftpLoginAnswer checks them against the
 * catalog's replication hash and, on success, makes sure the account's drop folder exists before
 * returning uid, gid and that folder.
 */
#include "hub/ftpauth.h"

#include "hub/catalog.h"
#include "hub/framing.h"
#include "hub/passwords.h"
#include "hub/sitefolders.h"

#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <sodium.h>
#include <unistd.h>

namespace zt::hub {

namespace {
// ok is 0 to leave the account to other logins and -1 to refuse it; every answer ends with the end
// line.
QByteArray answer(int ok) { return "auth_ok:" + QByteArray::number(ok) + "\nend\n"; }

// The environment's bytes as the command channel reads them: above 127 is '?'.
QString fromEnv(const char *name) {
    const char *v = std::getenv(name);
    return v ? asciiText(QByteArray(v)) : QString();
}
}  // namespace

QByteArray ftpLoginAnswer(const HubConfig &cfg, const QString &account, const QString &password, QString &why) {
    if (!cfg.ftp.perSite || cfg.ftpHome.isEmpty()) {
        why = QStringLiteral("not the per-site layout");
        return answer(0);
    }
    if (account.isEmpty() || account.size() > 100) {
        why = QStringLiteral("no such account");
        return answer(0);
    }
    // A uid or gid not set above zero in the config falls back to the process's own, so a hub
    // running as root gets -1.
    const long uid = cfg.ftp.uid > 0 ? cfg.ftp.uid : long(::geteuid());
    const long gid = cfg.ftp.gid > 0 ? cfg.ftp.gid : long(::getegid());
    if (uid < 1 || gid < 1) {
        why = QStringLiteral("[ftp] uid and gid must name a user other than root");
        return answer(-1);
    }
    // libsodium must be initialised before the hashing and verifying below.
    if (sodium_init() < 0) {
        why = QStringLiteral("cannot initialise libsodium");
        return answer(-1);
    }
    Catalog catalog(cfg);
    QString error;
    if (!catalog.open(error)) {
        why = QStringLiteral("catalog unreachable: ") + error;
        return answer(-1);
    }
    QString hash;
    try {
        hash = catalog.replicationHash(account);
    } catch (const DbError &e) {
        why = QStringLiteral("catalog: ") + e.message();
        return answer(-1);
    }
    if (hash.isEmpty()) {
        // The time of one check all the same: the answer's timing does not tell
        // which accounts exist.
        hashPassword(password, {cfg.hashOpsLimit, cfg.hashMemLimitKiB});
        why = QStringLiteral("no such account");
        return answer(0);
    }
    if (!verifyPassword(password, hash)) {
        why = QStringLiteral("wrong password");
        return answer(-1);
    }
    const DataFolders folders = dataFolders(cfg);
    // The folder is created on demand, so a first login finds it in place.
    if (!folders.ensureDrop(account, error)) {
        why = error;
        return answer(-1);
    }
    why = QStringLiteral("OK");
    // "/./": the login is shut into its folder even on a server started without -A.
    return "auth_ok:1\nuid:" + QByteArray::number(qlonglong(uid)) + "\ngid:" + QByteArray::number(qlonglong(gid)) +
           "\ndir:" + QFile::encodeName(folders.dropOf(account)) + "/./\nslow_tilde_expansion:1\nend\n";
}

int runFtpAuth(const HubConfig &cfg) {
    const QString account = fromEnv("AUTHD_ACCOUNT");
    QString why;
    const QByteArray out = ftpLoginAnswer(cfg, account, fromEnv("AUTHD_PASSWORD"), why);
    // The answer is flushed to standard output before the log line goes to standard error.
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
    // The account and remote address are cut to 100 and 64 characters and reduced to printable
    // ASCII, so a login cannot split the log line; the password is never written.
    const QByteArray line = "ztrephub ftp-auth: account=" + asciiLine(escapeControl(account.left(100))) + " from " +
                            asciiLine(fromEnv("AUTHD_REMOTE_IP").left(64)) + ": " + why.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    // Always 0: the verdict travels in the answer, not the exit code.
    return 0;
}

}  // namespace zt::hub
