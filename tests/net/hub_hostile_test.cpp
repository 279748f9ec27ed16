// ztrephub under malformed and hostile requests: it answers or closes, logs, and
// stays up.
#include "hub_test_common.h"

#include <QDeadlineTimer>
#include <poll.h>
#include <sys/socket.h>

using namespace zt;
using namespace zt::test;

// Each case sends its raw bytes as the whole request with no request lines of its own, and must
// end with the hub closing the socket. An empty expected reply means the hub writes nothing before
// it closes.
TEST(HubHostile, MalformedRequestsAreAnsweredOrClosed) {
    // The 500 ms read timeout bounds the wait in the "missing lines" and "nothing at all" cases.
    // The 5000-byte cases both overrun the 1024-byte line cap.
    auto hub = startHub(QStringLiteral("hostile"),
                        {{"limits/read_timeout_ms", "500"}, {"limits/max_line_bytes", "1024"}});
    // name labels each failure, raw is the exact byte sequence put on the wire, and reply is every
    // line expected before the close.
    struct Case { const char *name; QByteArray raw; QStringList reply; };
    // The cases show the rules the hub keeps. A bare LF ends a line as well as CRLF does. Commands
    // match in lower case only. An overlong line with no line end gets no answer at all, while an
    // overlong argument after a known command gets ERR. Quotes in an id or password do not log in.
    // The byte arrays with NULs pass explicit lengths, because construction from a plain C string
    // stops at the first NUL: 16 command bytes plus NUL plus CRLF gives 19.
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
    // All cases share one hub, so a case that brought it down would fail every case after it.
    for (const Case &c : cases) {
        const HubReply r = hubRequest(hub->port(), {}, c.raw);
        // closed must hold for every case, including those answered with OK.
        EXPECT_TRUE(r.closed) << c.name;
        EXPECT_EQ(r.lines, c.reply) << c.name;
    }
    // Control characters of a request reach the log escaped.
    hubRequest(hub->port(), {"checkreppuser", "rep\x1b[2J1\rforged", "x"});
    // The replication id carries an ESC sequence and a bare CR. They must reach the log as the
    // text \x1b and \x0d, so a CR cannot begin a line that looks like a separate log entry.
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("replicationid=rep\\x1b[2J1\\x0dforged")));
    // Checks the whole log for a raw ESC, not just this one entry.
    EXPECT_FALSE(hub->logText().contains(QChar(0x1b)));
    // Each request logged once, the hub still up.
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("unknown command")));
    // Written for the two 5000-byte cases above.
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("line too long")));
    // The hub must still serve a normal request after every hostile case.
    EXPECT_EQ(hubRequest(hub->port(), {"checkconnection"}).lines, QStringList{"OK"});
}

TEST(HubHostile, ConnectionCapClosesExtraConnections) {
    // A cap of 3 lets three idle connections fill every slot.
    auto hub = startHub(QStringLiteral("cap"), {{"limits/max_connections", "3"}});
    std::vector<int> idle;
    // These connections send nothing, so only the hub's own limit frees their slots.
    for (int i = 0; i < 3; ++i) idle.push_back(openIdleConnection(hub->port()));
    // The fourth connection gets no line at all, only a close.
    const HubReply refused = hubRequest(hub->port(), {"checkconnection"});
    EXPECT_TRUE(refused.closed);
    EXPECT_TRUE(refused.lines.isEmpty());
    // Closing all three frees their slots; the next request then expects OK.
    for (int fd : idle) closeConnection(fd);
    EXPECT_EQ(replyAfterCloses(hub->port(), {"checkconnection"}, {"OK"}), QStringList{"OK"});
    // The refusal message reports the open count that hit the cap; the full log is printed if it
    // is missing.
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("refused: 3 connections open"))) << hub->logText().toStdString();
}

TEST(HubHostile, OneAddressCannotHoldEverySlot) {
    // Allows three connections per source address and two new database ids per address per minute.
    auto hub = startHub(QStringLiteral("peercap"), {{"limits/max_connections_per_address", "3"},
                                                    {"limits/database_ids_per_minute", "2"}});
    std::vector<int> slow;
    for (int i = 0; i < 3; ++i) slow.push_back(openIdleConnection(hub->port(), "127.0.0.1"));
    // A fourth from the same address is closed; another address is still served.
    const HubReply refused = hubRequestFrom("127.0.0.1", hub->port(), {"checkconnection"});
    EXPECT_TRUE(refused.closed);
    EXPECT_TRUE(refused.lines.isEmpty());
    EXPECT_EQ(hubRequestFrom("127.0.0.2", hub->port(), {"checkconnection"}).lines, QStringList{"OK"});
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("refused: 3 connections open from this address")));
    for (int fd : slow) closeConnection(fd);

    // New database ids: a few per address and minute.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(hubRequestFrom("127.0.0.3", hub->port(), {"createdatabaseid"}).lines.value(1), "OK") << i;
    EXPECT_EQ(hubRequestFrom("127.0.0.3", hub->port(), {"createdatabaseid"}).lines, (QStringList{"0", "ERR"}));
    EXPECT_EQ(hubRequestFrom("127.0.0.4", hub->port(), {"createdatabaseid"}).lines.value(1), "OK");
}

TEST(HubHostile, PayloadsAreBoundedBeforeTheyAreRead) {
    // 8388608 is 8 MiB per payload and 12582912 is 12 MiB across all payloads being read at once.
    auto hub = startHub(QStringLiteral("payload"), {{"limits/max_payload_bytes", "8388608"},
                                                    {"limits/payload_budget_bytes", "12582912"}});
    const qint64 before = hub->residentKiB();
    // Peers that never logged in announce 8 MB each and push what the sockets take.
    struct Peer { std::unique_ptr<HubConnection> conn; QByteArray source; qint64 sent = 0; QByteArray reply; };
    std::vector<Peer> peers;
    for (int i = 0; i < 40; ++i) {
        const QByteArray source = "127.0.1." + QByteArray::number(10 + i / 4);
        auto conn = std::make_unique<HubConnection>(hub->port(), source.constData());
        ASSERT_TRUE(conn->ok());
        // The head announces an 8 MiB payload without any account check first.
        const QByteArray head = "kreiraj_bazu_i_trigere\r\nzt1\r\n7\r\nopp12009\r\nrep1\r\n8388608\r\n16000\r\n";
        ASSERT_TRUE(conn->send(head));
        peers.push_back({std::move(conn), source, 0, {}});
    }
    // A 256 KiB chunk is written as far as each socket accepts it, and only positive counts are
    // added to sent.
    const QByteArray chunk(256 * 1024, 'x');
    // Peers are pushed in turn for 3 seconds, or until each has sent its 8 MiB.
    QDeadlineTimer pushing(3000);
    while (!pushing.hasExpired())
        for (Peer &p : peers)
            if (p.sent < 8388608) {
                const qint64 n = p.conn->sendSome(chunk);
                if (n > 0) p.sent += n;
            }
    const qint64 during = hub->residentKiB();
    // 40 peers announcing 8 MiB each make 320 MiB, so staying under 64 MiB (64 * 1024 KiB) shows
    // the hub did not buffer what it was sent.
    EXPECT_LT(during - before, 64 * 1024) << "hub grew from " << before << " to " << during << " KiB";
    for (Peer &p : peers) {
        // Waits up to 5 s per peer for the refusal line, then closes that peer.
        p.conn->read(p.reply, 5000);
        EXPECT_TRUE(p.reply.startsWith("## Greska: zahtev nije prihvacen !")) << p.source.constData();
        p.conn.reset();
    }
    // Refused for the missing login, before the payload was read.
    EXPECT_EQ(hub->logText().count(QStringLiteral("accounts not checked first")), 40);
    // None of them reached the payload budget check, which would have logged this message.
    EXPECT_FALSE(hub->logText().contains(QStringLiteral("too many payload bytes")));

    // Logged in, a payload that does not fit what is left of the budget is refused unread.
    login(*hub);
    // holder announces 8 MiB and sends none of it, keeping 8 of the 12 MiB budget reserved.
    auto holder = std::make_unique<HubConnection>(hub->port());
    const QByteArray head = "updatetbltables\r\nzt1\r\n7\r\nopp12009\r\nrep1\r\n8388608\r\nnebitno\r\n";
    ASSERT_TRUE(holder->send(head));
    // Gives the hub time to read holder's head before the second request arrives.
    QThread::msleep(300);
    // A second 8 MiB would need 16 MiB against a 12 MiB budget, so it is refused with ERR without
    // being read.
    const HubReply second = hubRequest(hub->port(), {"updatetbltables", "zt1", "7", "opp12009", "rep1", "8388608", "nebitno"});
    EXPECT_EQ(second.lines, QStringList{"ERR"});
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("too many payload bytes being read at once")));
    // Closing holder releases its share of the budget.
    holder.reset();
}
