// One request connection against a scripted line server that records the bytes it
// receives: framing, time-outs, errors, payloads and the streamed readers.
#include "line_peer.h"
#include "link/channel.h"
#include "link/replystream.h"

#include <unistd.h>
#include <gtest/gtest.h>

using namespace zt::link;
using zt::test::LinePeer;
using zt::test::PeerConn;

namespace {
// A literal with its NUL bytes.
template <size_t N>
QByteArray bytes(const char (&s)[N]) {
    // N counts the literal's terminating NUL, so N - 1 keeps every byte before it, embedded NULs
    // included, which the C-string constructor would cut short.
    return QByteArray(s, N - 1);
}

// The route goes straight to a local port, with no proxy.
Route direct(quint16 port) {
    Route r;
    r.host = "127.0.0.1";
    r.port = port;
    return r;
}
}  // namespace

TEST(ChannelSession, RepliesAreSplitAtLfWithCrDroppedAndHighBytesAsQuestionMarks) {
    LinePeer peer;
    peer.add([](PeerConn &c) {
        c.readLine();
        // After the client's line the peer sends, in one write: OK with CR LF, a line ended by a
        // bare LF, two empty lines (CR LF and bare LF), a line with the two UTF-8 bytes of š, a
        // line with a lone CR inside, and a line of exactly kMaxLineBytes bytes.
        c.send(QByteArray("OK\r\nplain\n\r\n\nx\xc5\xa1y\r\n") + "mid\rcr\r\n" + QByteArray(kMaxLineBytes, 'a') +
               "\r\n");
    });
    Session s(direct(peer.port()), 5000);
    ASSERT_TRUE(s.connect()) << s.errorText().toStdString();
    s.writeLine(QString::fromUtf8("pozdrav š"));
    const QStringList expected = {"OK", "plain", "", "", "x??y", "mid\rcr", QString(kMaxLineBytes, 'a')};
    for (const QString &e : expected) EXPECT_EQ(s.readLine(), e);
    s.close();
    ASSERT_TRUE(peer.waitConnections(1));
    // On the way out, š is one character and one ?, and the line ends with CR LF.
    EXPECT_EQ(peer.received().value(0), QByteArray("pozdrav ?\r\n"));
    EXPECT_TRUE(peer.closedByClient().value(0));
}

TEST(ChannelSession, AMissingLineReadsEmptyAndWhatCameStaysForTheNextRead) {
    LinePeer peer;
    peer.add([](PeerConn &c) {
        c.send("par");
        c.readLine();  // the rest comes only after the client has spoken again
        c.send("tial\r\n");
    });
    Session s(direct(peer.port()), 300);
    ASSERT_TRUE(s.connect());
    // The first read times out, returning an empty string and setting lastReadTimedOut, while the
    // three bytes already received stay buffered.
    EXPECT_EQ(s.readLine(), QString());
    EXPECT_TRUE(s.lastReadTimedOut());
    s.writeLine("still here");
    QString line;
    // The read is retried a bounded number of times until the rest arrives and joins the buffered
    // start.
    for (int i = 0; i < 100 && line.isEmpty(); ++i) line = s.readLine();
    EXPECT_EQ(line, "partial");
    EXPECT_FALSE(s.lastReadTimedOut());
}

TEST(ChannelSession, PeerClosingOrAnOverlongLineRaisesAndTheConnectionIsReleased) {
    struct Case {
        const char *what;
        QByteArray reply;
        bool closes;
        const char *error;
    };
    // A close before or inside a line, and a line over kMaxLineBytes whether or not its end has
    // arrived, all raise ChannelError with the given message.
    const Case cases[] = {
        {"closed before any line", "", true, "Connection Closed Gracefully."},
        {"closed inside a line", "half a li", true, "Connection Closed Gracefully."},
        {"line one byte too long", QByteArray(kMaxLineBytes + 1, 'b') + "\r\n", false, "Max line length exceeded."},
        {"too long, no end yet", QByteArray(kMaxLineBytes + 10, 'b'), false, "Max line length exceeded."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        LinePeer peer;
        peer.add([&k](PeerConn &c) {
            c.readLine();
            c.send(k.reply);
            if (k.closes) c.closeWrite();
        });
        {
            Session s(direct(peer.port()), 10000);
            ASSERT_TRUE(s.connect());
            s.writeLine("checkconnection");
            try {
                s.readLine();
                ADD_FAILURE() << "no error";
            } catch (const ChannelError &e) {
                EXPECT_EQ(e.message(), k.error);
            }
        }
        ASSERT_TRUE(peer.waitConnections(1));
        EXPECT_TRUE(peer.closedByClient().value(0));
        EXPECT_EQ(peer.received().value(0), QByteArray("checkconnection\r\n"));
    }
}

TEST(ChannelSession, RequestsCarryTheirLinesAndPayloadBytes) {
    LinePeer peer;
    peer.add(LinePeer::answer(7, "OK\r\n"));
    RequestValues v;
    v.dovozoId = "55";
    v.databaseId = "9";
    v.dovozoDb = "oppA2024";
    v.replicationId = "100";
    Session s(direct(peer.port()), 5000);
    ASSERT_TRUE(s.connect());
    // The request goes out as the command, dovozoId, databaseId, dovozoDb and replicationId, then
    // the payload size in bytes and a fixed line (seven lines the peer waits for), then the
    // payload as UTF-16 little-endian: five characters give 10 bytes, with š as 61 01.
    s.send(Command::UpdateTblTables, v, QString::fromUtf8("ab\r\nš"));
    EXPECT_EQ(s.readLine(), "OK");
    s.close();
    ASSERT_TRUE(peer.waitConnections(1));
    EXPECT_EQ(peer.received().value(0), bytes("updatetbltables\r\n55\r\n9\r\noppA2024\r\n100\r\n10\r\nnebitno\r\n"
                                              "a\0b\0\r\0\n\0\x61\x01"));
}

TEST(ChannelSession, ServerDownOrNoProxyHostIsAFailedConnectNotAnError) {
    quint16 port = 0;
    const int fd = zt::test::bindFreePort(false, port);  // bound, never listening
    Session s(direct(port), 1000, 5000);
    EXPECT_FALSE(s.connect());
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(s.errorText().isEmpty());
    // With no connection, reading raises an error instead of returning an empty line.
    EXPECT_THROW(s.readLine(), ChannelError);
    Route r = direct(port);
    r.proxy = ProxyKind::Socks5;  // a proxy route without a proxy host must not go direct
    Session t(r, 1000, 5000);
    EXPECT_FALSE(t.connect());
    ::close(fd);
}

TEST(ChannelStream, SyncProgressIsLoggedAndItsQuestionsAnswered) {
    LinePeer peer;
    peer.add([](PeerConn &c) {
        for (int i = 0; i < 7; ++i) c.readLine();
        c.sendLine("dajmistruct");  // the first line is only logged
        c.sendLine("Tabela artikli 12 slogova ... ");
        // The log line that ends in a space gets an answer line, here an empty one.
        c.readLine();  // the empty answer
        c.sendLine("dajmistruct");
        // After the second dajmistruct the next line names a table, and the client answers with a
        // length line and the structure bytes.
        c.sendLine("artikli");
        const QByteArray len = c.readLine();
        c.readBytes(len.trimmed().toInt());
        c.sendLine("Tabela x 3 slogova ...");  // no final space: no answer
        c.sendLine("");
        c.sendLine("####");
        // Nothing after #### is read or logged.
        c.sendLine("after the end");
    });
    RequestValues v;
    v.dovozoId = "55";
    v.databaseId = "9";
    v.dovozoDb = "oppA2024";
    v.replicationId = "100";
    v.dovozoPass = "dp";
    v.replicationPass = "rp";
    QStringList logged, asked;
    SyncStreamHandlers h;
    h.log = [&](const QString &l) { logged << l; };
    h.structureText = [&](const QString &t) {
        asked << t;
        return QStringLiteral("CREATE");
    };
    Session s(direct(peer.port()), 5000);
    ASSERT_TRUE(s.connect());
    s.send(Command::Sinhronizuj, v);
    // Each progress line goes to log, and the table name goes to structureText, whose return value
    // is sent as its byte count and then UTF-16 little-endian bytes: CREATE is 6 characters, so 12
    // bytes.
    readSyncStream(s, h);
    s.close();
    EXPECT_EQ(logged, QStringList({"dajmistruct", "Tabela artikli 12 slogova ... ", "dajmistruct",
                                   "Tabela x 3 slogova ...", ""}));
    EXPECT_EQ(asked, QStringList({"artikli"}));
    ASSERT_TRUE(peer.waitConnections(1));
    EXPECT_EQ(peer.received().value(0),
              bytes("sinhronizuj\r\n55|\r\n9\r\noppA2024\r\n100\r\ndp\r\nrp\r\n"
                    "\r\n12\r\nC\0R\0E\0A\0T\0E\0"));
}

TEST(ChannelStream, LinesUpToHashesIncludeTimedOutEmptyLines) {
    LinePeer peer;
    peer.add([](PeerConn &c) {
        c.readLine();
        c.send("a.zip\r\n##note\r\n");
        c.readLine();  // the client speaks after its time-out
        c.send("b.zip\r\n####\r\n");
    });
    // With a 300 ms time-out, the read after ##note comes back empty before the rest is sent.
    Session s(direct(peer.port()), 300);
    ASSERT_TRUE(s.connect());
    s.writeLine("getmyfilenames");
    QStringList lines;
    bool poked = false;
    readLinesToHashes(s, [&](const QString &l) {
        lines << l;
        if (l.isEmpty() && !poked) {
            poked = true;
            s.writeLine("poke");
        }
    });
    // The timed-out empty lines reach the callback too; ##note is an ordinary line, and only ####
    // ends the read.
    EXPECT_TRUE(lines.contains(QString()));
    lines.removeAll(QString());
    EXPECT_EQ(lines, QStringList({"a.zip", "##note", "b.zip"}));
}
