// Actions that end in failure say so: their result, their last log line. Against a
// scripted server, so that each answer (or silence) comes exactly when it should.
#include "core/buildconfig.h"
#include "capture/initial.h"
#include "db/setup_fixture.h"
#include "line_peer.h"
#include "setup/rulesaction.h"

#include <QDate>
#include <QToolButton>
#include <thread>

using namespace setuptest;
using zt::test::LinePeer;
using zt::test::PeerConn;

namespace {

// The window on the private database, with all three server ports pointing at one scripted peer;
// the 300 ms read limit keeps the silent cases short.
struct Honest : SetupDb {
    LinePeer peer;
    void SetUp() override {
        SetupDb::SetUp();
        createCatalog();
        ASSERT_TRUE(form->MyConnection1.open());
        form->runSessionStatements();
        form->ComboBox1->addItem(kDb);
        form->ComboBox1->setCurrentIndex(0);
        form->Edit1->setText("rep1");
        form->Edit2->setText("secret");
        form->Edit7->setText("55");
        form->Edit4->setText("zt1");
        form->Edit3->setText("pw1");
        form->Edit6->setText("opp12009");
        form->serverPorts = {peer.port(), peer.port(), peer.port()};
        form->RadioButton4Click();
        form->requestReadTimeoutMs = 300;
    }
    // Counts the rows in ztreplication.tbl_clients, which shows whether an action registered a
    // client.
    qlonglong clients() {
        return admin->query("select count(*) from ztreplication.tbl_clients").toLongLong(0, 0);
    }
};

// "updatetbltables": its seven lines and the rules, then `reply` after `delayMs`
// (nothing at all when empty); the connection stays open until the client closes.
LinePeer::Script rulesAnswer(int delayMs, const QByteArray &reply) {
    // Of the seven header lines, the sixth (index 5) holds the byte length of the rules body; that
    // body is read in full before the delay, so a reply never arrives before the whole request.
    return [delayMs, reply](PeerConn &c) {
        QByteArray length;
        for (int i = 0; i < 7; ++i) {
            const QByteArray line = c.readLine();
            if (i == 5) length = line.trimmed();
        }
        c.readBytes(length.toInt());
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        if (!reply.isEmpty()) c.send(reply);
    };
}

}  // namespace

TEST_F(Honest, ADatabaseNameThatIsNoEntryIsRefusedBeforeAnything) {
    // The admin word is replaced for this test, and Restore's destructor puts it back even when an
    // assertion returns early.
    const QString savedWord = zt::buildConfig().adminWord;
    zt::buildConfig().adminWord = QStringLiteral("kfzp");
    struct Restore {
        QString w;
        ~Restore() { zt::buildConfig().adminWord = w; }
    } restore{savedWord};
    // A valid access code for today is entered, so any refusal can only come from the database
    // name.
    form->Edit9->setText(zt::capture::adminAccessCode(QStringLiteral("kfzp"), QDate::currentDate()));
    const QString refused = QString::fromUtf8("Baza oppnema2024 nije na spisku lokalnih baza. Izaberite lokalnu bazu !");
    const struct {
        const char *action;
        std::function<zt::ActionResult()> run;
    } cases[] = {
        {"Start", [&] { return form->button1Click(form->button1); }},
        {"Stop", [&] { return form->button2Click(form->button2); }},
        {"rules", [&] { return form->Button7Click(form->Button7); }},
        {"rules repeated by the retry timer", [&] { return form->Button7Click(nullptr); }},
        {"initial send", [&] { return form->Button9Click(form->Button9); }},
        {"single-table send", [&] { return form->Button11Click(form->Button11); }},
        {"initial receive", [&] { return form->Button10Click(form->Button10); }},
    };
    // The typed name is not one of the box's items, so mychosendatabase() is empty, and every
    // action must stop on that.
    form->ComboBox1->setEditText("oppnema2024");
    ASSERT_TRUE(form->mychosendatabase().isEmpty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        // The log is cleared, so a found refusal line belongs to this action alone.
        form->Memo1->clear();
        const zt::ActionResult r = c.run();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.failure, refused);
        EXPECT_TRUE(log().split('\n').contains(refused)) << log().toStdString();
    }
    // Refused before anything: no question asked, no connection made to the peer, no client row
    // written.
    EXPECT_TRUE(prompts.questions.isEmpty()) << prompts.questions.join('\n').toStdString();
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(clients(), 0);
    // an empty box is refused the same way
    form->ComboBox1->setEditText("");
    const zt::ActionResult empty = form->button2Click(form->button2);
    EXPECT_EQ(empty.failure, QString::fromUtf8("Izaberite lokalnu bazu !"));
}

TEST_F(Honest, RulesTheServerNeverConfirmsFailTheAction) {
    const struct {
        const char *name;
        int delayMs;
        QByteArray reply;
        bool ok;
        QString line;
    } cases[] = {
        // no answer within five read time-outs: not accepted
        {"silence", 0, {}, false, QString::fromUtf8("Server nije potvrdio upis pravila sinhronizacije (nema odgovora) !")},
        // an answer after two time-outs is still read (the hub may take 120 s)
        {"late OK", 700, "OK\r\n", true, QString::fromUtf8("Pravila sinhronizacije upisana uspešno.")},
        {"ERR", 0, "ERR\r\n", false, QString::fromUtf8("Greška prilikom upisa pravila sinhronizacije !")},
    };
    // The peer counts connections across all cases, so the total grows by four per case: three
    // account requests and the rules request.
    int connections = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The three requests before the rules, of three, four and five lines, are each answered
        // OK.
        peer.add(LinePeer::answer(3, "OK\r\n"));
        peer.add(LinePeer::answer(4, "OK\r\n"));
        peer.add(LinePeer::answer(5, "OK\r\n"));
        peer.add(rulesAnswer(c.delayMs, c.reply));
        form->Memo1->clear();
        form->iserror = false;
        const zt::ActionResult r = form->Button7Click(form->Button7);
        connections += 4;
        ASSERT_TRUE(peer.waitConnections(connections));
        // The last connection of each case must carry the rules request.
        EXPECT_EQ(peer.received().value(connections - 1).left(16), "updatetbltables\r");
        EXPECT_EQ(r.ok, c.ok) << log().toStdString();
        EXPECT_EQ(form->iserror, !c.ok);
        // Timer2 runs only after the server has confirmed the rules.
        EXPECT_EQ(form->Timer2->isActive(), c.ok);
        const QStringList lines = log().split('\n');
        if (c.ok) {
            EXPECT_EQ(lines.last(), c.line);
        } else {
            EXPECT_EQ(r.failure, c.line);
            // A failure ends the log with the case's own line followed by the shared rules-failed
            // line.
            EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({c.line, zt::setup::kRulesFailedLine}));
        }
    }
}
