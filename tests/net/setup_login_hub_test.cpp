// The login's database id request against the reference hub.
#include "db/setup_fixture.h"
#include "support/hubprocess.h"

#include <QToolButton>

using namespace setuptest;

namespace {
// Starts a hub process for the test and points the form's three server ports at it before the
// catalog is created. TearDown stops the hub before the base fixture's own teardown.
struct LoginWithHub : SetupDb {
    std::unique_ptr<zt::test::HubProcess> hub;
    void SetUp() override {
        SetupDb::SetUp();
        hub = std::make_unique<zt::test::HubProcess>(QStringLiteral("setuplogin"));
        QString error;
        ASSERT_TRUE(hub->start(&error)) << error.toStdString();
        form->serverPorts = {hub->port(0), hub->port(1), hub->port(2)};
        form->RadioButton4Click();
        createCatalog();
    }
    void TearDown() override {
        hub.reset();
        SetupDb::TearDown();
    }
    // A missing row gives the string "no row", so it cannot pass for a NULL or a number; the test
    // below reads a stored NULL as an invalid value.
    QVariant storedId() {
        zt::DbResult r = admin->query("select databaseid from ztreplication.tbl_basic where replicationid='4711'");
        return r.empty() ? QVariant(QStringLiteral("no row")) : r.value(0, 0);
    }
};
}  // namespace

TEST_F(LoginWithHub, MissingOrZeroIdIsAskedFromTheServer) {
    // Each round clears the account table, logedin and Edit7, so the NULL round leaves nothing for
    // the 0 round. Both stored values must lead to a request whose positive id appears in Edit7,
    // in the table and in the chosen database's rules.
    for (const char *stored : {"NULL", "0"}) {
        SCOPED_TRACE(stored);
        admin->exec("delete from ztreplication.tbl_basic");
        admin->exec(QString("insert into ztreplication.tbl_basic values ('4711', 'geheim', %1)").arg(stored));
        form->logedin = false;
        form->Edit7->clear();
        form->radi();
        ASSERT_TRUE(form->logedin) << log().toStdString();
        const qint32 id = form->tmpdatabaseid;
        EXPECT_GT(id, 0);
        EXPECT_EQ(form->Edit7->text(), QString::number(id));
        EXPECT_EQ(storedId().toInt(), id);
        EXPECT_TRUE(log().contains("# DatabaseID dodeljen."));
        EXPECT_FALSE(form->button3->isEnabled());
        // the rules of the chosen database carry the new id
        EXPECT_FALSE(rules(QString("databaseid=%1").arg(id)).isEmpty());
    }
}

TEST_F(LoginWithHub, RefusedIdRequestLeavesTheLoginOpen) {
    admin->exec("insert into ztreplication.tbl_basic values ('4711', 'geheim', NULL)");
    // the hub cannot hand out ids without its counter table: it answers "0", "ERR"
    admin->exec("drop table " + zt::quoteName(hub->catalogDb()) + ".database_ids");
    // The failure shows only in the log: the login stays possible (button3 enabled), the id stays
    // NULL and no error prompt is raised.
    form->radi();
    EXPECT_FALSE(form->logedin);
    EXPECT_TRUE(form->button3->isEnabled());
    EXPECT_TRUE(form->Edit7->text().isEmpty());
    EXPECT_FALSE(storedId().isValid());  // still NULL
    EXPECT_TRUE(log().endsWith(QString::fromUtf8("# Greška prilikom dodele DatadbaseID-a !"))) << log().toStdString();
    EXPECT_TRUE(prompts.errors.isEmpty());
}

TEST_F(LoginWithHub, UnreachableServerLeavesTheLoginOpen) {
    admin->exec("insert into ztreplication.tbl_basic values ('4711', 'geheim', 0)");
    // With the hub stopped the connection fails, and the stored 0 stays as it was.
    hub->stop();
    form->radi();
    EXPECT_FALSE(form->logedin);
    EXPECT_TRUE(log().endsWith(QString::fromUtf8("Greška prilikom povezivanja. Proverite vašu internet vezu !")))
        << log().toStdString();
    EXPECT_EQ(storedId().toInt(), 0);
}
