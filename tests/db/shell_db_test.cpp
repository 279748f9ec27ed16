// The local connection of the window against the private MariaDB.
#include "app/mainunit.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPlainTextEdit>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zt;

namespace {
unsigned unusedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();  // closed again when s goes
}

struct LocalConnection : ::testing::Test {
    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    std::unique_ptr<TZTReplicationForm> form;

    void makeForm(unsigned port) {
        // settings.ini names the port of the local server
        QFile ini(env.path() + "/bin/settings.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(QStringLiteral("[osnovno]\r\nmyport=%1\r\n").arg(port).toLatin1());
        ini.close();
        form = std::make_unique<TZTReplicationForm>();
        form->Timer14->stop();
        form->Timer2->stop();
        form->ini_myport = int(port);
        form->MyConnection1.params().password = test::testDb().password;
        form->startupRetryWaitMs = 10;
    }
    QString log() const { return form->Memo1->toPlainText(); }
};

}  // namespace

TEST_F(LocalConnection, ShowConnectsAndRunsTheSessionStatements) {
    // the window's connection opens the business suite's directory database
    test::connectTestDb()->exec("create database if not exists opp");
    makeForm(test::testDb().port);
    form->FormShow();
    ASSERT_TRUE(form->MyConnection1.isOpen()) << log().toStdString();
    DbResult r = form->MyConnection1.query(
        "select @@character_set_client, @@character_set_connection, @@foreign_key_checks, "
        "@@global.character_set_server");
    EXPECT_TRUE(r.text(0, 0).startsWith("utf8")) << r.text(0, 0).toStdString();
    EXPECT_TRUE(r.text(0, 1).startsWith("utf8"));
    EXPECT_EQ(r.text(0, 2), "0");
    EXPECT_TRUE(r.text(0, 3).startsWith("utf8"));
    EXPECT_FALSE(log().contains(QString::fromUtf8("Greška")));

    // shown again from the tray after the port in settings.ini changed: the new port is used
    const unsigned closedPort = unusedPort();
    QFile ini(env.path() + "/bin/settings.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[osnovno]\r\nmyport=%1\r\n").arg(closedPort).toLatin1());
    ini.close();
    form->ini_myport = int(closedPort);
    form->FormShow();
    EXPECT_FALSE(form->MyConnection1.isOpen());
    EXPECT_TRUE(log().contains(QString::fromUtf8("Greška prilikom povezivanja na lokalni database server !")));
}

TEST_F(LocalConnection, StoppedServerIsLoggedAndStartupWaitsOnTimersThenRunsTheLogin) {
    makeForm(unusedPort());
    form->startupRetryWaitMs = 300;
    form->FormShow();
    EXPECT_FALSE(form->MyConnection1.isOpen());
    const QString failed = QString::fromUtf8("Greška prilikom povezivanja na lokalni database server !");
    EXPECT_EQ(log().count(failed), 1);
    form->Timer14->start();
    QElapsedTimer t;
    t.start();
    form->Timer14Timer();  // the first try; the waits run on timers
    EXPECT_LT(t.elapsed(), 250);
    EXPECT_FALSE(form->Timer14->isActive());
    // The window answers during the waits: a timer of its thread fires meanwhile.
    bool answered = false;
    QTimer::singleShot(50, form.get(), [&] { answered = true; });
    // The login clears the log and reports the failure again.
    const QString loginStart = QStringLiteral("Povezujem se na lokalni database server ...");
    while (!log().startsWith(loginStart) && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(answered);
    EXPECT_EQ(log(), loginStart + QLatin1Char('\n') + failed);
    EXPECT_GE(t.elapsed(), 2 * 300);  // after both waits
    EXPECT_FALSE(form->MyConnection1.isOpen());
}

TEST(Db, BoundValuesResultsAndErrors) {
    auto c = test::connectTestDb();
    test::recreateDatabase(*c, "zt_dbwrap");
    c->exec("create table zt_dbwrap.t (id int primary key, txt varchar(40), b blob)");
    const QString hostile = QString::fromUtf8("x'); drop table zt_dbwrap.t; -- š");
    c->exec("insert into zt_dbwrap.t values (?, ?, ?)", {1, hostile, QByteArray("\0\x01", 2)});
    c->exec("insert into zt_dbwrap.t values (?, ?, ?)", {2, QVariant(), QVariant()});
    DbResult r = c->query("select id, txt, b from zt_dbwrap.t where id >= ? order by id", {1});
    ASSERT_EQ(r.rowCount(), 2);
    EXPECT_EQ(r.text(0, "txt"), hostile);
    EXPECT_EQ(r.bytes(0, 2), QByteArray("\0\x01", 2));
    EXPECT_TRUE(r.isNull(1, 1));
    EXPECT_FALSE(r.value(1, 2).isValid());
    try {
        c->exec("insert into zt_dbwrap.t values (1, 'dup', null)");
        FAIL() << "duplicate key accepted";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), dberr::DuplicateKey);
    }
    // one statement per call: a second statement is a syntax error, not run
    EXPECT_FALSE(c->tryExec("delete from zt_dbwrap.t; drop table zt_dbwrap.t"));
    EXPECT_EQ(c->query("select count(*) from zt_dbwrap.t").text(0, 0), "2");
    c->exec("drop database zt_dbwrap");
}
