// The unattended command line as a real process: `ztreplication login`, `status`
// and `sync` against the private MariaDB and the reference hub.
#include "hub_test_common.h"
#include "support/catalog_lock.h"
#include "support/testenv.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace zt;
using namespace zt::test;

namespace {

const QByteArray kPassword = "Rp-7q!z9 x";

struct CliRun {
    int code = -1;
    QByteArray out, err;
};

struct CliProcess : ::testing::Test {
    CatalogLock lock;
    QTemporaryDir dir;
    std::unique_ptr<HubProcess> hub;
    std::unique_ptr<Connection> admin;

    void SetUp() override {
        admin = connectTestDb();
        admin->exec("drop database if exists ztreplication");
        admin->exec("create database if not exists opp");  // the client's default database
        hub = startHub(QStringLiteral("cli"));
        ASSERT_EQ(hub->cli({"add-replication-account", "rep9", "-"}, kPassword + "\n"), 0);
        // The executable with its own settings.ini and ztreplication.conf beside it.
        ASSERT_TRUE(QFile::copy(ZT_BINARY_DIR "/ztreplication", dir.filePath("ztreplication")));
        QFile conf(dir.filePath("ztreplication.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write(QStringLiteral("[build]\nserver_ports=%1 %2 %3\ndb_password=%4\n")
                       .arg(hub->port(0)).arg(hub->port(1)).arg(hub->port(2)).arg(testDb().password).toUtf8());
        conf.close();
        QFile ini(dir.filePath("settings.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[osnovno]\nmyport=%1\n").arg(testDb().port).toUtf8());
    }
    void TearDown() override {
        hub.reset();
        admin->exec("drop database if exists ztreplication");
    }

    CliRun run(const QStringList &args, const QByteArray &input = {}) {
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
        EXPECT_TRUE(p.waitForFinished(60000));
        CliRun r;
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        EXPECT_FALSE(r.out.contains(kPassword)) << r.out.constData();
        EXPECT_FALSE(r.err.contains(kPassword)) << r.err.constData();
        return r;
    }
    static QString lastLine(const QByteArray &text) { return QString::fromUtf8(text).trimmed().split('\n').last(); }
};

}  // namespace

TEST_F(CliProcess, LoginStatusAndSync) {
    // wrong command lines and a missing password never reach the database
    EXPECT_EQ(run({"login"}).code, 2);
    EXPECT_EQ(run({"login", "--replication-id", "rep9"}).code, 2);
    EXPECT_EQ(run({"status", "extra"}).code, 2);

    const CliRun login = run({"-l1", "login", "--replication-id", "rep9"}, kPassword + "\n");
    ASSERT_EQ(login.code, 0) << login.err.constData();
    const DbResult basic = admin->query("select replicationid, databaseid from ztreplication.tbl_basic");
    ASSERT_EQ(basic.rowCount(), 1);
    EXPECT_EQ(basic.text(0, 0), "rep9");
    EXPECT_GT(basic.toLongLong(0, 1), 0);
    EXPECT_TRUE(login.err.contains("# DatabaseID dodeljen.")) << login.err.constData();

    // no database under replication yet: a header only
    const CliRun status = run({"status"});
    EXPECT_EQ(status.code, 0) << status.err.constData();
    EXPECT_EQ(status.out, "database\twaiting\treceived\tarchives\tlast_cycle\toutcome\n");

    // a cycle with nothing to replicate, or a database not under replication, fails
    // with the reason last
    const CliRun sync = run({"sync"});
    EXPECT_NE(sync.code, 0);
    EXPECT_TRUE(lastLine(sync.err).contains("nema baza")) << sync.err.constData();
    const CliRun syncOne = run({"sync", "opp9999999"});
    EXPECT_NE(syncOne.code, 0);
    EXPECT_TRUE(lastLine(syncOne.err).contains("opp9999999")) << syncOne.err.constData();

    // the same login again, the line ended by CR LF
    const CliRun again = run({"login", "--replication-id", "rep9"}, kPassword + "\r\n");
    EXPECT_EQ(again.code, 0) << again.err.constData();
}
