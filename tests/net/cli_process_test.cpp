// The unattended command line as a real process: `ztreplication login`, `status`,
// `sync`, `start`, `rules` and `stop` against the private MariaDB and the reference
// hub. The server has no database `opp`, the client's default one.
#include "hub_test_common.h"
#include "support/catalog_lock.h"
#include "support/testenv.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace zt;
using namespace zt::test;

namespace {

// Every run checks that neither password appears anywhere in its stdout or stderr.
const QByteArray kPassword = "Rp-7q!z9 x";
const QByteArray kLivePassword = "Dv-3k#w8 y";
// This is the local business database; the DOVozo database named to the hub is a different one.
const QString kBusinessDb = QStringLiteral("opp07772024");
// These are the tab-separated status columns, and a site with nothing under replication prints
// only this line.
const QByteArray kStatusHeader =
    "database\twaiting\treceived\tkept\tarchives\tlast_cycle\toutcome\tstate\tquarantined\tlast_ok\tfailures"
    "\tlast_error_time\tlast_error\n";

struct CliRun {
    int code = -1;
    QByteArray out, err;
};

// Each test holds the catalog lock, a temporary folder that serves as home, binary folder and
// state folder, a hub started for the test, and an admin connection to the test database server.
struct CliProcess : ::testing::Test {
    CatalogLock lock;
    QTemporaryDir dir;
    std::unique_ptr<HubProcess> hub;
    std::unique_ptr<Connection> admin;

    void SetUp() override {
        admin = connectTestDb();
        // The catalog is dropped so each test starts with no account row.
        admin->exec("drop database if exists ztreplication");
        // a site without the default database still logs in
        admin->exec("drop database if exists opp");
        hub = startHub(QStringLiteral("cli"));
        // This creates account rep9 on the hub, with its password read from stdin as "-" asks.
        ASSERT_EQ(hub->cli({"add-replication-account", "rep9", "-"}, kPassword + "\n"), 0);
        // The executable with its own settings.ini and ztreplication.conf beside it.
        ASSERT_TRUE(QFile::copy(ZT_BINARY_DIR "/ztreplication", dir.filePath("ztreplication")));
        QFile conf(dir.filePath("ztreplication.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        // server_ports lists the hub's three ports, one per server choice.
        conf.write(QStringLiteral("[build]\nserver_ports=%1 %2 %3\ndb_password=%4\n%5")
                       .arg(hub->port(0)).arg(hub->port(1)).arg(hub->port(2)).arg(testDb().password, testTlsConfLines())
                       .toUtf8());
        conf.close();
        QFile ini(dir.filePath("settings.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        // myport is the site database server's port.
        ini.write(QStringLiteral("[osnovno]\nmyport=%1\n").arg(testDb().port).toUtf8());
    }
    void TearDown() override {
        // The hub is stopped before the catalog is dropped.
        hub.reset();
        admin->exec("drop database if exists ztreplication");
        admin->exec("create database if not exists opp");  // other tests' windows connect to it
    }

    CliRun run(const QStringList &args, const QByteArray &input = {}) {
        QProcess p;
        // HOME and the XDG folders point into the temporary folder so settings, state and the log
        // stay there, and removing DISPLAY and WAYLAND_DISPLAY leaves the process no display.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", dir.path());
        env.insert("XDG_RUNTIME_DIR", dir.path());
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        p.setProcessEnvironment(env);
        p.start(dir.filePath("ztreplication"), args);
        EXPECT_TRUE(p.waitForStarted());
        // The whole input is written and stdin closed, so any read past it sees end of file.
        p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000));
        CliRun r;
        // A crash is reported as -1, never as an exit code.
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        for (const QByteArray &secret : {kPassword, kLivePassword}) {
            EXPECT_FALSE(r.out.contains(secret)) << r.out.constData();
            EXPECT_FALSE(r.err.contains(secret)) << r.err.constData();
        }
        return r;
    }
    // Trimming first removes the trailing newline that would otherwise make the last element
    // empty.
    static QString lastLine(const QByteArray &text) { return QString::fromUtf8(text).trimmed().split('\n').last(); }
};

}  // namespace

TEST_F(CliProcess, LoginStatusAndSync) {
    // wrong command lines and a missing password never reach the database
    EXPECT_EQ(run({"login"}).code, 2);
    EXPECT_EQ(run({"login", "--replication-id", "rep9"}).code, 2);
    EXPECT_EQ(run({"status", "extra"}).code, 2);

    // The log line checked below shows that a database id was granted as part of the login.
    const CliRun login = run({"-l1", "login", "--replication-id", "rep9"}, kPassword + "\n");
    ASSERT_EQ(login.code, 0) << login.err.constData();
    const DbResult basic = admin->query("select replicationid, databaseid from ztreplication.tbl_basic");
    ASSERT_EQ(basic.rowCount(), 1);
    EXPECT_EQ(basic.text(0, 0), "rep9");
    // The hub granted a positive id.
    EXPECT_GT(basic.toLongLong(0, 1), 0);
    EXPECT_TRUE(login.err.contains("# DatabaseID dodeljen.")) << login.err.constData();

    // no database under replication yet: a header only
    const CliRun status = run({"status"});
    EXPECT_EQ(status.code, 0) << status.err.constData();
    EXPECT_EQ(status.out, kStatusHeader);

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

TEST_F(CliProcess, StartRulesAndStopEachSucceedOrFailWithTheReasonLast) {
    // The business database gets two tables.
    recreateDatabase(*admin, kBusinessDb);
    admin->exec("create table " + kBusinessDb + ".artikli (id int primary key, naziv varchar(40))");
    admin->exec("create table " + kBusinessDb + ".kupci (id int primary key, naziv varchar(40))");
    // The destructor drops the business database and its SYN_<id>_ copy when the test ends, even
    // after a failed ASSERT; id is filled in once the login has granted it.
    struct DropBusiness {
        Connection &c;
        ~DropBusiness() {
            c.tryExec("drop database if exists " + kBusinessDb);
            c.tryExec("drop database if exists SYN_" + QString::number(id) + "_" + kBusinessDb);
        }
        qlonglong id = 0;
    } drop{*admin};
    const CliRun login = run({"login", "--replication-id", "rep9"}, kPassword + "\n");
    ASSERT_EQ(login.code, 0) << login.err.constData();
    drop.id = admin->query("select databaseid from ztreplication.tbl_basic").toLongLong(0, 0);
    ASSERT_GT(drop.id, 0);
    ASSERT_EQ(hub->cli({"add-dovozo-account", "zt9", "-"}, kLivePassword + "\n"), 0);
    // This lets zt9 replicate the granted database id under the DOVozo database name.
    ASSERT_EQ(hub->cli({"allow-database", "zt9", QString::number(drop.id), "--dovozo-database", "opp77772024"}), 0);

    const QStringList start{"start", kBusinessDb, "--dovozo-id", "zt9", "--dovozo-database", "opp77772024"};
    const QString refused = QStringLiteral("# Pogrešno korisničko ime/lozinka.");
    struct Step {
        const char *name;
        QStringList args;
        QByteArray input;
        QStringList hubBefore;  // an account changed on the hub first (and put back after)
        int code;
        QString lastLine;       // begins with; empty: not checked
        int status;             // the database's tbl_clients.status afterwards (-1: no row)
        QStringList sqlBefore = {};  // run first at the site
    } steps[] = {
        // refused without any "error" word in the log: the result still fails it
        {"start, wrong DOVozo password", start, "pogresna\n", {}, 1, refused, -1},
        {"start", start, kLivePassword + "\n", {}, 0, QStringLiteral("Replikacija radi ..."), 1},
        {"rules, replication account refused", {"rules", kBusinessDb}, {}, {"add-replication-account", "rep9", "drugo"},
         1, refused, 1},
        {"rules", {"rules", kBusinessDb}, {}, {}, 0, {}, 1},
        {"stop, DOVozo account refused", {"stop", kBusinessDb}, {}, {"add-dovozo-account", "zt9", "drugo"}, 1, refused,
         1},
        // the capture goes, a captured row is kept, but the database would still count as
        // running: the stop fails
        {"stop, the database cannot be marked stopped", {"stop", kBusinessDb}, {}, {}, 1,
         QString::fromUtf8("Greška prilikom promene statusa replikacije za bazu ") + kBusinessDb, 1,
         {"insert into " + kBusinessDb + ".artikli values (1, 'uhvacen')",
          "create trigger ztreplication.zt_test_status before update on ztreplication.tbl_clients for each row "
          "if old.status=1 and new.status=0 then signal sqlstate '45000' set message_text='status locked'; end if"}},
        {"stop", {"stop", kBusinessDb}, {}, {}, 0, QStringLiteral("Replikacija je zaustavljena."), 0,
         {"drop trigger ztreplication.zt_test_status"}},
    };
    // For each step: change a hub account if asked, run the site SQL, run the command, check the
    // exit code, the start of the last stderr line and the status row, then put the account back.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (!step.hubBefore.isEmpty()) {
            ASSERT_EQ(hub->cli(step.hubBefore), 0);
        }
        for (const QString &sql : step.sqlBefore) admin->exec(sql);
        const CliRun r = run(step.args, step.input);
        EXPECT_EQ(r.code, step.code) << r.err.constData();
        if (!step.lastLine.isEmpty()) {
            EXPECT_TRUE(lastLine(r.err).startsWith(step.lastLine)) << r.err.constData();
        }
        const DbResult status = admin->query("select status from ztreplication.tbl_clients where mydatabase=?",
                                             {kBusinessDb});
        EXPECT_EQ(status.empty() ? -1 : status.toLongLong(0, 0), step.status);
        if (!step.hubBefore.isEmpty()) {  // the account as it was
            // The second word names the account, and each account gets back its own password
            // through stdin.
            const QByteArray pass = step.hubBefore[1] == "rep9" ? kPassword : kLivePassword;
            ASSERT_EQ(hub->cli({step.hubBefore[0], step.hubBefore[1], "-"}, pass + "\n"), 0);
        }
        // After a successful start or rules run, artikli carries at least three capture triggers.
        if (step.status == 1 && step.code == 0) {  // the capture is there
            EXPECT_GE(admin->query("select count(*) from information_schema.triggers where trigger_schema=? and "
                                   "event_object_table='artikli'",
                                   {kBusinessDb})
                          .toLongLong(0, 0),
                      3);
        }
    }
    // After the last stop no trigger remains in the business database.
    EXPECT_EQ(admin->query("select count(*) from information_schema.triggers where trigger_schema=?", {kBusinessDb})
                  .toLongLong(0, 0),
              0);

    // The row captured before the stop waits in a kept_ table for a Start that may never
    // come: `status` shows it, `discard-kept` drops it after its question.
    const CliRun kept = run({"status"});
    EXPECT_EQ(kept.code, 0) << kept.err.constData();
    // kept is 1 for the row inserted before the failed stop, and the state reads stopped.
    EXPECT_EQ(kept.out, kStatusHeader + kBusinessDb.toUtf8() +
                            "\t0\t0\t1\t0\t-\t-\tstopped\t0\t-\t0\t-\t-\n");
    const CliRun discard = run({"discard-kept", kBusinessDb});
    EXPECT_EQ(discard.code, 0) << discard.err.constData();
    // The question's answer is logged as " -> Da".
    EXPECT_TRUE(discard.err.contains(" -> Da")) << discard.err.constData();
    EXPECT_EQ(lastLine(discard.err), QString::fromUtf8("Obrisano 1 neposlatih izmena baze ") + kBusinessDb + ".");
    EXPECT_EQ(run({"status"}).out, kStatusHeader);
    // The kept table itself is gone from the catalog.
    EXPECT_EQ(admin->query("select count(*) from information_schema.tables where table_schema='ztreplication' and "
                           "table_name like 'kept%'").toLongLong(0, 0),
              0);
    const CliRun none = run({"discard-kept", kBusinessDb});
    EXPECT_EQ(none.code, 0);
    // With nothing kept, discard-kept succeeds without asking.
    EXPECT_FALSE(none.err.contains(" -> Da"));
}

TEST_F(CliProcess, HelpVersionUnknownWordsAndTheLogWithTimes) {
    const struct {
        QStringList args;
        int code;
        const char *out, *err;  // begins with / contains
    } cases[] = {
        {{"--help"}, 0, "usage: ztreplication", ""},
        {{"-h"}, 0, "usage: ztreplication", ""},
        {{"--version"}, 0, "ztreplication 9.", ""},
        {{"something"}, 2, "", "unknown command something"},
        {{"log", "--since", "someday"}, 2, "", "unreadable TIME"},
    };
    // Exit code 2 marks a usage error, and every such run also prints the usage text to stderr.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.out.startsWith(c.out)) << r.out.constData();
        EXPECT_TRUE(r.err.contains(c.err)) << r.err.constData();
        if (c.code == 2) {
            EXPECT_TRUE(r.err.contains("usage: ztreplication")) << r.err.constData();
        }
    }
    QByteArray hubOut;
    // The hub binary's version also begins with 9.
    EXPECT_EQ(hub->cli({"--version"}, {}, &hubOut), 0);
    EXPECT_TRUE(hubOut.startsWith("ztrephub 9.")) << hubOut.constData();

    // every log line of a run, with its date and time, whatever -l1 says
    ASSERT_EQ(run({"-l1", "login", "--replication-id", "rep9"}, kPassword + "\n").code, 0);
    const CliRun log = run({"log"});
    EXPECT_EQ(log.code, 0);
    const QStringList lines = QString::fromUtf8(log.out).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    // Each line must start with a date and time.
    const QRegularExpression stamped("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    for (const QString &l : lines) EXPECT_TRUE(stamped.match(l).hasMatch()) << l.toStdString();
    EXPECT_TRUE(log.out.contains("# DatabaseID dodeljen.")) << log.out.constData();
    // The log file lies under the temporary HOME.
    EXPECT_TRUE(QFile::exists(dir.filePath(".local/state/ztreplication/ztreplication.log")));
    // Every line was written minutes ago, so a 10 minute window returns the whole log, and a date
    // far ahead returns nothing.
    EXPECT_EQ(run({"log", "--since", "10m"}).out, log.out);
    EXPECT_TRUE(run({"log", "--since", "2999-01-01"}).out.isEmpty());
}

TEST_F(CliProcess, DoctorPassesOnlyWhenEveryCheckDoes) {
    const auto env = [](const char *n) { return qEnvironmentVariable(n); };
    // The FTP check needs the test FTP service's port, user and password from the environment.
    ASSERT_FALSE(env("ZT_TEST_FTP_PORT").isEmpty()) << "start the test services first";
    QFile conf(dir.filePath("ztreplication.conf"));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    // The conf is rewritten with the FTP settings added to the server ports and database password.
    conf.write(QStringLiteral("[build]\nserver_ports=%1 %2 %3\ndb_password=%4\nftp_port=%5\nftp_user=%6\nftp_password=%7\n")
                   .arg(hub->port(0)).arg(hub->port(1)).arg(hub->port(2)).arg(testDb().password)
                   .arg(env("ZT_TEST_FTP_PORT"), env("ZT_TEST_FTP_USER"), env("ZT_TEST_FTP_PASSWORD"))
                   .toUtf8() +
               testTlsConfLines().toUtf8());
    conf.close();
    const CliRun good = run({"doctor"});
    EXPECT_EQ(good.code, 0) << good.out.constData() << good.err.constData();
    // The report must list each of these checks as ok.
    for (const char *check : {"ok    local database server", "ok    privileges", "ok    secure_file_priv",
                              "ok    work folder for the database server", "ok    local_infile",
                              "ok    free space, work folder", "ok    replication server", "ok    FTP login",
                              "ok    clock"})
        EXPECT_TRUE(good.out.contains(check)) << check << "\n" << good.out.constData();
    EXPECT_FALSE(good.out.contains("FAIL")) << good.out.constData();
    // The FTP password never appears in the report.
    EXPECT_FALSE(good.out.contains(env("ZT_TEST_FTP_PASSWORD").toUtf8()));

    // nothing listens where the settings point: what to do, exit 1
    QFile ini(dir.filePath("settings.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // With port 1 for the site database server, the first check fails.
    ini.write("[osnovno]\nmyport=1\n");
    ini.close();
    const CliRun bad = run({"doctor", kBusinessDb});
    EXPECT_EQ(bad.code, 1) << bad.out.constData();
    // The report begins with the failed check, naming host, port and user.
    EXPECT_TRUE(bad.out.startsWith("FAIL  local database server: 127.0.0.1:1 as oper")) << bad.out.constData();
}
