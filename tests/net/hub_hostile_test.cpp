// ztrephub under malformed and hostile requests: it answers or closes, logs, and
// stays up.
#include "hub_test_common.h"

using namespace zt;
using namespace zt::test;

TEST(HubHostile, MalformedRequestsAreAnsweredOrClosed) {
    auto hub = startHub(QStringLiteral("hostile"),
                        {{"limits/read_timeout_ms", "500"}, {"limits/max_line_bytes", "1024"}});
    struct Case { const char *name; QByteArray raw; QStringList reply; };
    const Case cases[] = {
        {"unknown command", "dajmisve\r\n", {"ERR"}},
        {"empty command", "\r\n", {"ERR"}},
        {"command in upper case", "CHECKCONNECTION\r\n", {"ERR"}},
        {"bare LF", "checkconnection\n", {"OK"}},
        {"binary garbage", QByteArray("\x00\xff\xfe\x01\r\n", 6), {"ERR"}},
        {"overlong line", QByteArray(5000, 'a'), {}},
        {"overlong argument", "checkreppuser\r\n" + QByteArray(5000, 'b') + "\r\n", {"ERR"}},
        {"missing lines", "checkreppuser\r\nrep1\r\n", {"ERR"}},
        {"nothing at all", "", {}},
        {"id with a quote", "newcheckztliveuser\r\nzt1' OR '1'='1\r\npw1\r\n7\r\n", {"ERR"}},
        {"password with a quote", "checkreppuser\r\nrep1\r\n' OR '1'='1\r\n", {"ERR"}},
        {"createdatabaseid with NUL", QByteArray("createdatabaseid\0\r\n", 19), {"ERR"}},
    };
    for (const Case &c : cases) {
        const HubReply r = hubRequest(hub->port(), {}, c.raw);
        EXPECT_TRUE(r.closed) << c.name;
        EXPECT_EQ(r.lines, c.reply) << c.name;
    }
    // Each request logged once, the hub still up.
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("unknown command")));
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("line too long")));
    EXPECT_EQ(hubRequest(hub->port(), {"checkconnection"}).lines, QStringList{"OK"});
}

TEST(HubHostile, ConnectionCapClosesExtraConnections) {
    auto hub = startHub(QStringLiteral("cap"), {{"limits/max_connections", "3"}});
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(openIdleConnection(hub->port()));
    const HubReply refused = hubRequest(hub->port(), {"checkconnection"});
    EXPECT_TRUE(refused.closed);
    EXPECT_TRUE(refused.lines.isEmpty());
    for (int fd : idle) closeConnection(fd);
    EXPECT_EQ(replyAfterCloses(hub->port(), {"checkconnection"}, {"OK"}), QStringList{"OK"});
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("refused: 3 connections open")));
}
