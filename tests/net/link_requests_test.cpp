// The account and status requests on an action context, without a window: the
// outcome each answer gives and the lines sent from the context's values.
#include "action_fixture.h"
#include "line_peer.h"
#include "link/requests.h"
#include "testenv.h"

#include <unistd.h>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::link;
using zt::test::LinePeer;

namespace {

// Every request opens a new Session to the peer's port, so each request is one connection and uses
// up one queued script. The values set here are what the requests send as their lines.
struct ContextRequests : ::testing::Test {
    test::TempAppEnv env;
    LinePeer peer;
    test::TestAction action;

    void SetUp() override {
        action.values.replicationId = "100";
        action.values.replicationPass = "tajna";
        action.values.dovozoId = "55";
        action.values.dovozoPass = "dp";
        action.values.databaseId = "9";
        action.values.database = "opp0012024";
        action.openRequest = [this](Command c) {
            Route route;
            route.host = "127.0.0.1";
            route.port = peer.port();
            auto s = std::make_unique<Session>(route, commandSpec(c).readTimeoutMs, 3000);
            s->connect();
            return s;
        };
    }
};

}  // namespace

TEST_F(ContextRequests, AnswersGiveTheirOutcomes) {
    struct Case {
        const char *what;
        RequestOutcome (*request)(const ActionContext &);
        int lines;
        QByteArray reply;
        RequestOutcome outcome;
    };
    const Case cases[] = {
        {"live ok", checkLiveUser, 4, "OK\r\n", RequestOutcome::Ok},
        {"live XX", checkLiveUser, 4, "XX\r\n", RequestOutcome::Forbidden},
        {"live wrong", checkLiveUser, 4, "ERR\r\n", RequestOutcome::Refused},
        {"account busy", checkReplicationUser, 3, "SS\r\n", RequestOutcome::Busy},
        {"account wrong", checkReplicationUser, 3, "NO\r\n", RequestOutcome::Refused},
        {"stop ok", stopServerStatus, 5, "OK\r\n", RequestOutcome::Ok},
        {"delete failed", deleteServerTables, 5, "NE\r\n", RequestOutcome::Refused},
    };
    // Scripts are taken in the order they were added, one per connection, so the script of each
    // case serves that case's request.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        peer.add(LinePeer::answer(k.lines, k.reply));
        EXPECT_EQ(k.request(action.context()), k.outcome);
    }
    // the status requests name the context's database, whatever a window shows
    ASSERT_TRUE(peer.waitConnections(7));
    // Entry 5 is the sixth connection, the "stop ok" case. Its five lines are the command, then
    // dovozoId 55, replicationId 100, databaseId 9 and the database name, which is exactly the
    // five lines its script reads.
    EXPECT_EQ(peer.received().value(5), QByteArray("stopstatus\r\n55\r\n100\r\n9\r\nopp0012024\r\n"));
}

// A port that is bound but not listening refuses connections, so both requests report NoConnection
// and no id is returned. With no opener at all, checkLiveUser fails the same way. All three
// failures log the same line, and the peer never sees a connection.
TEST_F(ContextRequests, NoServerOrNoOpenerIsNoConnection) {
    quint16 down = 0;
    const int fd = test::bindFreePort(false, down);
    RequestOpener toPeer = action.openRequest;
    action.openRequest = [&](Command c) {
        Route route;
        route.host = "127.0.0.1";
        route.port = down;
        auto s = std::make_unique<Session>(route, commandSpec(c).readTimeoutMs, 3000);
        s->connect();
        return s;
    };
    EXPECT_EQ(stopServerStatus(action.context()), RequestOutcome::NoConnection);
    const DatabaseIdReply id = createDatabaseId(action.context());
    EXPECT_EQ(id.outcome, RequestOutcome::NoConnection);
    EXPECT_FALSE(id.id);
    ::close(fd);
    action.openRequest = nullptr;
    EXPECT_EQ(checkLiveUser(action.context()), RequestOutcome::NoConnection);
    EXPECT_EQ(action.lines.count(QString::fromUtf8("Greška prilikom povezivanja. Proverite vašu internet vezu !")), 3);
    EXPECT_EQ(peer.connections(), 0);
}
