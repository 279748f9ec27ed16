// The exchange on an action context, without a window: the command channel is the
// scripted line peer, FTP the private pure-ftpd, the database the private MariaDB.
#include "capture/capture.h"
#include "exchange_fixture.h"
#include "sync/packedstream.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

using namespace zt;
using namespace zt::link;
using zt::test::LinePeer;
using zt::test::PeerConn;
using zt::test::env;

using Exchange = test::ExchangeFixture;

// Drives a whole exchange through run() on the fixture's action context, then checks the
// ExchangeResult, the lines the action logged and the bytes the scripted peer received. Each test
// first queues peer scripts (acceptAccounts, quietServer, peer.add) in the order the connections
// will arrive, and only then runs, so a script consumed out of turn answers the wrong request.
// Archives are staged in the work folder for upload, or in the FTP home for download, and each
// test removes what it leaves in the FTP home. This first test checks that an exchange with
// nothing to move still passes every stage in order.
TEST_F(Exchange, NothingToSendNothingListed) {
    acceptAccounts();
    quietServer();
    const ExchangeResult r = run();
    EXPECT_EQ(r.end, ExchangeEnd::Done) << log().toStdString();
    EXPECT_TRUE(r.outcome.ok);
    EXPECT_EQ(pauses, 0);  // nothing stored on the server, nothing to wait for
    const QStringList want = {"Provera FTP DOVozo servera ...", "Provera fajlova za transfer ...",
                              "Nema fajlova za transfer ...", "Šaljem zahtev za sinhronizaciju ... ",
                              "Sinhronizacija ...", "Provera fajlova za prijem ... ", "Nema fajlova za obradu.",
                              "Obrada primljenih podataka ... "};
    // The expected lines must appear in this order but need not be adjacent: each search starts at
    // the previous match, a missing line gives -1 and fails EXPECT_GE, and std::max keeps at from
    // moving back after such a miss.
    int at = 0;
    for (const QString &line : want) {
        const int found = action->lines.indexOf(line, at);
        EXPECT_GE(found, at) << line.toStdString() << "\n" << log().toStdString();
        at = std::max(at, found);
    }
    // Waiting for five connections makes sure the fifth, the file-list request, has been recorded
    // before received() is read.
    ASSERT_TRUE(peer.waitConnections(5));
    EXPECT_EQ(peer.received().value(4), QByteArray("getmyfilenames\r\n55|\r\n7\r\nopp1\r\n100\r\ndp\r\nrp\r\n"));
}

TEST_F(Exchange, UploadsEveryWaitingArchiveAndAnswersTheDialogue) {
    auto app = test::connectTestDb(db);
    app->exec("create table art (id int primary key, naziv varchar(20))");
    // a carries today's date with a fixed time, and b ends in part of the run's tag, so neither
    // name collides with another run's files.
    const QString a = "DOVOZO_7_100_55_opp1_BUILD1_" + QDate::currentDate().toString("yyyyMMdd") + "120000.ztz", b = "DOVOZO_8_100_55_opp2_BUILD1_" + tag.left(8) + ".ztz";
    write(work + a, "first archive " + tag.toUtf8());
    write(work + b, "second database's archive");
    // A longer file already under a's name in the FTP home: the content check below proves the
    // upload replaced it whole, instead of overwriting only its beginning.
    write(home + a, "an older upload of the same name, longer than the new one");
    // as if the FTP account had written it (the server runs as another user)
    QFile(home + a).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                   QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther);
    acceptAccounts();
    QByteArray missingAnswer, tableAnswer, afterProgress;
    // The synchronisation dialogue: after the seven request lines the peer asks for the structure
    // of a table that does not exist, then for art, and then sends two progress lines before the
    // end marker.
    peer.add([&](PeerConn &c) {
        for (int i = 0; i < 7; ++i) c.readLine();
        c.send("Početak\r\ndajmistruct\r\nnema_je\r\n");
        // A missing table must be answered with a bare 0 line.
        missingAnswer = c.readLine();
        c.send("dajmistruct\r\nart\r\n");
        const QByteArray count = c.readLine();
        // A present table is answered with a byte-count line and then that many bytes; trimmed()
        // drops the \r so that toInt parses the count.
        tableAnswer = count + "\n" + c.readBytes(count.trimmed().toInt());
        // The first line is a complete progress line and the second adds text after it; only one
        // of them may draw an answer.
        c.send("Obradjeno 10 slogova ... \r\nObradjeno 10 slogova ... i dalje\r\n");
        afterProgress = c.readLine();
        c.send("####\r\n");
    });
    // A later seven-line request is answered with the end marker alone.
    peer.add(LinePeer::answer(7, "####\r\n"));
    const ExchangeResult r = run();
    ASSERT_EQ(r.end, ExchangeEnd::Done) << log().toStdString();
    EXPECT_EQ(r.uploaded, 2);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(read(home + a), "first archive " + tag.toUtf8());
    EXPECT_EQ(read(home + b), "second database's archive");
    EXPECT_TRUE(QFile::exists(arch + a) && QFile::exists(arch + b));
    EXPECT_FALSE(QFile::exists(work + a) || QFile::exists(work + b));
    EXPECT_EQ(missingAnswer, "0\r");
    // The structure text follows the count line as UTF-16: the bytes after the first newline,
    // halved for the char16_t length, so a 40-character structure is 80 bytes and must come with a
    // count of 80.
    const QString structure = QString::fromUtf16(
        reinterpret_cast<const char16_t *>(tableAnswer.mid(tableAnswer.indexOf('\n') + 1).constData()),
        (tableAnswer.size() - tableAnswer.indexOf('\n') - 1) / 2);
    EXPECT_TRUE(structure.startsWith("art\tCREATE TABLE `art`")) << structure.toStdString();
    EXPECT_EQ(tableAnswer.left(tableAnswer.indexOf('\n')).trimmed().toInt(), structure.size() * 2);
    EXPECT_EQ(afterProgress, "\r");  // the progress line answered, the mid-line text not
    EXPECT_FALSE(log().contains("nema_je"));
    EXPECT_TRUE(log().contains("Obradjeno 10 slogova ... i dalje"));
    // No tmp_structsync table may remain in S once the exchange is over.
    EXPECT_EQ(action->conn->query("show tables from " + quoteName(S) + " like 'tmp_structsync'").rowCount(), 0);
    QFile::remove(home + a);
    QFile::remove(home + b);
}

TEST_F(Exchange, DownloadsUnpacksDeletesAndApplies) {
    auto app = test::connectTestDb(db);
    app->exec("create table art (id int primary key, naziv varchar(20))");
    action->conn->selectDatabase(db);
    capture::prepareSendTable(action->context(), "art", "", S);
    action->conn->selectDatabase(S);  // as the export leaves it
    const QString change = "rep___7_100_55_opp1_BUILD1_20240101000000$$art.txt";
    // a zip archive of one change file, and a packed stream with a second one
    const QString zipName = "DOVOZO_3_" + tag.left(10) + ".ztz", packedName = "paket_" + tag.left(10) + ".ZIP";
    {
        int err = 0;
        // The zip is written straight into the FTP home, where the exchange will download it from.
        zip_t *z = zip_open(QFile::encodeName(home + zipName).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_TRUE(z);
        // One change-file row; sizeof rows - 1 leaves out the terminating NUL.
        static const char rows[] = "1\tjedan\t1\t0\tI\t3\n";
        zip_file_add(z, change.toUtf8().constData(), zip_source_buffer(z, rows, sizeof rows - 1, 0), 0);
        ASSERT_EQ(zip_close(z), 0);
        const std::string packed = packPacked(
            {{"rep___7_100_55_opp1_BUILD1_20240101000001$$art.txt", "2\tdva\t2\t0\tI\t3\n"}});
        write(home + packedName, QByteArray::fromStdString(packed));
    }
    acceptAccounts();
    // The listing starts with a ## line, then mixes the two real names with a path that climbs out
    // of the folder and a hidden name; both unsafe names must be refused and logged, and only the
    // real two downloaded.
    quietServer({"## " + QByteArray("dva fajla"), zipName.toUtf8(), "../../etc/passwd", ".skriven",
                 packedName.toUtf8()});
    // The two later two-line requests, the delfile for each downloaded name, are answered OK.
    peer.add(LinePeer::answer(2, "OK\r\n"));
    peer.add(LinePeer::answer(2, "OK\r\n"));
    const ExchangeResult r = run();
    ASSERT_EQ(r.end, ExchangeEnd::Done) << log().toStdString();
    EXPECT_EQ(r.downloaded, 2);
    // One row from the zip's change file and one from the packed stream.
    EXPECT_EQ(r.received.rows, 2);
    EXPECT_EQ(app->query("select group_concat(naziv order by id) from art").text(0, 0), "jedan,dva");
    EXPECT_FALSE(QFile::exists(work + zipName));  // the zip archive goes after unpacking
    EXPECT_TRUE(QFile::exists(work + packedName));  // the packed stream stays
    EXPECT_TRUE(log().contains("Fajlovi uspešno ekstrakovani !"));
    EXPECT_EQ(log().count("Odbijen naziv fajla sa servera"), 2);
    ASSERT_TRUE(peer.waitConnections(7));
    const auto received = peer.received();
    EXPECT_EQ(received.value(5), "delfile\r\n" + zipName.toUtf8() + "\r\n");
    EXPECT_EQ(received.value(6), "delfile\r\n" + packedName.toUtf8() + "\r\n");
    QFile::remove(home + zipName);
    QFile::remove(home + packedName);
}

TEST_F(Exchange, SecondOfThreeUploadsFails) {
    QStringList names;
    // The names differ only in their trailing 1 to 3 and are expected to upload in that order.
    for (int i = 1; i <= 3; ++i) {
        names << QString("DOVOZO_7_%1_%2.ztz").arg(tag.left(12)).arg(i);
        write(work + names.last(), "archive");
    }
    // the server cannot store the second: a folder of that name is in the way
    ASSERT_TRUE(QDir().mkpath(home + names[1]));
    acceptAccounts();
    const ExchangeResult r = run();
    // The exchange ends at the failed upload: the first archive has moved to the archive folder,
    // the other two stay in the work folder, and no synchronisation request is sent.
    EXPECT_EQ(r.end, ExchangeEnd::Upload);
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_TRUE(r.outcome.failure.startsWith("Problem prilikom slanja! Poruka: ")) << r.outcome.failure.toStdString();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_FALSE(QFile::exists(work + names[0]));
    EXPECT_TRUE(QFile::exists(arch + names[0]));
    EXPECT_TRUE(QFile::exists(work + names[1]) && QFile::exists(work + names[2]));
    EXPECT_TRUE(log().contains("Problem prilikom slanja! Poruka: ")) << log().toStdString();
    EXPECT_FALSE(log().contains("Šaljem zahtev za sinhronizaciju"));
    QDir(home + names[1]).removeRecursively();
    QFile::remove(home + names[0]);
}

TEST_F(Exchange, ServersDownOrGoneStopTheExchange) {
    quint16 down = 0;
    // fd stays open until the end of the test, so the port number stays reserved while it serves
    // as the address of a server that is down.
    const int fd = test::bindFreePort(false, down);
    // the command channel is down
    {
        // The request opener is swapped for one that dials the dead port with 5000 and 3000 ms
        // limits, and is put back afterwards so that later blocks reach the peer again.
        auto opener = action->openRequest;
        action->openRequest = [&](Command) {
            Route route;
            route.host = "127.0.0.1";
            route.port = down;
            auto s = std::make_unique<Session>(route, 5000, 3000);
            s->connect();
            return s;
        };
        const ExchangeResult r = run();
        EXPECT_EQ(r.end, ExchangeEnd::NoConnection);
        EXPECT_EQ(r.outcome.failure, "Nema veze sa serverom. Proverite konekciju !!");
        action->openRequest = opener;
    }
    // FTP is down
    {
        acceptAccounts();
        const quint16 ftp = options.ftp.port;
        options.ftp.port = down;
        EXPECT_EQ(run().end, ExchangeEnd::FtpConnect);
        // the fixed line, then libcurl's reason
        const int at = action->lines.lastIndexOf("Greška prilikom povezivanja na FTP DOVozo server !");
        ASSERT_GE(at, 0);
        EXPECT_TRUE(action->lines.value(at + 1).contains("connect", Qt::CaseInsensitive))
            << action->lines.value(at + 1).toStdString();
        options.ftp.port = ftp;
    }
    // an FTP server that accepts and never answers: our own time-out ends the wait
    {
        LinePeer silent;
        // The silent peer holds each connection for 10000 ms without answering, so only the 1000
        // ms connect and response limits can end the wait, well within the 8000 ms bound.
        silent.setFallback([](PeerConn &c) { c.drain(10000); });
        acceptAccounts();
        const quint16 ftp = options.ftp.port;
        options.ftp.port = silent.port();
        options.ftp.connectTimeoutMs = 1000;
        options.ftp.responseTimeoutMs = 1000;
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(run().end, ExchangeEnd::FtpConnect);
        EXPECT_LT(t.elapsed(), 8000);
        options.ftp.port = ftp;
        options.ftp.connectTimeoutMs = 15000;
        options.ftp.responseTimeoutMs = 15000;
    }
    // a wrong FTP password is a failed connection too, and is never logged
    {
        acceptAccounts();
        options.ftp.password = "pogresna-lozinka";
        EXPECT_EQ(run().end, ExchangeEnd::FtpConnect);
        // The last line is the FTP prefix followed by a reason, so at least two characters must
        // follow "FTP: ".
        EXPECT_TRUE(action->lines.last().startsWith("FTP: ") && action->lines.last().size() > 6)
            << action->lines.last().toStdString();
        EXPECT_FALSE(log().contains("pogresna-lozinka"));
        // The account name must not be logged either.
        EXPECT_FALSE(log().contains(options.ftp.user)) << log().toStdString();
        options.ftp.password = env("ZT_TEST_FTP_PASSWORD");
    }
    // the server closes in the middle of the dialogue
    {
        acceptAccounts();
        // The server closes its side after the first dialogue line, and run() must throw.
        peer.add([](PeerConn &c) {
            for (int i = 0; i < 7; ++i) c.readLine();
            c.send("Početak\r\n");
            c.closeWrite();
        });
        EXPECT_THROW(run(), std::exception);
    }
    // a busy server ends the exchange for the retry
    {
        // Without acceptAccounts: the one-line connection check is answered OK, then the
        // three-line account check is answered SS, which ends the exchange as busy.
        peer.add(LinePeer::answer(1, "OK\r\n"));
        peer.add(LinePeer::answer(3, "SS\r\n"));
        const ExchangeResult r = run();
        EXPECT_EQ(r.end, ExchangeEnd::AccountBusy);
        // The connection check counts as done even though the account check then answered busy.
        EXPECT_TRUE(r.connectionChecked);
    }
    ::close(fd);
}
