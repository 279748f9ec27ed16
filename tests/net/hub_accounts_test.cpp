// ztrephub as a separate process: account checks, database ids, busy mode, and many
// clients at once.
#include "hub_test_common.h"

#include <QSet>
#include <future>
#include <vector>

using namespace zt;
using namespace zt::test;

// Each request goes to hub port 1 over a fresh connection, and the hub must answer exactly one
// CRLF-ended line and then close.
TEST(HubAccounts, RepliesToAccountChecks) {
    auto hub = startHub(QStringLiteral("acc"));
    struct Case { QList<QByteArray> request; QString reply; };
    // A right password with a fourth field other than 7 answers XX, while a wrong password, an
    // unknown user or a fourth field such as 7x or 99999999999 answers ERR.
    const Case cases[] = {
        {{"checkconnection"}, "OK"},
        {{"checkreppuser", "rep1", "secret"}, "OK"},
        {{"checkreppuser", "rep1", "Secret"}, "ERR"},
        {{"checkreppuser", "nobody", "secret"}, "ERR"},
        {{"checkreppuser", "", ""}, "ERR"},
        {{"newcheckztliveuser", "zt1", "pw1", "7"}, "OK"},
        {{"newcheckztliveuser", "zt1", "pw1", "8"}, "XX"},
        {{"newcheckztliveuser", "zt1", "wrong", "7"}, "ERR"},
        {{"newcheckztliveuser", "zt1", "wrong", "8"}, "ERR"},   // wrong password wins over XX
        {{"newcheckztliveuser", "nobody", "pw1", "7"}, "ERR"},
        {{"newcheckztliveuser", "zt1", "pw1", "7x"}, "ERR"},
        {{"newcheckztliveuser", "zt1", "pw1", "99999999999"}, "ERR"},
    };
    for (const Case &c : cases) {
        const HubReply r = hubRequest(hub->port(1), c.request);
        EXPECT_TRUE(r.closed) << c.request.join(' ').constData();
        EXPECT_EQ(r.lines, QStringList{c.reply}) << c.request.join(' ').constData();
        EXPECT_TRUE(r.raw.endsWith("\r\n"));
    }
    // A new password replaces the old one; "-" reads it from standard input.
    ASSERT_EQ(hub->cli({"add-replication-account", "rep1", "-"}, "n3w pass\n"), 0);
    EXPECT_EQ(hubRequest(hub->port(), {"checkreppuser", "rep1", "secret"}).lines, QStringList{"ERR"});
    EXPECT_EQ(hubRequest(hub->port(), {"checkreppuser", "rep1", "n3w pass"}).lines, QStringList{"OK"});
    // Outside ASCII the client sends '?', so that is what the account keeps.
    ASSERT_EQ(hub->cli({"add-dovozo-account", "zt1", QString::fromUtf8("šifra")}), 0);
    // The account now accepts ?ifra, which is what the client sends in place of šifra.
    EXPECT_EQ(hubRequest(hub->port(), {"newcheckztliveuser", "zt1", "?ifra", "7"}).lines, QStringList{"OK"});
    // Passwords are stored as hashes and never logged.
    auto db = connectTestDb(hub->catalogDb());
    const DbResult h = db->query(QStringLiteral("SELECT pwhash FROM replication_accounts"));
    // Only rep1 is in replication_accounts, and its stored value carries the argon2id prefix
    // instead of the password.
    ASSERT_EQ(h.rowCount(), 1);
    EXPECT_TRUE(h.text(0, 0).startsWith(QStringLiteral("$argon2id$")));
    EXPECT_FALSE(hub->logText().contains(QStringLiteral("secret")));
    EXPECT_FALSE(hub->logText().contains(QStringLiteral("pw1")));
    // The log names the request and the account id, but no password.
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("checkreppuser replicationid=rep1")));
}

TEST(HubAccounts, DatabaseIdsAreNeverReusedAcrossRestarts) {
    auto hub = startHub(QStringLiteral("ids"));
    QList<qlonglong> ids;
    auto take = [&] {
        // Each createdatabaseid reply is two lines, the new id and then OK.
        const HubReply r = hubRequest(hub->port(2), {"createdatabaseid"});
        ASSERT_EQ(r.lines.size(), 2);
        EXPECT_EQ(r.lines[1], "OK");
        bool ok = false;
        ids << r.lines[0].toLongLong(&ok);
        EXPECT_TRUE(ok) << r.lines[0].toStdString();
    };
    take();
    take();
    hub->stop();
    ASSERT_TRUE(hub->start());
    take();
    // Ids taken after a restart must still rise, so the hub cannot keep its counter in process
    // memory alone.
    ASSERT_EQ(ids.size(), 3);
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_LT(ids[1], ids[2]);
    EXPECT_GT(ids[0], 0);
}

TEST(HubAccounts, BusyHubAnswersSS) {
    {
        auto hub = startHub(QStringLiteral("busyf"), {{"server/busy", "true"}});
        // Busy mode answers SS to account checks, while the connection check still gets OK.
        EXPECT_EQ(hubRequest(hub->port(), {"checkreppuser", "rep1", "secret"}).lines, QStringList{"SS"});
        EXPECT_EQ(hubRequest(hub->port(), {"checkconnection"}).lines, QStringList{"OK"});
    }
    // More requests open than the threshold: busy until the other one ends.
    auto hub = startHub(QStringLiteral("busyt"), {{"limits/busy_threshold", "1"}});
    // With busy_threshold set to 1, one idle open connection is enough to make the next account
    // check busy.
    const int idle = openIdleConnection(hub->port());
    ASSERT_GE(idle, 0);
    EXPECT_EQ(hubRequest(hub->port(), {"checkreppuser", "rep1", "secret"}).lines, QStringList{"SS"});
    closeConnection(idle);
    // Once the idle connection is closed, the account check must get OK again.
    EXPECT_EQ(replyAfterCloses(hub->port(), {"checkreppuser", "rep1", "secret"}, {"OK"}), QStringList{"OK"});
}

TEST(HubAccounts, ManyClientsAtOnce) {
    // Both limits are raised to 100, so that neither the idle connections nor the 40 clients draw
    // a busy answer.
    auto hub = startHub(QStringLiteral("conc"), {{"limits/max_connections", "100"}, {"limits/busy_threshold", "100"}});
    // Idle connections hold threads but block nobody.
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(openIdleConnection(hub->port(i % 3)));
    std::vector<std::future<HubReply>> replies;
    // Each client from an address of its own, as sites are.
    for (int i = 0; i < 40; ++i) {
        const quint16 port = hub->port(i % 3);
        const QByteArray source = "127.0.2." + QByteArray::number(10 + i);
        // Every fourth of the 40 clients, 10 in all, checks the account, and the other 30 ask for
        // a database id.
        if (i % 4 == 0)
            replies.push_back(std::async(std::launch::async, [port, source] {
                return hubRequestFrom(source.constData(), port, {"checkreppuser", "rep1", "secret"});
            }));
        else
            replies.push_back(std::async(std::launch::async, [port, source] {
                return hubRequestFrom(source.constData(), port, {"createdatabaseid"});
            }));
    }
    QSet<QString> ids;
    int checks = 0;
    for (auto &f : replies) {
        const HubReply r = f.get();
        // A one-line reply comes from an account check and a two-line reply from an id request.
        if (r.lines.size() == 1) {
            EXPECT_EQ(r.lines[0], "OK");
            ++checks;
        } else {
            ASSERT_EQ(r.lines.size(), 2);
            EXPECT_EQ(r.lines[1], "OK");
            ids.insert(r.lines[0]);
        }
    }
    EXPECT_EQ(checks, 10);
    // The 30 ids handed out to concurrent clients must all differ.
    EXPECT_EQ(ids.size(), 30);   // every id distinct
    for (int fd : idle) closeConnection(fd);
}
