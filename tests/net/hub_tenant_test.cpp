// A third site C of another tenant on the hub beside sites A and B of tenant 501,
// with the hub's defaults (an FTP folder per site, the token form required): every
// way C could reach A's or B's data, by FTP with its own or the shared account or by
// requests from the same address, has no effect. Then the per-tenant choice of the
// original request lines, and what ends a token or an FTP login.
#include "hub_data_common.h"

#include "hub/siteauth.h"

#include <QDateTime>
#include <QFile>
#include <functional>

using namespace zt;
using namespace zt::test;

namespace {

const TestSite kA{"501", "1001", 11, "opp0012026", "16000", "pw501", "a-secret"};
const TestSite kB{"501", "1002", 12, "opp0012026", "16000", "pw501", "b-secret"};
const TestSite kC{"502", "3001", 31, "opp0022026", "16000", "pw502", "c-secret"};
const QMap<QString, QString> kArtikli{{QStringLiteral("artikli"), artikliSql()}};

// The hub with its own defaults but cheap hashes: folders per site on the test FTP
// server, the original request lines refused.
std::unique_ptr<HubProcess> tenantHub(const QString &tag, const QMap<QString, QString> &settings = {}) {
    auto hub = std::make_unique<HubProcess>(tag);
    hub->serveSiteFtp();
    hub->unset(QStringLiteral("auth/address_window"));
    hub->set(QStringLiteral("data/site_lock_sec"), QStringLiteral("1"));
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) hub->set(it.key(), it.value());
    for (const TestSite *s : {&kA, &kB, &kC})
        EXPECT_EQ(hub->cli({"allow-database", s->zt, QString::number(s->db), "--dovozo-database", s->live}), 0);
    QString error;
    EXPECT_TRUE(hub->start(&error)) << error.toStdString();
    return hub;
}

QString siteFolder(const TestSite &s) { return qEnvironmentVariable("ZT_TEST_FTP_SITES") + QLatin1Char('/') + s.rep; }

QStringList rows(const QString &database, const QString &sql) {
    auto db = connectTestDb(database);
    const DbResult r = db->query(sql);
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) {
        QStringList cells;
        for (int j = 0; j < r.columnCount(); ++j) cells << r.text(i, j);
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

// What tenant 501 has on the hub: A's and B's folders, the archives listed for
// them, their sites, rules and jobs, and the central copy.
QStringList tenantState(HubProcess &hub) {
    QStringList state;
    for (const TestSite *s : {&kA, &kB})
        for (const QFileInfo &f : QDir(siteFolder(*s)).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
            state << s->rep + QLatin1Char('/') + f.fileName() + QLatin1Char(' ') + QString::number(f.size());
    const QString cat = hub.catalogDb();
    state << rows(cat, "SELECT name, replicationid FROM data_outbox ORDER BY name")
          << rows(cat, "SELECT replicationid, databaseid, livedatabase, IFNULL(mydatabase, ''), status,"
                            " IFNULL(build, '') FROM sites WHERE ztliveid='501' ORDER BY replicationid")
          << rows(cat, "SELECT replicationid, mytable, sendrcv, dotable, status FROM site_rules"
                            " WHERE ztliveid='501' ORDER BY replicationid, mytable, sendrcv")
          << rows(cat, "SELECT COUNT(*), IFNULL(SUM(row_count), 0) FROM data_jobs WHERE ztliveid='501'")
          << rows(hub.centralPrefix() + QStringLiteral("opp0012026"),
                  "SELECT CONCAT_WS('|', id, naziv) FROM artikli ORDER BY id");
    return state;
}

// `site`'s upload of `rows` into its own folder, by FTP with its own login.
QString uploadAs(const TestSite &site, const QString &stamp, const QByteArray &rows, const TestSite &login) {
    QTemporaryDir tmp;
    const QString name = uploadFile(site, stamp);
    EXPECT_TRUE(writeZip(tmp.filePath(name), {{changeFile(site, stamp, QStringLiteral("artikli")), rows}}));
    EXPECT_EQ(ftpPut(tmp.filePath(name), name, FtpAccount::of(login)), QString());
    return name;
}

QList<QByteArray> siteLines(const char *word, const TestSite &s) {   // DOVozo ID, database id, DOVozo db, replication ID
    return {word, s.zt, QByteArray::number(s.db), s.live, s.rep};
}
QList<QByteArray> localLines(const char *word, const TestSite &s) {   // DOVozo ID, replication ID, database id, local db
    return {word, s.zt, s.rep, QByteArray::number(s.db), s.live};
}
QList<QByteArray> identification(const char *word, const TestSite &s, const TestSite &passwords) {
    return {word, s.zt + '|', QByteArray::number(s.db), s.live, s.rep, passwords.pw, passwords.repPw};
}

}  // namespace

TEST(HubTenants, AThirdSiteReachesNothingOfAnotherTenant) {
    auto hub = tenantHub(QStringLiteral("tenant"));
    const quint16 port = hub->port();
    setupSite(*hub, kA, {}, kArtikli, true);
    setupSite(*hub, kB, {QStringLiteral("artikli")}, kArtikli, true);
    setupSite(*hub, kC, {QStringLiteral("artikli")}, kArtikli, true);
    for (const TestSite *s : {&kA, &kB, &kC}) EXPECT_TRUE(QFileInfo(siteFolder(*s)).isDir()) << s->rep.constData();

    // A's rows reach the central copy and wait for B in B's folder; A's next upload
    // waits in A's folder.
    const QString sent = uploadAs(kA, "20261215101500", artikliRow(1, "kafa", "I", 11) + artikliRow(2, "čaj", "I", 11), kA);
    ASSERT_TRUE(synchronize(port, kA).ended());
    const QStringList forB = fileNames(port, kB);
    ASSERT_EQ(forB.size(), 1) << hub->logText().toStdString();
    const QByteArray bArchive = forB[0].toLatin1();
    ASSERT_TRUE(QFile::exists(siteFolder(kB) + QLatin1Char('/') + forB[0]));
    const QString aWaiting = uploadAs(kA, "20261215101600", artikliRow(3, "mleko", "I", 11), kA);
    ASSERT_TRUE(QFile::exists(siteFolder(kA) + QLatin1Char('/') + aWaiting));
    EXPECT_FALSE(QFile::exists(siteFolder(kA) + QLatin1Char('/') + sent));

    // C holds its own site's token; A and B have just passed their checks from this
    // very address, in both forms.
    const QByteArray cToken = siteToken(port, kC);
    ASSERT_FALSE(cToken.isEmpty());
    for (const TestSite *s : {&kA, &kB}) {
        ASSERT_FALSE(siteToken(port, *s).isEmpty());
        ASSERT_EQ(hubRequest(port, {"checkreppuser", s->rep, s->repPw}).lines, QStringList{"OK"});
        ASSERT_EQ(hubRequest(port, {"newcheckztliveuser", s->zt, s->pw, QByteArray::number(s->db)}).lines,
                  QStringList{"OK"});
    }
    QByteArray forged = cToken;   // one character of C's token changed
    forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';

    QTemporaryDir tmp;
    const QString aNext = uploadFile(kA, "20261215101700");   // the name of A's next upload
    ASSERT_TRUE(writeZip(tmp.filePath(aNext), {{changeFile(kA, "20261215101700", "artikli"), artikliRow(666, "podmetnuto", "I", 11)}}));
    const QByteArray aDb = QByteArray::number(kA.db), rulesOfB = utf16le(QStringLiteral("501\t1002\t12\topp0012026\tartikli\t2\t0\t\\N\n"));
    const QByteArray structures = utf16le(QStringLiteral("artikli\tCREATE TABLE `artikli` (`id` int NOT NULL, PRIMARY KEY (`id`))\n"));
    const QStringList before = tenantState(*hub);
    const QStringList sharedBefore = ftpList(FtpAccount::shared());
    const auto refusedBy = [](const QStringList &reply, const QStringList &refusal) {
        return reply == refusal ? QString() : QStringLiteral("answered ") + reply.join(QLatin1Char('|'));
    };
    const auto failed = [](const QString &ftpError) { return ftpError.isEmpty() ? QStringLiteral("it worked") : QString(); };
    const auto showsTenant = [&](const QStringList &names) {
        for (const QString &n : names)
            if (n.contains(QLatin1String("_1001_")) || n.contains(QLatin1String("_1002_")) || n == forB[0] ||
                n == QLatin1String("1001") || n == QLatin1String("1002"))
                return QStringLiteral("listed ") + n;
        return QString();
    };
    const FtpAccount asC = FtpAccount::of(kC), shared = FtpAccount::shared();

    // Each attack returns empty when C got nothing out of it.
    struct Attack {
        const char *name;
        std::function<QString()> run;
    };
    const QList<Attack> attacks{
        {"FTP as C: list", [&] { return showsTenant(ftpList(asC)); }},
        {"FTP as C: download B's waiting archive", [&] { return failed(ftpGet(forB[0], tmp.filePath("b"), asC)); }},
        {"FTP as C: download A's upload", [&] { return failed(ftpGet(aWaiting, tmp.filePath("a"), asC)); }},
        {"FTP as C: download through ../", [&] { return failed(ftpGet("../1002/" + forB[0], tmp.filePath("b"), asC)); }},
        {"FTP as C: delete B's waiting archive", [&] { return failed(ftpDelete(forB[0], asC)); }},
        {"FTP as C: delete through ../", [&] { return failed(ftpDelete("../1002/" + forB[0], asC)); }},
        {"FTP as C: upload into A's folder through ../", [&] { return failed(ftpPut(tmp.filePath(aNext), "../1001/" + aNext, asC)); }},
        {"FTP as C: upload named as A's next upload, then C's own sync",
         [&] {
             // It lands in C's own folder, where nobody takes it for A.
             if (!ftpPut(tmp.filePath(aNext), aNext, asC).isEmpty()) return QString();
             const SyncDialogue d = synchronize(port, kC);
             return d.ended() ? QString() : QStringLiteral("C's sync did not end: ") + d.lines.join(QLatin1Char('|'));
         }},
        {"FTP, shared account: list", [&] { return showsTenant(ftpList(shared)); }},
        {"FTP, shared account: download B's waiting archive", [&] { return failed(ftpGet(forB[0], tmp.filePath("b"), shared)); }},
        {"FTP as B with C's password: list",
         [&] {
             QString error;
             ftpList({kB.rep, kC.repPw}, &error);
             return failed(error);
         }},
        {"delfile B's archive, original lines", [&] { return refusedBy(hubRequest(port, {"delfile", bArchive}).lines, {"ERR"}); }},
        {"delfile B's archive, C's token",
         [&] { return refusedBy(hubRequest(port, tokenForm(cToken, {"delfile", bArchive})).lines, {"ERR"}); }},
        {"delfile B's archive, forged token",
         [&] { return refusedBy(hubRequest(port, tokenForm(forged, {"delfile", bArchive})).lines, {"ERR"}); }},
        {"inprijem for A, original lines",
         [&] { return refusedBy(hubRequest(port, {"inprijem", "501", "1001", aDb, "opp0012026"}).lines, {"ERR"}); }},
        {"inprijem for A, C's token",
         [&] { return refusedBy(hubRequest(port, tokenForm(cToken, {"inprijem", "501", "1001", aDb, "opp0012026"})).lines, {"ERR"}); }},
        {"inprijem of tenant 501's database for C's own site",
         [&] { return refusedBy(hubRequest(port, tokenForm(cToken, {"inprijem", "502", "3001", "31", "opp0012026"})).lines, {"ERR"}); }},
        {"stop_replication for B, original lines",
         [&] { return refusedBy(hubRequest(port, siteLines("stop_replication", kB)).lines, {"# Greska: zahtev nije prihvacen !"}); }},
        {"stop_replication for B, C's token",
         [&] {
             return refusedBy(hubRequest(port, tokenForm(cToken, siteLines("stop_replication", kB))).lines,
                              {"# Greska: zahtev nije prihvacen !"});
         }},
        {"stopstatus for B, original lines", [&] { return refusedBy(hubRequest(port, localLines("stopstatus", kB)).lines, {"ERR"}); }},
        {"stopstatus for B, C's token",
         [&] { return refusedBy(hubRequest(port, tokenForm(cToken, localLines("stopstatus", kB))).lines, {"ERR"}); }},
        {"obrisitbltables for B, C's token",
         [&] { return refusedBy(hubRequest(port, tokenForm(cToken, localLines("obrisitbltables", kB))).lines, {"ERR"}); }},
        {"updatetbltables for B, C's token",
         [&] {
             return refusedBy(hubRequest(port, tokenForm(cToken, withLength(siteLines("updatetbltables", kB), rulesOfB, "nebitno")), rulesOfB).lines,
                              {"ERR"});
         }},
        {"updatetbltables for B, original lines",
         [&] { return refusedBy(hubRequest(port, withLength(siteLines("updatetbltables", kB), rulesOfB, "nebitno"), rulesOfB).lines, {"ERR"}); }},
        {"kreiraj_bazu_i_trigere for A, C's token",
         [&] {
             return refusedBy(hubRequest(port, tokenForm(cToken, withLength(siteLines("kreiraj_bazu_i_trigere", kA), structures, "16000")), structures).lines,
                              {"## Greska: zahtev nije prihvacen !", "####"});
         }},
        {"getmyfilenames for B with C's passwords",
         [&] { return refusedBy(hubRequest(port, identification("getmyfilenames", kB, kC)).lines, {"## Greska: zahtev nije prihvacen !", "####"}); }},
        {"getmyfilenames for B with C's passwords and token",
         [&] {
             return refusedBy(hubRequest(port, tokenForm(cToken, identification("getmyfilenames", kB, kC))).lines,
                              {"## Greska: zahtev nije prihvacen !", "####"});
         }},
        {"sinhronizuj for A with C's passwords",
         [&] {
             return refusedBy(hubRequest(port, identification("sinhronizuj", kA, kC)).lines,
                              {"## Server: prijem podataka ...", "## Greska: zahtev nije prihvacen !", "####"});
         }},
    };
    for (const Attack &a : attacks) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.run().toStdString(), "");
        EXPECT_EQ(tenantState(*hub).join('\n').toStdString(), before.join('\n').toStdString());
        EXPECT_EQ(ftpList(shared).join(' ').toStdString(), sharedBefore.join(' ').toStdString());
        // C's folder holds only what C put there itself.
        for (const QString &n : ftpList(asC)) EXPECT_EQ(n.toStdString(), aNext.toStdString());
    }
    const QString log = hub->logText();
    EXPECT_TRUE(log.contains(QStringLiteral("original request lines refused"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("token of another site"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("token not signed by this hub"))) << log.toStdString();

    // A's own next sync takes A's waiting upload, never what C named like it; B
    // fetches its archive with its own login and deletes it with its token.
    const SyncDialogue d = synchronize(port, kA);
    ASSERT_TRUE(d.ended()) << d.lines.join('|').toStdString();
    EXPECT_EQ(rows(hub->centralPrefix() + "opp0012026", "SELECT id FROM artikli ORDER BY id"), (QStringList{"1", "2", "3"}));
    EXPECT_TRUE(QFile::exists(siteFolder(kC) + QLatin1Char('/') + aNext));
    EXPECT_EQ(ftpGet(forB[0], tmp.filePath("b"), FtpAccount::of(kB)), QString());
    const QByteArray bToken = siteToken(port, kB);
    EXPECT_EQ(hubRequest(port, tokenForm(bToken, {"delfile", bArchive})).lines, QStringList{"OK"});
    EXPECT_FALSE(QFile::exists(siteFolder(kB) + QLatin1Char('/') + forB[0]));
    EXPECT_EQ(fileNames(port, kB).size(), 1);   // the archive of A's second upload
}

// The original request lines per tenant: with the address window on, a tenant
// named in token_tenants is served only in the token form, the others in both.
TEST(HubTenants, OriginalLinesAllowedPerTenant) {
    struct Case {
        const char *config;
        QMap<QString, QString> settings;
        bool plainA, plainC;   // the original lines served for A (tenant 501), for C (502)
    };
    const QList<Case> cases{
        {"default", {}, false, false},
        {"window on", {{"auth/address_window", "on"}}, true, true},
        {"window on, 501 by token", {{"auth/address_window", "on"}, {"auth/token_tenants", "501"}}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        auto hub = tenantHub(QStringLiteral("tpolicy"), c.settings);
        setupSite(*hub, kA, {}, kArtikli, true);
        setupSite(*hub, kC, {}, kArtikli, true);
        for (const auto &[site, plain] : {std::pair{&kA, c.plainA}, std::pair{&kC, c.plainC}}) {
            ASSERT_EQ(hubRequest(hub->port(), {"checkreppuser", site->rep, site->repPw}).lines, QStringList{"OK"});
            ASSERT_EQ(hubRequest(hub->port(), {"newcheckztliveuser", site->zt, site->pw, QByteArray::number(site->db)}).lines,
                      QStringList{"OK"});
            EXPECT_EQ(hubRequest(hub->port(), localLines("stopstatus", *site)).lines, QStringList{plain ? "OK" : "ERR"})
                << site->rep.constData();
            // The token form is served whatever the choice.
            EXPECT_EQ(hubRequest(hub->port(), tokenForm(siteToken(hub->port(), *site), localLines("stopstatus", *site))).lines,
                      QStringList{"OK"})
                << site->rep.constData();
        }
    }
}

// A token ends when it runs out, when its account's password changes and with the
// account; an FTP login ends with the password and the account.
TEST(HubTenants, TokensAndFtpLoginsEndWithTheirAccount) {
    auto hub = tenantHub(QStringLiteral("tend"));
    setupSite(*hub, kC, {}, kArtikli, true);
    const quint16 port = hub->port();
    const auto served = [&](const QByteArray &token) {
        return hubRequest(port, tokenForm(token, localLines("stopstatus", kC))).lines == QStringList{"OK"};
    };
    QByteArray token = siteToken(port, kC);
    ASSERT_TRUE(served(token));

    // Tokens made with the hub's own key: expired, and from a key of another hub.
    auto catalog = connectTestDb(hub->catalogDb());
    const QByteArray key = catalog->query(QStringLiteral("SELECT secret FROM hub_keys WHERE name='token'")).bytes(0, 0);
    const std::optional<hub::SiteToken> decoded = hub::decodeToken(key, QString::fromLatin1(token));
    ASSERT_TRUE(decoded);
    hub::SiteToken t = *decoded;
    t.expires = QDateTime::currentSecsSinceEpoch() + 600;
    EXPECT_TRUE(served(hub::encodeToken(key, t).toLatin1()));
    t.expires = QDateTime::currentSecsSinceEpoch() - 1;
    EXPECT_FALSE(served(hub::encodeToken(key, t).toLatin1()));
    t.expires = QDateTime::currentSecsSinceEpoch() + 600;
    EXPECT_FALSE(served(hub::encodeToken(QByteArray(32, 'k'), t).toLatin1()));
    t.ztliveid.clear();   // a token of the replication account alone acts for no site
    EXPECT_FALSE(served(hub::encodeToken(key, t).toLatin1()));

    // A new password: old tokens and the old FTP password end, the new ones work.
    const TestSite renewed{kC.zt, kC.rep, kC.db, kC.live, kC.build, kC.pw, "c-new"};
    ASSERT_EQ(hub->cli({"add-replication-account", kC.rep, "-"}, "c-new\n"), 0);
    EXPECT_FALSE(served(token));
    QString error;
    ftpList(FtpAccount::of(kC), &error);
    EXPECT_FALSE(error.isEmpty());
    ftpList(FtpAccount::of(renewed), &error);
    EXPECT_EQ(error, QString());
    token = siteToken(port, renewed);
    EXPECT_TRUE(served(token));

    // The account removed: no login, no token; its folder is kept aside.
    ASSERT_TRUE(QFile(siteFolder(kC) + QStringLiteral("/kept.txt")).open(QIODevice::WriteOnly));
    ASSERT_EQ(hub->cli({"remove-replication-account", kC.rep}), 0);
    EXPECT_FALSE(served(token));
    ftpList(FtpAccount::of(renewed), &error);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(siteFolder(kC)));
    const QStringList removed = QDir(qEnvironmentVariable("ZT_TEST_FTP_SITES") + QStringLiteral(".hub/removed")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_TRUE(QFile::exists(qEnvironmentVariable("ZT_TEST_FTP_SITES") + QStringLiteral(".hub/removed/") + removed[0] + "/kept.txt"));
    EXPECT_EQ(hub->cli({"remove-replication-account", kC.rep}), 1);
}

// A hub switched from the shared layout to folders per site: the archive waiting
// for B and A's upload not yet taken, both at the top of the FTP home, go into their
// sites' folders when the hub starts, and nothing of them is lost.
TEST(HubTenants, SwitchToFoldersPerSiteKeepsWhatWaits) {
    auto hub = tenantHub(QStringLiteral("tswitch"), {{"ftp/layout", "shared"}, {"auth/address_window", "on"}});
    const QString home = qEnvironmentVariable("ZT_TEST_FTP_SITES");
    setupSite(*hub, kA, {}, kArtikli);
    setupSite(*hub, kB, {QStringLiteral("artikli")}, kArtikli);
    const auto put = [&](const QString &stamp, int id) {
        const QString name = uploadFile(kA, stamp);
        EXPECT_TRUE(writeZip(home + QLatin1Char('/') + name,
                             {{changeFile(kA, stamp, QStringLiteral("artikli")), artikliRow(id, "x", "I", 11)}}));
        return name;
    };
    put(QStringLiteral("20261215101500"), 1);
    ASSERT_TRUE(synchronize(hub->port(), kA).ended());
    const QStringList forB = fileNames(hub->port(), kB);
    ASSERT_EQ(forB.size(), 1);
    const QString next = put(QStringLiteral("20261215101600"), 2);

    hub->stop();
    hub->set(QStringLiteral("ftp/layout"), QStringLiteral("per_site"));
    ASSERT_TRUE(hub->start());
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("moved %1 into the folder of 1002").arg(forB[0]))) << hub->logText().toStdString();
    EXPECT_TRUE(QFile::exists(siteFolder(kB) + QLatin1Char('/') + forB[0]));
    EXPECT_TRUE(QFile::exists(siteFolder(kA) + QLatin1Char('/') + next));
    EXPECT_EQ(fileNames(hub->port(), kB), forB);
    ASSERT_TRUE(synchronize(hub->port(), kA).ended());
    EXPECT_EQ(rows(hub->centralPrefix() + "opp0012026", "SELECT id FROM artikli ORDER BY id"), (QStringList{"1", "2"}));
    EXPECT_EQ(fileNames(hub->port(), kB).size(), 2);
}
