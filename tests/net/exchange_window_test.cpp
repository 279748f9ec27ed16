// The window's exchange adapter: the flags it sets and the retry on the next
// server when the server is busy.
#include "app/mainunit.h"
#include "line_peer.h"
#include "testenv.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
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
