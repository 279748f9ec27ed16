// A window on the private MariaDB with a small business database, for the login
// and rule tests. The catalog is dropped before each test, under the catalog lock.
#pragma once

#include "app/mainunit.h"
#include "catalog_lock.h"
#include "setup/catalog.h"
#include "testenv.h"

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

namespace setuptest {

// opp + company 0961 + year 2024; a hosted site's database with the prefix "zz".
inline const QString kDb = QStringLiteral("opp09612024");
// The hosted site's business database; the company name for it comes from zzopp.matpod, which
// makeBusinessDatabases fills.
inline const QString kHostedDb = QStringLiteral("zzopp09622024");

// Members are built in declaration order, so the catalog lock is held before the environment, the
// prompter and the window exist.
struct SetupDb : ::testing::Test {
    zt::test::CatalogLock lock;
    zt::test::TempAppEnv env;
    zt::test::ScriptedPrompter prompts;
    std::unique_ptr<zt::Connection> admin;
    std::unique_ptr<TZTReplicationForm> form;

    void SetUp() override {
        // Connecting in SetUp, not in a member initializer, means the connection is made after the
        // lock and the environment are in place.
        admin = zt::test::connectTestDb();
        admin->exec("drop database if exists ztreplication");
        makeBusinessDatabases();
        form = std::make_unique<TZTReplicationForm>();
        // Both window timers are stopped, so none of their timed work runs during a test unless a
        // test starts it.
        form->Timer14->stop();
        form->Timer2->stop();
        // The window's local connection uses the test database's parameters.
        form->MyConnection1.params() = zt::test::testDbParams();
        // requests go to a port of this tree's range where nothing listens, unless a
        // test starts a hub
        const quint16 none = quint16(qEnvironmentVariableIntValue("ZT_TEST_PORT_BASE") + 99);
        form->IdTCPClient1.host = QStringLiteral("127.0.0.1");
        // All three server ports get the same dead port, so any request made by the window fails
        // to connect.
        form->serverPorts = {none, none, none};
        form->RadioButton4Click();
        form->requestConnectTimeoutMs = 3000;
    }
    void TearDown() override {
        // The window is destroyed before the catalog is dropped, while the connection and lock are
        // still alive.
        form.reset();
        admin->exec("drop database if exists ztreplication");
    }

    void makeBusinessDatabases() {
        // These databases are never dropped in TearDown, so "if not exists" and "replace into" let
        // every test run these statements again without error.
        admin->exec("create database if not exists opp");
        admin->exec("create table if not exists opp.matpod (sifra int primary key, naziv varchar(60))");
        admin->exec("replace into opp.matpod values (961, 'Probna firma d.o.o.')");
        admin->exec("create database if not exists zzopp");
        admin->exec("create table if not exists zzopp.matpod (sifra int primary key, naziv varchar(60))");
        admin->exec("replace into zzopp.matpod values (962, 'Hostovana firma')");
        // Databases with shorter names than kDb; the list test expects both to be offered.
        for (const char *short_ : {"opp0", "opp0961"}) {
            admin->exec(QStringLiteral("create database if not exists ") + short_);
        }
        // The hosted database holds a single keyed table.
        zt::test::recreateDatabase(*admin, kHostedDb);
        admin->exec("create table " + kHostedDb + ".artikli (id int primary key)");
        zt::test::recreateDatabase(*admin, kDb);
        // Keyed tables, some with mixed case. Of these, the rules test expects only Kupci,
        // artikli, ostanal and posao to get rules by default. Each name goes through zt::quoteName
        // when the table is created.
        const QStringList withKey{"artikli", "Kupci",    "posao",    "ostanal", "osnovna", "blg_kasa",
                                  "tmp_racun", "TMPBRNAL", "myx",    "Pos_1",   "build",   "ostdokum",
                                  "mob_prenos_x"};
        for (const QString &t : withKey)
            admin->exec("create table " + kDb + "." + zt::quoteName(t) + " (id int primary key, naziv varchar(40))");
        // A keyless table and a view; neither appears among the tables with rules.
        admin->exec("create table " + kDb + ".bezkljuca (x int)");
        admin->exec("create view " + kDb + ".v_artikli as select * from " + kDb + ".artikli");
        // objekti is keyed and carries two rows (7 and 12), which the Naknadno tab test expects to
        // see listed.
        admin->exec("create table " + kDb + ".objekti (sifra int primary key, naziv varchar(40), sifobj int)");
        admin->exec("insert into " + kDb + ".objekti values (7, 'Magacin', 5), (12, 'prodavnica', 1)");
    }

    // Builds the catalog from the setup code's own create statements, for tests that need a
    // catalog before the login.
    void createCatalog() {
        for (const QString &sql : zt::setup::catalogCreateStatements()) admin->exec(sql);
    }

    QString log() const { return form->Memo1->toPlainText(); }
    // When the log is empty, split yields one empty element, so this returns an empty string.
    QString lastLogLine() const { return log().split('\n').last(); }

    // Rules of kDb as "table/direction/dotable/uslov", sorted.
    QStringList rules(const QString &where = "1") {
        zt::DbResult r = admin->query(
            "select concat(mytable,'/',sendrcv,'/',dotable,'/',ifnull(uslov,'NULL'),'/',ztliveid) "
            "from ztreplication.tbl_tables where mydatabase=? and (" + where + ") order by binary mytable, sendrcv",
            {kDb});
        QStringList out;
        for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
        return out;
    }
    // "distinct binary" keeps apart names that differ only in case.
    QStringList ruleTables() {
        zt::DbResult r = admin->query("select distinct binary mytable from ztreplication.tbl_tables "
                                      "where mydatabase=? order by 1", {kDb});
        QStringList out;
        for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
        return out;
    }
};

}  // namespace setuptest
