// The window's requests wait without freezing it: timers fire and the busy cursor
// shows while the server is slow to answer.
#include "app/mainunit.h"
#include "line_peer.h"
#include "testenv.h"

#include <QGuiApplication>
#include <QTimer>
#include <thread>
#include <gtest/gtest.h>

using zt::test::LinePeer;
using zt::test::PeerConn;

TEST(WindowWait, ASlowReplyLetsTimersFireUnderABusyCursor) {
    zt::test::TempAppEnv env;
    zt::test::ScriptedPrompter prompts;
    LinePeer peer;
    peer.add([](PeerConn &c) {
        c.readLine();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        c.sendLine("OK");
        c.drain(2000);
    });
    TZTReplicationForm form;
    form.Timer14->stop();
    form.Timer2->stop();
    form.IdTCPClient1.host = "127.0.0.1";
    form.serverPorts = {peer.port(), peer.port(), peer.port()};
    form.RadioButton4Click();
    bool fired = false, busyCursor = false;
    QTimer::singleShot(100, &form, [&] {
        fired = true;
        busyCursor = QGuiApplication::overrideCursor() != nullptr;
    });
    form.mycheckconnection(true, true);  // as "Proveri vezu" does
    EXPECT_TRUE(fired);
    EXPECT_TRUE(busyCursor);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(prompts.informed, QStringList({"Veza je u redu !"}));
}
