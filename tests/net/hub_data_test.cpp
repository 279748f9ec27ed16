// ztrephub moving data: uploads applied to the central copy and routed to the
// receiving sites, the file list, deletes, the initial receive, damaged and hostile
// uploads, a crash in the middle, and two hub processes on one catalog.
#include "hub_data_common.h"

#include "sync/packedstream.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>
#include <map>
#include <thread>

using namespace zt;
using namespace zt::test;

namespace {
const TestSite kA{"zt1", "rep1", 7};
const TestSite kB{"zt1", "rep2", 8};
const TestSite kC{"zt1", "rep3", 9};
const QMap<QString, QString> kArtikli{{QStringLiteral("artikli"), artikliSql()}};

std::unique_ptr<HubProcess> dataHub(const QString &tag, QMap<QString, QString> settings = {}) {
    settings[QStringLiteral("server/ftp_home")] = freshFtpHome();
    settings[QStringLiteral("data/site_lock_sec")] = QStringLiteral("1");
    return startHub(tag, settings);
}

QString central(HubProcess &hub) { return hub.centralPrefix() + QStringLiteral("opp12009"); }

QStringList centralRows(HubProcess &hub, const QString &columns = QStringLiteral("id, naziv")) {
    auto db = connectTestDb(central(hub));
    const DbResult r = db->query(QStringLiteral("SELECT CONCAT_WS('|', %1) FROM artikli ORDER BY id").arg(columns));
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

// Puts an archive of `entries` into the FTP home as `site`'s upload at `stamp`.
QString upload(const TestSite &site, const QString &stamp, const QList<QPair<QString, QByteArray>> &entries) {
    const QString name = uploadFile(site, stamp);
    EXPECT_TRUE(writeZip(qEnvironmentVariable("ZT_TEST_FTP_HOME") + QLatin1Char('/') + name, entries));
    return name;
}

// Every routed row waiting for `site`, fetched by FTP (entry names checked).
QByteArray routedRows(HubProcess &hub, const TestSite &site, const QString &table = QStringLiteral("artikli")) {
    QTemporaryDir tmp;
    QByteArray rows;
    for (const QString &name : fileNames(hub.port(), site)) {
        EXPECT_TRUE(name.endsWith(QLatin1String(".ztz"))) << name.toStdString();
        const QString local = tmp.filePath(name);
        EXPECT_EQ(ftpGet(name, local), QString());
        for (const auto &e : readZip(local)) {
            EXPECT_TRUE(e.first.startsWith(QStringLiteral("rep___%1_BUILD16000_").arg(site.values())))
                << e.first.toStdString();
            EXPECT_TRUE(e.first.endsWith(QStringLiteral("$$") + table + QStringLiteral(".txt"))) << e.first.toStdString();
            rows += e.second;
        }
    }
    return rows;
}
}  // namespace

TEST(HubData, UploadReachesReceiversOnly) {
    auto hub = dataHub(QStringLiteral("route"));
    setupSite(*hub, kA, {"artikli"}, kArtikli);   // A receives too: nothing goes back to it
    setupSite(*hub, kB, {"artikli"}, kArtikli);
    setupSite(*hub, kC, {}, kArtikli);            // receive rule cleared
    // Values with the escapes of INTO OUTFILE: TAB, line break, backslash, NULL.
    const QByteArray rows = artikliRow(1, "kafa", "I", 7) + artikliRow(2, "ča\\\tj", "I", 7) +
                            artikliRow(3, "x\\\ny\\\\", "I", 7) + artikliRow(4, "\\N", "I", 7) +
                            artikliRow(20, "čaj zeleni", "U", 7, 2) + artikliRow(1, "kafa", "D", 7);
    // Sent the way the client sends: by FTP.
    QTemporaryDir tmp;
    const QString name = uploadFile(kA, "20261215101500");
    ASSERT_TRUE(writeZip(tmp.filePath(name), {{changeFile(kA, "20261215101500", "artikli"), rows}}));
    ASSERT_EQ(ftpPut(tmp.filePath(name), name), QString());

    const SyncDialogue d = synchronize(hub->port(), kA);
    ASSERT_TRUE(d.ended()) << d.lines.join('|').toStdString();
    EXPECT_TRUE(d.asked.isEmpty());
    EXPECT_TRUE(d.lines.contains(QStringLiteral("## Fajl %1 obradjen: 6 slogova.").arg(name))) << d.lines.join('|').toStdString();
    const QStringList want{"3|x\ny\\", "4", "20|čaj zeleni"};
    EXPECT_EQ(centralRows(*hub), want);
    const QString home = qEnvironmentVariable("ZT_TEST_FTP_HOME");
    EXPECT_FALSE(QFile::exists(home + QLatin1Char('/') + name));
    EXPECT_TRUE(QFile::exists(home + QStringLiteral(".hub/archive/") + name));

    EXPECT_EQ(routedRows(*hub, kB), rows);
    EXPECT_TRUE(fileNames(hub->port(), kC).isEmpty());
    EXPECT_TRUE(fileNames(hub->port(), kA).isEmpty());
    QByteArray status;
    ASSERT_EQ(hub->cli({"status"}, {}, &status), 0);
    EXPECT_TRUE(status.contains("zt1\trep2\t8\topp12009\trunning\t1\t\t0\n")) << status.constData();
    EXPECT_TRUE(QRegularExpression("zt1\trep1\t7\topp12009\trunning\t0\t20\\d\\d-").match(QString::fromUtf8(status)).hasMatch())
        << status.constData();

    // Sent again (re-sent from the site's archive): taken, no harm done (applying it
    // twice would bring back row 2, which its update had moved to 20).
    const QStringList waiting = fileNames(hub->port(), kB);
    ASSERT_EQ(waiting.size(), 1);
    ASSERT_EQ(ftpPut(tmp.filePath(name), name), QString());
    const SyncDialogue again = synchronize(hub->port(), kA);
    EXPECT_TRUE(again.lines.contains(QStringLiteral("## Fajl %1 je vec primljen ranije.").arg(name)))
        << again.lines.join('|').toStdString();
    EXPECT_EQ(centralRows(*hub), want);
    EXPECT_FALSE(QFile::exists(home + QLatin1Char('/') + name));
    // A new archive with the same rows is new work: applied, routed again.
    const QString next = uploadFile(kA, "20261215101600");
    ASSERT_TRUE(writeZip(tmp.filePath(next), {{changeFile(kA, "20261215101600", "artikli"), rows}}));
    ASSERT_EQ(ftpPut(tmp.filePath(next), next), QString());
    EXPECT_TRUE(synchronize(hub->port(), kA).ended());
    EXPECT_EQ(centralRows(*hub), (QStringList{"2|ča\tj", "3|x\ny\\", "4", "20|čaj zeleni"}));
    EXPECT_EQ(fileNames(hub->port(), kB).size(), 2);

    // "delfile": only files waiting for a site, only after that site's login.
    hub->stop();
    ASSERT_TRUE(hub->start());
    const QByteArray first = waiting[0].toLatin1();
    EXPECT_EQ(hubRequest(hub->port(), {"delfile", first}).lines, QStringList{"ERR"});
    login(*hub, "rep1", "zt1");   // site A's login does not open B's files
    EXPECT_EQ(hubRequest(hub->port(), {"delfile", first}).lines, QStringList{"ERR"});
    ASSERT_EQ(hubRequest(hub->port(), {"checkreppuser", "rep2", "secret"}).lines, QStringList{"OK"});
    ASSERT_EQ(hubRequest(hub->port(), {"newcheckztliveuser", "zt1", "pw1", "8"}).lines, QStringList{"OK"});
    QFile::copy(home + QStringLiteral(".hub/archive/") + name, home + QStringLiteral("/other.ztz"));
    for (const QByteArray &bad : {QByteArray("other.ztz"), QByteArray("../ftp-home/") + first,
                                  QByteArray("/etc/passwd"), QByteArray(".."), QByteArray("")})
        EXPECT_EQ(hubRequest(hub->port(), {"delfile", bad}).lines, QStringList{"ERR"}) << bad.constData();
    EXPECT_TRUE(QFile::exists(home + QStringLiteral("/other.ztz")));
    EXPECT_EQ(hubRequest(hub->port(), {"delfile", first}).lines, QStringList{"OK"});
    EXPECT_FALSE(QFile::exists(home + QLatin1Char('/') + waiting[0]));
    EXPECT_EQ(fileNames(hub->port(), kB).size(), 1);
    EXPECT_EQ(hubRequest(hub->port(), {"delfile", first}).lines, QStringList{"ERR"});
}

// The deflate level of routed archives is the hub's own: any level unpacks to the
// same rows, a higher one packs smaller, and a level out of range is brought into it.
TEST(HubData, RoutedArchivesUnpackAtEveryDeflateLevel) {
    QByteArray rows;
    for (int i = 1; i <= 3000; ++i) rows += artikliRow(i, QStringLiteral("artikal %1 / %2").arg(i).arg(i % 17), "I", 7);
    std::map<QString, qint64> sizes;
    for (const char *level : {"0", "1", "9"}) {
        auto hub = dataHub(QStringLiteral("level%1").arg(level), {{QStringLiteral("data/routed_zip_level"), QLatin1String(level)}});
        setupSite(*hub, kA, {}, kArtikli);
        setupSite(*hub, kB, {"artikli"}, kArtikli);
        upload(kA, "20261215101500", {{changeFile(kA, "20261215101500", "artikli"), rows}});
        ASSERT_TRUE(synchronize(hub->port(), kA).ended()) << level;
        const QStringList names = fileNames(hub->port(), kB);
        ASSERT_EQ(names.size(), 1) << level;
        sizes[QLatin1String(level)] = QFileInfo(qEnvironmentVariable("ZT_TEST_FTP_HOME") + QLatin1Char('/') + names[0]).size();
        EXPECT_EQ(routedRows(*hub, kB), rows) << level;
    }
    EXPECT_EQ(sizes["0"], sizes["1"]);
    EXPECT_LT(sizes["9"], sizes["1"]);
}

TEST(HubData, AsksForTheStructureWhenAColumnWasAdded) {
    auto hub = dataHub(QStringLiteral("widen"));
    setupSite(*hub, kA, {}, kArtikli);
    setupSite(*hub, kB, {"artikli"}, kArtikli);
    ASSERT_TRUE(synchronize(hub->port(), kA).ended());   // nothing waiting: nothing asked
    // A added `boja`: its rows have one field more than the structure the hub knows.
    upload(kA, "20261215101500", {{changeFile(kA, "20261215101500", "artikli"),
                                   artikliRow(1, "kafa", "I", 7, -1, "crna") + artikliRow(2, "mleko", "I", 7, -1, "\\N")}});
    const SyncDialogue d = synchronize(hub->port(), kA, {{QStringLiteral("artikli"), artikliSql(true)}});
    ASSERT_TRUE(d.ended()) << d.lines.join('|').toStdString();
    EXPECT_EQ(d.asked, QStringList{"artikli"});
    EXPECT_EQ(centralRows(*hub, QStringLiteral("id, naziv, IFNULL(boja, '-')")), (QStringList{"1|kafa|crna", "2|mleko|-"}));
    // B still has the old layout: its rows come without `boja`.
    EXPECT_EQ(routedRows(*hub, kB), artikliRow(1, "kafa", "I", 7) + artikliRow(2, "mleko", "I", 7));
    // Known now: the next upload asks nothing.
    upload(kA, "20261215101600", {{changeFile(kA, "20261215101600", "artikli"), artikliRow(3, "so", "I", 7, -1, "bela")}});
    EXPECT_TRUE(synchronize(hub->port(), kA).asked.isEmpty());
    EXPECT_EQ(centralRows(*hub).size(), 3);
}

// B's table has columns A's lacks: each gets B's own default, as an insert at B
// without it would (NULL loaded into a NOT NULL column would become '' there).
TEST(HubData, AColumnTheSenderLacksGetsTheReceiversDefault) {
    auto hub = dataHub(QStringLiteral("defaults"));
    setupSite(*hub, kA, {}, kArtikli);
    const QString atB = QStringLiteral(
        "CREATE TABLE `artikli` (\n  `id` int(11) NOT NULL,\n  `naziv` varchar(50) DEFAULT NULL,\n"
        "  `boja` varchar(20) NOT NULL DEFAULT 'bela',\n  `opis` varchar(20) DEFAULT NULL,\n"
        "  `kolicina` int(11) NOT NULL DEFAULT 5,\n  `izmenjen` datetime NOT NULL DEFAULT current_timestamp(),\n"
        "  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8");
    setupSite(*hub, kB, {"artikli"}, {{QStringLiteral("artikli"), atB}});
    upload(kA, "20261215101500", {{changeFile(kA, "20261215101500", "artikli"), artikliRow(1, "kafa", "I", 7)}});
    ASSERT_TRUE(synchronize(hub->port(), kA).ended());
    // boja: its default; opis: NULL (DEFAULT NULL); kolicina: 5; izmenjen: an expression, NULL
    EXPECT_EQ(routedRows(*hub, kB), artikliRow(1, "kafa", "I", 7, -1, "bela\t\\N\t5\t\\N"));
}

TEST(HubData, DamagedAndHostileUploadsAreQuarantined) {
    auto hub = dataHub(QStringLiteral("damage"), {{"data/max_entry_bytes", "4096"}, {"data/max_archive_bytes", "100000"}});
    setupSite(*hub, kA, {}, kArtikli);
    setupSite(*hub, kB, {"artikli"}, kArtikli);
    const QString home = qEnvironmentVariable("ZT_TEST_FTP_HOME");
    const QString good = changeFile(kA, "20261215101500", "artikli");
    const QByteArray goodRows = artikliRow(1, "kafa", "I", 7);
    auto entries = [&](const QString &name, const QByteArray &rows) {
        // A good entry first: nothing of an archive may be applied when part of it is bad.
        return QList<QPair<QString, QByteArray>>{{good, goodRows}, {name, rows}};
    };
    const QString other = changeFile(kB, "20261215101500", "artikli");
    struct Case { const char *what; QList<QPair<QString, QByteArray>> entries; int cut = 0; int flip = 0; };
    const Case cases[] = {
        {"row of another site", entries(changeFile(kA, "20261215101501", "artikli"), artikliRow(2, "x", "I", 8))},
        {"unknown action", entries(changeFile(kA, "20261215101501", "artikli"), artikliRow(2, "x", "X", 7))},
        {"rows of different widths", entries(changeFile(kA, "20261215101501", "artikli"), "2\tx\t7\n")},
        {"another site's file", entries(other, goodRows)},
        {"entry in a folder", entries(QStringLiteral("../") + changeFile(kA, "20261215101501", "artikli"), goodRows)},
        {"unsafe table name", entries(changeFile(kA, "20261215101501", "art`ikli"), goodRows)},
        {"entry over the size bound", entries(changeFile(kA, "20261215101501", "artikli"),
                                              QByteArray(5000, 'a'))},
        {"table the site does not have", entries(changeFile(kA, "20261215101501", "kupci"), "1\t1\t\\N\tI\t7\n")},
        {"cut short", entries(changeFile(kA, "20261215101501", "artikli"), goodRows), 40},
        {"damaged data", entries(changeFile(kA, "20261215101501", "artikli"), QByteArray(3000, 'z') + goodRows), 0, 60},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString stamp = QStringLiteral("202612151016%1").arg(n++, 2, 10, QLatin1Char('0'));
        const QString name = upload(kA, stamp, c.entries);
        QFile f(home + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        if (c.cut) bytes.chop(c.cut);
        if (c.flip) bytes[c.flip] = char(bytes[c.flip] ^ 0x55);
        f.resize(0);
        f.seek(0);
        f.write(bytes);
        f.close();
        const SyncDialogue d = synchronize(hub->port(), kA);
        ASSERT_TRUE(d.ended()) << c.what << ": " << d.lines.join('|').toStdString();
        EXPECT_TRUE(d.lines.join('|').contains(QStringLiteral("## Fajl %1 je ostecen").arg(name)))
            << c.what << ": " << d.lines.join('|').toStdString();
        EXPECT_TRUE(centralRows(*hub).isEmpty()) << c.what;
        EXPECT_FALSE(QFile::exists(home + QLatin1Char('/') + name)) << c.what;
    }
    EXPECT_EQ(QDir(home + QStringLiteral(".hub/quarantine")).entryList(QDir::Files).size(), n);
    EXPECT_TRUE(fileNames(hub->port(), kB).isEmpty());

    // Things in the FTP home that only look like uploads are never taken.
    QDir().mkpath(home + QLatin1Char('/') + uploadFile(kA, "20261215102000"));
    QFile::link(QStringLiteral("/etc/hostname"), home + QLatin1Char('/') + uploadFile(kA, "20261215102001"));
    const QString big = upload(kA, "20261215102002", {{good, QByteArray(3000, 'q')}});
    QFile(home + QLatin1Char('/') + big).resize(200000);   // past max_archive_bytes
    const SyncDialogue d = synchronize(hub->port(), kA);
    EXPECT_TRUE(d.lines.join('|').contains(QStringLiteral("## Fajl %1 je ostecen").arg(big))) << d.lines.join('|').toStdString();
    EXPECT_TRUE(QFileInfo(home + QLatin1Char('/') + uploadFile(kA, "20261215102000")).isDir());
    EXPECT_TRUE(QFileInfo(home + QLatin1Char('/') + uploadFile(kA, "20261215102001")).isSymLink());
    EXPECT_TRUE(QFile::exists(QStringLiteral("/etc/hostname")));

    // Wrong passwords, hostile names, unknown sites: refused, still ending with "####".
    const QStringList refused{"## Greska: zahtev nije prihvacen !", "####"};
    TestSite wrong = kA;
    wrong.repPw = "nope";
    EXPECT_EQ(synchronize(hub->port(), wrong).lines.mid(1), refused);
    for (const QByteArray &live : {QByteArray("../opp12009"), QByteArray("opp`x"), QByteArray(""), QByteArray(70, 'a')}) {
        TestSite hostile = kA;
        hostile.live = live;
        EXPECT_EQ(synchronize(hub->port(), hostile).lines.mid(1), refused) << live.constData();
    }
    TestSite badId = kA;
    badId.db = 0;
    EXPECT_EQ(synchronize(hub->port(), badId).lines.mid(1), refused);
    TestSite unknown = kA;
    unknown.live = "opp99999";
    EXPECT_TRUE(synchronize(hub->port(), unknown).lines.contains(QStringLiteral("## Baza opp99999 nije registrovana na serveru.")));
}

TEST(HubData, RowsPerRequestAreBounded) {
    auto hub = dataHub(QStringLiteral("bound"), {{"data/max_rows_per_request", "5"}});
    setupSite(*hub, kA, {}, kArtikli);
    const QString name1 = upload(kA, "20261215101500", {{changeFile(kA, "20261215101500", "artikli"),
                                                         artikliRow(1, "a", "I", 7) + artikliRow(2, "b", "I", 7) +
                                                             artikliRow(3, "c", "I", 7)}});
    const QString name2 = upload(kA, "20261215101501", {{changeFile(kA, "20261215101501", "artikli"),
                                                         artikliRow(4, "d", "I", 7) + artikliRow(5, "e", "I", 7) +
                                                             artikliRow(6, "f", "I", 7)}});
    QByteArray six;
    for (int i = 10; i < 16; ++i) six += artikliRow(i, "x", "I", 7);
    const QString tooBig = upload(kA, "20261215101502", {{changeFile(kA, "20261215101502", "artikli"), six}});
    // The first request takes three rows and leaves the next upload for later.
    SyncDialogue d = synchronize(hub->port(), kA);
    EXPECT_TRUE(d.lines.contains(QStringLiteral("## Fajl %1 obradjen: 3 slogova.").arg(name1))) << d.lines.join('|').toStdString();
    EXPECT_TRUE(d.lines.contains(QStringLiteral("## Ostali fajlovi ce biti obradjeni u sledecem zahtevu.")));
    EXPECT_EQ(centralRows(*hub).size(), 3);
    // The next takes the second; one upload above the bound can never be taken on:
    // it is set aside.
    d = synchronize(hub->port(), kA);
    const QString text = d.lines.join('|');
    EXPECT_TRUE(d.lines.contains(QStringLiteral("## Fajl %1 obradjen: 3 slogova.").arg(name2))) << text.toStdString() << hub->logText().toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("## Fajl %1 je ostecen").arg(tooBig))) << text.toStdString();
    EXPECT_EQ(centralRows(*hub).size(), 6);
}

TEST(HubData, InitialReceiveWritesAPackedStreamTheClientLoads) {
    auto hub = dataHub(QStringLiteral("inprijem"));
    setupSite(*hub, kA, {}, kArtikli);
    setupSite(*hub, kB, {"artikli"}, kArtikli);
    upload(kA, "20261215101500", {{changeFile(kA, "20261215101500", "artikli"),
                                   artikliRow(1, "kafa\\\tcrna", "I", 7) + artikliRow(2, "\\N", "I", 7)}});
    ASSERT_TRUE(synchronize(hub->port(), kA).ended());
    ASSERT_EQ(hubRequest(hub->port(), {"delfile", fileNames(hub->port(), kB).value(0).toLatin1()}).lines, QStringList{"OK"});

    const QList<QByteArray> request{"inprijem", "zt1", "rep2", "8", "opp12009"};
    EXPECT_EQ(hubRequest(hub->port(), {"inprijem", "zt1", "rep2", "8", "opp99999"}).lines, QStringList{"ERR"});
    EXPECT_EQ(hubRequest(hub->port(), request).lines, QStringList{"OK"});
    const QStringList names = fileNames(hub->port(), kB);
    ASSERT_EQ(names.size(), 1);
    ASSERT_TRUE(names[0].endsWith(QLatin1String(".zip")));
    QTemporaryDir tmp;
    ASSERT_EQ(ftpGet(names[0], tmp.filePath(names[0])), QString());
    const QString unpacked = tmp.filePath(QStringLiteral("work"));
    QDir().mkpath(unpacked);
    const PackedResult r = unpackPackedFile(tmp.filePath(names[0]).toStdString(), unpacked.toStdString(), {});
    EXPECT_FALSE(r.damaged);
    const QStringList files = QDir(unpacked).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].startsWith(QStringLiteral("rep___%1_BUILD16000_").arg(kB.values())));
    EXPECT_TRUE(files[0].endsWith(QLatin1String("$$artikli.txt")));

    // Loaded the way the receiving step loads it, into B's shadow table.
    auto db = connectTestDb();
    recreateDatabase(*db, QStringLiteral("zt_inprijem_shadow"));
    db->selectDatabase(QStringLiteral("zt_inprijem_shadow"));
    db->exec(QStringLiteral("CREATE TABLE artikli (id int, naziv varchar(50), rep_old_id int,"
                            " rep_sync_id int auto_increment primary key, rep_action char(1), rep_sync_databaseid varchar(20))"));
    db->params().localInfileFolder = unpacked;  // LOCAL loads read this folder only
    db->exec(QStringLiteral("LOAD DATA LOCAL INFILE '%1' INTO TABLE artikli SET rep_sync_id=NULL")
                 .arg(QDir(unpacked).filePath(files[0])));
    const DbResult rows = db->query(QStringLiteral(
        "SELECT CONCAT_WS('|', id, IFNULL(naziv, 'NULL'), rep_old_id, rep_action, rep_sync_databaseid) FROM artikli ORDER BY id"));
    ASSERT_EQ(rows.rowCount(), 2);
    EXPECT_EQ(rows.text(0, 0), QStringLiteral("1|kafa\tcrna|1|I|0"));
    EXPECT_EQ(rows.text(1, 0), QStringLiteral("2|NULL|2|I|0"));
    db->exec(QStringLiteral("DROP DATABASE zt_inprijem_shadow"));

    // A site that did not run its account checks gets nothing.
    hub->stop();
    ASSERT_TRUE(hub->start());
    EXPECT_EQ(hubRequest(hub->port(), request).lines, QStringList{"ERR"});
}

// Change files are utf8 text whatever the columns' character sets, and binary columns
// carry their bytes as they are: central, routed and initial copies keep every value
// byte for byte.
TEST(HubData, EveryCharacterSetAndBinaryBytesArriveUnchanged) {
    struct Kind {
        const char *type;
        QByteArray field, hex;   // in the change file; as the central column stores it
    };
    QByteArray high;
    for (int b = 0x80; b <= 0xff; ++b) high += char(b);
    const Kind kinds[] = {
        {"varchar(20) character set latin1", "M\xC3\xBCller", "4DFC6C6C6572"},
        {"varchar(20) character set cp1250", "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", "8E6C759D6F75E86BFD"},
        {"varchar(20) character set utf8mb3", "\xC4\x90or\xC4\x91" "e", "C4906F72C49165"},
        {"varchar(20) character set utf8mb4", "a\xF0\x9F\x98\x80" "b", "61F09F988062"},
        {"blob", high, high.toHex().toUpper()},
    };
    QStringList columns, hex;
    QByteArray row = "1\t", want;
    for (int i = 0; i < int(std::size(kinds)); ++i) {
        columns << QStringLiteral("k%1 %2").arg(i).arg(QLatin1String(kinds[i].type));
        hex << QStringLiteral("hex(k%1)").arg(i);
        row += kinds[i].field + '\t';
        want += (i ? "|" : "") + kinds[i].hex;
    }
    // The structure as the site's server writes it.
    auto scratch = connectTestDb();
    recreateDatabase(*scratch, QStringLiteral("zt_hub_charsets"));
    scratch->exec(QStringLiteral("CREATE TABLE zt_hub_charsets.znaci (id int primary key, %1) DEFAULT CHARSET=utf8")
                      .arg(columns.join(QStringLiteral(", "))));
    const QMap<QString, QString> znaci{
        {QStringLiteral("znaci"), scratch->query(QStringLiteral("SHOW CREATE TABLE zt_hub_charsets.znaci")).text(0, 1)}};
    scratch->exec(QStringLiteral("DROP DATABASE zt_hub_charsets"));

    auto hub = dataHub(QStringLiteral("charsets"));
    setupSite(*hub, kA, {}, znaci);
    setupSite(*hub, kB, {"znaci"}, znaci);
    const QByteArray rows = row + "1\t\\N\tI\t7\n";
    upload(kA, "20261215101500", {{changeFile(kA, "20261215101500", "znaci"), rows}});
    const SyncDialogue d = synchronize(hub->port(), kA);
    ASSERT_TRUE(d.ended()) << d.lines.join('|').toStdString();
    auto db = connectTestDb(central(*hub));
    EXPECT_EQ(db->query(QStringLiteral("SELECT CONCAT_WS('|', %1) FROM znaci").arg(hex.join(QLatin1Char(','))))
                  .bytes(0, 0),
              want)
        << d.lines.join('|').toStdString();
    EXPECT_EQ(routedRows(*hub, kB, QStringLiteral("znaci")), rows);

    // The initial receive writes the central rows back as the same text.
    ASSERT_EQ(hubRequest(hub->port(), {"delfile", fileNames(hub->port(), kB).value(0).toLatin1()}).lines, QStringList{"OK"});
    ASSERT_EQ(hubRequest(hub->port(), {"inprijem", "zt1", "rep2", "8", "opp12009"}).lines, QStringList{"OK"});
    const QStringList names = fileNames(hub->port(), kB);
    ASSERT_EQ(names.size(), 1);
    QTemporaryDir tmp;
    ASSERT_EQ(ftpGet(names[0], tmp.filePath(names[0])), QString());
    const QString unpacked = tmp.filePath(QStringLiteral("work"));
    QDir().mkpath(unpacked);
    EXPECT_FALSE(unpackPackedFile(tmp.filePath(names[0]).toStdString(), unpacked.toStdString(), {}).damaged);
    const QStringList files = QDir(unpacked).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile initial(QDir(unpacked).filePath(files[0]));
    ASSERT_TRUE(initial.open(QIODevice::ReadOnly));
    EXPECT_EQ(initial.readAll(), row + "1\t\\N\tI\t0\n");
}

TEST(HubData, KilledWhileProcessingLosesAndRepeatsNothing) {
    auto hub = dataHub(QStringLiteral("crash"));
    setupSite(*hub, kA, {}, kArtikli);
    setupSite(*hub, kB, {"artikli"}, kArtikli);
    const int perArchive = 4000;
    // Kill at several moments of the work, then let a restarted hub finish.
    const int delaysMs[] = {0, 200, 450, 800};
    int archive = 0;
    for (int delay : delaysMs) {
        QByteArray rows;
        for (int i = 0; i < perArchive; ++i) rows += artikliRow(archive * perArchive + i + 1, QStringLiteral("r%1").arg(i), "I", 7);
        const QString stamp = QStringLiteral("202612151020%1").arg(archive++, 2, 10, QLatin1Char('0'));
        upload(kA, stamp, {{changeFile(kA, stamp, "artikli"), rows}});
        const pid_t pid = pid_t(hub->pid());
        std::thread killer([&] {
            QThread::msleep(ulong(delay));
            ::kill(pid, SIGKILL);
        });
        synchronize(hub->port(), kA, {}, 20000);
        killer.join();
        hub->kill();   // reaps it
        QString error;
        ASSERT_TRUE(hub->start(&error)) << error.toStdString();
    }
    login(*hub, "rep2", "zt1");
    SyncDialogue d;
    for (int i = 0; i < 10 && !d.lines.join('|').contains(QStringLiteral("## Obrada zavrsena")); ++i) {
        if (i) QThread::msleep(300);   // the dead hub's lease runs out
        d = synchronize(hub->port(), kA);
    }
    ASSERT_TRUE(d.ended()) << d.lines.join('|').toStdString();
    // Progress every 10000 rows, each answered by the client with an empty line.
    const QString last = d.lines.value(d.lines.size() - 2);
    const int finalRows = last.section(QLatin1Char(' '), 3, 3).toInt();
    EXPECT_EQ(d.progressAnswers, finalRows / 10000) << last.toStdString();
    const int total = perArchive * archive;
    auto db = connectTestDb(central(*hub));
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT id), MIN(id), MAX(id) FROM artikli")).text(0, 0),
              QString::number(total));
    EXPECT_EQ(db->query(QStringLiteral("SELECT MAX(id) FROM artikli")).text(0, 0), QString::number(total));
    const QList<QByteArray> routed = routedRows(*hub, kB).split('\n');
    QSet<QByteArray> ids;
    for (const QByteArray &line : routed)
        if (!line.isEmpty()) ids.insert(line.left(line.indexOf('\t')));
    EXPECT_EQ(routed.size() - 1, total);   // every row once, none twice
    EXPECT_EQ(ids.size(), total);
}

// A job's routed archive is there for its receivers as soon as the job commits,
// while the sender's request still works on its next upload; a kill -9 in the
// middle of that upload's rows (windows of them run, nothing committed) loses and
// repeats nothing.
TEST(HubData, EachJobPublishesAtItsCommitAndAKillMidRowsRepeatsNothing) {
    auto hub = dataHub(QStringLiteral("perjob"));
    setupSite(*hub, kA, {}, kArtikli);
    setupSite(*hub, kB, {"artikli"}, kArtikli);
    QByteArray first, second;
    QMap<int, QString> expected;
    for (int i = 1; i <= 10; ++i) {
        first += artikliRow(i, QStringLiteral("prvi %1").arg(i), "I", 7);
        expected[i] = QStringLiteral("prvi %1").arg(i);
    }
    // Runs of inserts, then updates (some moving keys) and deletes of earlier rows.
    int rows = 0;
    for (int block = 0; block < 500; ++block) {
        const int base = 1000 + block * 40;
        for (int i = 0; i < 40; ++i, ++rows) {
            second += artikliRow(base + i, QStringLiteral("r%1").arg(base + i), "I", 7);
            expected[base + i] = QStringLiteral("r%1").arg(base + i);
        }
        for (int i = 0; i < 10; ++i, ++rows) {
            const int id = base + i, to = i % 3 == 0 ? base + 100000 + i : id;
            second += artikliRow(to, QStringLiteral("u%1").arg(id), "U", 7, id);
            expected.remove(id);
            expected[to] = QStringLiteral("u%1").arg(id);
        }
        for (int i = 20; i < 30; ++i, ++rows) {
            second += artikliRow(base + i, QString(), "D", 7);
            expected.remove(base + i);
        }
    }
    upload(kA, QStringLiteral("20261215102000"), {{changeFile(kA, QStringLiteral("20261215102000"), "artikli"), first}});
    upload(kA, QStringLiteral("20261215102001"), {{changeFile(kA, QStringLiteral("20261215102001"), "artikli"), second}});
    QStringList seenMidway;
    QByteArray routedMidway;
    synchronize(hub->port(), kA, {}, 60000, [&](const QString &) {
        seenMidway = fileNames(hub->port(), kB);
        routedMidway = routedRows(*hub, kB);
        ::kill(pid_t(hub->pid()), SIGKILL);
        return true;
    });
    EXPECT_EQ(seenMidway.size(), 1);
    EXPECT_EQ(routedMidway, first);
    hub->kill();   // reaps it
    QString error;
    ASSERT_TRUE(hub->start(&error)) << error.toStdString();
    EXPECT_EQ(centralRows(*hub).size(), 10);   // the second upload left nothing
    SyncDialogue d;
    for (int i = 0; i < 10 && !d.lines.join('|').contains(QStringLiteral("## Obrada zavrsena")); ++i) {
        if (i) QThread::msleep(300);   // the dead hub's lease runs out
        d = synchronize(hub->port(), kA);
    }
    ASSERT_TRUE(d.ended()) << d.lines.join('|').toStdString();
    EXPECT_TRUE(d.lines.contains(QStringLiteral("## Obrada zavrsena: %1 slogova.").arg(rows))) << d.lines.join('|').toStdString();
    QStringList want;
    for (auto it = expected.begin(); it != expected.end(); ++it) want << QStringLiteral("%1|%2").arg(it.key()).arg(it.value());
    const QStringList have = centralRows(*hub);
    EXPECT_EQ(have.size(), want.size());
    EXPECT_TRUE(have == want);
    EXPECT_EQ(routedRows(*hub, kB), first + second);   // each row once, in order
}

TEST(HubData, TwoHubProcessesShareOneCatalog) {
    auto one = dataHub(QStringLiteral("twoa"));
    auto two = std::make_unique<HubProcess>(QStringLiteral("twob"));
    for (const char *key : {"catalog/database", "central/prefix", "central/user"}) {
        QString value = key == QLatin1String("catalog/database") ? one->catalogDb()
                        : key == QLatin1String("central/prefix") ? one->centralPrefix()
                                                                 : one->centralUser();
        two->set(QLatin1String(key), value);
    }
    two->set(QStringLiteral("server/ftp_home"), qEnvironmentVariable("ZT_TEST_FTP_HOME"));
    two->set(QStringLiteral("data/site_lock_sec"), QStringLiteral("5"));
    setupSite(*one, kA, {}, kArtikli);
    setupSite(*one, kB, {"artikli"}, kArtikli);
    QString error;
    ASSERT_TRUE(two->start(&error)) << error.toStdString();
    for (int k = 0; k < 3; ++k) {
        const QString stamp = QStringLiteral("2026121510300%1").arg(k);
        QByteArray rows;
        for (int i = 1; i <= 1500; ++i) rows += artikliRow(k * 1500 + i, QStringLiteral("n%1").arg(i), "I", 7);
        upload(kA, stamp, {{changeFile(kA, stamp, "artikli"), rows}});
    }
    // Both at once for the same site: one works, the other waits or finds nothing.
    SyncDialogue d1, d2;
    std::thread t([&] { d1 = synchronize(one->port(), kA, kArtikli); });
    d2 = synchronize(two->port(), kA, kArtikli);
    t.join();
    EXPECT_TRUE(d1.ended() && d2.ended()) << d1.lines.join('|').toStdString() << " / " << d2.lines.join('|').toStdString();
    const SyncDialogue d3 = synchronize(two->port(), kA, kArtikli);   // whatever a busy answer left
    ASSERT_TRUE(d3.ended()) << d3.lines.join('|').toStdString();
    auto db = connectTestDb(central(*one));
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*) FROM artikli")).text(0, 0), "4500");
    EXPECT_EQ(routedRows(*two, kB).count('\n'), 4500);
    // Database ids stay unique whichever process gives them.
    QSet<QString> ids;
    for (int i = 0; i < 6; ++i) ids.insert(hubRequest((i % 2 ? *one : *two).port(), {"createdatabaseid"}).lines.value(0));
    EXPECT_EQ(ids.size(), 6);
}

// The scrape tells per site what moved: applied, quarantined, waiting, last sync.
TEST(HubData, MetricsCountWhatMovedPerSite) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    auto hub = dataHub(QStringLiteral("metricsdata"), {{"metrics/listen", QStringLiteral("127.0.0.1:%1").arg(port)}});
    setupSite(*hub, kA, {}, kArtikli);
    setupSite(*hub, kB, {"artikli"}, kArtikli);
    upload(kA, "20261215101500",
           {{changeFile(kA, "20261215101500", "artikli"), artikliRow(1, "kafa", "I", 7) + artikliRow(2, "čaj", "I", 7)}});
    upload(kA, "20261215101600", {{changeFile(kA, "20261215101600", "artikli"), artikliRow(3, "x", "X", 7)}});
    ASSERT_TRUE(synchronize(hub->port(), kA).ended());

    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(s.waitForConnected(5000));
    s.write("GET /metrics HTTP/1.0\r\n\r\n");
    QByteArray reply;
    while (s.waitForReadyRead(5000)) reply += s.readAll();
    const QString site = QStringLiteral("{ztliveid=\"zt1\",replicationid=\"%1\",databaseid=\"%2\",livedatabase=\"opp12009\"} ");
    const QString a = site.arg("rep1").arg(7), b = site.arg("rep2").arg(8);
    for (const QString &line : QStringList{"ztrephub_sites 2\n", "ztrephub_site_jobs_applied_total" + a + "1\n",
                                "ztrephub_site_rows_applied_total" + a + "2\n",
                                "ztrephub_site_archives_quarantined" + a + "1\n",
                                "ztrephub_site_archives_waiting" + b + "1\n",
                                "ztrephub_site_last_sync_timestamp_seconds" + b + "0\n",
                                QStringLiteral("ztrephub_requests_total{command=\"sinhronizuj\",result=\"ok\"} 1\n")})
        EXPECT_TRUE(reply.contains(line.toUtf8())) << line.toStdString() << reply.constData();
    const QRegularExpression synced("ztrephub_site_last_sync_timestamp_seconds" + QRegularExpression::escape(a) + "(\\d+)");
    const auto m = synced.match(QString::fromUtf8(reply));
    ASSERT_TRUE(m.hasMatch()) << reply.constData();
    EXPECT_NEAR(m.captured(1).toLongLong(), QDateTime::currentSecsSinceEpoch(), 300);
}

// A lease shorter than the work is kept by its beat while the work runs; when the
// holder is killed, the beat dies with it and the site is free again within one
// lease length: the next "sinhronizuj" waits for it and goes through.
TEST(HubData, AKilledHoldersLeaseRunsOutWhileALiveOneIsKept) {
    auto hub = dataHub(QStringLiteral("leasekill"));   // a lease of 1 s
    QString error;
    setupSite(*hub, kA, {}, kArtikli);
    setupSite(*hub, kB, {"artikli"}, kArtikli);
    QByteArray rows;
    for (int i = 1; i <= 12000; ++i) rows += artikliRow(i, QStringLiteral("n%1").arg(i), "I", 7);
    upload(kA, QStringLiteral("20261215103000"), {{changeFile(kA, QStringLiteral("20261215103000"), "artikli"), rows}});
    auto catalog = connectTestDb(hub->catalogDb());
    const QString held = QStringLiteral("SELECT COUNT(*) FROM data_sites WHERE replicationid='rep1' AND lock_until > NOW(3)");
    QString heldAfterTwoLengths;
    synchronize(hub->port(), kA, {}, 60000, [&](const QString &) {
        QThread::msleep(2500);   // past two lease lengths inside the work (within the hub's read time-out)
        heldAfterTwoLengths = catalog->query(held).text(0, 0);
        ::kill(pid_t(hub->pid()), SIGKILL);
        return true;
    });
    EXPECT_EQ(heldAfterTwoLengths, "1");
    hub->kill();   // reaps it
    ASSERT_TRUE(hub->start(&error)) << error.toStdString();
    const SyncDialogue d = synchronize(hub->port(), kA);   // one request, no "busy"
    EXPECT_TRUE(d.lines.contains(QStringLiteral("## Obrada zavrsena: 12000 slogova."))) << d.lines.join('|').toStdString();
    EXPECT_EQ(centralRows(*hub).size(), 12000);
}

// A routed archive is listed for its site just before its file is moved in: a list
// asked for in between neither names it nor forgets it (the site would never fetch it).
TEST(HubData, AnArchiveListedBeforeItsFileCameIsNamedOnceItCame) {
    auto hub = dataHub(QStringLiteral("publishing"));
    setupSite(*hub, kA, {}, kArtikli);
    setupSite(*hub, kB, {"artikli"}, kArtikli);
    auto catalog = connectTestDb(hub->catalogDb());
    catalog->exec(QStringLiteral("INSERT INTO data_jobs (ztliveid, replicationid, databaseid, livedatabase, name)"
                                 " VALUES ('zt1', 'rep1', 7, 'opp12009', 'DOVOZO_x.ztz')"));
    const qlonglong job = qlonglong(catalog->lastInsertId());
    const QString name = QStringLiteral("PRIJEM_8_20261215104000_%1.ztz").arg(job);
    catalog->exec(QStringLiteral("INSERT INTO data_outbox (name, ztliveid, replicationid, databaseid, livedatabase, job)"
                                 " VALUES (?, 'zt1', 'rep2', 8, 'opp12009', ?)"),
                  {name, job});
    EXPECT_TRUE(fileNames(hub->port(), kB).isEmpty());   // its job still publishes
    const QString stamp = QStringLiteral("20261215104000");
    ASSERT_TRUE(writeZip(qEnvironmentVariable("ZT_TEST_FTP_HOME") + QLatin1Char('/') + name,
                         {{changeFile(kB, stamp, "artikli"), artikliRow(1, "kafa", "I", 7)}}));
    catalog->exec(QStringLiteral("UPDATE data_jobs SET state='done' WHERE id=?"), {job});
    EXPECT_EQ(fileNames(hub->port(), kB), QStringList{name});
}

// A full disk while the routed change files are written fails the upload whole:
// nothing in the central copy, nothing published, no success told; with room again
// the next request applies and routes it exactly once.
TEST(HubData, AFullDiskWhileRoutingFailsTheUploadWholeAndTheNextRequestDeliversItOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs";
    // The hub's FTP home and its own folders on a tmpfs that holds the packed upload
    // but not the rows unpacked for B.
    QTemporaryDir disk;
    const QByteArray mountPoint = QFile::encodeName(disk.path());
    ASSERT_EQ(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=512k"), 0) << std::strerror(errno);
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{mountPoint};
    const QString home = disk.path() + QStringLiteral("/home");
    ASSERT_TRUE(QDir().mkpath(home));
    auto hub = startHub(QStringLiteral("fulldisk"),
                        {{QStringLiteral("server/ftp_home"), home}, {QStringLiteral("data/site_lock_sec"), QStringLiteral("1")}});
    setupSite(*hub, kA, {}, kArtikli);
    setupSite(*hub, kB, {"artikli"}, kArtikli);

    QByteArray rows;
    for (int i = 1; i <= 40000; ++i) rows += artikliRow(i, QStringLiteral("artikal"), "I", 7);
    const QString name = uploadFile(kA, "20261215101500");
    ASSERT_TRUE(writeZip(home + QLatin1Char('/') + name, {{changeFile(kA, "20261215101500", "artikli"), rows}}));
    const QString done = QStringLiteral("## Fajl %1 obradjen: 40000 slogova.").arg(name);
    const SyncDialogue full = synchronize(hub->port(), kA);
    EXPECT_FALSE(full.lines.contains(done)) << full.lines.join('|').toStdString();
    EXPECT_TRUE(full.lines.contains(QStringLiteral("## Greska na serveru !"))) << full.lines.join('|').toStdString();
    EXPECT_TRUE(centralRows(*hub).isEmpty());
    EXPECT_TRUE(fileNames(hub->port(), kB).isEmpty());

    ASSERT_EQ(::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
    const SyncDialogue d = synchronize(hub->port(), kA);
    EXPECT_TRUE(d.lines.contains(done)) << d.lines.join('|').toStdString();
    EXPECT_EQ(centralRows(*hub).size(), 40000);
    const QStringList names = fileNames(hub->port(), kB);
    ASSERT_EQ(names.size(), 1);
    const auto entries = readZip(home + QLatin1Char('/') + names[0]);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].second, rows);
}
