// The login's database work and the rule rebuild on an action context, without a
// window. The catalog is dropped first, under the catalog lock.
#include "action_fixture.h"
#include "catalog_lock.h"
#include "setup/login.h"
#include "setup/rule_rebuild.h"
#include "testenv.h"

#include <gtest/gtest.h>

using namespace zt;

namespace {

// Business database that SetUp recreates for every test; rules() only returns rows whose
// mydatabase equals this name.
const QString kDb = QStringLiteral("opp09632024");

// Members are built in declaration order, so the catalog lock is taken before the temporary
// environment and the admin connection exist, and the catalog drop in SetUp runs while it is held.
struct SetupContext : ::testing::Test {
    test::CatalogLock lock;
    test::TempAppEnv env;
    // The default member initializer connects while the fixture is being constructed, before SetUp
    // runs.
    std::unique_ptr<Connection> admin = test::connectTestDb();
    std::unique_ptr<test::TestAction> action;

    void SetUp() override {
        // The catalog is dropped so that ensureCatalog at the end of SetUp builds it afresh for
        // each test.
        admin->exec("drop database if exists ztreplication");
        test::recreateDatabase(*admin, kDb);
        // Two keyed tables; in the first test these are the only tables that end up with rules.
        for (const char *t : {"artikli", "blg_kasa"})
            admin->exec("create table " + kDb + "." + t + " (id int primary key)");
        // A table without a primary key; no expected rule list in this file contains it.
        admin->exec("create table " + kDb + ".bezkljuca (x int)");
        action = std::make_unique<test::TestAction>();
        action->values.database = kDb;
        action->values.replicationId = "100";
        // A password with a non-ASCII letter, so reading the stored account back checks that the
        // characters come back unchanged.
        action->values.replicationPass = QString::fromUtf8("tajšna");
        action->values.dovozoId = "55";
        // Run only after all values are set, because the catalog is created through the action's
        // context.
        setup::ensureCatalog(action->context());
    }
    void TearDown() override {
        admin->exec("drop database if exists ztreplication");
        admin->exec("drop database if exists " + kDb);
    }
    // Returns each rule of kDb as "table/direction/ztliveid/databaseid", ordered by table and then
    // by sendrcv, so that a test can compare whole lists.
    QStringList rules() {
        DbResult r = admin->query("select concat(mytable,'/',sendrcv,'/',ztliveid,'/',databaseid) from "
                                  "ztreplication.tbl_tables where mydatabase=? order by mytable, sendrcv",
                                  {kDb});
        QStringList out;
        for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
        return out;
    }
};

}  // namespace

TEST_F(SetupContext, RulesAreRebuiltUnderTheContextsKeyOnceTheIdIsKnown) {
    // There is no database id yet and the category list is empty, so the rebuild must refuse, log
    // the reason as its last line and write no rule.
    EXPECT_FALSE(setup::rebuildRules(action->context(), {}));
    EXPECT_EQ(action->lines.last(),
              QString::fromUtf8("Pravila tabela nisu obnovljena: Database ID nije poznat (kliknite na 'Uloguj me')."));
    EXPECT_EQ(rules(), QStringList());

    // With id 9 and the first category on, each keyed table gets one rule for direction 1 and one
    // for direction 2, keyed by dovozoId 55 and database id 9.
    action->values.databaseId = "9";
    const auto key = setup::rebuildRules(action->context(), {true});
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ztliveid, "55");
    EXPECT_EQ(key->databaseid, 9);
    EXPECT_EQ(rules(), QStringList({"artikli/1/55/9", "artikli/2/55/9", "blg_kasa/1/55/9", "blg_kasa/2/55/9"}));

    // a clear first category (cash desk) takes its group away; the table going takes its rules
    admin->exec("drop table " + kDb + ".artikli");
    // With the first category off, blg_kasa loses its rules. With artikli dropped, that table
    // loses its rules too. The result is an empty list.
    ASSERT_TRUE(setup::rebuildRules(action->context(), {false}));
    EXPECT_EQ(rules(), QStringList());
}

TEST_F(SetupContext, LoginStoresTheAccountAndKeepsTheCatalogsDatabaseId) {
    // A freshly created catalog holds no stored account.
    EXPECT_FALSE(setup::readStoredAccount(*action->conn));
    // no id in the catalog and no server to ask: no id, the account is stored all the
    // same, and the failure names the request's last line
    const auto none = setup::storeAccountAndDatabaseId(action->context());
    // The result converts to false but still carries a non-empty failure text, and that text is
    // the last logged line.
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.result.failure.isEmpty());
    EXPECT_EQ(none.result.failure, action->lines.last());
    const auto account = setup::readStoredAccount(*action->conn);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->replicationId, "100");
    EXPECT_EQ(account->replicationPass, QString::fromUtf8("tajšna"));

    // Once the catalog holds an id, storing the account returns that id (4711) and reports that it
    // was not newly created.
    admin->exec("update ztreplication.tbl_basic set databaseid=4711");
    const auto id = setup::storeAccountAndDatabaseId(action->context());
    ASSERT_TRUE(id);
    EXPECT_EQ(id.id, 4711);
    EXPECT_FALSE(id.created);

    admin->exec("update ztreplication.tbl_clients set status=1");  // no rows: nothing runs
    EXPECT_EQ(setup::runningDatabases(*action->conn), QStringList());
    // kDb is still among the offered databases even though no database is running.
    EXPECT_TRUE(setup::offeredDatabases(*action->conn, false, 8).contains(kDb));
}

TEST_F(SetupContext, NarrowPasswordColumnsOfAnOlderCatalogAreWidenedOnce) {
    // Narrows both password columns to 50 characters, as in an older catalog, so that
    // ensureCatalog has to widen them to 512.
    admin->exec("alter table ztreplication.tbl_basic modify replicationpass varchar(50) NOT NULL");
    admin->exec("alter table ztreplication.tbl_clients modify ztlivepass varchar(50) NOT NULL");
    admin->exec("alter table ztreplication.tbl_tables modify uslov varchar(100)");  // not ours to change
    // Reads the declared maximum length of a catalog column from information_schema; the value is
    // the first cell of the first row.
    const auto width = [&](const char *table, const char *column) {
        return admin
            ->query("select character_maximum_length from information_schema.columns where "
                    "table_schema='ztreplication' and table_name=? and column_name=?",
                    {QString(table), QString(column)})
            .toLongLong(0, 0);
    };
    // Cleared so that only the lines of the next ensureCatalog call are counted.
    action->lines.clear();
    setup::ensureCatalog(action->context());
    EXPECT_EQ(width("tbl_basic", "replicationpass"), 512);
    EXPECT_EQ(width("tbl_clients", "ztlivepass"), 512);
    EXPECT_EQ(width("tbl_tables", "uslov"), 100);
    // Expects one widening line per narrowed column, two in all; uslov is not counted. On failure
    // the whole log is printed.
    EXPECT_EQ(action->lines.filter(QString::fromUtf8("Proširujem kolonu")).size(), 2) << action->log().toStdString();
    // the protected form of a long password fits now
    setup::storeAccountAndDatabaseId(action->context());
    action->lines.clear();
    // A second run finds nothing to widen and logs only its opening check line.
    setup::ensureCatalog(action->context());
    EXPECT_EQ(action->lines, QStringList{"Provera potrebnih baza ..."});
}

TEST_F(SetupContext, TableWithANameTooLongForTheRulesIsSkipped) {
    // A 55-character table name. The expectations below show it left out of the rules and named
    // exactly once in the log.
    const QString longName = QString("a").repeated(55);
    admin->exec("create table " + kDb + "." + longName + " (id int primary key)");
    admin->exec("create table " + kDb + ".zadnja (id int primary key)");
    action->values.databaseId = "7";
    // All eleven categories are on. The rules still cover only artikli, blg_kasa and zadnja, so
    // the long-named table is skipped while the tables after it are still processed.
    ASSERT_TRUE(setup::rebuildRules(action->context(), QList<bool>(11, true)));
    EXPECT_EQ(rules(), QStringList({"artikli/1/55/7", "artikli/2/55/7", "blg_kasa/1/55/7", "blg_kasa/2/55/7",
                                    "zadnja/1/55/7", "zadnja/2/55/7"}));
    EXPECT_EQ(action->lines.filter(longName).size(), 1) << action->log().toStdString();
}
