// The site's connection is kept from cycle to cycle. When its MariaDB is killed and
// started again (or is still down), the next cycle must reconnect rather than fail
// on the dead handle forever.
#include "core/reopen.h"
#include "private_server.h"

#include <gtest/gtest.h>

using namespace zt;

TEST(Reopen, AKeptConnectionWorksAgainOnceItsServerIsBack) {
    test::PrivateServer server(QStringLiteral(ZT_BINARY_DIR "/reopen-db"), 7);
    ASSERT_TRUE(server.portKnown()) << "ZT_TEST_PORT_BASE is not set";
    ASSERT_EQ(server.start(), QString());
    Connection db;
    db.params() = server.params();
    ASSERT_TRUE(openOrReopen(db)) << db.lastErrorText().toStdString();
    db.exec(QStringLiteral("set @kept = 1"));

    struct Case {
        const char *name;
        bool startedAgain;
    };
    for (const Case c : {Case{"killed and started again", true}, Case{"killed, then started a cycle later", false}}) {
        SCOPED_TRACE(c.name);
        server.killAndWait();
        // the handle is still there, and dead
        EXPECT_THROW(db.query(QStringLiteral("select 1")), DbError);
        if (!c.startedAgain) {
            EXPECT_FALSE(openOrReopen(db));
            EXPECT_NE(db.lastErrorCode(), 0u);
        }
        ASSERT_EQ(server.start(), QString());
        ASSERT_TRUE(openOrReopen(db)) << db.lastErrorText().toStdString();
        EXPECT_EQ(db.query(QStringLiteral("select 1")).toLongLong(0, 0), 1);
        // a new session: what the old one had set is gone, as the caller expects
        EXPECT_TRUE(db.query(QStringLiteral("select @kept")).isNull(0, 0));
        // an answering server is left as it is
        db.exec(QStringLiteral("set @kept = 2"));
        ASSERT_TRUE(openOrReopen(db));
        EXPECT_EQ(db.query(QStringLiteral("select @kept")).toLongLong(0, 0), 2);
        db.exec(QStringLiteral("set @kept = 1"));
    }
}
