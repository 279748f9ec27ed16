// The wake-up listener over real TCP on loopback, driving the window's guarded
// start: which lines start a cycle, and hostile peers that must leave it working.
#include "app/mainunit.h"
#include "line_peer.h"
#include "sync/commandline.h"
#include "sync/wakelistener.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zt;

namespace {

const QString kMarker = QStringLiteral("marker");
const QString kCycleLog = QStringLiteral("Nema baza za replikaciju !");

int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer closed the connection within `ms` (reads and drops what comes).
bool closedByPeer(int fd, int ms) {
    QElapsedTimer t;
    t.start();
    char buf[256];
    while (t.elapsed() < ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

struct WakeListenerTest : ::testing::Test {
    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    std::unique_ptr<TZTReplicationForm> form;
    quint16 port = 0;

    void SetUp() override {
        setProcessCommandLine(QStringLiteral("/opt/zt/ztreplication"));
        form = std::make_unique<TZTReplicationForm>();
        form->Timer14->stop();
        ::close(test::bindFreePort(false, port));
        form->IdTCPServer1.address = QStringLiteral("127.0.0.1");
        form->IdTCPServer1.port = port;
        form->IdTCPServer1.limits.maxConnections = 4;
        form->IdTCPServer1.limits.idleTimeoutMs = 500;
        form->mystartlistener();
        ASSERT_TRUE(form->IdTCPServer1.listening()) << form->Memo1->toPlainText().toStdString();
    }
    void TearDown() override {
        form.reset();
        setProcessCommandLine(QString());
    }

    // Sends `bytes` on a new connection and closes it; true when a cycle ran.
    bool send(const QByteArray &bytes) {
        form->Memo1->setPlainText(kMarker);
        const int ended = form->IdTCPServer1.endedConnections();
        const int fd = connectTo(port);
        EXPECT_GE(fd, 0);
        ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        ::close(fd);
        // the listener has read the connection to its end; then its requests are queued
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000 && form->IdTCPServer1.endedConnections() == ended) QThread::msleep(5);
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return form->Memo1->toPlainText() == kCycleLog;
    }
};

}  // namespace

TEST(WakeLineReader, OnlyTheExactWordOnALineCounts) {
    struct Case { QByteArray bytes; int wakes; } cases[] = {
        {"dosyncnow\r\n", 1},       {"dosyncnow\n", 1},        {"DOSYNCNOW\r\n", 0},
        {" dosyncnow\r\n", 0},      {"dosyncnow now\r\n", 0},  {"dosyncnow", 0},
        {"x\r\ndosyncnow\r\ndosyncnow\n", 2},                 {"dosync\r\r\n", 0},
        {"dosyncnow\r", 0},         {QByteArray(64, 'a') + "\n", 0},
        {QByteArray(65, 'a') + "\n", -1}, {QByteArray(66, 'a'), -1},
    };
    for (const Case &c : cases) {
        WakeLineReader r(64);
        EXPECT_EQ(r.feed(c.bytes.constData(), c.bytes.size()), c.wakes) << c.bytes.constData();
    }
    WakeLineReader split(64);  // a word that comes in pieces
    EXPECT_EQ(split.feed("dosy", 4), 0);
    EXPECT_EQ(split.feed("ncnow\r", 6), 0);
    EXPECT_EQ(split.feed("\n", 1), 1);
}

TEST_F(WakeListenerTest, DosyncnowStartsACycleOnlyWhileIdle) {
    struct Case { QByteArray bytes; bool cycle; } cases[] = {
        {"dosyncnow\r\n", true},   {"dosyncnow\n", true},        {"DOSYNCNOW\r\n", false},
        {" dosyncnow\r\n", false}, {"dosyncnow now\r\n", false}, {"hello\r\ndosyncnow\r\n", true},
        {"dosyncnow\r\ndosyncnow\r\n", true},
    };
    for (const Case &c : cases) EXPECT_EQ(send(c.bytes), c.cycle) << c.bytes.constData();

    // a cycle runs: Timer2 off, or the running mark set while a handler switched it on
    form->Timer2->stop();
    EXPECT_FALSE(send("dosyncnow\r\n"));
    form->Timer2->start();
    form->mycyclerunning = true;
    EXPECT_FALSE(send("dosyncnow\r\n"));
    form->mycyclerunning = false;
    EXPECT_TRUE(send("dosyncnow\r\n"));
    EXPECT_TRUE(form->Timer2->isActive());
}

TEST_F(WakeListenerTest, HostilePeersLeaveTheWindowWorking) {
    // an over-long line closes its connection
    const int longLine = connectTo(port);
    const QByteArray junk(4096, 'a');
    ::send(longLine, junk.constData(), size_t(junk.size()), MSG_NOSIGNAL);
    EXPECT_TRUE(closedByPeer(longLine, 2000));
    ::close(longLine);

    // connections over the cap are closed at once, idle ones after the time-out
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(connectTo(port));
    QThread::msleep(100);
    const int extra = connectTo(port);
    EXPECT_TRUE(closedByPeer(extra, 400));
    ::close(extra);
    for (int fd : idle) {
        EXPECT_TRUE(closedByPeer(fd, 3000));
        ::close(fd);
    }
    EXPECT_TRUE(send("dosyncnow\r\n"));
}

TEST_F(WakeListenerTest, APortInUseIsLoggedOnceAndTheProgramGoesOn) {
    auto second = std::make_unique<TZTReplicationForm>();
    second->Timer14->stop();
    second->IdTCPServer1.address = QStringLiteral("127.0.0.1");
    second->IdTCPServer1.port = port;  // held by the first window
    second->Memo1->clear();
    second->mystartlistener();
    EXPECT_FALSE(second->IdTCPServer1.listening());
    const QStringList lines = second->Memo1->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("Port " + QString::number(port) + " za zahteve za sinhronizaciju nije dostupan"));
    second->Memo1->clear();
    second->but4Click();
    EXPECT_EQ(second->Memo1->toPlainText(), kCycleLog);
}
