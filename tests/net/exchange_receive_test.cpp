// Receiving as one step, against faults at the worst moments: a full disk, a kill
// in the middle, a truncated or odd archive on the server, an archive that never
// gets better (quarantine), the server's own error lines. Every case ends with
// every row applied exactly once, and an honest result on the way. The business
// table has no key, so a row applied twice would show as a second row.
#include "capture/capture.h"
#include "exchange_fixture.h"
#include "sync/folders.h"
#include "sync/quarantine.h"
#include "sync/unpack.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/mount.h>
#include <unistd.h>
#include <zip.h>

using namespace zt;
using zt::test::PeerConn;

namespace {

struct Killed {};  // stands for a kill -9 at a fault point

// The replication server as the client meets it: accounts accepted, a dialogue,
// the archives waiting for the site (deleted from the FTP home on "delfile" OK).
class ModelServer {
public:
    QByteArray syncReply = "Sinhronizacija ...\r\n####\r\n";
    QByteArray listPrefix;          // lines before the names
    QByteArray deleteReply = "OK";

    void list(const QStringList &names) {
        std::lock_guard<std::mutex> l(m_);
        listed_ = names;
    }
    QStringList listed() {
        std::lock_guard<std::mutex> l(m_);
        return listed_;
    }
    QStringList deleted() {
        std::lock_guard<std::mutex> l(m_);
        return deleted_;
    }
    void serve(PeerConn &c, const QString &home) {
        const QByteArray word = c.readLine().trimmed();
        auto lines = [&c](int n) {
            QList<QByteArray> out;
            for (int i = 0; i < n; ++i) out << c.readLine().trimmed();
            return out;
        };
        if (word == "checkconnection") {
            c.send("OK\r\n");
        } else if (word == "checkreppuser") {
            lines(2);
            c.send("OK\r\n");
        } else if (word == "newcheckztliveuser") {
            lines(3);
            c.send("OK\r\n");
        } else if (word == "sinhronizuj") {
            lines(6);
            c.send(syncReply);
        } else if (word == "getmyfilenames") {
            lines(6);
            QByteArray reply = listPrefix;
            for (const QString &n : listed()) reply += n.toUtf8() + "\r\n";
            c.send(reply + "####\r\n");
        } else if (word == "delfile") {
            const QString name = QString::fromUtf8(lines(1).value(0));
            std::lock_guard<std::mutex> l(m_);
            deleted_ << name;
            if (deleteReply == "OK") {
                listed_.removeAll(name);
                QFile::remove(home + name);
            }
            c.send(deleteReply + "\r\n");
        }
    }

private:
    std::mutex m_;
    QStringList listed_, deleted_;
};

struct Receive : test::ExchangeFixture {
    ModelServer server;
    QString quarantine;
    int fields = 0;

    void SetUp() override {
        test::ExchangeFixture::SetUp();
        if (HasFatalFailure()) return;
        peer.setFallback([this](PeerConn &c) { server.serve(c, home); });
        auto app = test::connectTestDb(db);
        // no key: a row applied twice is a second row
        app->exec("create table knjiga (seq int not null, iznos int not null, opis varchar(40) not null)");
        action->conn->selectDatabase(db);
        capture::prepareReceiveTable(action->context(), "knjiga", S);
        action->conn->selectDatabase(S);
        fields = int(action->conn->query("select count(*) from information_schema.columns where table_schema='" + S +
                                         "' and table_name='knjiga'")
                         .toLongLong(0, 0));
        quarantine = quarantineFolderFor(arch);
    }
    void TearDown() override {
        for (const QString &n : QDir(home).entryList({"PRIJEM_7_*"}, QDir::Files)) QFile::remove(home + n);
        test::ExchangeFixture::TearDown();
    }

    static QString changeFile(int part, const QString &table = "knjiga") {
        return QString("rep___7_100_55_opp1_BUILD1_2024010100%1$$%2.txt").arg(part, 4, 10, QChar('0')).arg(table);
    }
    // Rows first..last of the ledger as the server writes them for this site
    // (`extra` more fields in each row, as a sender with another layout writes).
    QByteArray rows(int first, int last, int extra = 0) const {
        QByteArray out;
        for (int i = first; i <= last; ++i) {
            out += QByteArray::number(i) + '\t' + QByteArray::number(i % 97) + "\tred " + QByteArray::number(i) +
                   " knjige prijema";
            for (int e = 0; e < extra; ++e) out += "\tvisak";
            out += "\t0\tI\t3\n";
        }
        return out;
    }
    // An archive in the server's FTP home.
    void put(const QString &name, const QList<QPair<QString, QByteArray>> &entries) {
        int err = 0;
        zip_t *z = zip_open(QFile::encodeName(home + name).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_TRUE(z);
        for (const auto &e : entries) {
            void *copy = malloc(size_t(e.second.size()) + 1);
            memcpy(copy, e.second.constData(), size_t(e.second.size()));
            zip_source_t *src = zip_source_buffer(z, copy, zip_uint64_t(e.second.size()), 1);
            ASSERT_GE(zip_file_add(z, e.first.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8), 0);
        }
        ASSERT_EQ(zip_close(z), 0);
        QFile(home + name).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                                          QFileDevice::WriteOther);
    }
    // rows 1..n in two change files
    void putLedger(const QString &name, int n, int extra = 0) {
        put(name, {{changeFile(1), rows(1, n / 2, extra)}, {changeFile(2), rows(n / 2 + 1, n, extra)}});
    }

    // Rows of the ledger: count, distinct, sum of amounts.
    QString ledger() {
        auto app = test::connectTestDb(db);
        return app->query("select concat(count(*), ' ', count(distinct seq), ' ', coalesce(sum(iznos), 0)) from knjiga")
            .text(0, 0);
    }
    static QString ledgerOf(int n) {
        qlonglong sum = 0;
        for (int i = 1; i <= n; ++i) sum += i % 97;
        return QString("%1 %1 %2").arg(n).arg(sum);
    }
    // What the work folder holds besides the program's own files.
    QStringList workFiles() const { return QDir(work).entryList(QDir::Files | QDir::Hidden); }
    void resetTables() {
        auto app = test::connectTestDb(db);
        app->exec("truncate table knjiga");
        app->exec("truncate table " + quoteName(S) + ".knjiga");
    }
};

// The kill of the client at each moment of receiving; then a whole cycle.
TEST_F(Receive, KilledAtAnyMomentEveryRowArrivesOnce) {
    int k = 0;
    for (const char *point : {"entry", "renaming", "delfile", "receive"}) {
        resetTables();
        const QString name = QString("PRIJEM_7_2026010100000%1_1.ztz").arg(k++);
        putLedger(name, 3000);
        server.list({name});
        options.fault = [point](const char *at) {
            if (QByteArray(at) == point) throw Killed{};
        };
        EXPECT_THROW(run(), Killed) << point;
        options.fault = nullptr;
        const ExchangeResult r = run();
        EXPECT_TRUE(r.outcome.ok) << point << ": " << r.outcome.failure.toStdString() << "\n" << log().toStdString();
        EXPECT_EQ(ledger(), ledgerOf(3000)) << point;
        EXPECT_TRUE(workFiles().isEmpty()) << point << ": " << workFiles().join(' ').toStdString();
        EXPECT_FALSE(QFile::exists(home + name)) << point;
    }
}

// A work folder too small for what the archive unpacks to (a 1 MiB tmpfs, as root).
TEST_F(Receive, AFullDiskIsSaidAndNothingIsLost) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(work).constData(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{work};
    const QString name = "PRIJEM_7_20260101000000_2.ztz";
    putLedger(name, 40000);
    server.list({name});
    ExchangeResult r = run();
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_EQ(r.end, ExchangeEnd::Unpack);
    EXPECT_TRUE(r.outcome.failure.contains(name) && r.outcome.failure.contains("disk je pun"))
        << r.outcome.failure.toStdString();
    EXPECT_EQ(log().count(name + " nije uspeo"), 1);  // one line
    EXPECT_TRUE(server.deleted().isEmpty());
    EXPECT_EQ(ledger(), "0 0 0");
    EXPECT_TRUE(workFiles().isEmpty()) << workFiles().join(' ').toStdString();
    // not counted towards quarantine: the archive is not at fault
    EXPECT_EQ(ArchiveFailures(quarantine).find(name), nullptr);

    ASSERT_EQ(::umount2(QFile::encodeName(work).constData(), 0), 0);
    r = run();
    EXPECT_TRUE(r.outcome.ok) << r.outcome.failure.toStdString();
    EXPECT_EQ(ledger(), ledgerOf(40000));
    EXPECT_EQ(server.deleted(), QStringList{name});
}

// An archive the server holds cut in half; later the whole one.
TEST_F(Receive, ATruncatedArchiveStaysOnTheServer) {
    const QString name = "PRIJEM_7_20260101000000_3.ztz";
    putLedger(name, 5000);
    QFile f(home + name);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray whole = f.readAll();
    f.close();
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(whole.left(whole.size() / 2));
    f.close();
    server.list({name});
    ExchangeResult r = run();
    EXPECT_EQ(r.end, ExchangeEnd::Unpack);
    EXPECT_TRUE(r.outcome.failure.startsWith("Prijem arhive " + name + " nije uspeo (pokušaj 1 od 3)"))
        << r.outcome.failure.toStdString();
    EXPECT_TRUE(server.deleted().isEmpty());
    EXPECT_EQ(ledger(), "0 0 0");

    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(whole);
    f.close();
    r = run();
    EXPECT_TRUE(r.outcome.ok) << r.outcome.failure.toStdString();
    EXPECT_EQ(ledger(), ledgerOf(5000));
    EXPECT_EQ(ArchiveFailures(quarantine).find(name), nullptr);  // its failure forgotten
}

// Archives with odd entries: refused whole, or (junk beside the rows) taken
// without the junk.
TEST_F(Receive, OddArchivesAreRefusedWhole) {
    const QByteArray good = rows(1, 10);
    struct Case {
        const char *what;
        QList<QPair<QString, QByteArray>> entries;
    };
    const QList<Case> refused = {
        {"row too wide", {{changeFile(1), good}, {changeFile(2), rows(11, 20, 1)}}},
        {"row too narrow", {{changeFile(1), good + "11\t5\t0\tI\t3\n"}}},
        {"last line cut", {{changeFile(1), good}, {changeFile(2), rows(11, 20).chopped(3)}}},
        {"folder part", {{changeFile(1), good}, {"tmp/" + changeFile(2), rows(11, 20)}}},
        {"refused name", {{changeFile(1), good}, {".." + changeFile(2), rows(11, 20)}}},
    };
    int k = 0;
    for (const Case &c : refused) {
        const QString name = QString("PRIJEM_7_2026010100010%1_4.ztz").arg(k++);
        put(name, c.entries);
        server.list({name});
        const ExchangeResult r = run();
        EXPECT_EQ(r.end, ExchangeEnd::Unpack) << c.what;
        EXPECT_TRUE(r.outcome.failure.contains(name)) << c.what << ": " << r.outcome.failure.toStdString();
        EXPECT_TRUE(server.deleted().isEmpty()) << c.what;
        EXPECT_EQ(ledger(), "0 0 0") << c.what;
        EXPECT_TRUE(workFiles().isEmpty()) << c.what << ": " << workFiles().join(' ').toStdString();
        server.list({});
    }
    // records of archives the server no longer lists are forgotten
    run();
    EXPECT_FALSE(QFile::exists(quarantine + "archive-failures.tsv"));

    const QString junk = "PRIJEM_7_20260101000200_4.ztz";
    put(junk, {{changeFile(1), good}, {"readme.txt", "x"}, {"rep___9_1_2_opp9_BUILD1_20240101000000$$knjiga.txt", "y"}});
    server.list({junk});
    const ExchangeResult r = run();
    EXPECT_TRUE(r.outcome.ok) << r.outcome.failure.toStdString();
    EXPECT_EQ(ledger(), ledgerOf(10));
    EXPECT_TRUE(workFiles().isEmpty()) << workFiles().join(' ').toStdString();
    EXPECT_EQ(server.deleted(), QStringList{junk});
}

// An archive that fails the same way on three cycles goes to quarantine and holds
// back what came after it, until the operator puts it back or removes it.
TEST_F(Receive, AnArchiveThatNeverGetsBetterIsQuarantined) {
    // written by a sender whose table has one column more than this site's
    const QString x = "PRIJEM_7_20260101000300_5.ztz", y = "PRIJEM_7_20260101000301_6.ztz";
    put(x, {{changeFile(1), rows(1, 100, 1)}});
    put(y, {{changeFile(2), rows(101, 200, 1)}});
    server.list({x, y});
    for (int cycle = 1; cycle <= 2; ++cycle) {
        const ExchangeResult r = run();
        EXPECT_TRUE(r.outcome.failure.contains(QString("(pokušaj %1 od 3)").arg(cycle)))
            << r.outcome.failure.toStdString();
        EXPECT_EQ(r.downloaded, 1);  // the later archive waits on the server
    }
    ExchangeResult r = run();
    EXPECT_EQ(r.end, ExchangeEnd::Quarantined);
    EXPECT_TRUE(r.outcome.failure.startsWith("Arhiva " + x + " je premeštena u karantin"))
        << r.outcome.failure.toStdString();
    EXPECT_TRUE(QFile::exists(quarantine + x));
    EXPECT_EQ(server.deleted(), QStringList{x});  // once it is safe here
    EXPECT_EQ(quarantinedArchives(quarantine, db), 1);
    // held: logged every cycle, nothing later received
    r = run();
    EXPECT_EQ(r.end, ExchangeEnd::Quarantined);
    EXPECT_TRUE(r.outcome.failure.startsWith("Arhiva " + x + " je u karantinu")) << r.outcome.failure.toStdString();
    EXPECT_EQ(r.downloaded, 0);
    EXPECT_EQ(ledger(), "0 0 0");

    // the operator gives this site the column and puts the archive back
    auto app = test::connectTestDb(db);
    app->exec("alter table knjiga add column napomena varchar(10) null");
    app->exec("alter table " + quoteName(S) + ".knjiga add column napomena varchar(10) null after opis");
    ASSERT_TRUE(QFile::rename(quarantine + x, work + x));
    r = run();
    EXPECT_TRUE(r.outcome.ok) << r.outcome.failure.toStdString() << "\n" << log().toStdString();
    EXPECT_EQ(ledger(), ledgerOf(200));
    EXPECT_EQ(quarantinedArchives(quarantine, db), 0);
    EXPECT_TRUE(workFiles().isEmpty()) << workFiles().join(' ').toStdString();

    // one the operator removes lets the later ones go on
    const QString z = "PRIJEM_7_20260101000302_7.ztz", w = "PRIJEM_7_20260101000303_8.ztz";
    put(z, {{changeFile(3), "201\tcut"}});
    put(w, {{changeFile(4), rows(201, 210, 1)}});
    server.list({z, w});
    for (int cycle = 1; cycle <= 3; ++cycle) run();
    ASSERT_TRUE(QFile::exists(quarantine + z));
    ASSERT_TRUE(QFile::remove(quarantine + z));
    r = run();
    EXPECT_TRUE(r.outcome.ok) << r.outcome.failure.toStdString();
    EXPECT_TRUE(log().contains("Arhiva " + z + " je uklonjena iz karantina"));
    EXPECT_EQ(ledger(), ledgerOf(210));
}

// The server's own failure lines, and a refused delete, fail the exchange.
TEST_F(Receive, TheServersErrorsFailTheExchange) {
    const QString name = "PRIJEM_7_20260101000400_9.ztz";
    putLedger(name, 100);
    server.list({name});
    server.syncReply = "## Server: prijem podataka ...\r\n## Greska na serveru !\r\n####\r\n";
    ExchangeResult r = run();
    EXPECT_EQ(r.outcome.failure, "## Greska na serveru !");
    EXPECT_EQ(ledger(), ledgerOf(100));  // what waited for this site still came

    server.syncReply = "Sinhronizacija ...\r\n####\r\n";
    server.listPrefix = "## Greska na serveru !\r\n";
    r = run();
    EXPECT_EQ(r.outcome.failure, "## Greska na serveru !");
    server.listPrefix.clear();

    // a refused delete: its files wait, nothing of it is applied until the server
    // no longer lists it
    resetTables();
    putLedger(name, 100);
    server.list({name});
    server.deleteReply = "ERR";
    r = run();
    EXPECT_EQ(r.end, ExchangeEnd::DeleteRefused);
    EXPECT_EQ(r.outcome.failure, "Problem prilikom brisanja !");
    EXPECT_EQ(ledger(), "0 0 0");
    server.deleteReply = "OK";
    r = run();
    EXPECT_TRUE(r.outcome.ok) << r.outcome.failure.toStdString();
    EXPECT_EQ(ledger(), ledgerOf(100));

    // a name the client refuses to fetch
    server.list({"../PRIJEM_7_1.ztz"});
    r = run();
    EXPECT_TRUE(r.outcome.failure.startsWith("Odbijen naziv fajla sa servera: ")) << r.outcome.failure.toStdString();
}

// Archives a killed packing left are neither sent nor kept.
TEST_F(Receive, UnfinishedTransferArchivesAreNotSent) {
    const QString done = "DOVOZO_7_100_55_opp1_BUILD1_20260101000000.ztz";
    const QStringList unfinished = {".zt-pakovanje-DOVOZO_7_100_55_opp1_BUILD1_20260101000001.ztz",
                                    "DOVOZO_7_100_55_opp1_BUILD1_20260101000001.ztz.Ab3dE9"};
    write(work + done, "whole");
    for (const QString &u : unfinished) write(work + u, "half");
    const ExchangeResult r = run();
    EXPECT_TRUE(r.outcome.ok) << r.outcome.failure.toStdString();
    EXPECT_EQ(r.uploaded, 1);
    EXPECT_TRUE(QFile::exists(home + done));
    EXPECT_TRUE(workFiles().isEmpty()) << workFiles().join(' ').toStdString();
    for (const QString &u : unfinished) EXPECT_FALSE(QFile::exists(home + u));
    QFile::remove(home + done);
}

}  // namespace
