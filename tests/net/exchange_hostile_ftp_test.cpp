// A hostile FTP server against the exchange's downloads: sizes that lie and data
// without end. Nothing of a failed transfer stays, and no more than announced (nor
// than the bound) is ever written.
#include "hostile_fixture.h"
#include "hub_data_common.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zt;
using zt::test::HostileServer;
using zt::test::kChunk;
using zt::test::LinePeer;
using zt::test::PeerConn;
using zt::test::residentKiB;

namespace {
// The control connection of an FTP server that announces `announced` bytes for every
// file (nothing when negative) and sends `content`, padded with "x" to `sent` bytes;
// data over EPSV.
LinePeer::Script lyingFtp(const QByteArray &content, qint64 announced, qint64 sent) {
    return [=](PeerConn &c) {
        quint16 dataPort = 0;
        const int listener = test::bindFreePort(true, dataPort);
        const QByteArray size = QByteArray::number(announced);
        c.sendLine("220 lazni FTP");
        for (;;) {
            const QByteArray line = c.readLine().trimmed();
            const QByteArray verb = line.split(' ').value(0).toUpper();
            if (verb.isEmpty()) break;
            if (verb == "USER") c.sendLine("331 lozinka");
            else if (verb == "PASS") c.sendLine("230 prijavljen");
            else if (verb == "PWD") c.sendLine("257 \"/\"");
            else if (verb == "EPSV") c.sendLine("229 Extended Passive Mode (|||" + QByteArray::number(dataPort) + "|)");
            else if (verb == "SIZE") c.sendLine(announced < 0 ? "502 nije podrzano" : "213 " + size);
            else if (verb == "QUIT") {
                c.sendLine("221 zbogom");
                break;
            } else if (verb == "RETR") {
                c.sendLine(announced < 0 ? QByteArray("150 Podaci") : "150 Podaci (" + size + " bytes)");
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0) break;
                const std::atomic<bool> never{false};
                PeerConn data(::accept(listener, nullptr, nullptr), never);
                data.send(content);
                if (sent > content.size()) data.sendRepeated(kChunk, sent - content.size());
                data.closeWrite();
                data.drain(5000);
                c.sendLine("226 poslato");
            } else {
                c.sendLine("200 u redu");
            }
        }
        ::close(listener);
    };
}
}  // namespace

TEST_F(HostileServer, AnFtpServerWhoseSizesLieFillsNothing) {
    // a change file of this site for a table it receives (received rows of a table
    // without a business table wait in the shadow table)
    const QByteArray rows = "1\tjedan\t0\tI\t3\n";
    test::connectTestDb(S)->exec("create table lazno (id int, naziv varchar(20), rep_sync_id int auto_increment "
                                 "primary key, rep_action char(1), rep_sync_databaseid int)");
    ASSERT_TRUE(test::writeZip(work + "z.zip", {{"rep___7_100_55_opp1_BUILD1_20240101000000$$lazno.txt", rows}}));
    const QByteArray zip = read(work + "z.zip");
    QFile::remove(work + "z.zip");
    struct Case {
        const char *what;
        qint64 announced, sent;
        ExchangeEnd end;
        QStringList left;  // in the work folder afterwards
        int arrived;       // rows in the shadow table afterwards
    };
    const Case cases[] = {
        // cut short: the transfer fails, nothing of it is kept
        {"fewer bytes than announced", 1000000, zip.size(), ExchangeEnd::Download, {}, 0},
        // the announced bytes are the file, the rest is dropped: it unpacks and loads
        {"more bytes than announced", zip.size(), zip.size() + 1000000, ExchangeEnd::Done, {}, 1},
        {"no size and more than the bound", -1, qint64(200) << 20, ExchangeEnd::Download, {}, 0},
    };
    options.ftp.maxDownloadBytes = 4 << 20;
    options.ftp.responseTimeoutMs = 5000;
    options.ftp.tls.enabled = false;  // the scripted server speaks plain FTP
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server = std::make_unique<LinePeer>();
        LinePeer ftp(LinePeer::Wire::Plain);
        ftp.setFallback(lyingFtp(zip, c.announced, c.sent));
        options.ftp.port = ftp.port();
        action->lines.clear();
        accounts();
        quietDialogue();
        fileList({"DOVOZO_lazan.ztz"});
        server->add(LinePeer::answer(2, "OK\r\n"));
        const qint64 rssBefore = residentKiB();
        ExchangeEnd end = ExchangeEnd::Done;
        EXPECT_NO_THROW(end = run().end);
        EXPECT_LT(residentKiB() - rssBefore, 64 * 1024) << "KiB";
        EXPECT_EQ(end, c.end) << log().toStdString();
        EXPECT_EQ(log().contains("Problem prilikom prijema ! "), c.end == ExchangeEnd::Download) << log().toStdString();
        if (c.announced < 0) {
            EXPECT_TRUE(log().contains(QStringLiteral("fajl je veći od 4194304 bajtova")));
        }
        // no partial file, no temporary one
        EXPECT_EQ(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), c.left);
        for (const QString &f : c.left) {
            EXPECT_EQ(read(work + f), rows);
            QFile::remove(work + f);
        }
        auto shadow = test::connectTestDb(S);
        EXPECT_EQ(shadow->query("select count(*), group_concat(naziv) from lazno").text(0, 0).toInt(), c.arrived);
        if (c.arrived) {
            EXPECT_EQ(shadow->query("select naziv from lazno").text(0, 0), "jedan");
        }
        shadow->exec("truncate table lazno");
    }
}
