// What the wire between a site and the server shows: a relay records every byte of
// a whole cycle of the real client (login, Start, a change sent by sync) on the
// command channel and the FTP control connection. With TLS none of the site's
// passwords is in it; with plain mode, which still works where it is configured,
// they are (so the capture would have seen them). Through each proxy the tunnel
// carries TLS only.
#include "hub_data_common.h"
#include "link/channel.h"
#include "support/catalog_lock.h"
#include "support/testcerts.h"
#include "wire_relay.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace zt;
using namespace zt::test;

namespace {

const QByteArray kPassword = "Rep-Wire-5s!k";
const QByteArray kLivePassword = "Dov-Wire-8m#q";
const QString kBusinessDb = QStringLiteral("opp07782024");
const QString kDovozoDb = QStringLiteral("opp77782024");

// `secret` as it could travel: the bytes themselves or as a UTF-16LE payload.
bool holds(const QByteArray &wire, const QByteArray &secret) {
    return wire.contains(secret) || wire.contains(utf16le(QString::fromLatin1(secret)));
}

// What the relays saw of the command channel and the FTP control connection.
struct Captured {
    QList<WireRelay::Connection> command, ftp;
};

struct TlsWire : ::testing::Test {
    CatalogLock lock;
    QTemporaryDir dir;
    std::unique_ptr<Connection> admin;
    QByteArray ftpPassword = qgetenv("ZT_TEST_FTP_PASSWORD");

    void SetUp() override {
        ASSERT_TRUE(testTls().on()) << "start the test services first";
        admin = connectTestDb();
        admin->exec("drop database if exists ztreplication");
        recreateDatabase(*admin, kBusinessDb);
        admin->exec("create table " + kBusinessDb + ".artikli (id int primary key, naziv varchar(40))");
        admin->exec("create table " + kBusinessDb + ".build (build varchar(10))");
        admin->exec("insert into " + kBusinessDb + ".build values ('16000')");
        ASSERT_TRUE(QFile::copy(ZT_BINARY_DIR "/ztreplication", dir.filePath("ztreplication")));
        QFile ini(dir.filePath("settings.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[osnovno]\nmyport=%1\n").arg(testDb().port).toUtf8());
    }
    void TearDown() override {
        const DbResult ids = admin->query("select databaseid from ztreplication.tbl_basic");
        for (int i = 0; i < ids.rowCount(); ++i)
            admin->tryExec("drop database if exists SYN_" + ids.text(i, 0) + "_" + kBusinessDb);
        admin->exec("drop database if exists " + kBusinessDb);
        admin->exec("drop database if exists ztreplication");
        admin->exec("create database if not exists opp");
    }
    void writeConf(quint16 hubPort, quint16 ftpPort, const QString &tlsLines) {
        QFile conf(dir.filePath("ztreplication.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        conf.write(QStringLiteral("[build]\nserver_ports=%1 %1 %1\nftp_port=%2\nftp_user=%3\nftp_password=%4\n"
                                  "db_password=%5\n%6")
                       .arg(hubPort)
                       .arg(ftpPort)
                       .arg(qEnvironmentVariable("ZT_TEST_FTP_USER"), QString::fromLatin1(ftpPassword),
                            testDb().password, tlsLines)
                       .toUtf8());
    }
    Captured wholeCycle(bool tls);
    // One command line of the client; its exit code, standard error in `err`.
    int run(const QStringList &args, const QByteArray &input, QByteArray &err) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", dir.path());
        env.insert("XDG_RUNTIME_DIR", dir.path());
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        p.setProcessEnvironment(env);
        p.start(dir.filePath("ztreplication"), args);
        EXPECT_TRUE(p.waitForStarted());
        p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(120000));
        err = p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
};

}  // namespace

// Login, Start and a cycle that sends one change, all through relays in front of
// the hub and the FTP server.

Captured TlsWire::wholeCycle(bool tls) {
    Captured out;
    HubProcess hub(QStringLiteral("wire"));
    hub.set(QStringLiteral("server/ftp_home"), freshFtpHome());
    if (!tls) hub.set(QStringLiteral("tls/mode"), QStringLiteral("off"));
    EXPECT_EQ(hub.cli({"add-replication-account", "rep9", "-"}, kPassword + "\n"), 0);
    EXPECT_EQ(hub.cli({"add-dovozo-account", "zt9", "-"}, kLivePassword + "\n"), 0);
    QString error;
    if (!hub.start(&error)) {
        ADD_FAILURE() << error.toStdString();
        return out;
    }
    WireRelay command(hub.port(0));
    WireRelay ftp(quint16(qEnvironmentVariableIntValue("ZT_TEST_FTP_PORT")));
    writeConf(command.port(), ftp.port(), tls ? testTlsConfLines() : QStringLiteral("tls=off\nftp_tls=off\n"));

    QByteArray err;
    EXPECT_EQ(run({"login", "--replication-id", "rep9"}, kPassword + "\n", err), 0) << err.constData();
    const QString id = admin->query("select databaseid from ztreplication.tbl_basic").text(0, 0);
    EXPECT_EQ(hub.cli({"allow-database", "zt9", id, "--dovozo-database", kDovozoDb}), 0);
    EXPECT_EQ(run({"start", kBusinessDb, "--dovozo-id", "zt9", "--dovozo-database", kDovozoDb}, kLivePassword + "\n",
                  err),
              0)
        << err.constData();
    admin->exec("insert into " + kBusinessDb + ".artikli values (1, 'preko releja')");
    EXPECT_EQ(run({"sync"}, {}, err), 0) << err.constData() << hub.logText().toStdString();
    // the change went through the relays all the way to the hub's central copy
    auto central = connectTestDb(hub.centralPrefix() + kDovozoDb);
    EXPECT_EQ(central->query("select naziv from artikli where id = 1").text(0, 0), "preko releja");
    out.command = command.connections();
    out.ftp = ftp.connections();
    // login (database id, account), Start (accounts, rules, structures), sync (check,
    // accounts, sinhronizuj, file list): every request went through the relay
    EXPECT_GE(out.command.size(), 10);
    EXPECT_FALSE(out.ftp.isEmpty());
    return out;
}

TEST_F(TlsWire, AWholeCycleOnTheWireHoldsNoPassword) {
    const Captured seen = wholeCycle(true);
    for (const WireRelay::Connection &c : seen.command) {
        EXPECT_EQ(c.up.left(1), QByteArray("\x16")) << "not a TLS handshake: " << c.up.left(40).toHex().constData();
        for (const QByteArray &secret : {kPassword, kLivePassword, ftpPassword}) {
            EXPECT_FALSE(holds(c.up, secret) || holds(c.down, secret));
        }
        EXPECT_FALSE(c.up.contains("checkreppuser") || c.up.contains("sinhronizuj"));
    }
    for (const WireRelay::Connection &c : seen.ftp) {
        // explicit TLS: only the request for it is plain, the login never is
        EXPECT_TRUE(c.up.startsWith("AUTH TLS\r\n")) << c.up.left(40).constData();
        EXPECT_FALSE(c.up.contains("USER ") || c.up.contains("PASS "));
        for (const QByteArray &secret : {kPassword, kLivePassword, ftpPassword}) {
            EXPECT_FALSE(holds(c.up, secret) || holds(c.down, secret));
        }
    }
}

// The same cycle where the deployment asks for plain: it works, and the relays,
// which see what an eavesdropper would, find every password.
TEST_F(TlsWire, PlainModeStillWorksWhereBothSidesAskForIt) {
    const Captured seen = wholeCycle(false);
    QByteArray command, ftp;
    for (const WireRelay::Connection &c : seen.command) command += c.up;
    for (const WireRelay::Connection &c : seen.ftp) ftp += c.up;
    EXPECT_TRUE(holds(command, kPassword));
    EXPECT_TRUE(holds(command, kLivePassword));
    EXPECT_TRUE(ftp.contains("PASS " + ftpPassword));
}

TEST_F(TlsWire, AWrongCertificateFailsTheCommandWithOneLine) {
    auto hub = startHub(QStringLiteral("wirebad"));
    // trusting another authority only
    const QString other = makeCa(dir.path(), QStringLiteral("other-ca")).cert;
    writeConf(hub->port(), 1, QStringLiteral("tls_ca_file=") + other + "\n");
    QByteArray err;
    EXPECT_NE(run({"login", "--replication-id", "rep1"}, "secret\n", err), 0);
    // one line for each connection refused, and nothing of a request reached the hub
    const QStringList lines = QString::fromUtf8(err).split('\n').filter(QStringLiteral("je prekinuta"));
    ASSERT_FALSE(lines.isEmpty()) << err.constData();
    for (const QString &line : lines)
        EXPECT_TRUE(line.contains(QStringLiteral("sertifikat servera ne potiče od pouzdanog izdavača"))) << err.constData();
    hub->stop();
    const QString log = hub->logText();
    EXPECT_EQ(log.count("TLS handshake failed"), lines.size()) << log.toStdString();
    EXPECT_FALSE(log.contains("checkreppuser") || log.contains("createdatabaseid")) << log.toStdString();
}

TEST(TlsTunnel, ThroughEachProxyTheTunnelCarriesOnlyTls) {
    auto hub = startHub(QStringLiteral("tunnel"));
    WireRelay relay(hub->port());
    struct Case {
        const char *what;
        link::ProxyKind kind;
        const char *portVar;
    } cases[] = {
        {"http connect", link::ProxyKind::Http, "ZT_TEST_HTTP_PROXY_PORT"},
        {"socks 5", link::ProxyKind::Socks5, "ZT_TEST_SOCKS_PORT"},
        {"socks 4", link::ProxyKind::Socks4, "ZT_TEST_SOCKS_PORT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link::Route r;
        r.host = QStringLiteral("127.0.0.1");
        r.port = relay.port();
        r.proxy = c.kind;
        r.proxyHost = QStringLiteral("127.0.0.1");
        r.proxyPort = quint16(qEnvironmentVariableIntValue(c.portVar));
        link::Session s(r, 5000, 5000);
        ASSERT_TRUE(s.connect()) << s.errorText().toStdString();
        link::RequestValues v;
        v.replicationId = QStringLiteral("rep1");
        v.replicationPass = QStringLiteral("secret");
        s.send(link::Command::CheckRepUser, v);
        EXPECT_EQ(s.readLine(), "OK");
    }
    const QList<WireRelay::Connection> seen = relay.connections();
    ASSERT_EQ(seen.size(), 3);
    for (const WireRelay::Connection &c : seen) {
        EXPECT_EQ(c.up.left(1), QByteArray("\x16"));
        EXPECT_FALSE(c.up.contains("secret") || c.up.contains("checkreppuser"));
    }
}
