// The window's requests against the reference hub ztrephub, directly and through
// the SOCKS 5 proxy with user name and password.
#include "app/mainunit.h"
#include "catalog_lock.h"
#include "core/secret.h"
#include "hub_test_common.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTimer>

using namespace zt;

TEST(ChannelHub, AccountRequestsAndDatabaseIdAgainstTheHub) {
    auto hub = test::startHub(QStringLiteral("lnk"));
    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    test::CatalogLock lock;
    TZTReplicationForm form;
    // Stopping both timers keeps them from sending requests of their own while the test drives the
    // form.
    form.Timer14->stop();
    form.Timer2->stop();
    form.MyConnection1.params() = test::testDbParams();
    ASSERT_TRUE(form.MyConnection1.open());
    form.MyConnection1.exec("create database if not exists ztreplication");
    form.MyConnection1.exec(
        "create table if not exists ztreplication.tbl_basic (replicationid varchar(50) not null, "
        "replicationpass varchar(255) not null, databaseid int(10) null, primary key (replicationid))");
    // The table is emptied and seeded with one row, so the final query can expect exactly that
    // row, with id 7.
    form.MyConnection1.exec("delete from ztreplication.tbl_basic");
    form.MyConnection1.exec("insert into ztreplication.tbl_basic values ('rep1','old',7)");
    form.IdTCPClient1.host = "127.0.0.1";
    // The hub's three ports; RadioButton4Click here and the RadioButton5 click later choose which
    // of them the requests use.
    form.serverPorts = {hub->port(0), hub->port(1), hub->port(2)};
    form.RadioButton4Click();
    form.Edit1->setText("rep1");
    form.Edit2->setText("secret");
    form.Edit4->setText("zt1");
    form.Edit3->setText("pw1");
    form.Edit7->setText("7");

    form.mycheckconnection(true, true);
    EXPECT_EQ(prompts.informed, QStringList({"Veza je u redu !"}));
    EXPECT_TRUE(form.mycheckrepuser());
    EXPECT_TRUE(form.mychecklive());
    // Changing the database id from the seeded 7 to 8 makes the live check fail and write its
    // explanation into Memo1.
    form.Edit7->setText("8");
    form.Memo1->clear();
    EXPECT_FALSE(form.mychecklive());
    EXPECT_TRUE(form.Memo1->toPlainText().contains("Call Centru"));
    ASSERT_TRUE(form.mycreatedatabaseid());
    EXPECT_GT(form.tmpdatabaseid, 0);
    const qint32 first = form.tmpdatabaseid;

    // the same through the proxy, on the next server
    form.ini_usesocks = true;
    form.ini_socksver5 = true;
    form.ini_useauth = true;
    form.ini_sserver = "127.0.0.1";
    form.ini_sport = qEnvironmentVariable("ZT_TEST_SOCKS_AUTH_PORT");
    form.ini_susername = qEnvironmentVariable("ZT_TEST_PROXY_USER");
    form.ini_spassword = qEnvironmentVariable("ZT_TEST_PROXY_PASSWORD");
    form.RadioButton5->click();
    ASSERT_TRUE(form.mycreatedatabaseid());
    // A second creation through the proxy must produce an id different from the first.
    EXPECT_NE(form.tmpdatabaseid, first);
    form.Edit2->setText("wrong");
    form.Memo1->clear();
    EXPECT_FALSE(form.mycheckrepuser());
    EXPECT_TRUE(form.Memo1->toPlainText().contains(QString::fromUtf8("Pogrešno korisničko ime/lozinka")));
    // The hub's log must never contain the password in clear text.
    EXPECT_FALSE(hub->logText().contains("secret"));

    DbResult r = form.MyConnection1.query("select replicationid, replicationpass, databaseid from ztreplication.tbl_basic");
    ASSERT_EQ(r.rowCount(), 1);
    // The stored password is read back through unprotectSecret, so it must have replaced the
    // seeded value in protected form; the database id stays 7 although two ids were created.
    EXPECT_EQ(unprotectSecret(r.text(0, 1)), "secret");
    EXPECT_EQ(r.text(0, 2), "7");
}
