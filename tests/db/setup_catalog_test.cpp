// The replication catalog and the login against the private MariaDB.
#include "core/guard.h"
#include "core/secret.h"
#include "setup_fixture.h"

#include <QToolButton>

using namespace setuptest;

// On a server without the catalog, radi() logs the connect, collect and check steps and ends
// asking for the account. It stays logged out but has filled Edit5.
TEST_F(SetupDb, FirstStartCreatesTheCatalogAndAsksForTheAccount) {
    form->radi();
    EXPECT_EQ(log().split('\n'),
              QStringList({"Povezujem se na lokalni database server ...", "Veza uspostavljena.",
                           "Prikupljanje podataka o folderu lokalne baze ...", "Provera potrebnih baza ...",
                           QString::fromUtf8("Unesite vaš ReplicationID i lozinku !")}));
    EXPECT_FALSE(form->logedin);
    EXPECT_FALSE(form->Edit5->text().isEmpty());

    // table, column, type, nullable, default, key - in creation order
    zt::DbResult r = admin->query(
        "select concat_ws(' ', table_name, column_name, column_type, is_nullable, ifnull(column_default,'-'), "
        "if(column_key='','-',column_key)) from information_schema.columns where table_schema='ztreplication' "
        "order by table_name, ordinal_position");
    QStringList columns;
    for (int i = 0; i < r.rowCount(); ++i) columns << r.text(i, 0);
    // Both password columns use the width declared by setup rather than a fixed number.
    const QString secret = QStringLiteral("varchar(%1)").arg(zt::setup::kSecretColumnWidth);
    EXPECT_EQ(columns, QStringList({
        "tbl_basic replicationid varchar(50) NO - PRI",
        "tbl_basic replicationpass " + secret + " NO - -",
        "tbl_basic databaseid int(10) YES NULL -",
        "tbl_clients mydatabase varchar(50) NO - PRI",
        "tbl_clients livedatabase varchar(50) NO - -",
        "tbl_clients ztliveid varchar(50) NO - -",
        "tbl_clients ztlivepass " + secret + " NO - -",
        "tbl_clients status int(1) NO 0 -",
        "tbl_clients autosyncnew int(1) YES 1 -",
        "tbl_information mydatabase varchar(50) NO - PRI",
        "tbl_information tablename varchar(50) NO - -",
        "tbl_information mytime datetime YES NULL -",
        "tbl_information komanda varchar(2550) NO - -",
        "tbl_tables ztliveid varchar(50) NO - PRI",
        "tbl_tables replicationid varchar(50) NO - PRI",
        "tbl_tables databaseid int(11) NO - PRI",
        "tbl_tables mydatabase varchar(50) NO - PRI",
        "tbl_tables mytable varchar(50) NO - PRI",
        "tbl_tables sendrcv int(1) NO - PRI",
        "tbl_tables dotable int(1) NO 0 -",
        "tbl_tables uslov varchar(255) YES NULL -",
    }));
    // column_key only marks PRI. seq_in_index gives the order of the six key columns, which is
    // what this check compares.
    r = admin->query("select group_concat(column_name order by seq_in_index) from information_schema.statistics "
                     "where table_schema='ztreplication' and table_name='tbl_tables' and index_name='PRIMARY'");
    EXPECT_EQ(r.text(0, 0), "ztliveid,replicationid,databaseid,mydatabase,mytable,sendrcv");

    // the login's list: names of 8 characters or more that begin with opp
    EXPECT_GE(form->ComboBox1->findText(kDb), 0);
    // "opp" and "opp0" are too short, "opp0961" has seven characters, and "zzopp09622024" does not
    // begin with opp.
    for (const char *absent : {"opp", "opp0", "opp0961", "zzopp09622024"})
        EXPECT_LT(form->ComboBox1->findText(absent), 0) << absent;
    EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
}

// The existing tbl_basic has a 50-wide password column and an extra column, note. After radi()
// there is still one table with four columns: nothing was added or changed, and the login prompt
// still ends the log.
TEST_F(SetupDb, AnExistingCatalogIsNeverAltered) {
    admin->exec("create database ztreplication");
    admin->exec("create table ztreplication.tbl_basic (replicationid varchar(50) not null primary key, "
                "replicationpass varchar(50) not null, databaseid int, note int)");
    form->radi();
    zt::DbResult r = admin->query("select table_name from information_schema.tables "
                                  "where table_schema='ztreplication' order by 1");
    ASSERT_EQ(r.rowCount(), 1);
    EXPECT_EQ(r.text(0, 0), "tbl_basic");
    r = admin->query("select count(*) from information_schema.columns where table_schema='ztreplication'");
    EXPECT_EQ(r.text(0, 0), "4");
    EXPECT_EQ(lastLogLine(), QString::fromUtf8("Unesite vaš ReplicationID i lozinku !"));
}

TEST_F(SetupDb, LoginHostedSiteListsPrefixedDatabases) {
    // With this flag set, the list also holds kHostedDb, while the seven-character name is still
    // left out.
    form->ini_jestenaztlive = true;
    form->radi();
    EXPECT_GE(form->ComboBox1->findText(kHostedDb), 0);
    EXPECT_GE(form->ComboBox1->findText(kDb), 0);
    EXPECT_LT(form->ComboBox1->findText("opp0961"), 0);
}

TEST_F(SetupDb, StoredIdLogsInAndKeepsThePasswordProtected) {
    createCatalog();
    // two rows: the first one returned fills the fields; a plain password stored earlier is read
    admin->exec("insert into ztreplication.tbl_basic values ('1111', 'geheim', 55), ('2222', 'anders', 66)");
    form->radi();
    EXPECT_EQ(form->Edit1->text(), "1111");
    EXPECT_EQ(form->Edit2->text(), "geheim");
    EXPECT_EQ(form->Edit7->text(), "55");
    EXPECT_TRUE(form->logedin);
    EXPECT_FALSE(form->button3->isEnabled());
    EXPECT_TRUE(form->but4->isEnabled());
    // The password never appears in the log. The stored value now differs from 'geheim' but
    // unprotects to it, so logging in wrote it back protected.
    EXPECT_FALSE(log().contains("geheim"));
    zt::DbResult r = admin->query("select replicationpass from ztreplication.tbl_basic where replicationid='1111'");
    EXPECT_EQ(zt::unprotectSecret(r.text(0, 0)), "geheim");
    EXPECT_NE(r.text(0, 0), "geheim");
    // the choice handler ran for the first entry and the list was refreshed
    EXPECT_TRUE(log().endsWith(QString::fromUtf8("Kreiranje tabele za izbor tabela sinhronizacije završeno.")));

    // logged in: another login only refreshes the list
    admin->exec("update ztreplication.tbl_basic set databaseid=99");
    // databaseid was changed to 99, but Edit7 keeps 55 and no connect line is logged: a logged-in
    // radi() only refreshes the list.
    form->Memo1->clear();
    form->radi();
    EXPECT_EQ(form->Edit7->text(), "55");
    EXPECT_FALSE(log().contains("Povezujem"));
}

TEST_F(SetupDb, TypedAccountIsStoredAndFailedIdRequestLeavesLoginOpen) {
    // no replication server listens: "createdatabaseid" cannot be asked
    createCatalog();
    // A row with an empty ID is replaced by the typed account rather than kept beside it.
    admin->exec("insert into ztreplication.tbl_basic values ('', 'x', NULL)");
    form->Edit1->setText("4711");
    form->Edit2->setText(QString::fromUtf8("lozinka š"));
    form->radi();
    EXPECT_FALSE(form->logedin);
    EXPECT_TRUE(form->button3->isEnabled());
    zt::DbResult r = admin->query("select replicationid, replicationpass, databaseid from ztreplication.tbl_basic");
    ASSERT_EQ(r.rowCount(), 1);  // the empty ID row is gone
    EXPECT_EQ(r.text(0, 0), "4711");
    EXPECT_EQ(zt::unprotectSecret(r.text(0, 1)), QString::fromUtf8("lozinka š"));
    // The database id stays NULL because no replication server answers, and with it the login
    // stays open with button3 enabled.
    EXPECT_TRUE(r.isNull(0, 2));
    EXPECT_TRUE(form->Edit7->text().isEmpty());
}

TEST_F(SetupDb, UnreachableServerIsLogged) {
    form->MyConnection1.params().port = 1;  // nothing listens there
    form->radi();
    // Exactly two lines: nothing past the failed connect runs.
    EXPECT_EQ(log().split('\n'), QStringList({"Povezujem se na lokalni database server ...",
                                              QString::fromUtf8("Greška prilikom povezivanja na lokalni database server !")}));
}

TEST_F(SetupDb, ReplicatedListChoosesItsLastEntryOrAbortsSilently) {
    createCatalog();
    admin->exec("insert into ztreplication.tbl_basic values ('4711', 'geheim', 55)");
    admin->exec("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,status) values "
                "('opp0', 'x', '1', 'p', 0), (?, 'opp9612024', '321', 'tajna', 1)", {kDb});
    form->radi();
    // Of the two tbl_clients rows only one is listed. The fields show the ids, password and live
    // database of the kDb row, and button1 is disabled while button2 is enabled.
    ASSERT_EQ(form->ListBox1->count(), 1);
    EXPECT_EQ(form->ListBox1->currentRow(), 0);
    EXPECT_EQ(form->ComboBox1->currentText(), kDb);
    EXPECT_EQ(form->Edit4->text(), "321");
    EXPECT_EQ(form->Edit3->text(), "tajna");
    EXPECT_EQ(form->Edit6->text(), "opp9612024");
    EXPECT_FALSE(form->button1->isEnabled());
    EXPECT_TRUE(form->button2->isEnabled());

    // a running database that is not in the choice list ends the whole action without a word
    admin->exec("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,status) "
                "values ('zz_not_listed', 'x', '1', 'p', 1)");
    // A running database that is missing from the choice list makes the refresh throw SilentAbort.
    EXPECT_THROW(form->myrefreshlist(), zt::SilentAbort);
    // Cleared so button3Click runs as it would on a logged-out form.
    form->logedin = false;
    // guarded catches the abort. The empty errors and informed lists show that nothing was shown
    // to the user, and the list now holds both rows.
    zt::guarded([&] { form->button3Click(form->button3); });
    EXPECT_TRUE(prompts.errors.isEmpty());
    EXPECT_TRUE(prompts.informed.isEmpty());
    EXPECT_EQ(form->ListBox1->count(), 2);
}

TEST_F(SetupDb, PasswordsThisUserCannotOpenAreAskedForAgain) {
    // Protected under another user's key (a new account, a lost key, a moved database).
    QString foreign;
    {
        // The secret is protected under this temporary environment's key, and the block ends
        // before the form runs, so the form cannot open it.
        zt::test::TempAppEnv other;
        foreign = zt::protectSecret("old-secret");
    }
    createCatalog();
    admin->exec("insert into ztreplication.tbl_basic values ('1111', ?, 55)", {foreign});
    admin->exec("insert into ztreplication.tbl_clients (mydatabase, livedatabase, ztliveid, ztlivepass, status) "
                "values (?, 'live1', '501', ?, 0)",
                {kDb, foreign});
    // Both unreadable passwords leave their fields empty and log one request each to type them
    // again. The login still succeeds, and the rest of each row (55, 501) is used.
    form->radi();
    EXPECT_TRUE(prompts.errors.isEmpty()) << prompts.errors.join('\n').toStdString();
    EXPECT_TRUE(form->logedin);
    EXPECT_EQ(form->Edit7->text(), "55");
    EXPECT_EQ(form->Edit2->text(), "");
    EXPECT_EQ(form->Edit4->text(), "501");  // the rest of the row is used
    EXPECT_EQ(form->Edit3->text(), "");
    EXPECT_EQ(log().count(QString::fromUtf8("Sačuvana lozinka za Replication ID ne može da se pročita; upišite je ponovo.")), 1);
    EXPECT_EQ(log().count(QString::fromUtf8("Sačuvana lozinka za ZT Live Pass ne može da se pročita; upišite je ponovo.")), 1);

    // Nothing typed: the stored text is left as it was (another HOME may still open it).
    EXPECT_EQ(admin->query("select replicationpass from ztreplication.tbl_basic where replicationid='1111'").text(0, 0),
              foreign);
    // Typed again, the next login stores it under this user's key.
    form->logedin = false;
    // Once typed and logged in again, the password is stored so that tryUnprotectSecret opens it
    // under this user's key.
    form->Edit2->setText("new-secret");
    form->radi();
    EXPECT_TRUE(prompts.errors.isEmpty());
    zt::DbResult r = admin->query("select replicationpass from ztreplication.tbl_basic where replicationid='1111'");
    EXPECT_EQ(zt::tryUnprotectSecret(r.text(0, 0)), std::optional<QString>("new-secret"));
}
