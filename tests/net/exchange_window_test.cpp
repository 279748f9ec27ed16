// The window's exchange adapter: the flags it sets, the retry on the next server
// when the server is busy, the state after an exchange cut short, the live pause.
#include "app/mainunit.h"
#include "db/setup_fixture.h"
#include "line_peer.h"
#include "testenv.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace zt;
using zt::test::LinePeer;

TEST(ExchangeWindow, BusyServerArmsTheRetryWhichRepeatsTheExchangeOnTheNextServer) {
    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    LinePeer server1, server2, server3;
    TZTReplicationForm form;
    form.Timer14->stop();
    form.Timer2->stop();
    form.IdTCPClient1.host = "127.0.0.1";
    form.serverPorts = {server1.port(), server2.port(), server3.port()};
    form.RadioButton4Click();
    form.requestConnectTimeoutMs = 3000;
    form.Edit7->setText("9");
    form.ComboBox1->addItem("opp0012024");
    form.ComboBox1->setCurrentIndex(0);
    form.logedin = true;

    server1.add(LinePeer::answer(1, "OK\r\n"));
    server1.add(LinePeer::answer(3, "SS\r\n"));
    form.mysyncexchange();
    EXPECT_FALSE(form.logedin);  // the next login runs in full
    EXPECT_EQ(form.pokusanaakcija, 1);
    EXPECT_TRUE(form.serverzauzet);
    EXPECT_EQ(form.pokusaja, 1);
    EXPECT_TRUE(form.timerponovo->isActive());

    server2.add(LinePeer::answer(1, "OK\r\n"));
    server2.add(LinePeer::answer(3, "ERR\r\n"));
    form.timerponovoTimer();
    ASSERT_TRUE(server2.waitConnections(2));
    EXPECT_FALSE(form.timerponovo->isActive());
    EXPECT_FALSE(form.serverzauzet);
    const QString log = form.Memo1->toPlainText();
    EXPECT_TRUE(log.contains("Pokusavam ponovo na serveru: 2 ... ")) << log.toStdString();
    EXPECT_EQ(server2.received().value(1).left(15), QByteArray("checkreppuser\r\n"));
}

namespace {
// The window on the private MariaDB with an empty catalog, its requests going to
// one scripted peer and its FTP to the private pure-ftpd.
struct ExchangeWindowDb : setuptest::SetupDb {
    LinePeer peer;
    void SetUp() override {
        SetupDb::SetUp();
        createCatalog();
        ASSERT_TRUE(form->MyConnection1.open());
        form->runSessionStatements();
        form->serverPorts = {peer.port(), peer.port(), peer.port()};
        form->RadioButton4Click();
        form->ComboBox1->addItem(setuptest::kDb);
        form->ComboBox1->setCurrentIndex(0);
        form->Edit1->setText("rep1");
        form->Edit2->setText("secret");
        form->Edit7->setText("7");
        form->Edit4->setText("zt1");
        form->Edit3->setText("pw1");
        form->Edit6->setText("opp12009");
        form->ftpSettings.host = "127.0.0.1";
        form->ftpSettings.port = quint16(qEnvironmentVariableIntValue("ZT_TEST_FTP_PORT"));
        form->ftpSettings.user = qEnvironmentVariable("ZT_TEST_FTP_USER");
        form->ftpSettings.password = qEnvironmentVariable("ZT_TEST_FTP_PASSWORD");
        form->ftpSettings.siteLogin = false;   // the shared account of the test server
    }
    // Connection and both accounts accepted, then "sinhronizuj" cut short.
    void closeInTheDialogue() {
        peer.add(LinePeer::answer(1, "OK\r\n"));
        peer.add(LinePeer::answer(3, "OK\r\n"));
        peer.add(LinePeer::answer(4, "OK\r\n"));
        peer.add([](zt::test::PeerConn &c) {
            for (int i = 0; i < 7; ++i) c.readLine();
            c.send("Početak\r\n");
            c.closeWrite();
        });
    }
};
}  // namespace

TEST_F(ExchangeWindowDb, AnExchangeCutShortLeavesTheStateOfAFailedOne) {
    struct Case {
        const char *where;
        std::function<void()> script;
        qint32 pokusajaAfter;  // 2 before: reset only once the account was accepted
    };
    const Case cases[] = {
        {"account check",
         [this] {
             peer.add(LinePeer::answer(1, "OK\r\n"));
             peer.add([](zt::test::PeerConn &c) {
                 for (int i = 0; i < 3; ++i) c.readLine();
                 c.closeWrite();
             });
         },
         2},
        {"synchronisation dialogue", [this] { closeInTheDialogue(); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        c.script();
        form->logedin = true;
        form->pokusanaakcija = 3;
        form->pokusaja = 2;
        form->serverzauzet = true;
        EXPECT_ANY_THROW(form->mysyncexchange());
        EXPECT_FALSE(form->logedin);
        EXPECT_EQ(form->pokusanaakcija, 1);
        EXPECT_EQ(form->pokusaja, c.pokusajaAfter);
        EXPECT_FALSE(form->serverzauzet);
        EXPECT_FALSE(form->timerponovo->isActive());
    }
}

TEST_F(ExchangeWindowDb, ThePauseBeforeTheSynchronisationRequestKeepsTheWindowAlive) {
    // an archive to upload: the pause follows an upload
    const QString name = QStringLiteral("DOVOZO_7_pauza_%1.ztz").arg(QCoreApplication::applicationPid());
    ASSERT_TRUE(QDir().mkpath(form->myworkfolder()) && QDir().mkpath(form->myarchivefolder()));
    QFile archive(form->myworkfolder() + name);
    ASSERT_TRUE(archive.open(QIODevice::WriteOnly));
    archive.write("arhiva");
    archive.close();
    closeInTheDialogue();
    // A timer that falls due inside the pause runs there, not at the next log line.
    const auto lastLine = [this] { return form->Memo1->document()->lastBlock().text(); };
    QString lineWhenDue;
    bool armed = false;
    QObject::connect(form->Memo1, &QPlainTextEdit::textChanged, form.get(), [&] {
        if (armed || lastLine() != QStringLiteral("Fajl poslat na server ...")) return;
        armed = true;
        QTimer::singleShot(300, form.get(), [&] { lineWhenDue = lastLine(); });
    });
    EXPECT_ANY_THROW(form->mysyncexchange());
    QFile::remove(qEnvironmentVariable("ZT_TEST_FTP_HOME") + QLatin1Char('/') + name);
    EXPECT_TRUE(armed) << log().toStdString();
    EXPECT_FALSE(lineWhenDue.isEmpty());
    EXPECT_NE(lineWhenDue.toStdString(), "Šaljem zahtev za sinhronizaciju ... ");
}
