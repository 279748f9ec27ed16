// "OK / Upisi" and "Proveri vezu" reconnect the local server on the stored port.
#include "app/mainunit.h"
#include "support/testenv.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zt;

namespace {
// Sets up the form against the test server. Database opp is created first because the tests expect
// the reconnect to select it.
struct DbWindow {
    test::TempAppEnv env;
    test::ScriptedPrompter prompter;
    std::unique_ptr<TZTReplicationForm> w;
    DbWindow() {
        test::connectTestDb()->exec(QStringLiteral("CREATE DATABASE IF NOT EXISTS opp"));
        w = std::make_unique<TZTReplicationForm>();
        // Stopped so that nothing driven by this timer runs while the test clicks the buttons.
        w->Timer14->stop();
        w->MyConnection1.params().password = test::testDb().password;
        // With the socket cleared, the connection goes over TCP to the port under test.
        w->MyConnection1.params().unixSocket.clear();
        // Edit14 is where the form reads the port from when it reconnects, so the tests put the
        // real port here.
        w->Edit14->setText(QString::number(test::testDb().port));
        // The tests start on TabSheet3, so a button that switches tabs shows up as a change.
        w->PageControl1->setCurrentWidget(w->TabSheet3);
    }
    // The last element is the newest log line, the one the tests compare.
    QStringList log() const { return w->Memo1->toPlainText().split(QLatin1Char('\n')); }
};
}  // namespace

TEST(SettingsReconnect, StoreReconnectsOnTheNewPortAndRunsTheSessionStatements) {
    DbWindow d;
    TZTReplicationForm &w = *d.w;
    // A session variable tells a fresh connection from the old one.
    w.MyConnection1.params().port = test::testDb().port;
    ASSERT_TRUE(w.MyConnection1.open());
    w.MyConnection1.exec(QStringLiteral("SET @old_session = 1"));
    // Port 1 makes any reuse of the old parameters fail. Only a reconnect that reads the port from
    // Edit14 again can reach the server.
    w.MyConnection1.params().port = 1;  // the port comes from "Port baze:" again

    w.Button34Click(w.Button34);
    EXPECT_TRUE(d.prompter.errors.isEmpty()) << qPrintable(d.prompter.errors.join('\n'));
    // The port taken from Edit14 is also kept in ini_myport.
    EXPECT_EQ(w.ini_myport, qint32(test::testDb().port));
    EXPECT_EQ(d.log().last(), QStringLiteral("Uspešno povezivanje na server: 127.0.0.1, port: %1").arg(test::testDb().port));
    ASSERT_TRUE(w.MyConnection1.isOpen());
    EXPECT_EQ(w.MyConnection1.params().port, test::testDb().port);
    // A NULL @old_session proves this is a new session and not the old one. Default database opp,
    // foreign_key_checks 0 and a utf8 client character set are what the form's session statements
    // leave behind.
    const DbResult r = w.MyConnection1.query(
        QStringLiteral("SELECT DATABASE(), @old_session, @@session.foreign_key_checks, @@session.character_set_client"));
    EXPECT_EQ(r.text(0, 0), QStringLiteral("opp"));
    EXPECT_TRUE(r.isNull(0, 1));
    EXPECT_EQ(r.text(0, 2), QStringLiteral("0"));
    EXPECT_TRUE(r.text(0, 3).startsWith(QStringLiteral("utf8"))) << qPrintable(r.text(0, 3));
    EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet1);  // the button itself: back to "Replikacija"
}

// Button4 does the same store and reconnect as Button34, but it leaves TabSheet3 shown.
TEST(SettingsReconnect, CheckConnectionStoresAndReconnectsWithoutSwitchingTabs) {
    DbWindow d;
    TZTReplicationForm &w = *d.w;
    w.Button4Click(w.Button4);
    EXPECT_TRUE(d.prompter.errors.isEmpty()) << qPrintable(d.prompter.errors.join('\n'));
    EXPECT_TRUE(w.MyConnection1.isOpen());
    EXPECT_EQ(d.log().last(), QStringLiteral("Uspešno povezivanje na server: 127.0.0.1, port: %1").arg(test::testDb().port));
    EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet3);
    // The port is written to settings.ini under section osnovno. Default 0 makes a missing key
    // fail the comparison.
    EXPECT_EQ(IniFile(appEnv().exeDir + QStringLiteral("/settings.ini"))
                  .readInteger(QStringLiteral("osnovno"), QStringLiteral("myport"), 0),
              qint32(test::testDb().port));

    // A wrong password: the failure line, no success line, the settings stored.
    w.MyConnection1.params().password = QStringLiteral("wrong");
    // The same button with a bad password leaves the connection closed and logs the failure line.
    w.Button4Click(w.Button4);
    EXPECT_FALSE(w.MyConnection1.isOpen());
    EXPECT_EQ(d.log().last(), QStringLiteral("Greška prilikom povezivanja na lokalni database server !"));
}

TEST(SettingsReconnect, ASiteWithoutTheDefaultDatabaseConnectsWithoutOne) {
    DbWindow d;
    TZTReplicationForm &w = *d.w;
    auto admin = test::connectTestDb();
    // Without opp, the reconnect cannot select its usual default database.
    admin->exec(QStringLiteral("DROP DATABASE IF EXISTS opp"));
    // Recreates opp when the test ends, including the early return of a failed ASSERT, so later
    // tests find it again.
    struct Restore {
        Connection &c;
        ~Restore() { c.tryExec(QStringLiteral("CREATE DATABASE IF NOT EXISTS opp")); }
    } restore{*admin};
    w.Button34Click(w.Button34);
    ASSERT_TRUE(w.MyConnection1.isOpen()) << qPrintable(d.log().join('\n'));
    EXPECT_EQ(d.log().last(), QStringLiteral("Uspešno povezivanje na server: 127.0.0.1, port: %1").arg(test::testDb().port));
    // A NULL DATABASE() shows the form connected with no default database instead of failing.
    EXPECT_TRUE(w.MyConnection1.query(QStringLiteral("SELECT DATABASE()")).isNull(0, 0));

    // a connection that does not allow it still fails on the missing database
    Connection strict;
    strict.params() = test::testDbParams();
    strict.params().database = QStringLiteral("opp");
    EXPECT_FALSE(strict.open());
    EXPECT_EQ(strict.lastErrorCode(), dberr::UnknownDatabase);
}
