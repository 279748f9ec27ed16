// The window's side of the command channel against a scripted server: the
// connection test, the five account and status requests, the server choice and the
// retry on the next server.
#include "core/buildconfig.h"
#include "core/guard.h"
#include "app/mainunit.h"
#include "core/secret.h"
#include "line_peer.h"
#include "catalog_lock.h"
#include "testenv.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTimer>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace zt;
using zt::test::LinePeer;
using zt::test::PeerConn;

namespace {

// kConnecting is the first memo line that the account check, the live check and the database-id
// request write before they connect; kNoConnection is the line that follows it when the server
// cannot be reached, as the server-down test shows.
const QString kConnecting = QStringLiteral("Povezivanje na DOVozo server ...");
const QString kNoConnection = QStringLiteral("Greška prilikom povezivanja. Proverite vašu internet vezu !");

// The catalog table of the account, as the catalog lays it out (the password
// column wide enough for the protected form).
void prepareBasic(Connection &c, const QVariantList &row) {
    // The schema and table are created only when absent, then emptied, so each test starts with
    // either no row or exactly the row given; an empty list leaves the table empty, and the three
    // values bind in column order replicationid, replicationpass, databaseid.
    c.exec("create database if not exists ztreplication");
    c.exec("create table if not exists ztreplication.tbl_basic (replicationid varchar(50) not null, "
           "replicationpass varchar(255) not null, databaseid int(10) null, primary key (replicationid))");
    c.exec("delete from ztreplication.tbl_basic");
    if (!row.isEmpty()) c.exec("insert into ztreplication.tbl_basic values (?,?,?)", row);
}

// Each test gets a fresh form, a scripted prompter that records dialogs instead of showing them,
// and one LinePeer on a free local port; all three server ports point at that peer, so any server
// choice reaches the same scripts.
struct Requests : ::testing::Test {
    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    std::unique_ptr<TZTReplicationForm> form;
    LinePeer peer;

    void SetUp() override {
        form = std::make_unique<TZTReplicationForm>();
        // Both form timers are stopped so nothing fires by itself while the test drives the
        // requests by hand.
        form->Timer14->stop();
        form->Timer2->stop();
        form->IdTCPClient1.host = "127.0.0.1";
        form->serverPorts = {peer.port(), peer.port(), peer.port()};
        // Choosing the first server copies serverPorts[0] into the client port, so this call must
        // come after serverPorts is set or the client would keep its default port.
        form->RadioButton4Click();
        form->requestConnectTimeoutMs = 3000;
        // These edits feed the expected request bytes below: Edit1 and Edit2 go out in the
        // replication check, while Edit4, Edit3 and Edit7 go out in the live check; the status and
        // delete requests send Edit4, Edit1, Edit7 and the current ComboBox1 item.
        form->Edit1->setText("100");
        form->Edit2->setText("tajna");
        form->Edit4->setText("55");
        form->Edit3->setText("dp");
        form->Edit6->setText("oppA2024");
        form->Edit7->setText("9");
        form->ComboBox1->addItem("opp0012024");
        form->ComboBox1->setCurrentIndex(0);
        form->Memo1->clear();
    }
    // This is created only by tests that open the local database, and it is kept until the fixture
    // is destroyed.
    std::unique_ptr<test::CatalogLock> catalogLock;
    void openLocalDb(const QVariantList &row) {
        catalogLock = std::make_unique<test::CatalogLock>();
        form->MyConnection1.params() = test::testDbParams();
        // An ASSERT inside a void helper returns only from the helper, so the calling test goes on
        // and a failed open shows up as later failures too.
        ASSERT_TRUE(form->MyConnection1.open()) << form->MyConnection1.lastErrorText().toStdString();
        prepareBasic(form->MyConnection1, row);
    }
    QStringList log() const { return form->Memo1->toPlainText().split('\n'); }
    // The helper first waits until connection i has been accepted, then reads what it received;
    // value(i) gives an empty array when there is no such entry, so a missing connection fails the
    // comparison instead of crashing.
    QByteArray sent(int i = 0) {
        EXPECT_TRUE(peer.waitConnections(i + 1));
        return peer.received().value(i);
    }
};

}  // namespace

TEST_F(Requests, ConnectionTestShowsItsThreeMessages) {
    const QString ok = "Veza je u redu !";
    const QString bad = "Veza NIJE uspostavljena. Proverite parametre veze i vašu internet konekciju !";
    // There is one script per connection, in arrival order, and each script reads one line and
    // replies.
    peer.add(LinePeer::answer(1, "OK\r\n"));
    peer.add(LinePeer::answer(1, "NO\r\n"));
    peer.add(LinePeer::answer(1, "OK\r\n"));
    // With both flags set the result is shown as a dialog: the OK reply gives ok and the NO reply
    // gives bad.
    form->mycheckconnection(true, true);
    form->mycheckconnection(true, true);
    form->mycheckconnection(false, true);  // tests, shows nothing
    form->mycheckconnection(false, false); // does not connect at all
    EXPECT_EQ(prompts.informed, QStringList({ok, bad}));
    // sent(2) is the third connection, the silent test, and it still carries the same single
    // request line.
    EXPECT_EQ(sent(2), QByteArray("checkconnection\r\n"));
    // There are three connections, not four, because the call with both flags false never opened
    // one.
    EXPECT_EQ(peer.connections(), 3);

    quint16 down = 0;
    // The port is bound but not listening, so the connect is refused at once instead of waiting.
    const int fd = test::bindFreePort(false, down);
    form->IdTCPClient1.port = down;
    form->mycheckconnection(true, true);
    ::close(fd);
    // A refused connect shows the failure text with one extra "!" as the third dialog.
    EXPECT_EQ(prompts.informed.value(2), bad + "!");
    EXPECT_TRUE(form->connectionLock.tryLock());  // balanced on every path
    form->connectionLock.unlock();
}

TEST_F(Requests, ReplicationAccountAcceptedIsStoredWithTheTypedPassword) {
    openLocalDb({"old", "x", 9});
    // The password holds a non-ASCII letter: on the wire š becomes a single ?, but the stored
    // secret comes from the typed text and still decodes to tajšna.
    form->Edit2->setText(QString::fromUtf8("tajšna"));
    // The peer reads the three request lines (command, Edit1, Edit2) before it answers OK.
    peer.add(LinePeer::answer(3, "OK\r\n"));
    // A busy count left over from earlier tries is reset to 0 by an accepted check.
    form->pokusaja = 2;
    EXPECT_TRUE(form->mycheckrepuser());
    EXPECT_EQ(sent(), QByteArray("checkreppuser\r\n100\r\ntaj?na\r\n"));
    // The form closes the connection itself once the reply is read.
    EXPECT_TRUE(peer.closedByClient().value(0));
    EXPECT_EQ(log(), QStringList({kConnecting, "Veza uspostavljena.",
                                  QString::fromUtf8("Provera replication korisničkog imena/lozinke ..."),
                                  QString::fromUtf8("# Korisničko ime/lozinka potvrđena.")}));
    EXPECT_EQ(form->pokusaja, 0);
    EXPECT_FALSE(form->serverzauzet);
    // The old row keyed "old" is replaced, not joined by a second row.
    DbResult r = form->MyConnection1.query("select replicationid, replicationpass, databaseid from ztreplication.tbl_basic");
    ASSERT_EQ(r.rowCount(), 1);
    EXPECT_EQ(r.text(0, 0), "100");
    // The column holds the protected form, which is why prepareBasic makes it 255 characters wide.
    EXPECT_TRUE(isProtectedSecret(r.text(0, 1)));
    EXPECT_EQ(unprotectSecret(r.text(0, 1)), QString::fromUtf8("tajšna"));
    EXPECT_EQ(r.text(0, 2), "9");
    // No part of the password reaches the memo.
    EXPECT_FALSE(form->Memo1->toPlainText().contains("taj"));
}

TEST_F(Requests, ReplicationAccountAnswersBusyWrongAndTimedOut) {
    openLocalDb({"100", "x", 9});
    // Three scripts are consumed one per call: busy, busy, then accepted.
    peer.add(LinePeer::answer(3, "SS\r\n"));
    peer.add(LinePeer::answer(3, "SS\r\n"));
    peer.add(LinePeer::answer(3, "OK\r\n"));
    const QString busy = QString::fromUtf8("# Server preopterećen ... pokušajte kasnije ! !");
    // Each SS reply sets the busy mark and raises the count by one, giving 1 after the first call
    // and 2 after the second.
    for (int expected : {1, 2}) {
        form->Memo1->clear();
        EXPECT_FALSE(form->mycheckrepuser());
        EXPECT_TRUE(form->serverzauzet);
        EXPECT_EQ(form->pokusaja, expected);
        EXPECT_EQ(log().last(), busy);
    }
    // The OK that follows resets both the count and the mark.
    EXPECT_TRUE(form->mycheckrepuser());
    EXPECT_EQ(form->pokusaja, 0);
    EXPECT_FALSE(form->serverzauzet);

    // anything else, and a reply that never comes, is the wrong-password branch
    buildConfig().registerUrlReplication = "www.example.test/reg";
    const QString wrong = QString::fromUtf8(
        "# Pogrešno korisničko ime/lozinka. Molim vas registrujte se na www.example.test/reg !");
    peer.add(LinePeer::answer(3, "NO\r\n"));
    // An empty script sends nothing, so with the 300 ms read time-out the read comes back empty
    // and takes the same branch as NO.
    peer.add(LinePeer::answer(3, ""));
    form->requestReadTimeoutMs = 300;
    for (int i = 0; i < 2; ++i) {
        form->Memo1->clear();
        // A preset count of 3 is left untouched by the wrong-password branch, and the busy mark
        // stays clear.
        form->pokusaja = 3;
        EXPECT_FALSE(form->mycheckrepuser());
        EXPECT_FALSE(form->serverzauzet);
        EXPECT_EQ(form->pokusaja, 3);
        EXPECT_EQ(log().last(), wrong);
    }
    buildConfig().registerUrlReplication.clear();
}

TEST_F(Requests, DovozoAccountAndStatusRequestsSendTheirLinesAndLogTheirAnswers) {
    buildConfig().registerUrlDovozo = "www.example.test/dovozo";
    // The non-ASCII DOVozo password shows š going out as ? in the live request.
    form->Edit3->setText(QString::fromUtf8("šifra"));
    struct Case {
        const char *what;
        bool (TZTReplicationForm::*method)();
        QByteArray reply;
        bool result;
        QStringList log;
        QByteArray sent;
    };
    const QString checking = QString::fromUtf8("Provera ztlive korisničkog imena/lozinke ...");
    // The live request sends the command, 55, the password with ? for š, and 9; stop and delete
    // send the command, 55, 100, 9 and opp0012024.
    const QByteArray live = "newcheckztliveuser\r\n55\r\n?ifra\r\n9\r\n";
    const QByteArray stop = "stopstatus\r\n55\r\n100\r\n9\r\nopp0012024\r\n";
    const QByteArray del = "obrisitbltables\r\n55\r\n100\r\n9\r\nopp0012024\r\n";
    const QString statusFailed = QString::fromUtf8("# Greška prilikom promene statusa !");
    const QString deleting = QString::fromUtf8("Brisanje/Ažuriranje tabela na serveru ...");
    // For the live check, OK succeeds, XX refuses for lack of rights and anything else is a wrong
    // account; for stop and delete, any reply but OK fails, a line after OK does not spoil
    // success, and an empty line fails.
    const Case cases[] = {
        {"live ok", &TZTReplicationForm::mychecklive, "OK\r\n", true,
         {kConnecting, "Veza uspostavljena.", checking, QString::fromUtf8("# Korisničko ime/lozinka potvrđena.")},
         live},
        {"live XX", &TZTReplicationForm::mychecklive, "XX\r\n", false,
         {kConnecting, "Veza uspostavljena.", checking,
          QString::fromUtf8("# Nemate ovlašćenja za replikaciju sa ovim DatabaseID-om. Obratite se našem Call Centru !")},
         live},
        {"live wrong", &TZTReplicationForm::mychecklive, "ERR\r\n", false,
         {kConnecting, "Veza uspostavljena.", checking,
          QString::fromUtf8("# Pogrešno korisničko ime/lozinka. Molim vas registrujte se na www.example.test/dovozo !")},
         live},
        {"stop ok", &TZTReplicationForm::mystopstatus, "OK\r\n", true,
         {"Promena statusa tabela na serveru ...", QString::fromUtf8("# Promena statusa izvršena.")}, stop},
        {"stop failed", &TZTReplicationForm::mystopstatus, "NE\r\n", false,
         {"Promena statusa tabela na serveru ...", statusFailed}, stop},
        {"delete ok", &TZTReplicationForm::mydeletetables, "OK\r\nextra\r\n", true,
         {deleting, QString::fromUtf8("# Brisanje/Ažuriranje tabela na serveru izvršeno.")}, del},
        {"delete failed", &TZTReplicationForm::mydeletetables, "\r\n", false, {deleting, statusFailed}, del},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Each script reads as many lines as the request sends, counted by its LF bytes (4 for
        // live, 5 for stop and delete), then replies; connection n belongs to case n.
        peer.add(LinePeer::answer(k.sent.count('\n'), k.reply));
        form->Memo1->clear();
        // This calls the member function through its pointer on the form object.
        EXPECT_EQ((form.get()->*k.method)(), k.result);
        EXPECT_EQ(log(), k.log);
        EXPECT_EQ(sent(n), k.sent);
        EXPECT_TRUE(peer.closedByClient().value(n));
        ++n;
    }
    buildConfig().registerUrlDovozo.clear();
}

TEST_F(Requests, DatabaseIdIsKeptEvenWhenRefusedAndANonNumberIsRefusedWithALine) {
    const QStringList head = {kConnecting, "Veza uspostavljena.", "Dodeljivanje databaseid-a ..."};
    // The first reply line is the id and the second is the verdict.
    peer.add(LinePeer::answer(1, "4321\r\nOK\r\n"));
    EXPECT_TRUE(form->mycreatedatabaseid());
    EXPECT_EQ(form->tmpdatabaseid, 4321);
    EXPECT_EQ(log(), head + QStringList({"# DatabaseID dodeljen."}));
    EXPECT_EQ(sent(0), QByteArray("createdatabaseid\r\n"));

    peer.add(LinePeer::answer(1, "1234\r\nERR\r\n"));
    form->Memo1->clear();
    EXPECT_FALSE(form->mycreatedatabaseid());
    // On ERR the call fails, yet 1234 is already stored in tmpdatabaseid.
    EXPECT_EQ(form->tmpdatabaseid, 1234);
    EXPECT_EQ(log(), head + QStringList({QString::fromUtf8("# Greška prilikom dodele DatadbaseID-a !")}));
    EXPECT_EQ(sent(1), QByteArray("createdatabaseid\r\n"));
    // Two connections are already used, so the first refused case is connection index 2.
    int before = 2;

    // Not a number, or a number that is no id: refused with a line.
    const struct {
        QByteArray reply;
        const char *shown;
        int kept;
    } bad[] = {{"12a\r\nOK\r\n", "12a", 77}, {"", "", 77}, {"-5\r\nOK\r\n", "-5", -5}, {"0\r\nOK\r\n", "0", 0}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.reply.constData());
        peer.add(LinePeer::answer(1, b.reply));  // "" : nothing comes, the time-out's empty line
        // The short read time-out ends the empty case after 300 ms.
        form->requestReadTimeoutMs = 300;
        form->tmpdatabaseid = 77;
        form->Memo1->clear();
        bool granted = true;
        // If the call threw, the assignment would not happen and granted would stay true;
        // prompts.errors staying empty shows that the refusal was a logged line and not an error
        // dialog.
        zt::guarded([&] { granted = form->mycreatedatabaseid(); });
        EXPECT_FALSE(granted);
        EXPECT_TRUE(prompts.errors.isEmpty());
        EXPECT_EQ(log(), head + QStringList({QString::fromUtf8("Server je poslao neispravan Database ID: '%1' ! "
                                                               "Prijava nije uspela.").arg(b.shown)}));
        EXPECT_EQ(form->tmpdatabaseid, b.kept);
        // The helper waits for this case's connection and checks that the form closed it.
        ASSERT_TRUE(peer.waitConnections(before + 1));
        EXPECT_TRUE(peer.closedByClient().value(before));
        ++before;
    }
}

TEST_F(Requests, ServerDownEveryRequestLogsItsFirstLineAndTheConnectionMessage) {
    quint16 down = 0;
    // The port is bound but not listening, so every request fails to connect.
    const int fd = test::bindFreePort(false, down);
    form->IdTCPClient1.port = down;
    struct Case {
        bool (TZTReplicationForm::*method)();
        QString first;
    };
    const Case cases[] = {
        {&TZTReplicationForm::mycheckrepuser, kConnecting},
        {&TZTReplicationForm::mychecklive, kConnecting},
        {&TZTReplicationForm::mystopstatus, "Promena statusa tabela na serveru ..."},
        {&TZTReplicationForm::mydeletetables, QString::fromUtf8("Brisanje/Ažuriranje tabela na serveru ...")},
        {&TZTReplicationForm::mycreatedatabaseid, kConnecting},
    };
    // The busy mark is set first so the end of the test can show which request clears it.
    form->serverzauzet = true;
    for (const Case &k : cases) {
        form->Memo1->clear();
        EXPECT_FALSE((form.get()->*k.method)());
        // Each request writes its own first line before connecting, then kNoConnection, and
        // returns false.
        EXPECT_EQ(log(), QStringList({k.first, kNoConnection}));
    }
    EXPECT_FALSE(form->serverzauzet);  // the account check clears the mark before it connects
    ::close(fd);
}

TEST_F(Requests, BrokenRepliesEndTheActionWithAnErrorAndReleaseTheConnection) {
    peer.add([](PeerConn &c) {
        for (int i = 0; i < 3; ++i) c.readLine();
        // After the three request lines the peer sends a 20000-byte line, longer than the line
        // limit.
        c.send(QByteArray(20000, 'x') + "\r\n");
    });
    peer.add([](PeerConn &c) {
        for (int i = 0; i < 3; ++i) c.readLine();
        // The peer closes its sending side without any reply.
        c.closeWrite();
    });
    zt::guarded([&] { form->mycheckrepuser(); });
    zt::guarded([&] { form->mycheckrepuser(); });
    // Each failure reaches the prompter as one error carrying the channel's message, in call
    // order.
    EXPECT_EQ(prompts.errors, QStringList({"Max line length exceeded.", "Connection Closed Gracefully."}));
    ASSERT_TRUE(peer.waitConnections(2));
    // Both connections were closed from the form's side even though reading the reply raised an
    // error.
    EXPECT_EQ(peer.closedByClient(), QList<bool>({true, true}));
}

// ---------------------------------------------------------------- server choice and retry

namespace {
// This fixture is Requests with three separate peers, one per server port, so each try shows which
// server it reached; repeatStop points at stopAction, so a repeat of action 2 runs it again and
// counts the run.
struct Retry : Requests {
    LinePeer server2, server3;
    int runs = 0;
    void SetUp() override {
        Requests::SetUp();
        form->serverPorts = {peer.port(), server2.port(), server3.port()};
        form->repeatStop = [this] { stopAction(); };
    }
    // What the Stop action does around its account check.
    void stopAction() {
        // Action 2 is marked as the one to repeat, and the retry timer is armed only when the
        // check failed with the busy mark set; a plain refusal does not retry.
        ++runs;
        form->pokusanaakcija = 2;
        if (!form->mycheckrepuser() && form->serverzauzet) form->timerponovo->start();
    }
    // Fires the retry timer for as long as it is armed (no waiting on the clock).
    void fireWhileArmed() {
        // The timer's handler is called directly while the timer is active, and the cap of ten
        // stops a loop that never disarms.
        for (int guard = 0; guard < 10 && form->timerponovo->isActive(); ++guard) form->timerponovoTimer();
    }
    QStringList retryLines() const { return log().filter("Pokusavam"); }
};
}  // namespace

TEST_F(Retry, RadioButtonsChooseThePort) {
    form->RadioButton6->click();
    EXPECT_EQ(form->IdTCPClient1.port, server3.port());
    form->RadioButton5->click();
    EXPECT_EQ(form->IdTCPClient1.port, server2.port());
    form->RadioButton4->click();
    EXPECT_EQ(form->IdTCPClient1.port, peer.port());
    EXPECT_EQ(TZTReplicationForm().IdTCPClient1.port, 2432);  // every start begins on "Server 1"
}

TEST_F(Retry, BusyFourTimesRunsTheActionFourTimesThenGivesUp) {
    for (LinePeer *p : {&peer, &server2, &server3}) p->setFallback(LinePeer::answer(3, "SS\r\n"));
    // Starting from server 2 makes the rotation 2, 3, 1, 2.
    form->RadioButton5->click();
    stopAction();
    fireWhileArmed();
    // There are four runs, the first plus retries on servers 3, 1 and 2, and the count reaches 4;
    // the timer then fires once more, sees four and only resets the count, so no fifth run or
    // retry line follows.
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(form->pokusaja, 0);
    EXPECT_FALSE(form->timerponovo->isActive());
    EXPECT_EQ(retryLines(), QStringList({"Pokusavam ponovo na serveru: 3 ... ", "Pokusavam ponovo na serveru: 1 ... ",
                                         "Pokusavam ponovo na serveru: 2 ... "}));
    // the chosen server twice, the others once; the port stays where the last try left it
    ASSERT_TRUE(server2.waitConnections(2));
    ASSERT_TRUE(server3.waitConnections(1));
    ASSERT_TRUE(peer.waitConnections(1));
    EXPECT_EQ(server2.connections(), 2);
    EXPECT_EQ(server3.connections(), 1);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(form->IdTCPClient1.port, server2.port());
    EXPECT_TRUE(form->RadioButton5->isChecked());
}

TEST_F(Retry, BusyThreeTimesThenOkStopsRetrying) {
    openLocalDb({"100", "x", 9});
    // Servers 1, 2 and 3 each answer busy once, then server 1 answers OK from its second script,
    // so the runs go to servers 1, 2, 3 and 1.
    peer.add(LinePeer::answer(3, "SS\r\n"));
    server2.add(LinePeer::answer(3, "SS\r\n"));
    server3.add(LinePeer::answer(3, "SS\r\n"));
    peer.add(LinePeer::answer(3, "OK\r\n"));
    stopAction();
    fireWhileArmed();
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(form->pokusaja, 0);
    EXPECT_FALSE(form->serverzauzet);
    EXPECT_FALSE(form->timerponovo->isActive());
    // The rotation ends back on server 1, and its radio button follows the port.
    EXPECT_TRUE(form->RadioButton4->isChecked());
    EXPECT_EQ(log().last(), QString::fromUtf8("# Korisničko ime/lozinka potvrđena."));
}

TEST_F(Retry, TheTimerRepeatsTheNamedActionOnly) {
    int exchange = 0, rules = 0;
    form->repeatExchange = [&] { ++exchange; };
    form->repeatRules = [&] { ++rules; };
    const struct {
        int action, exchange, rules, stop;
    } cases[] = {{1, 1, 0, 0}, {3, 0, 1, 0}, {2, 0, 0, 1}, {0, 0, 0, 0}, {7, 0, 0, 0}};
    for (const auto &k : cases) {
        exchange = rules = runs = 0;
        form->pokusanaakcija = k.action;
        form->pokusaja = 1;
        // repeatStop is replaced inside the loop so this case counts only in runs and never calls
        // stopAction.
        form->repeatStop = [&] { ++runs; };
        form->timerponovo->start();
        form->timerponovoTimer();
        EXPECT_FALSE(form->timerponovo->isActive());
        EXPECT_EQ(exchange, k.exchange) << k.action;
        EXPECT_EQ(rules, k.rules) << k.action;
        EXPECT_EQ(runs, k.stop) << k.action;
    }
    // a busy count of four or more only resets it
    form->pokusaja = 5;
    form->pokusanaakcija = 1;
    const quint16 port = form->IdTCPClient1.port;
    form->Memo1->clear();
    // With the count at 5 the handler only resets it: no action runs, the port stays and no retry
    // line is written.
    form->timerponovoTimer();
    EXPECT_EQ(form->pokusaja, 0);
    EXPECT_EQ(exchange, 0);
    EXPECT_EQ(form->IdTCPClient1.port, port);
    EXPECT_TRUE(retryLines().isEmpty());
}

// A Stop or rules action due again while another action holds the window would be
// refused with "Sačekajte ..." and never come back: it waits for its turn instead,
// on the same server, its try not counted.
TEST_F(Retry, ARepeatDueWhileAnotherActionRunsWaitsForItsTurn) {
    int rules = 0;
    form->repeatRules = [&] { ++rules; };
    for (const int action : {2, 3}) {
        SCOPED_TRACE(action);
        runs = rules = 0;
        form->pokusanaakcija = action;
        form->pokusaja = 1;
        form->repeatStop = [&] { ++runs; };
        const quint16 port = form->IdTCPClient1.port;
        {
            // While this scope holds actionMark the repeat cannot start, so the timer stays armed
            // and neither the port nor the count changes.
            zt::ActionScope other(form->actionMark, QStringLiteral("sinhronizacija"), nullptr);
            form->timerponovo->start();
            form->timerponovoTimer();
            EXPECT_TRUE(form->timerponovo->isActive());
            EXPECT_EQ(runs + rules, 0);
            EXPECT_EQ(form->IdTCPClient1.port, port);
            EXPECT_EQ(form->pokusaja, 1);
        }
        form->timerponovoTimer();  // the mark is free: now it runs, on the next server
        // Action 2 runs the stop once and action 3 runs the rules once.
        EXPECT_EQ(action == 2 ? runs : rules, 1);
        EXPECT_NE(form->IdTCPClient1.port, port);
    }
}
