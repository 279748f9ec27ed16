// A hostile replication server against the client's exchange: file names that are
// paths, SQL and paths as table names, packed streams whose counts lie, endless
// lines, trickles and silence. The client must write nothing outside its work
// folder, run no statement of the server's making, keep its memory bounded and
// come back within its time-outs.
#include "hostile_fixture.h"
#include "link/replystream.h"
#include "sync/packedstream.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>
#include <cstring>
#include <functional>
#include <optional>
#include <zip.h>

using namespace zt;
using zt::test::HostileServer;
using zt::test::kChunk;
using zt::test::LinePeer;
using zt::test::PeerConn;
using zt::test::residentKiB;

namespace {

// Every file and folder under `root`, hidden ones too, relative to it.
QStringList entriesUnder(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next().mid(root.size());
    out.sort();
    return out;
}

// Every database and table of the server but its own system schemas.
QStringList schemaObjects(Connection &c) {
    const DbResult r = c.query(QStringLiteral(
        "select concat(schema_name, '.') from information_schema.schemata "
        "where schema_name not in ('mysql', 'information_schema', 'performance_schema', 'sys') union all "
        "select concat(table_schema, '.', table_name) from information_schema.tables "
        "where table_schema not in ('mysql', 'information_schema', 'performance_schema', 'sys') order by 1"));
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i)
        if (r.text(i, 0) != QLatin1String("ztreplication.rep_failed"))  // the receiving step's own, made on first use
            out << r.text(i, 0);
    return out;
}

// The little-endian int32 at `at`.
void putInt32(std::string &bytes, size_t at, qint32 v) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char((quint32(v) >> (8 * i)) & 0xff);
}

void readRequest(PeerConn &c, int lines) {
    for (int i = 0; i < lines; ++i) c.readLine();
}

constexpr qint64 kEndless = qint64(200) << 20;  // 200 MB without a newline

}  // namespace

TEST_F(HostileServer, TheClientStaysUnharmed) {
    // Files that a client which followed the names would fetch: the FTP server has them.
    write(home + ".skriven.ztz", "skriven");
    const std::string longName(300, 'a');
    // Packed streams whose counts lie: an entry of 1000 bytes that declares 10, one
    // that declares 2 GB and holds 10, and a count of a million entries.
    std::string lying = packPacked({{"lazan_manje.txt", std::string(1000, 'm')}, {"lazan_vise.txt", "0123456789"}});
    putInt32(lying, 0, 1000000);
    const size_t firstSize = 4 + 4 + std::strlen("lazan_manje.txt");
    putInt32(lying, firstSize, 10);
    const size_t second = lying.find("lazan_vise.txt");
    ASSERT_NE(second, std::string::npos);
    putInt32(lying, second + std::strlen("lazan_vise.txt"), 0x7fffffff);
    write(home + "paket_lazan_" + tag.left(8) + ".ZIP", QByteArray::fromStdString(lying));
    const QByteArray packedName = ("paket_lazan_" + tag.left(8) + ".ZIP").toUtf8();
    {
        // a zip that unpacks (to nothing of this site), so that its delete is asked for
        int err = 0;
        zip_t *z = zip_open(QFile::encodeName(home + "DOVOZO_3_tiho_" + tag.left(8) + ".ztz").constData(),
                            ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_TRUE(z);
        ASSERT_GE(zip_file_add(z, "procitaj.txt", zip_source_buffer(z, "x", 1, 0), 0), 0);
        ASSERT_EQ(zip_close(z), 0);
    }

    QList<QByteArray> answers;  // structure answers: the byte-count lines
    qint64 taken = 0;           // bytes of an endless line the client took
    struct Case {
        const char *what;
        std::function<void()> script;
        std::optional<ExchangeEnd> end;  // nullopt: the exchange ends with an error
        std::function<void()> check;
    };
    const Case cases[] = {
        {"names that are paths or no bare names",
         [&] {
             accounts();
             quietDialogue();
             fileList({"../x", "../../x", "/etc/passwd", "a\\b", QByteArray("nul\0.ztz", 8), ".skriven.ztz", "..",
                       QByteArray::fromStdString(longName), "fascikla/", "red\rnovi"});
         },
         ExchangeEnd::Done,
         [&] {
             EXPECT_EQ(log().count("Odbijen naziv fajla sa servera"), 10) << log().toStdString();
             EXPECT_FALSE(log().contains(QChar(0)));
             EXPECT_EQ(server->connections(), 5);  // nothing fetched, no delete asked
         }},
        {"SQL and paths as table names",
         [&] {
             accounts();
             server->add([&](PeerConn &c) {
                 readRequest(c, 7);
                 c.send("Početak\r\n");
                 for (const QByteArray &t :
                      {QByteArray("artikli` -- "), QByteArray("artikli`; drop table artikli; -- "),
                       QByteArray("x` union select 1; create database zt_pwned_a; -- "),
                       QByteArray("' or 1=1; create database zt_pwned_b; -- "), QByteArray("../../../../tmp/zt_pwned"),
                       QByteArray("information_schema`.`tables"), QByteArray("mysql.user"), QByteArray("a\0b", 3),
                       QByteArray(300, 't'), QByteArray("")}) {
                     c.send("dajmistruct\r\n" + t + "\r\n");
                     answers << c.readLine();
                 }
                 c.send("####\r\n");
             });
             fileList({});
         },
         ExchangeEnd::Done,
         [&] {
             EXPECT_EQ(answers, QList<QByteArray>(10, "0\r"));
             auto app = test::connectTestDb(db);
             EXPECT_EQ(app->query("select naziv from artikli").text(0, 0), "kafa");
             EXPECT_FALSE(QFile::exists("/tmp/zt_pwned"));
         }},
        {"a dialogue line without end",
         [&] {
             accounts();
             server->add([&](PeerConn &c) {
                 readRequest(c, 7);
                 taken = c.sendRepeated(kChunk, kEndless);
             });
         },
         std::nullopt,
         [&] { EXPECT_LT(taken, qint64(32) << 20); }},
        {"a table name without end",
         [&] {
             accounts();
             server->add([&](PeerConn &c) {
                 readRequest(c, 7);
                 c.send("Početak\r\ndajmistruct\r\n");
                 taken = c.sendRepeated(kChunk, kEndless);
             });
         },
         std::nullopt,
         [&] { EXPECT_LT(taken, qint64(32) << 20); }},
        {"a file list line without end",
         [&] {
             accounts();
             quietDialogue();
             server->add([&](PeerConn &c) {
                 readRequest(c, 7);
                 taken = c.sendRepeated(kChunk, kEndless);
             });
         },
         std::nullopt,
         [&] { EXPECT_LT(taken, qint64(32) << 20); }},
        {"a file list that never ends",
         [&] {
             accounts();
             quietDialogue();
             server->add([&](PeerConn &c) {
                 readRequest(c, 7);
                 QByteArray names;
                 while (names.size() < 65000) names += "DOVOZO_nema.ztz\r\n";
                 const qint64 total = names.size() * qint64(600);  // 2.3 million names
                 taken = c.sendRepeated(names, total);
                 c.send("####\r\n");
                 EXPECT_EQ(taken, total);
             });
         },
         ExchangeEnd::Download,
         [&] {
             EXPECT_TRUE(log().contains(QStringLiteral("Server je naveo više od 10000 fajlova"))) << log().toStdString();
             EXPECT_TRUE(log().contains("Problem prilikom prijema ! "));
         }},
        {"a dialogue that trickles and never ends a line",
         [&] {
             accounts();
             server->add([&](PeerConn &c) {
                 readRequest(c, 7);
                 for (int i = 0; i < 100 && c.sendRepeated("x", 1, 1000) == 1; ++i) QThread::msleep(200);
             });
         },
         ExchangeEnd::SyncConnection,
         [&] { EXPECT_TRUE(action->lines.contains(link::kServerSilentLine)); }},
        {"silence in the dialogue",
         [&] {
             accounts();
             server->add([](PeerConn &c) { c.drain(20000); });
         },
         ExchangeEnd::SyncConnection,
         [&] { EXPECT_TRUE(action->lines.contains(link::kServerSilentLine)); }},
        {"silence on the connection check",
         [&] { server->add([](PeerConn &c) { c.drain(20000); }); },
         ExchangeEnd::NoConnection,
         {}},
        {"silence in the file list",
         [&] {
             accounts();
             quietDialogue();
             server->add([](PeerConn &c) { c.drain(20000); });
         },
         ExchangeEnd::Done,
         [&] { EXPECT_TRUE(action->lines.contains(link::kServerSilentLine)); }},
        {"silence on the delete",
         [&] {
             accounts();
             quietDialogue();
             fileList({("DOVOZO_3_tiho_" + tag.left(8) + ".ztz").toUtf8()});
             server->add([](PeerConn &c) { c.drain(20000); });
         },
         ExchangeEnd::DeleteRefused,
         {}},
        {"a packed stream whose counts lie",
         [&] {
             accounts();
             quietDialogue();
             fileList({packedName});
             server->add(LinePeer::answer(2, "OK\r\n"));
         },
         ExchangeEnd::Unpack,  // refused whole: it stays on the server
         [&] {
             EXPECT_TRUE(log().contains("Prijem arhive " + packedName + " nije uspeo")) << log().toStdString();
             EXPECT_LE(QFileInfo(work + "lazan_manje.txt").size(), 10);
             EXPECT_LE(QFileInfo(work + "lazan_vise.txt").size(), 10);
         }},
    };

    auto admin = test::connectTestDb();
    const std::string schemaBefore = schemaObjects(*admin).join(QLatin1Char('\n')).toStdString();
    // Only the work folder may change: the program's folder (work's parent) stays
    // as it was, and nothing appears beside it or in the places the names point at.
    const QString root = appEnv.path();
    const auto outsideWork = [&] {
        QStringList e = entriesUnder(root);
        // the work folder, the key the first account store makes, and the quarantine
        // folder beside the archive folder (its record of failed archives)
        e.removeIf([](const QString &p) {
            return p.startsWith(QLatin1String("/work/")) || p == QLatin1String("/config/secret.key") ||
                   p == QLatin1String("/karantin") || p.startsWith(QLatin1String("/karantin/"));
        });
        return e.join(QLatin1Char('\n')).toStdString();
    };
    const std::string rootBefore = outsideWork();
    const QString besideRoot = QFileInfo(root).path() + "/x";
    const QDateTime passwd = QFileInfo("/etc/passwd").lastModified();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server = std::make_unique<LinePeer>();
        action->lines.clear();
        c.script();
        const qint64 rssBefore = residentKiB();
        QElapsedTimer t;
        t.start();
        std::optional<ExchangeEnd> end;
        try {
            end = run().end;
        } catch (const std::exception &e) {
            action->lines << QString::fromUtf8(e.what());
        }
        // a hang guard, far above every time-out of the case
        EXPECT_LT(t.elapsed(), 30000);
        EXPECT_LT(residentKiB() - rssBefore, 64 * 1024) << "KiB";
        EXPECT_EQ(end, c.end) << log().toStdString();
        if (c.check) c.check();
        server.reset();
        EXPECT_EQ(schemaObjects(*admin).join(QLatin1Char('\n')).toStdString(), schemaBefore);
        EXPECT_EQ(outsideWork(), rootBefore);
        EXPECT_FALSE(QFile::exists(besideRoot));
        EXPECT_EQ(QFileInfo("/etc/passwd").lastModified(), passwd);
    }
    for (const QString &f : {QStringLiteral(".skriven.ztz"), "DOVOZO_3_tiho_" + tag.left(8) + ".ztz", QString::fromUtf8(packedName)})
        QFile::remove(home + f);
}
