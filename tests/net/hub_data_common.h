// Fixtures of the hub's data tests: sites set up through the hub's own commands,
// transfer archives as sites make them, the "sinhronizuj" dialogue, and FTP.
#pragma once

#include "hub_test_common.h"

#include <QDir>
#include <QMap>
#include <QTemporaryDir>
#include <functional>

namespace zt::test {

struct TestSite {
    QByteArray zt, rep;
    quint32 db;
    QByteArray live = "opp12009";
    QByteArray build = "16000";
    QByteArray pw = "pw1";
    QByteArray repPw = "secret";
    QString values() const;   // databaseid_rep_zt_live
};

// The artikli table of the tests: its CREATE TABLE and a shadow row of it.
QString artikliSql(bool withColumn = false);
QByteArray artikliRow(int id, const QString &naziv, const char *action, quint32 origin, int oldId = -1,
                      const QByteArray &extra = {});

// Accounts, rules (receive ticked for `receives`, send for every table of
// `structures`) and structures of `site` on `hub`; with `tokenForm` the requests go
// in the token form (the hub's default), else in the original lines.
void setupSite(HubProcess &hub, const TestSite &site, const QStringList &receives,
               const QMap<QString, QString> &structures, bool tokenForm = false);

// Both account checks of `site` in the token form: the site's token (empty when
// either check was refused or gave none).
QByteArray siteToken(quint16 port, const TestSite &site);
// The token form's lines before a request (`token` empty: "-").
QList<QByteArray> tokenForm(const QByteArray &token, const QList<QByteArray> &request);

QString changeFile(const TestSite &site, const QString &stamp, const QString &table);
QString uploadFile(const TestSite &site, const QString &stamp);
// A zip of (name, content) entries at `path`.
bool writeZip(const QString &path, const QList<QPair<QString, QByteArray>> &entries);
// (name, content) of every entry of a zip.
QList<QPair<QString, QByteArray>> readZip(const QString &path);

struct SyncDialogue {
    QStringList lines;        // everything the hub sent, "####" included
    QStringList asked;        // tables of "dajmistruct"
    int progressAnswers = 0;  // empty lines sent after progress lines
    bool ended() const { return !lines.isEmpty() && lines.last() == QLatin1String("####"); }
};
// "sinhronizuj" with the site's identification block; answers "dajmistruct" from
// `structures` (a missing table gets "0") and progress lines with an empty line.
// `holdAt`: called on each progress line while the hub waits for its answer; true
// ends the dialogue there, the line unanswered.
SyncDialogue synchronize(quint16 port, const TestSite &site, const QMap<QString, QString> &structures = {},
                         int timeoutMs = 60000, const std::function<bool(const QString &)> &holdAt = {});
// "getmyfilenames": the names up to "####".
QStringList fileNames(quint16 port, const TestSite &site);
// FTP on the private pure-ftpd (the shared account unless one is given); empty
// error when it worked.
struct FtpAccount {
    QByteArray user, password;
    static FtpAccount shared();
    static FtpAccount of(const TestSite &site) { return {site.rep, site.repPw}; }
};
QString ftpGet(const QString &name, const QString &localPath, const FtpAccount &account = FtpAccount::shared());
QString ftpPut(const QString &localPath, const QString &name, const FtpAccount &account = FtpAccount::shared());
// The names the account's listing shows ("." and ".." left out); error set when
// the login or listing failed.
QStringList ftpList(const FtpAccount &account, QString *error = nullptr);
// "DELE name" on the account's login.
QString ftpDelete(const QString &name, const FtpAccount &account);

// The FTP home of the test server, emptied, and the hub's folders beside it.
QString freshFtpHome();

}  // namespace zt::test
