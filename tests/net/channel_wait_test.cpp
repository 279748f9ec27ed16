// Waits of a request connection: events processed in slices with a busy mark, and
// streamed replies given up after three silent reads in a row.
#include "line_peer.h"
#include "link/channel.h"
#include "link/replystream.h"

#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace zt::link;
using zt::test::LinePeer;
using zt::test::PeerConn;

namespace {
Route direct(quint16 port) {
    Route r;
    r.host = "127.0.0.1";
    r.port = port;
    return r;
}

// pumps counts event-processing calls, depth tracks how many busy marks are open, maxDepth records
// the deepest nesting, and each wait slice lasts 20 ms.
struct CountingHooks {
    int pumps = 0, depth = 0, maxDepth = 0, marks = 0;
    WaitHooks hooks() {
        WaitHooks h;
        h.pump = [this] { ++pumps; };
        h.busy = [this](bool waiting) {
            depth += waiting ? 1 : -1;
            maxDepth = std::max(maxDepth, depth);
            ++marks;
        };
        h.sliceMs = 20;
        return h;
    }
};
}  // namespace

TEST(ChannelWait, AReadWaitsInSlicesThatProcessEvents) {
    LinePeer peer;
    peer.add([](PeerConn &c) {
        // The 300 ms pause before the reply leaves room for several 20 ms slices.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.sendLine("OK");
        c.drain(2000);
    });
    CountingHooks count;
    Session s(direct(peer.port()), 5000);
    s.setWaitHooks(count.hooks());
    ASSERT_TRUE(s.connect());
    EXPECT_EQ(s.readLine(), "OK");
    // At least 5 slices processed events during the 300 ms wait.
    EXPECT_GE(count.pumps, 5);
    EXPECT_EQ(count.depth, 0);  // the busy mark ends with every wait
    // Only one mark is open at a time, so waits are not nested.
    EXPECT_EQ(count.maxDepth, 1);
    EXPECT_GT(count.marks, 0);
}

TEST(ChannelWait, AProxyThatNeverAnswersStillLetsEventsThrough) {
    LinePeer silentProxy;
    silentProxy.add([](PeerConn &c) { c.drain(5000); });
    // The target port is never reached, because the connect goes to a proxy that accepts and then
    // says nothing.
    Route r = direct(1);
    r.proxy = ProxyKind::Socks5;
    r.proxyHost = "127.0.0.1";
    r.proxyPort = silentProxy.port();
    CountingHooks count;
    Session s(r, 5000, 1500);
    s.setWaitHooks(count.hooks());
    EXPECT_FALSE(s.connect());
    // The failed connect still processed events and closed its busy mark.
    EXPECT_GT(count.pumps, 0);
    EXPECT_EQ(count.depth, 0);
}

TEST(ChannelWait, StreamedRepliesAreGivenUpAfterThreeSilentReads) {
    auto silentAfterOneLine = [](PeerConn &c) {
        c.readLine();
        c.sendLine("first");
        c.drain(5000);
    };
    {
        LinePeer peer;
        peer.add(silentAfterOneLine);
        // The read time-out is 100 ms.
        Session s(direct(peer.port()), 100);
        ASSERT_TRUE(s.connect());
        s.writeLine("sinhronizuj");
        QStringList logged;
        SyncStreamHandlers h;
        h.log = [&](const QString &l) { logged << l; };
        EXPECT_FALSE(readSyncStream(s, h));
        // The first two silent reads log empty lines; the third ends the stream, logs
        // kServerSilentLine, returns false and drops the connection.
        EXPECT_EQ(logged, QStringList({"first", "", "", kServerSilentLine}));
        EXPECT_FALSE(s.connected());
    }
    {
        LinePeer peer;
        peer.add(silentAfterOneLine);
        Session s(direct(peer.port()), 100);
        ASSERT_TRUE(s.connect());
        s.writeLine("getmyfilenames");
        QStringList lines, logged;
        EXPECT_FALSE(readLinesToHashes(
            s, [&](const QString &l) { lines << l; }, [&](const QString &l) { logged << l; }));
        // The line reader hands the two empty lines to its callback and the silent line to the
        // log.
        EXPECT_EQ(lines, QStringList({"first", "", ""}));
        EXPECT_EQ(logged, QStringList({kServerSilentLine}));
        EXPECT_FALSE(s.connected());
    }
}
