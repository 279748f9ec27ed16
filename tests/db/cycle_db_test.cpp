// The cycle in the window on the private MariaDB: the walk over three databases
// with a scripted exchange, the final step however the cycle ends, and starts that
// arrive while a cycle runs.
#include "core/actionguard.h"
#include "app/mainunit.h"
#include "catalog_lock.h"
#include "setup/catalog.h"
#include "sync/commandline.h"
#include "testenv.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace zt;

namespace {

// The three databases the cycle walks. SetUp gives each one a SYN_7_ shadow database, a build
// table and a catalog row with status 1.
const QStringList kDbs = {"opp09812024", "opp09822024", "opp09832024"};

struct CycleDb : ::testing::Test {
    test::CatalogLock lock;
    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    std::unique_ptr<Connection> admin = test::connectTestDb();
    std::unique_ptr<TZTReplicationForm> form;
    QStringList served;      // database@current database of the connection, per exchange
    QSet<QString> busy;      // the exchange of these meets a busy server
    QString failing;         // the exchange of this one raises an error
    // Runs inside an exchange after the visit is recorded and before the scripted failure or busy
    // result. A test uses it to start work while the cycle is still running.
    std::function<void()> duringExchange;

    void SetUp() override {
        setProcessCommandLine(QStringLiteral("/opt/zt/ztreplication"));
        // The catalog is dropped and rebuilt from its create statements, so no client rows or
        // flags carry over from an earlier test.
        admin->exec("drop database if exists ztreplication");
        for (const QString &sql : setup::catalogCreateStatements()) admin->exec(sql);
        for (const QString &db : kDbs) {
            test::recreateDatabase(*admin, db);
            admin->exec("create table " + db + ".build (build varchar(10))");
            test::recreateDatabase(*admin, "SYN_7_" + db);
            admin->exec("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,status) "
                        "values (?, 'oppL', '5678', '', 1)",
                        {db});
        }
        form = std::make_unique<TZTReplicationForm>();
        form->Timer14->stop();
        form->MyConnection1.params() = test::testDbParams();
        ASSERT_TRUE(form->MyConnection1.open());
        form->Edit1->setText("1234");
        form->Edit7->setText("7");
        for (const QString &db : kDbs) {
            form->ComboBox1->addItem(db);
            form->ListBox1->addItem(db);
        }
        // The order matters. The visit is recorded first, so an exchange that throws still appears
        // in served. The busy flag is set last, from the busy set.
        form->cycleExchange = [this] {
            const QString db = form->mychosendatabase();
            served << db + "@" + form->MyConnection1.currentDatabase();
            if (duringExchange) duringExchange();
            if (db == failing) throw Failure("exchange failed");
            form->serverzauzet = busy.contains(db);
        };
    }
    void TearDown() override {
        form.reset();
        for (const QString &db : kDbs) {
            admin->exec("drop database if exists " + db);
            admin->exec("drop database if exists SYN_7_" + db);
        }
        admin->exec("drop database if exists ztreplication");
        setProcessCommandLine(QString());
    }

    // The expected served entry for kDbs[i]. The connection's current database is that database's
    // SYN_7_ shadow.
    QString at(int i) const { return kDbs[i] + "@SYN_7_" + kDbs[i]; }
    QStringList logLines() const { return form->Memo1->toPlainText().split('\n'); }
    // Every way a cycle ends must restore this state. The single indsync indicator reads 0, so
    // group_concat returns exactly "0".
    void expectIdle() {
        EXPECT_TRUE(form->Timer2->isActive());
        EXPECT_TRUE(form->ListBox1->isEnabled());
        EXPECT_FALSE(form->mycyclerunning);
        EXPECT_EQ(admin->query("select group_concat(indikator) from ztreplication.indsync").text(0, 0), "0");
    }
};

}  // namespace

TEST_F(CycleDb, AnEmptyListLogsOneLineAndRunsTheFinalStep) {
    admin->exec("create table ztreplication.indsync (indikator int(1) not null default 0)");
    admin->exec("insert into ztreplication.indsync set indikator=1");
    form->ListBox1->clear();
    form->Memo1->clear();
    form->mylog("stara linija");
    form->but4->click();
    // The earlier line is gone, so the log is cleared once a cycle starts. Compare the failed
    // folder check, which keeps it.
    EXPECT_EQ(logLines(), QStringList({"Nema baza za replikaciju !"}));
    EXPECT_TRUE(served.isEmpty());
    expectIdle();
}

TEST_F(CycleDb, WalksTheDatabasesWithBusyRepeatsAndTheSelectedForm) {
    struct Case {
        const char *name;
        bool selectedOnly;
        int selection;
        QSet<QString> busy;
        QString failing;
        QStringList served;
        int errors;
    } cases[] = {
        {"all, the second busy", false, -1, {kDbs[1]}, "",
         {at(0), at(1), at(1), at(1), at(1), at(2)}, 0},
        {"selected, busy: one attempt", true, 1, {kDbs[1]}, "", {at(1)}, 0},
        {"selected, none selected: the first", true, -1, {}, "", {at(0)}, 0},
        {"an error in the second ends the cycle", false, -1, {}, kDbs[1], {at(0), at(1)}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        served.clear();
        prompts.errors.clear();
        busy = c.busy;
        failing = c.failing;
        form->ListBox1->setCurrentRow(c.selection);
        // setCurrentRow(-1) alone may leave a current item. Clearing it ensures the selected-only
        // button sees no selection and falls back to the first database.
        if (c.selection < 0) form->ListBox1->setCurrentItem(nullptr);
        (c.selectedOnly ? form->dxBarLargeButton2 : form->but4)->click();
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(prompts.errors.size(), c.errors);
        expectIdle();
    }
    EXPECT_EQ(prompts.errors.value(0), "exchange failed");
}

TEST_F(CycleDb, StartsDuringACycleAreDropped) {
    int repeats = 0;
    form->repeatExchange = [&] { ++repeats; };
    // Acts only during the first exchange and tries every start path: both buttons, a timer tick
    // with Timer2 running, and the due retry timer.
    duringExchange = [&] {
        if (served.size() != 1) return;
        form->but4->click();                   // "Sinhronizuj sad" again
        form->dxBarLargeButton2->click();
        form->Timer2->start();                 // a handler switched the timer on again
        form->Timer1timer(form->Timer2);
        form->pokusanaakcija = 1;              // the retry timer falls due
        form->timerponovoTimer();
        form->Button4->click();                // "Proveri vezu": refused with one line
    };
    form->but4->click();
    // Each database is served once, so none of the nested starts added a visit or a repeat.
    EXPECT_EQ(served, QStringList({at(0), at(1), at(2)}));
    EXPECT_EQ(repeats, 0);
    // Of all the refused starts, only the connection check writes the busy line, and it writes it
    // once.
    EXPECT_EQ(logLines().count(actionBusyLine("sinhronizacija")), 1);
    EXPECT_TRUE(prompts.informed.isEmpty());
    expectIdle();
}

TEST_F(CycleDb, AFailedFolderCheckRunsNoCycle) {
    // a file where the work folder belongs: it cannot be created or written
    QFile blocker(env.path() + "/bin/ztrep");
    // Any directory left at that path is removed so that the plain file can take its place.
    QDir(env.path() + "/bin/ztrep").removeRecursively();
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    form->Memo1->clear();
    form->mylog("stara linija");
    form->but4->click();
    EXPECT_TRUE(served.isEmpty());
    // The check fails before the log would be cleared, so the old line stays first.
    EXPECT_EQ(logLines().value(0), "stara linija");
    EXPECT_TRUE(logLines().last().startsWith("Nemoguć upis/brisanje u folderu "));
    EXPECT_TRUE(form->Timer2->isActive());
}
