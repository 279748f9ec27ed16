// Start, Stop, the rules action and the initial send against the reference hub,
// driven through the window's handlers.
#include "core/buildconfig.h"
#include "capture/initial.h"
#include "db/setup_fixture.h"
#include "line_peer.h"
#include "setup/dataset.h"
#include "support/hubprocess.h"

#include <QDate>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>

using namespace setuptest;

namespace {

const QString kShadow = QStringLiteral("SYN_55_") + kDb;
const QString kLive = QStringLiteral("opp12009");

// The hub accounts exist and the hub runs before radi(), because the login asks the hub. The
// fixture then chooses kDb and fills Edit4, Edit3 and Edit6 with zt1, pw1 and kLive. It also
// inserts three artikli rows, ids 1, 1500 and 2000, which the condition test below filters.
struct StartStop : SetupDb {
    std::unique_ptr<zt::test::HubProcess> hub;
    void SetUp() override {
        SetupDb::SetUp();
        admin->exec("drop database if exists " + zt::quoteName(kShadow));
        hub = std::make_unique<zt::test::HubProcess>(QStringLiteral("startstop"));
        ASSERT_EQ(hub->cli({"add-replication-account", "rep1", "secret"}), 0);
        ASSERT_EQ(hub->cli({"add-dovozo-account", "zt1", "pw1"}), 0);
        ASSERT_EQ(hub->cli({"allow-database", "zt1", "55", "--dovozo-database", kLive}), 0);
        QString error;
        ASSERT_TRUE(hub->start(&error)) << error.toStdString();
        form->serverPorts = {hub->port(0), hub->port(1), hub->port(2)};
        form->RadioButton4Click();
        createCatalog();
        admin->exec("insert into ztreplication.tbl_basic values ('rep1', 'secret', 55)");
        form->radi();
        ASSERT_TRUE(form->logedin) << log().toStdString();
        choose();
        form->Edit4->setText("zt1");
        form->Edit3->setText("pw1");
        form->Edit6->setText(kLive);
        admin->exec("insert into " + kDb + ".artikli values (1, 'a'), (1500, 'b'), (2000, 'c')");
    }
    void TearDown() override {
        hub.reset();
        admin->exec("drop database if exists " + zt::quoteName(kShadow));
        SetupDb::TearDown();
    }
    void choose() {
        form->ComboBox1->setCurrentIndex(form->ComboBox1->findText(kDb));
        form->ComboBox1Change(form->ComboBox1);
    }
    // Queues a yes for the question button1Click asks. ASSERT_FALSE in a void helper returns only
    // from the helper, so a failed start still lets the calling test run on.
    void start() {
        prompts.answers << true;
        form->button1Click(form->button1);
        ASSERT_FALSE(form->iserror) << log().toStdString() << hub->logText().toStdString();
    }
    qlonglong count(const QString &sql, const QVariantList &params = {}) {
        return admin->query(sql, params).toLongLong(0, 0);
    }
    // The tests read at least three triggers as a captured table and zero as one left alone.
    qlonglong triggers(const QString &table) {
        return count("select count(*) from information_schema.triggers where trigger_schema=? and "
                     "event_object_table=?", {kDb, table});
    }
    qlonglong shadowRows(const QString &table) {
        return count("select count(*) from " + zt::quoteName(kShadow) + "." + zt::quoteName(table));
    }
    bool shadowExists() { return !admin->query("show databases like '" + kShadow + "'").empty(); }
    QVariant status() {
        zt::DbResult r = admin->query("select status from ztreplication.tbl_clients where mydatabase=?", {kDb});
        return r.empty() ? QVariant() : r.value(0, 0);
    }
    // The list-sites output as text; the tests look for tab-separated fields in it.
    QString hubSites() {
        QByteArray out;
        hub->cli({"list-sites"}, {}, &out);
        return QString::fromUtf8(out);
    }
};

}  // namespace

// Start asks exactly one question, titled with the window title. The stored live password is kept
// in a "zts1:" form rather than as the pw1 that was typed.
TEST_F(StartStop, StartOnAFreshDatabasePutsItUnderReplication) {
    start();
    EXPECT_EQ(prompts.questionTitles, QStringList{form->windowTitle()});
    EXPECT_EQ(status().toInt(), 1);
    zt::DbResult client = admin->query("select livedatabase, ztliveid, ztlivepass from ztreplication.tbl_clients");
    EXPECT_EQ(client.text(0, 0), kLive);
    EXPECT_EQ(client.text(0, 1), "zt1");
    EXPECT_TRUE(client.text(0, 2).startsWith("zts1:"));
    // rules on the hub, the structures in its central copy
    EXPECT_TRUE(hubSites().contains("zt1\trep1\t55\topp12009\t" + kDb + "\t")) << hubSites().toStdString();
    EXPECT_EQ(count("select count(*) from information_schema.tables where table_schema=? and table_name='artikli'",
                    {hub->centralPrefix() + kLive}),
              1);
    // shadow database and capture
    EXPECT_GE(triggers("artikli"), 3);
    EXPECT_EQ(shadowRows("artikli"), 0);
    // One update on a captured table adds exactly one shadow row.
    admin->exec("update " + kDb + ".artikli set naziv='x' where id=1");
    EXPECT_EQ(shadowRows("artikli"), 1);
    // listed, buttons, timer
    EXPECT_EQ(form->ListBox1->count(), 1);
    EXPECT_FALSE(form->button1->isEnabled());
    EXPECT_TRUE(form->button2->isEnabled());
    EXPECT_TRUE(form->Timer2->isActive());
    const QStringList lines = log().split('\n');
    EXPECT_TRUE(lines.contains("Pravila sinhronizacije upisana uspešno."));
    EXPECT_TRUE(lines.contains("## Tabela artikli kreirana.")) << log().toStdString();  // the hub's progress
    EXPECT_EQ(lines.last(), "Replikacija radi ...");
    EXPECT_TRUE(prompts.errors.isEmpty()) << prompts.errors.join('\n').toStdString();
    EXPECT_TRUE(prompts.informed.isEmpty());
}

// Three spaces count as no name, while a leading space before an otherwise valid name fails the
// format check. Each refusal is logged on its own and asks nothing, and Timer2 is stopped before
// every click so finding it active proves the refused Start restarted it.
TEST_F(StartStop, StartRefusesAMalformedDovozoDatabaseName) {
    const struct {
        const char *name;
        const char *line;
    } cases[] = {
        {"   ", "Morate uneti DoVozo bazu !"},
        {"opp1200", "DoVozo baza mora da bude u formatu 'opp'+šifrafirme+godina. Primer: opp12009 !"},
        {" opp12009", "DoVozo baza mora da bude u formatu 'opp'+šifrafirme+godina. Primer: opp12009 !"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        form->Memo1->clear();
        form->Timer2->stop();
        form->Edit6->setText(c.name);
        form->button1Click(form->button1);
        EXPECT_EQ(log(), QString::fromUtf8(c.line));
        EXPECT_TRUE(form->Timer2->isActive());
    }
    EXPECT_TRUE(prompts.questions.isEmpty());
    EXPECT_FALSE(status().isValid());
    // capitals pass the check
    form->Edit6->setText("OPP12009");
    form->button1Click(form->button1);
    EXPECT_EQ(prompts.questions.size(), 1);
}

// The hub is restarted with a 1024-byte payload limit. Its ports change, so serverPorts and
// RadioButton4Click are repeated. The 20 extra tables make the rule file go over the limit, and
// choose() runs after they exist so they are part of it.
TEST_F(StartStop, StartWhoseRulesTheHubRefusesFails) {
    // the hub refuses a rule file over its payload limit
    hub->stop();
    hub->set("limits/max_payload_bytes", "1024");
    QString error;
    ASSERT_TRUE(hub->start(&error)) << error.toStdString();
    form->serverPorts = {hub->port(0), hub->port(1), hub->port(2)};
    form->RadioButton4Click();
    for (int i = 0; i < 20; ++i)
        admin->exec(QString("create table %1.tabela_%2 (id int primary key)").arg(kDb).arg(i));
    choose();
    form->Edit4->setText("zt1");
    form->Edit3->setText("pw1");
    form->Edit6->setText(kLive);
    prompts.answers << true;
    form->button1Click(form->button1);
    EXPECT_TRUE(form->iserror);
    const QStringList lines = log().split('\n');
    EXPECT_TRUE(lines.contains(QString::fromUtf8("Greška prilikom upisa pravila sinhronizacije !"))) << log().toStdString();
    EXPECT_EQ(lines.last(), QString::fromUtf8("Greška prilikom startovanja replikacije 1. Pokušajte ponovo !"));
    EXPECT_EQ(prompts.informed, QStringList{QString::fromUtf8("Greška prilikom startovanja replikacije 2. Pokušajte ponovo !")});
    // The row is written before the rules fail, so status 0 means registered but not running; no
    // triggers and no list entry follow.
    EXPECT_EQ(status().toInt(), 0);  // registered, never running
    EXPECT_EQ(triggers("artikli"), 0);
    EXPECT_EQ(form->ListBox1->count(), 0);
    EXPECT_TRUE(form->button1->isEnabled());
    // Start switches the cycle timer on again in every case
    EXPECT_TRUE(form->Timer2->isActive());
}

// The tbl_clients row has no status, so the database is not running; choose() takes Edit4 from
// this row. The rules action then writes only the rules: there is no shadow database and there are
// no triggers, and the hub's site shows "rules".
TEST_F(StartStop, RulesActionOfADatabaseNotRunningOnlyWritesTheRules) {
    admin->exec("insert into ztreplication.tbl_clients (mydatabase, livedatabase, ztliveid, ztlivepass) "
                "values (?, ?, 'zt1', 'pw1')", {kDb, kLive});
    choose();  // the rules under the DOVozo ID of the entry
    ASSERT_EQ(form->Edit4->text(), "zt1");
    form->Button7Click(form->Button7);
    EXPECT_FALSE(form->iserror) << log().toStdString();
    EXPECT_TRUE(form->Timer2->isActive());
    EXPECT_EQ(form->pokusanaakcija, 3);
    EXPECT_EQ(log().split('\n').last(), "Pravila sinhronizacije upisana uspešno.");
    EXPECT_FALSE(shadowExists());
    EXPECT_EQ(triggers("artikli"), 0);
    EXPECT_TRUE(hubSites().contains("\trules\t")) << hubSites().toStdString();
    // the retry timer repeats it on the next server, without a sender
    form->Memo1->clear();
    // The retry moves to the second server, hub port 1, and writes the rules again without asking
    // anything.
    form->timerponovoTimer();
    EXPECT_EQ(form->IdTCPClient1.port, hub->port(1));
    EXPECT_EQ(log().split('\n').last(), "Pravila sinhronizacije upisana uspešno.");
    EXPECT_TRUE(prompts.questions.isEmpty());
}

// After Start, the Kupci send rule is cleared and a row is put straight into its shadow table. The
// rules action must then remove Kupci's triggers, keep that shadow row and artikli's triggers, and
// still send Kupci's structure to the hub.
TEST_F(StartStop, RulesActionOnARunningDatabaseFollowsChangedRules) {
    start();
    // Kupci: send rule cleared, receive rule ticked and its shadow table already there
    admin->exec("update ztreplication.tbl_tables set dotable=0 where mydatabase=? and mytable='Kupci' and sendrcv=1",
                {kDb});
    // The rep_ columns make this row look captured: old id 9, action 'U', sync database 55.
    admin->exec("insert into " + zt::quoteName(kShadow) + ".Kupci (id, naziv, rep_old_id, rep_action, rep_sync_databaseid) values (9, 'stays', 9, 'U', 55)");
    ASSERT_GE(triggers("Kupci"), 3);
    form->Memo1->clear();
    form->Button7Click(form->Button7);
    EXPECT_FALSE(form->iserror) << log().toStdString();
    EXPECT_EQ(triggers("Kupci"), 0);
    EXPECT_GE(triggers("artikli"), 3);
    EXPECT_EQ(shadowRows("Kupci"), 1);
    const QStringList lines = log().split('\n');
    EXPECT_FALSE(lines.contains("Tabela za prijem Kupci ..."));
    EXPECT_TRUE(lines.contains("Tabela za slanje artikli ..."));
    // the cleared table's structure still goes to the hub
    EXPECT_EQ(count("select count(*) from information_schema.tables where table_schema=? and table_name='Kupci'",
                    {hub->centralPrefix() + kLive}),
              1);
    EXPECT_TRUE(form->Timer2->isActive());
}

TEST_F(StartStop, StopTakesTheDatabaseOutOfReplication) {
    start();
    // The Kupci send rule is cleared before Stop, so Stop has to remove triggers on tables whose
    // rule no longer asks for them. All four tables end with none, the shadow database is gone,
    // the status is 0 and the hub shows "stopped".
    admin->exec("update ztreplication.tbl_tables set dotable=0 where mydatabase=? and mytable='Kupci' and sendrcv=1",
                {kDb});
    // a trigger left on a table whose rule is cleared goes too
    ASSERT_GE(triggers("Kupci"), 3);
    prompts.answers << true;
    form->button2Click(form->button2);
    EXPECT_EQ(prompts.questions.last(),
              QString::fromUtf8("Pažnja: Sve pomoćne tabele za bazu ") + kDb + QString::fromUtf8(" biće obrisane. Da li ste sigurni ?"));
    for (const char *t : {"artikli", "Kupci", "posao", "objekti"}) EXPECT_EQ(triggers(t), 0) << t;
    EXPECT_FALSE(shadowExists());
    EXPECT_EQ(status().toInt(), 0);
    EXPECT_TRUE(hubSites().contains("\tstopped\t")) << hubSites().toStdString();
    const QStringList lines = log().split('\n');
    EXPECT_TRUE(lines.filter(QRegularExpression("^# ")).size() >= 3);
    EXPECT_EQ(lines.last(), QString::fromUtf8("Replikacija je zaustavljena."));
    EXPECT_TRUE(form->button1->isEnabled());
    EXPECT_FALSE(form->button2->isEnabled());
    EXPECT_EQ(form->ListBox1->count(), 0);
    EXPECT_TRUE(form->Timer2->isActive());
    EXPECT_TRUE(prompts.errors.isEmpty()) << prompts.errors.join('\n').toStdString();
}

// The first change is captured, and a second Start over the existing shadow database keeps that
// row, so the count is 1; a second change makes it 2. Stop drops the shadow database but saves the
// pending rows into one ztreplication table named kept..., reported once in the log.
TEST_F(StartStop, PendingRowsSurviveAStartOverAnOldShadowDatabaseAndAStop) {
    start();
    admin->exec("update " + kDb + ".artikli set naziv='first' where id=1");
    // Start again over the shadow database that holds the change
    start();
    EXPECT_EQ(shadowRows("artikli"), 1) << log().toStdString();
    admin->exec("update " + kDb + ".artikli set naziv='second' where id=1");
    ASSERT_EQ(shadowRows("artikli"), 2);
    prompts.answers << true;
    form->button2Click(form->button2);
    EXPECT_FALSE(shadowExists());
    EXPECT_EQ(count("select count(*) from information_schema.tables where table_schema='ztreplication' and "
                    "table_name like 'kept%'"),
              1);
    EXPECT_EQ(log().split('\n').filter(QString::fromUtf8("sačuvane su u tabeli")).size(), 1);
    // a change made while stopped is not captured; the kept ones come back in their order
    admin->exec("update " + kDb + ".artikli set naziv='stopped' where id=1");
    start();
    admin->exec("update " + kDb + ".artikli set naziv='third' where id=1");
    zt::DbResult r = admin->query("select naziv from " + zt::quoteName(kShadow) + ".artikli order by rep_sync_id");
    QStringList order;
    for (int i = 0; i < r.rowCount(); ++i) order << r.text(i, 0);
    EXPECT_EQ(order, QStringList({"first", "second", "third"}));
    EXPECT_EQ(count("select count(*) from information_schema.tables where table_schema='ztreplication' and "
                    "table_name like 'kept%'"),
              0);
}

TEST_F(StartStop, StopAfterABusyServerIsRepeatedWithoutAQuestion) {
    start();
    // The first server reads three lines and answers "SS", which the account check maps to Busy.
    // The Stop therefore does not run: the status stays 1, serverzauzet is set and the retry timer
    // starts.
    zt::test::LinePeer busy;
    busy.add(zt::test::LinePeer::answer(3, "SS\r\n"));
    form->serverPorts = {busy.port(), hub->port(1), hub->port(2)};
    form->RadioButton4->setChecked(true);
    form->RadioButton4Click();
    prompts.answers << true;
    form->button2Click(form->button2);
    EXPECT_EQ(form->pokusanaakcija, 2);
    EXPECT_TRUE(form->serverzauzet);
    EXPECT_TRUE(form->timerponovo->isActive());
    EXPECT_EQ(status().toInt(), 1);
    const int asked = prompts.questions.size();
    // The retry uses the next server, hub port 1, and stops the database without asking the
    // question again.
    form->timerponovoTimer();  // the retry: next server, Stop without its question
    EXPECT_EQ(prompts.questions.size(), asked);
    EXPECT_EQ(status().toInt(), 0);
    EXPECT_FALSE(shadowExists());
    EXPECT_EQ(log().split('\n').last(), QString::fromUtf8("Replikacija je zaustavljena."));
}

// Setting mycyclerunning keeps the cycle from exporting the copied rows. The condition '#id>1000'
// on the artikli send rule lets through only ids 1500 and 2000 of the three rows from SetUp.
TEST_F(StartStop, InitialSendCopiesTheSendTablesIntoTheirShadowTables) {
    start();
    // the cycle the send starts at its end would export the copied rows at once
    form->mycyclerunning = true;
    admin->exec("update ztreplication.tbl_tables set uslov='#id>1000' where mydatabase=? and mytable='artikli' "
                "and sendrcv=1", {kDb});
    const QString word = QStringLiteral("kfzp");
    const QString savedWord = zt::buildConfig().adminWord;
    zt::buildConfig().adminWord = word;
    // The destructor puts adminWord back even when an ASSERT ends the test early.
    struct Restore {
        QString w;
        ~Restore() { zt::buildConfig().adminWord = w; }
    } restore{savedWord};
    // a wrong code changes nothing
    form->Edit9->setText(zt::capture::adminAccessCode(word, QDate::currentDate().addDays(-1)));
    form->Button9Click(form->Button9);
    EXPECT_EQ(prompts.informed, QStringList{QString::fromUtf8("Nemate ovlašćenja!")});
    EXPECT_TRUE(prompts.questions.size() == 1);

    // Today's code, upper-cased and padded with spaces, is accepted, so the check ignores case and
    // surrounding blanks.
    form->Edit9->setText("  " + zt::capture::adminAccessCode(word, QDate::currentDate()).toUpper() + " ");
    form->Memo1->clear();
    prompts.answers << true;
    const int cycles = form->transferCycles;
    form->Button9Click(form->Button9);
    EXPECT_EQ(prompts.questions.last(), QString::fromUtf8("Pažnja: Ova funkcija šalje sve podatke za izabranu bazu i "
                                                          "selektovane tabele na DOVOZO server. Da li ste sigurni ?"));
    zt::DbResult r = admin->query("select id, rep_old_id, rep_action, rep_sync_databaseid from " +
                                  zt::quoteName(kShadow) + ".artikli order by id");
    // Rows 1500 and 2000 are copied; the first keeps its id as rep_old_id, with action 'I' and
    // sync database 55. The send also adds one transfer cycle.
    ASSERT_EQ(r.rowCount(), 2) << log().toStdString();
    EXPECT_EQ(r.text(0, 0), "1500");
    EXPECT_EQ(r.text(0, 1), "1500");
    EXPECT_EQ(r.text(0, 2), "I");
    EXPECT_EQ(r.text(0, 3), "55");
    EXPECT_EQ(form->transferCycles, cycles + 1);
    EXPECT_TRUE(form->Timer2->isActive());
    EXPECT_TRUE(form->ListBox1->isEnabled());
    const QStringList lines = log().split('\n');
    EXPECT_EQ(lines.first(), "Startovanje inicijalne sinhronizacije podataka ...");
    EXPECT_EQ(lines.last(), QString::fromUtf8("Inicijalna sinhronizacija završena."));
    EXPECT_TRUE(prompts.errors.isEmpty()) << prompts.errors.join('\n').toStdString();

    // the single-table send of a table whose send rule is cleared finds no rule
    admin->exec("update ztreplication.tbl_tables set dotable=0 where mydatabase=? and mytable='Kupci'", {kDb});
    admin->exec("insert into " + kDb + ".Kupci values (1, 'k')");
    // captured is read after the insert, so any row the existing Kupci trigger added is already
    // counted. The single-table send must add nothing, because Kupci has no send rule any more.
    const qlonglong captured = shadowRows("Kupci");
    form->MyTblSalji->open();
    for (int row = 0; row < form->MyTblSalji->recordCount(); ++row) {
        form->MyTblSalji->setRecNo(row);
        if (form->MyTblSalji->fieldText("mytable") == "Kupci") break;
    }
    form->Memo1->clear();
    prompts.answers << true;
    form->Button11Click(form->Button11);
    EXPECT_TRUE(prompts.questions.last().contains("TABELU Kupci na DOVOZO"));
    EXPECT_EQ(log().split('\n'), QStringList({"Startovanje inicijalne sinhronizacije podataka ...",
                                              QString::fromUtf8("Inicijalna sinhronizacija završena.")}));
    EXPECT_EQ(shadowRows("Kupci"), captured);
}

// A ticked send table whose shadow table was dropped makes the send fail for that one table. The
// result and the last log line give the failure line for 1, and exactly one transfer error names
// Kupci. The other tables still go through: no condition is set here, so all three artikli rows
// are copied.
TEST_F(StartStop, AnInitialSendThatLosesATableFailsWithoutItsCycle) {
    start();
    form->mycyclerunning = true;  // a cycle would export the copied rows at once
    const QString savedWord = zt::buildConfig().adminWord;
    zt::buildConfig().adminWord = QStringLiteral("kfzp");
    struct Restore {
        QString w;
        ~Restore() { zt::buildConfig().adminWord = w; }
    } restore{savedWord};
    form->Edit9->setText(zt::capture::adminAccessCode(QStringLiteral("kfzp"), QDate::currentDate()));
    // a ticked send table whose shadow table is gone: its rows cannot be copied
    admin->exec("insert into " + kDb + ".Kupci values (1, 'k')");
    admin->exec("drop table " + zt::quoteName(kShadow) + ".Kupci");
    form->Memo1->clear();
    prompts.answers << true;
    const int cycles = form->transferCycles;
    const zt::ActionResult r = form->Button9Click(form->Button9);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, zt::capture::initialSendFailedLine(1));
    const QStringList lines = log().split('\n');
    EXPECT_EQ(lines.last(), zt::capture::initialSendFailedLine(1));
    EXPECT_EQ(lines.filter(QString::fromUtf8("Greška prilikom prenosa tabele Kupci: ")).size(), 1) << log().toStdString();
    EXPECT_FALSE(lines.contains(QString::fromUtf8("Inicijalna sinhronizacija završena.")));
    // No cycle is started after a failure, so the transfer cycle count stays the same.
    EXPECT_EQ(form->transferCycles, cycles);  // the cycle would clear the log with its reason
    EXPECT_EQ(shadowRows("artikli"), 3);       // the other tables went on
    EXPECT_TRUE(form->Timer2->isActive());
    EXPECT_TRUE(form->ListBox1->isEnabled());
}

// A business database in utf8mb4 under strict mode (the server's default): the
// structure table of the rules action must still fit the server's row limit.
TEST_F(StartStop, StartOnAUtf8mb4DatabaseInStrictMode) {
    // The test needs strict mode on the server. kDb and a new emoji table are switched to utf8mb4
    // before choose(), so the rules include the table. After Start, the hub's central copy must
    // hold emoji, and a value with a four-byte UTF-8 character must reach the shadow table
    // unchanged through the capture trigger.
    ASSERT_TRUE(admin->query("select @@global.sql_mode").text(0, 0).contains("STRICT_TRANS_TABLES"));
    admin->exec("alter database " + kDb + " character set utf8mb4 collate utf8mb4_general_ci");
    admin->exec("create table " + kDb + ".emoji (id int primary key, naziv varchar(40)) default charset=utf8mb4");
    choose();
    form->Edit4->setText("zt1");
    form->Edit3->setText("pw1");
    form->Edit6->setText(kLive);
    start();
    EXPECT_EQ(status().toInt(), 1);
    EXPECT_EQ(count("select count(*) from information_schema.tables where table_schema=? and table_name=?",
                    {hub->centralPrefix() + kLive, "emoji"}),
              1);
    admin->exec("insert into " + kDb + ".emoji values (1, ?)", {QString::fromUtf8("osmeh \xF0\x9F\x98\x80")});
    EXPECT_EQ(admin->query("select naziv from " + zt::quoteName(kShadow) + ".emoji").text(0, 0),
              QString::fromUtf8("osmeh \xF0\x9F\x98\x80"));
}
