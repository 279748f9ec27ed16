// The export of captured changes on the private MariaDB: change files written by
// the server, rows removed, counters restarted, the transfer archive.
#include "core/action.h"
#include "catalog_lock.h"
#include "setup/catalog.h"
#include "sync/export.h"
#include "testenv.h"
#include "zipentries.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

using namespace zt;

namespace {

const QString kDb = QStringLiteral("opp09712024");
const QString kShadow = QStringLiteral("SYN_7_opp09712024");
const QDateTime kWhen(QDate(2024, 1, 31), QTime(23, 59, 59));
const QString kStamp = QStringLiteral("20240131235959");

using test::zipContents;

struct ExportDb : ::testing::Test {
    test::CatalogLock lock;
    QTemporaryDir work;
    std::unique_ptr<Connection> admin = test::connectTestDb();
    std::unique_ptr<Connection> conn = test::connectTestDb();
    QStringList logged;

    void SetUp() override {
        admin->exec("drop database if exists ztreplication");
        for (const QString &sql : setup::catalogCreateStatements()) admin->exec(sql);
        admin->exec("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,status) "
                    "values (?, 'oppL2024', '5678', '', 1)",
                    {kDb});
        test::recreateDatabase(*admin, kDb);
        admin->exec("create table " + kDb + ".build (build varchar(10))");
        admin->exec("insert into " + kDb + ".build values ('14100')");
        test::recreateDatabase(*admin, kShadow);
    }
    void TearDown() override {
        admin->exec("drop database if exists " + quoteName(kShadow));
        admin->exec("drop database if exists " + quoteName(kDb));
        admin->exec("drop database if exists ztreplication");
    }

    // A shadow table as capture makes it: the business columns, rep_old_id, then
    // the bookkeeping columns.
    void shadowTable(const QString &name) {
        admin->exec("create table " + kShadow + "." + quoteName(name) +
                    " (id int, naziv varchar(60), rep_old_id int not null, rep_sync_id bigint(20) not null "
                    "auto_increment primary key, rep_action char(1) not null, rep_sync_databaseid bigint(20) "
                    "default 7) default charset=utf8");
    }
    void capture(const QString &table, int count, int site = 7) {
        for (int i = 0; i < count; ++i)
            admin->exec("insert into " + kShadow + "." + quoteName(table) +
                            " (id, naziv, rep_old_id, rep_action, rep_sync_databaseid) values (?, 'x', ?, 'I', ?)",
                        {i, i, site});
    }
    qlonglong scalar(const QString &sql) { return admin->query(sql).toLongLong(0, 0, -1); }
    // rep_sync_id of the next captured row
    qlonglong nextId(const QString &table) {
        capture(table, 1);
        return scalar("select max(rep_sync_id) from " + kShadow + "." + quoteName(table));
    }

    ActionValues values(const QString &workFolder) const {
        ActionValues v;
        v.database = kDb;
        v.databaseId = "7";
        v.replicationId = "1234";
        v.workFolder = workFolder;
        return v;
    }
    ExportResult run(const QString &workFolder = QString(), bool fixedClock = true, const QDateTime &when = kWhen) {
        ActionContext ctx{*conn, [this](const QString &l) { logged << l; },
                          values(workFolder.isEmpty() ? work.path() + "/" : workFolder), nullptr};
        ExportOptions o;
        if (fixedClock) o.clock = [when] { return when; };
        return exportChanges(ctx, o);
    }
    QString name(const QString &table, const QString &build = "14100", const QString &stamp = kStamp) const {
        return "rep___7_1234_5678_oppL2024_BUILD" + build + "_" + stamp + "$$" + table + ".txt";
    }
    // the change file as it waits in the work folder
    QString outgoing(const QString &table) const { return "izvoz___" + name(table).mid(6); }
    QString archiveName(const QString &build = "14100") const {
        return "DOVOZO_7_1234_5678_oppL2024_BUILD" + build + "_" + kStamp + ".ztz";
    }
    QStringList workFiles() const { return QDir(work.path()).entryList(QDir::Files, QDir::Name); }
};

}  // namespace

TEST_F(ExportDb, NothingCapturedMakesNoArchive) {
    shadowTable("artikli");
    const ExportResult r = run();
    EXPECT_EQ(logged, QStringList({"Startovanje sinhronizacije/replikacije za bazu " + kDb + "...",
                                   "MOLIMO SAČEKAJTE ...", "Nije bilo izmena od zadnje sinhronizacije !"}));
    EXPECT_TRUE(workFiles().isEmpty());
    EXPECT_FALSE(r.archived);
    EXPECT_EQ(scalar("select indikator from ztreplication.indsync"), 1);
    EXPECT_EQ(conn->currentDatabase(), kShadow);
}

TEST_F(ExportDb, TwoTablesWithOwnRowsGoIntoOneArchiveAndRestartTheirCounters) {
    shadowTable("artikli");
    shadowTable("Kupci");
    capture("artikli", 3);
    capture("Kupci", 2);
    const ExportResult r = run();
    ASSERT_TRUE(r.archived);
    EXPECT_EQ(logged.last(), "Fajl " + work.path() + "/" + archiveName() + " kreiran uspešno !");
    EXPECT_EQ(workFiles(), QStringList({archiveName()}));  // the change files are gone
    const auto entries = zipContents(work.path() + "/" + archiveName());
    EXPECT_EQ(entries.keys(), QStringList({name("Kupci"), name("artikli")}));
    EXPECT_EQ(entries[name("artikli")], "0\tx\t0\t1\tI\t7\n1\tx\t1\t2\tI\t7\n2\tx\t2\t3\tI\t7\n");
    EXPECT_EQ(entries[name("Kupci")].count('\n'), 2);
    EXPECT_EQ(scalar("select count(*) from " + kShadow + ".artikli"), 0);
    EXPECT_EQ(nextId("artikli"), 1);
    EXPECT_EQ(nextId("Kupci"), 1);
}

TEST_F(ExportDb, ReceivedRowsStayAndKeepTheCounter) {
    shadowTable("samo");  // only rows received from site 9
    shadowTable("mix");   // own rows 1 to 5, a received row 6
    capture("samo", 2, 9);
    capture("mix", 5);
    capture("mix", 1, 9);
    const ExportResult r = run();
    ASSERT_TRUE(r.archived);
    const auto entries = zipContents(r.archive);
    EXPECT_EQ(entries.value(name("samo"), "missing"), QByteArray());  // an empty change file
    EXPECT_EQ(entries[name("mix")].count('\n'), 5);
    EXPECT_EQ(scalar("select count(*) from " + kShadow + ".samo"), 2);
    EXPECT_EQ(scalar("select group_concat(rep_sync_id) from " + kShadow + ".mix"), 6);
    EXPECT_EQ(nextId("samo"), 3);
    EXPECT_EQ(nextId("mix"), 7);
}

TEST_F(ExportDb, ATableWithoutRepSyncIdIsLoggedAndTheOthersExported) {
    admin->exec("create table " + kShadow + ".radna (x int)");
    admin->exec("insert into " + kShadow + ".radna values (1)");
    shadowTable("zadnja");
    capture("zadnja", 1);
    admin->exec("delete from " + kDb + ".build");  // no build row
    const ExportResult r = run();
    EXPECT_TRUE(logged.contains("rep_sync_id nema radna"));
    // the others went out, the export still failed: a table kept its rows
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_EQ(r.outcome.failure, "rep_sync_id nema radna");
    ASSERT_TRUE(r.archived);
    EXPECT_EQ(zipContents(r.archive).keys(), QStringList({name("zadnja", "")}));
    EXPECT_TRUE(r.archive.endsWith(archiveName("")));
    EXPECT_EQ(scalar("select count(*) from " + kShadow + ".radna"), 1);
    // the table lock went: a table outside it can be read on the same connection
    EXPECT_NO_THROW(conn->query("select count(*) from ztreplication.tbl_clients"));
}

TEST_F(ExportDb, ValuesComeBackUnchangedThroughLoadData) {
    shadowTable("artikli");
    const QVariantList values{QString("tab\there"), QString("line\nbreak"), QString("back\\slash"),
                              QString::fromUtf8("nul\0byte", 8), QVariant(), QString::fromUtf8("šđčćž ŠĐČĆŽ"),
                              QString("cr\r\nlf"), QString("\\N")};
    for (const QVariant &v : values)
        admin->exec("insert into " + kShadow + ".artikli (id, naziv, rep_old_id, rep_action) values (1, ?, 1, 'U')",
                    {v});
    const ExportResult r = run();
    ASSERT_TRUE(r.archived);
    const QString file = work.path() + "/loaded.txt";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(zipContents(r.archive)[name("artikli")]);
    f.close();
    admin->exec("create table " + kShadow + ".vraceno like " + kShadow + ".artikli");
    admin->exec("load data infile " + quoteString(file) + " into table " + kShadow + ".vraceno character set utf8");
    const DbResult back = admin->query("select naziv from " + kShadow + ".vraceno order by rep_sync_id");
    ASSERT_EQ(back.rowCount(), values.size());
    for (int i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back.isNull(i, 0), values[i].isNull());
        if (!values[i].isNull()) {
            EXPECT_EQ(back.text(i, 0), values[i].toString());
        }
    }
}

TEST_F(ExportDb, TmpWorkFolderFormWritesThereWithForwardSlashes) {
    shadowTable("artikli");
    capture("artikli", 1);
    // a replication ID of this run only, so that nothing else in /tmp is touched
    const QString rid = "i14t" + QString::number(::getpid());
    ActionValues v = values("/tmp/");
    v.replicationId = rid;
    ActionContext ctx{*conn, [this](const QString &l) { logged << l; }, v, nullptr};
    const ExportResult r = exportChanges(ctx);
    ASSERT_TRUE(r.archived);
    ASSERT_EQ(r.changeFiles.size(), 1);
    EXPECT_TRUE(r.changeFiles[0].startsWith("/tmp/izvoz___7_" + rid + "_5678_oppL2024_BUILD14100_"));
    EXPECT_TRUE(r.archive.startsWith("/tmp/DOVOZO_7_" + rid + "_"));
    EXPECT_FALSE(QFile::exists(r.changeFiles[0]));
    EXPECT_EQ(zipContents(r.archive).size(), 1);
    QFile::remove(r.archive);
}

TEST_F(ExportDb, AnArchiveOfTheSameNameGetsTheEntriesAddedOrReplaced) {
    shadowTable("artikli");
    capture("artikli", 1);
    const QString archive = work.path() + "/" + archiveName();
    {
        zip_t *za = zip_open(QFile::encodeName(archive).constData(), ZIP_CREATE, nullptr);
        for (const QString &entry : {QString("old.txt"), name("artikli")}) {
            static const char stale[] = "stale\n";
            zip_file_add(za, entry.toUtf8().constData(), zip_source_buffer(za, stale, 6, 0), 0);
        }
        ASSERT_EQ(zip_close(za), 0);
    }
    ASSERT_TRUE(run().archived);
    const auto entries = zipContents(archive);
    EXPECT_EQ(entries.keys(), QStringList({"old.txt", name("artikli")}));
    EXPECT_EQ(entries[name("artikli")], "0\tx\t0\t1\tI\t7\n");
}

TEST_F(ExportDb, AFailedArchiveKeepsTheChangeFiles) {
    shadowTable("artikli");
    capture("artikli", 2);
    QFile empty(work.path() + "/" + archiveName());  // libzip refuses a 0-byte archive
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    const ExportResult r = run();
    EXPECT_FALSE(r.archived);
    EXPECT_EQ(logged.last(), "Greška prilikom formiranja fajla !");
    EXPECT_EQ(workFiles(), QStringList({archiveName(), outgoing("artikli")}));
}

// Each export is stamped at least a second after the last one, whatever the clock
// reads.
TEST_F(ExportDb, StampsNeverGoBackWhateverTheClockDoes) {
    shadowTable("artikli");
    const struct {
        QDateTime clock;
        const char *stamp;
    } steps[] = {
        {kWhen, "20240131235959"},
        {kWhen.addSecs(-3600), "20240201000000"},  // an hour back, an older archive waiting
        {kWhen.addSecs(-3600), "20240201000001"},
        {kWhen.addDays(1), "20240201235959"},
        {kWhen, "20240202000000"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.stamp);
        capture("artikli", 1);
        const ExportResult r = run(QString(), true, step.clock);
        ASSERT_TRUE(r.archived);
        EXPECT_TRUE(r.archive.endsWith(QString("_") + step.stamp + ".ztz"));
        EXPECT_EQ(zipContents(r.archive).keys(), QStringList({name("artikli", "14100", step.stamp)}));
    }
    // their names sort in the order they were made
    QStringList made = workFiles();
    EXPECT_EQ(made.size(), 5);
    std::sort(made.begin(), made.end());
    EXPECT_TRUE(made.last().contains("20240202000000"));
}

// The business software keeps writing while the export runs: every captured row
// ends up exactly once, either in a change file or still in the shadow table.
TEST_F(ExportDb, AConcurrentWriterLosesAndRepeatsNothing) {
    shadowTable("artikli");
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        auto w = test::connectTestDb();
        while (!stop) {
            const int n = written;
            w->exec("insert into " + kShadow + ".artikli (id, naziv, rep_old_id, rep_action) values (?, 'w', 0, 'I')",
                    {n});
            written = n + 1;
        }
    });
    QMap<int, int> seen;  // id -> times exported
    for (int round = 0; round < 6; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const ExportResult r = run(QString(), false);
        if (!r.archived) continue;
        for (const QByteArray &content : zipContents(r.archive)) {
            for (const QByteArray &line : content.split('\n'))
                if (!line.isEmpty()) ++seen[line.split('\t').value(0).toInt()];
        }
        QFile::remove(r.archive);
    }
    stop = true;
    writer.join();
    const DbResult rest = admin->query("select id from " + kShadow + ".artikli");
    for (int i = 0; i < rest.rowCount(); ++i) ++seen[int(rest.toLongLong(i, 0))];
    ASSERT_GT(written.load(), 0);
    EXPECT_EQ(seen.size(), written.load());
    for (auto it = seen.begin(); it != seen.end(); ++it) EXPECT_EQ(it.value(), 1) << "id " << it.key();
}

// An older version left its own change file under the "rep___" name received files
// have; its rows carry this site's id, a received file's the sender's. The own one
// goes out as a leftover, ahead of the new rows; the received one stays for the
// receiving step.
TEST_F(ExportDb, AnOlderVersionsOwnChangeFileGoesOutAndAReceivedOneStays) {
    shadowTable("artikli");
    capture("artikli", 1);
    const QString older = "rep___7_1234_5678_oppL2024_BUILD14000_20240101000000$$artikli.txt";
    const QString received = "rep___7_1234_5678_oppL2024_BUILD14000_20240101000001$$artikli.txt";
    const QByteArray ownRow = "41\tstaro\t41\t9\tI\t7\n";
    for (const auto &[file, content] : {std::pair{older, ownRow}, std::pair{received, QByteArray("42\tod B\t42\t3\tI\t8\n")}}) {
        QFile f(work.path() + "/" + file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const ExportResult r = run();
    ASSERT_TRUE(r.archived) << logged.join("\n").toStdString();
    const QString olderArchive = work.path() + "/DOVOZO_7_1234_5678_oppL2024_BUILD14000_20240101000000.ztz";
    EXPECT_EQ(r.leftoverArchives, QStringList({olderArchive}));
    EXPECT_EQ(zipContents(olderArchive), (QMap<QString, QByteArray>{{older, ownRow}}));
    EXPECT_EQ(zipContents(r.archive).keys(), QStringList({name("artikli")}));
    EXPECT_TRUE(workFiles().contains(received));
    EXPECT_FALSE(workFiles().contains(older));
}

// A change file the server wrote for an export that died before its rows left the
// table has no record: it is deleted and its rows go out once, with the next export.
TEST_F(ExportDb, AChangeFileWithoutARecordIsStaleAndItsRowsGoOutOnce) {
    shadowTable("artikli");
    run();  // the records of the database start (files found then count as sent)
    capture("artikli", 2);
    const QString stale = work.path() + "/izvoz___7_1234_5678_oppL2024_BUILD14100_20240101000000$$artikli.txt";
    admin->exec("select * into outfile " + outfileLiteral(stale) + " from " + kShadow + ".artikli");
    const ExportResult r = run();
    ASSERT_TRUE(r.archived) << logged.join("\n").toStdString();
    EXPECT_TRUE(r.leftoverArchives.isEmpty());
    EXPECT_EQ(workFiles(), QStringList({archiveName()}));
    EXPECT_EQ(zipContents(r.archive).value(name("artikli")).count('\n'), 2);
}

// A change file waiting from the version before the records (which removed a
// table's rows as soon as its file was written) goes out as it is.
TEST_F(ExportDb, ChangeFilesWaitingBeforeTheRecordsStartGoOut) {
    shadowTable("artikli");
    capture("artikli", 2);
    const QString waiting = "izvoz___7_1234_5678_oppL2024_BUILD14100_20240101000000$$artikli.txt";
    admin->exec("select * into outfile " + outfileLiteral(work.path() + "/" + waiting) + " from " + kShadow +
                ".artikli");
    admin->exec("delete from " + kShadow + ".artikli");
    const ExportResult r = run();
    EXPECT_EQ(r.leftoverArchives.size(), 1) << logged.join("\n").toStdString();
    EXPECT_EQ(zipContents(r.leftoverArchives.value(0)).value(name("artikli", "14100", "20240101000000")).count('\n'), 2);
    EXPECT_TRUE(logged.filter("Brišem").isEmpty());
}
