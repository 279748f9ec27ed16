// The receiving step on the private MariaDB, without a window: received change
// files loaded into shadow tables made by the capture code, replayed on the
// business tables with capture off, failures logged and kept.
#include "action_fixture.h"
#include "capture/capture.h"
#include "capture/initial.h"
#include "catalog_lock.h"
#include "setup/catalog.h"
#include "sync/export.h"
#include "sync/received.h"
#include "sync/sitestatus.h"
#include "sync/apply.h"
#include "sync/apply_load.h"
#include "sync/apply_sql.h"
#include "sync/apply_table.h"
#include "testenv.h"

#include <QDir>
#include <atomic>
#include <thread>
#include <QFile>
#include <gtest/gtest.h>

using namespace zt;

namespace {

const QString kPrefix = "rep___7_100_55_opp1_BUILD1_20240101000000$$";

struct Apply : ::testing::Test {
    test::TempAppEnv env;
    std::unique_ptr<test::TestAction> action;
    std::unique_ptr<Connection> app;  // the business software
    QString db, S, work;

    void SetUp() override {
        db = QStringLiteral("apl_") +
             QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()).toLower().left(40);
        S = "SYN_7_" + db;
        auto admin = test::connectTestDb();
        test::recreateDatabase(*admin, db);
        test::recreateDatabase(*admin, S);
        admin->exec("create database if not exists ztreplication");
        admin->exec("drop table if exists ztreplication.rep_failed");
        admin->exec("drop table if exists ztreplication.rep_files");
        admin->exec("drop table if exists ztreplication.rep_applied");
        work = env.path() + "/work/";
        QDir().mkpath(work);
        action = std::make_unique<test::TestAction>(db);
        auto &v = action->values;
        v.database = db;
        v.databaseId = "7";
        v.replicationId = "100";
        v.dovozoId = "55";
        v.dovozoDb = "opp1";
        v.workFolder = work;
        v.archiveFolder = env.path() + "/arch/";
        app = test::connectTestDb(db);
    }
    void TearDown() override {
        if (!app) return;
        app->exec("drop database if exists " + quoteName(db));
        app->exec("drop database if exists " + quoteName(S));
    }

    void sendTable(const QString &ddl, const QString &table) {
        app->exec(ddl);
        capture::prepareSendTable(action->context(), table, "", S);
    }
    // A received change file of `table`: rows of TAB-separated fields.
    QString receive(const QString &table, const QStringList &rows, const QString &stamp = QString()) {
        const QString name = (stamp.isEmpty() ? kPrefix : kPrefix.left(kPrefix.size() - 16) + stamp + "$$") +
                             table + ".txt";
        QFile f(work + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        for (const QString &r : rows) f.write(r.toUtf8() + "\n");
        return name;
    }
    QStringList column(const QString &sql) {
        DbResult r = app->query(sql);
        QStringList out;
        for (int i = 0; i < r.rowCount(); ++i) out << (r.isNull(i, 0) ? QStringLiteral("NULL") : r.text(i, 0));
        return out;
    }
    apply::ReceiveResult run() { return apply::receiveChanges(action->context()); }
    QString log() const { return action->log(); }
};

}  // namespace

TEST_F(Apply, ReplaysInsertsUpdatesDeletesOnceWithCaptureOff) {
    sendTable("create table art (id int primary key, naziv varchar(20), kol int)", "art");
    app->exec("insert into art values (1,'a',1),(5,'five',5),(9,'nine',9)");
    app->exec("delete from " + quoteName(S) + ".art");
    // the business software's own change, captured meanwhile: never touched here
    app->exec("insert into art values (20,'own',1)");
    // shadow: id, naziv, kol, rep_old_id, rep_sync_id, rep_action, rep_sync_databaseid
    const QString file = receive("art", {
        "1\tdup\t99\t1\t0\tI\t3",      // key exists: row unchanged
        "2\ttwo\t2\t2\t0\tI\t3",       // new row
        "6\tsix\t6\t5\t0\tU\t3",       // key 5 becomes 6
        "30\tx\t1\t30\t0\tU\t3",       // update of a missing row
        "9\t\\N\t\\N\t9\t0\tD\t3",     // delete
        "40\t\\N\t\\N\t40\t0\tD\t3",   // delete of a missing row
        "41\tz\t1\t41\t0\tQ\t3",       // unknown action: no statement
    });
    const QString other = receive("nema_tabele", {"1\t2"});

    const apply::ReceiveResult r = run();
    EXPECT_EQ(r.filesLoaded, 1);
    EXPECT_EQ(r.rows, 7);
    EXPECT_EQ(r.rowsFailed, 0) << log().toStdString();
    EXPECT_TRUE(r.outcome.ok) << r.outcome.failure.toStdString();  // a missing row to update or delete is no failure
    EXPECT_EQ(column("select concat_ws(',',id,naziv,kol) from art order by id"),
              QStringList({"1,a,1", "2,two,2", "6,six,6", "20,own,1"}));
    // only the own capture is left: the replayed rows were not captured again
    EXPECT_EQ(column("select concat_ws(',',id,rep_action,rep_sync_databaseid) from " + quoteName(S) +
                     ".art order by rep_sync_id"),
              QStringList({"20,I,7"}));
    EXPECT_FALSE(QFile::exists(work + file));
    EXPECT_FALSE(QFile::exists(work + other));  // a table this site does not receive
    EXPECT_EQ(action->conn->query("select @pecav is null").text(0, 0), "1");
    EXPECT_EQ(action->conn->currentDatabase(), S);  // the business database is current only while replaying
    EXPECT_EQ(action->lines.mid(action->lines.size() - 2),
              QStringList({"Obrađeno 7 slogova ... ", "Obrada primljenih podataka završena. "}));
    EXPECT_TRUE(action->lines.contains("Obrada primljenih podataka ... "));
}

TEST_F(Apply, FailedRowsAreLoggedKeptAndDropped) {
    // no key: the shadow table has no rep_old_ columns
    app->exec("create table dnevnik (txt varchar(20))");
    app->exec("create table " + quoteName(S) + ".dnevnik (txt varchar(20), rep_sync_id bigint not null "
              "auto_increment primary key, rep_action char(1) not null, rep_sync_databaseid bigint default 7)");
    // a shadow column the business table no longer has
    sendTable("create table art (id int primary key, naziv varchar(20), staro int)", "art");
    app->exec("alter table art drop column staro");
    receive("dnevnik", {"ins\t0\tI\t3", "upd\t0\tU\t3", "del\t0\tD\t3", "ins2\t0\tI\t3"});
    receive("art", {"1\tjedan\t77\t1\t0\tI\t3"});

    const apply::ReceiveResult r = run();
    EXPECT_EQ(r.rows, 5);
    EXPECT_EQ(r.rowsFailed, 2);
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_TRUE(r.outcome.failure.contains(" --- delete ")) << r.outcome.failure.toStdString();  // the later one
    // the failing rows fail alone: the rows before and after them in the same
    // transaction stay applied
    EXPECT_EQ(column("select txt from dnevnik order by txt"), QStringList({"ins", "ins2"}));
    EXPECT_EQ(column("select concat_ws(',',id,naziv) from art"), QStringList({"1,jedan"}));
    EXPECT_EQ(log().count(" --- update "), 1);
    EXPECT_EQ(log().count(" --- delete "), 1);
    // the failed rows left the shadow table and wait in the catalog instead
    EXPECT_EQ(column("select count(*) from " + quoteName(S) + ".dnevnik"), QStringList({"0"}));
    EXPECT_EQ(column("select concat_ws('|',table_name,rep_action,json_value(row_data,'$.txt'),error<>'') "
                     "from ztreplication.rep_failed where shadow_database='" + S + "' order by id"),
              QStringList({"dnevnik|U|upd|1", "dnevnik|D|del|1"}));
}

TEST_F(Apply, AttributeTablesWaitWhileTheOptionIsSet) {
    sendTable("create table artatributi (id int primary key, v int)", "artatributi");
    receive("artatributi", {"1\t10\t1\t0\tI\t3"});
    action->values.noAttributes = true;
    EXPECT_EQ(run().rows, 0);
    EXPECT_EQ(column("select count(*) from " + quoteName(S) + ".artatributi"), QStringList({"1"}));
    action->values.noAttributes = false;
    EXPECT_EQ(run().rows, 1);
    EXPECT_EQ(column("select v from artatributi"), QStringList({"10"}));
    EXPECT_TRUE(log().contains("Nema fajlova za obradu."));
}

TEST_F(Apply, LoadsReadOnlyTheWorkFolderAndKeepFailedFiles) {
    sendTable("create table art (id int primary key, naziv varchar(20))", "art");
    // a file outside the work folder, reached through a link inside it
    QFile outside(env.path() + "/secret.txt");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("7\tsecret\t7\t0\tI\t3\n");
    outside.close();
    const QString linked = kPrefix + "art.txt";
    ASSERT_TRUE(QFile::link(outside.fileName(), work + linked));

    const apply::ReceiveResult r = run();
    EXPECT_EQ(r.filesKept, 1);
    EXPECT_TRUE(r.outcome.failure.startsWith("Greška pri učitavanju fajla " + linked));
    EXPECT_TRUE(QFileInfo(work + linked).isSymLink());  // kept for the next exchange
    EXPECT_TRUE(log().contains("Greška pri učitavanju fajla " + linked));
    EXPECT_EQ(column("select count(*) from art"), QStringList({"0"}));

    // a server that asks for another file than the one named gets nothing either
    Connection &c = *action->conn;
    c.params().localInfileFolder = work;
    EXPECT_THROW(c.exec("load data local infile " + quoteString(outside.fileName()) + " into table " +
                        quoteName(S) + ".art"),
                 DbError);
    c.params().localInfileFolder.clear();
    QFile inside(work + "plain.txt");
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.write("8\tok\t8\t0\tI\t3\n");
    inside.close();
    EXPECT_THROW(c.exec("load data local infile " + quoteString(inside.fileName()) + " into table " +
                        quoteName(S) + ".art"),
                 DbError);  // no folder set: every LOCAL load is refused
}

TEST_F(Apply, ProgressEveryTenThousandRows) {
    sendTable("create table art (id int primary key, v int)", "art");
    QStringList rows;
    for (int i = 1; i <= 25000; ++i) rows << QString("%1\t%1\t%1\t0\tI\t3").arg(i);
    receive("art", rows);
    EXPECT_EQ(run().rows, 25000);
    EXPECT_EQ(action->lines.filter("slogova").join("|"),
              "Obrađeno 10000 slogova ... |Obrađeno 20000 slogova ... |Obrađeno 25000 slogova ... ");
    EXPECT_EQ(column("select count(*) from art"), QStringList({"25000"}));
    EXPECT_EQ(column("select count(*) from " + quoteName(S) + ".art"), QStringList({"0"}));
    // the emptied shadow table numbers from 1 again
    EXPECT_EQ(column("select auto_increment from information_schema.tables where table_schema='" + S +
                     "' and table_name='art'"),
              QStringList({"1"}));
}

TEST_F(Apply, BusinessWritesDuringTheReplayAreCapturedAndKept) {
    sendTable("create table art (id int primary key, v int)", "art");
    QStringList rows;
    for (int i = 1; i <= 3000; ++i) rows << QString("%1\t%1\t%1\t0\tI\t3").arg(i);
    receive("art", rows);
    // the business software inserts its own rows (keys above the received ones)
    // for as long as the step runs
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        auto c = test::connectTestDb(db);
        for (int id = 100000; !stop; ++id) {
            c->exec(QString("insert into art values (%1, 0)").arg(id));
            ++written;
        }
    });
    const apply::ReceiveResult r = run();
    stop = true;
    writer.join();
    EXPECT_EQ(r.rows, 3000);
    EXPECT_GT(written.load(), 0);
    EXPECT_EQ(column("select count(*) from art where id<=3000"), QStringList({"3000"}));
    EXPECT_EQ(column("select count(*) from art where id>=100000"), QStringList({QString::number(written.load())}));
    // every own row was captured and waits for the export; no received row was captured
    EXPECT_EQ(column("select concat(count(*),'/',min(id)>=100000,'/',max(rep_sync_databaseid)) from " +
                     quoteName(S) + ".art"),
              QStringList({QString::number(written.load()) + "/1/7"}));
}

TEST_F(Apply, ChangesExportedAtOneSiteReplayAtAnother) {
    test::CatalogLock lock;
    const QString dbA = db + "_a", shadowA = "SYN_3_" + dbA;
    auto admin = test::connectTestDb();
    admin->exec("drop database if exists ztreplication");
    for (const QString &sql : setup::catalogCreateStatements()) admin->exec(sql);
    admin->exec("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,status) "
                "values (?, 'opp1', '55', '', 1)",
                {dbA});
    test::recreateDatabase(*admin, dbA);
    test::recreateDatabase(*admin, shadowA);
    const QString ddl = "create table art (id int primary key, naziv varchar(40), kol decimal(10,2))";
    // Columns of every character set a business table may have, and a binary one:
    // each value must arrive byte for byte.
    struct Kind {
        const char *type, *hex;
    };
    QByteArray high;
    for (int b = 0x80; b <= 0xff; ++b) high += char(b);
    const QString highHex = QString::fromLatin1(high.toHex().toUpper());
    const Kind kinds[] = {
        {"varchar(20) character set latin1", "4DFC6C6C6572"},                 // Müller
        {"varchar(20) character set cp1250", "8E6C759D6F75E86BFD209AE8F8"},   // Žluťoučký ščř
        {"varchar(20) character set utf8mb3", "C4906F72C4916520C3BC"},        // Đorđe ü
        {"varchar(20) character set utf8mb4", "61F09F988062"},                // a, an emoji, b
        {"blob", nullptr},                                                    // bytes 0x80-0xFF
    };
    QStringList kindColumns, kindValues, kindHex, want;
    for (int i = 0; i < int(std::size(kinds)); ++i) {
        const QString name = "k" + QString::number(i), hex = kinds[i].hex ? QString(kinds[i].hex) : highHex;
        kindColumns << name + " " + kinds[i].type;
        kindValues << "x'" + hex + "'";
        kindHex << "hex(" + name + ")";
        want << hex;
    }
    const QString kindDdl = "create table znaci (id int primary key, " + kindColumns.join(", ") + ")";
    // INVISIBLE columns: left out by "*" and by a load without a column list
    const QString hiddenDdl = "create table skriveno (id int primary key, a int, h varchar(10) invisible "
                              "default 'd', b int)";
    admin->exec("use " + quoteName(dbA));
    admin->exec(ddl);
    admin->exec(kindDdl);
    admin->exec(hiddenDdl);
    admin->exec("insert into skriveno (id, a, h, b) values (1, 10, 'before', 100)");  // there before Start
    admin->exec("insert into ztreplication.tbl_tables values ('55', '100', 3, ?, 'skriveno', 1, 1, null)", {dbA});
    admin->exec("create table build (build varchar(10))");
    admin->exec("insert into build values ('14100')");

    // site A captures a business day
    test::TestAction siteA(dbA);
    siteA.values = action->values;
    siteA.values.database = dbA;
    siteA.values.databaseId = "3";
    siteA.values.workFolder = env.path() + "/work_a/";
    QDir().mkpath(siteA.values.workFolder);
    capture::prepareSendTable(siteA.context(), "art", "", shadowA);
    capture::prepareSendTable(siteA.context(), "znaci", "", shadowA);
    capture::prepareSendTable(siteA.context(), "skriveno", "", shadowA);
    // the row from before Start goes by the initial send, the others as captured
    ASSERT_TRUE(capture::initialSend(siteA.context(), "skriveno", {})) << siteA.log().toStdString();
    auto appA = test::connectTestDb(dbA);
    appA->exec("insert into skriveno (id, a, h, b) values (2, 20, 'hidden', 200)");
    appA->exec("update skriveno set h='changed', b=101 where id=1");
    appA->exec("insert into znaci values (1, " + kindValues.join(", ") + ")");
    appA->exec("insert into art values (1, 'tab\\there\\\\', 1.5), (2, 'dva', 2), (3, 'tri', 3)");
    appA->exec("update art set id=20, naziv='Šđčćž' where id=2");
    appA->exec("delete from art where id=3");
    appA->exec("insert into art values (4, NULL, NULL)");
    const ExportResult exported = exportChanges(siteA.context());
    ASSERT_TRUE(exported.archived) << siteA.log().toStdString();

    // the server hands A's change files to B under B's names
    const QString unpacked = env.path() + "/unpacked/";
    QDir().mkpath(unpacked);
    ASSERT_GT(extractZip(exported.archive, unpacked, nullptr).extracted, 0);
    for (const QString &f : QDir(unpacked).entryList(QDir::Files))
        ASSERT_TRUE(QFile::rename(unpacked + f, work + kPrefix + apply::tableOfChangeFile(f) + ".txt"));

    // site B receives into the same table
    admin->exec("use " + quoteName(db));
    sendTable(ddl, "art");
    sendTable(kindDdl, "znaci");
    sendTable(hiddenDdl, "skriveno");
    app->exec("insert into skriveno (id, a, h, b) values (1, 10, 'before', 100)");
    const apply::ReceiveResult r = run();
    EXPECT_EQ(r.rows, 10);
    EXPECT_EQ(r.rowsFailed, 0) << log().toStdString();
    const QString rows = "select concat_ws('|',id,ifnull(naziv,'NULL'),ifnull(kol,'NULL')) from art order by id";
    EXPECT_EQ(column(rows), QStringList({"1|tab\there\\|1.50", "4|NULL|NULL", "20|Šđčćž|2.00"}));
    DbResult a = appA->query(rows);
    ASSERT_EQ(a.rowCount(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.text(i, 0), column(rows).value(i));
    const QString kindRow = "select concat_ws('|', " + kindHex.join(", ") + ") from znaci";
    EXPECT_EQ(appA->query(kindRow).text(0, 0), want.join('|'));
    EXPECT_EQ(column(kindRow), QStringList{want.join('|')});
    const QString hiddenRows = "select concat_ws('|', id, a, h, b) from skriveno order by id";
    EXPECT_EQ(column(hiddenRows), QStringList({"1|10|changed|101", "2|20|hidden|200"}));
    admin->exec("drop database if exists " + quoteName(dbA));
    admin->exec("drop database if exists " + quoteName(shadowA));
}

// An own trigger of a replayed row inserts a local row without a key: it takes
// this site's next key. Left to the server's auto-increment it would take the
// table's largest key + 1: one the site's sequence hands out again later (a
// duplicate key; sender 3, whose range lies below this site's), or the sender's
// next one, whose row is then ignored on arrival (sender 9, above).
TEST_F(Apply, RowsAnOwnTriggerInsertsDuringTheReplayTakeTheSitesKeys) {
    struct Case {
        int sender;
        bool ownRowFirst;
        QStringList docs, logs, logsToSend;  // "id|naziv", "id|dok_id", ids
    } cases[] = {
        {3, true,
         {"7000000001|own 1", "7000000002|own 2", "3000000001|from 3", "3000000002|from 3"},
         {"7000000001|7000000001", "7000000002|3000000001", "7000000003|3000000002", "7000000004|7000000002",
          "3000000001|3000000001", "3000000002|3000000002"},
         {"7000000001", "7000000004"}},
        {9, false,
         {"7000000001|own 2", "9000000001|from 9", "9000000002|from 9"},
         {"7000000001|9000000001", "7000000002|9000000002", "7000000003|7000000001", "9000000001|9000000001",
          "9000000002|9000000002"},
         {"7000000003"}},
    };
    for (const Case &c : cases) {
        const QString dok = QString("dok%1").arg(c.sender), dlog = dok + "_log";
        app->exec("create table " + dok + " (id int auto_increment primary key, naziv varchar(20))");
        app->exec("create table " + dlog + " (id int auto_increment primary key, dok_id bigint, opis varchar(20))");
        app->exec("create trigger ins" + dok + " after insert on " + dok + " for each row insert into " + dlog +
                  " (dok_id, opis) values (NEW.id, 'novi dokument')");
        for (const QString &t : {dok, dlog}) capture::prepareSendTable(action->context(), t, "", S);
        if (c.ownRowFirst) app->exec("insert into " + dok + " (naziv) values ('own 1')");
    }
    for (const Case &c : cases) {
        const QString d = QString::number(c.sender), dok = "dok" + d, dlog = dok + "_log";
        // two exchanges, each with a document of the sender and the log row its trigger made there
        for (const QString &k : {d + "000000001", d + "000000002"}) {
            const QString stamp = "2024010100000" + k.right(1);
            receive(dok, {k + "\tfrom " + d + "\t" + k + "\t0\tI\t" + d}, stamp);
            receive(dlog, {k + "\t" + k + "\tnovi dokument\t" + k + "\t0\tI\t" + d}, stamp);
            EXPECT_EQ(run().rowsFailed, 0) << log().toStdString();
        }
        app->exec("insert into " + dok + " (naziv) values ('own 2')");

        // this site's rows first, then the sender's, which kept their keys
        const QString order = " order by id div 1000000000=7 desc, id";
        EXPECT_EQ(column("select concat_ws('|',id,naziv) from " + dok + order), c.docs) << c.sender;
        EXPECT_EQ(column("select concat_ws('|',id,dok_id) from " + dlog + order), c.logs) << c.sender;
        // only this site's own rows wait for the export
        EXPECT_EQ(column("select id from " + quoteName(S) + "." + dlog + " order by rep_sync_id"), c.logsToSend)
            << c.sender;
    }
}

// A received change file that does not load holds back the later files of its
// table (they would overtake it) until it loads, or, after its third failure,
// goes to the quarantine folder, named by every step from then on. Files load in
// stamp order, whatever the build number before the stamp says.
TEST_F(Apply, AKeptFileHoldsBackItsTableUntilItLoadsOrIsQuarantined) {
    test::CatalogLock lock;  // `status` reads the catalog
    auto admin = test::connectTestDb();
    admin->exec("drop database if exists ztreplication");
    for (const QString &sql : setup::catalogCreateStatements()) admin->exec(sql);
    admin->exec("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,status) "
                "values (?, 'opp1', '55', '', 1)",
                {db});
    sendTable("create table art (id int primary key, naziv varchar(20))", "art");
    sendTable("create table kup (id int primary key)", "kup");
    auto file = [&](const QString &build, const QString &stamp, const QString &table, const QStringList &rows) {
        const QString name = "rep___7_100_55_opp1_BUILD" + build + "_" + stamp + "$$" + table + ".txt";
        QFile f(work + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        for (const QString &r : rows) f.write(r.toUtf8() + "\n");
        return name;
    };
    const QStringList firstRows = {"1\tprvi\t1\t0\tI\t3", "2\tdrugi\t2\t0\tI\t3"};
    // build 9 sorts after build 10 by name; the stamps say 9 came first
    const QString first = file("9", "20240101000001", "art", {firstRows[0], "2\tdrugi\t2\t0\tI"});  // a short row
    const QString second = file("10", "20240101000002", "art", {"1\tposle\t1\t0\tU\t3"});
    file("9", "20240101000001", "kup", {"5\t5\t0\tI\t3"});

    apply::ReceiveResult r = run();
    EXPECT_EQ(r.filesLoaded, 1);  // kup
    EXPECT_EQ(r.filesKept, 1);
    EXPECT_EQ(r.filesWaiting, 1);
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_TRUE(log().contains("Greška pri učitavanju fajla " + first + " (ostaje za sledeću razmenu): "));
    EXPECT_TRUE(log().contains("Fajl " + second + " čeka: raniji fajl tabele art nije učitan."));
    EXPECT_EQ(column("select count(*) from art"), QStringList({"0"}));  // refused whole: not even row 1
    EXPECT_EQ(column("select count(*) from kup"), QStringList({"1"}));
    EXPECT_TRUE(QFile::exists(work + first) && QFile::exists(work + second));

    // mended, it loads, and the later file after it
    file("9", "20240101000001", "art", firstRows);
    r = run();
    EXPECT_TRUE(r.outcome.ok) << r.outcome.failure.toStdString();
    EXPECT_EQ(r.filesLoaded, 2);
    EXPECT_EQ(column("select concat_ws(',',id,naziv) from art order by id"), QStringList({"1,posle", "2,drugi"}));

    // one that never loads: kept twice, quarantined at the third failure; the later
    // file then loads
    const QString bad = file("10", "20240101000003", "art", {"abc\tx\t1\t0\tU\t3"});
    const QString later = file("10", "20240101000004", "art", {"2\tkraj\t2\t0\tU\t3"});
    for (int attempt = 1; attempt <= 2; ++attempt) {
        r = run();
        EXPECT_EQ(r.filesKept, 1) << attempt;
        EXPECT_EQ(r.filesWaiting, 1) << attempt;
    }
    EXPECT_EQ(column("select naziv from art where id=2"), QStringList({"drugi"}));
    action->lines.clear();
    r = run();
    EXPECT_EQ(r.filesQuarantined, 1);
    EXPECT_EQ(r.filesLoaded, 1);
    EXPECT_EQ(column("select naziv from art where id=2"), QStringList({"kraj"}));
    const QString quarantine = env.path() + "/karantin/";
    EXPECT_TRUE(QFile::exists(quarantine + bad));
    EXPECT_FALSE(QFile::exists(work + bad));
    EXPECT_TRUE(log().contains("Fajl " + bad + " nije učitan ni posle 3 pokušaja (")) << log().toStdString();
    // named, and failing, in every step until an operator acts
    for (int step = 0; step < 2; ++step) {
        action->lines.clear();
        r = run();
        EXPECT_EQ(r.quarantine, QStringList({bad}));
        EXPECT_FALSE(r.outcome.ok);
        EXPECT_EQ(r.outcome.failure, apply::quarantineLine(bad));
        EXPECT_TRUE(action->lines.contains(apply::quarantineLine(bad)));
    }
    // and counted by `status`
    const auto status = sync::readSiteStatus(*app, 7, work, env.path() + "/lastcycle.ini", quarantine);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->size(), 1);
    EXPECT_EQ(status->first().quarantined, 1);
    EXPECT_EQ(column("select count(*) from ztreplication.rep_failed"), QStringList({"0"}));
}

// Any row the table refuses (a field more or less, a value its column does not
// take) refuses the whole file: no row of it is loaded, also where the table
// cannot undo a load. \N for a column the sender lacks takes the default.
TEST_F(Apply, AFileWithARowItsTableRefusesIsRefusedWhole) {
    const struct {
        const char *what, *row;
    } bad[] = {
        {"a field less", "2\tdva\t2\t0\tI"},
        {"a field more", "2\tdva\t2\t0\tI\t3\t9"},
        {"not a number", "x2\tdva\t2\t0\tI\t3"},
        {"too long", "2\tpredugačak tekst za kolonu\t2\t0\tI\t3"},
    };
    for (const char *engine : {"InnoDB", "MyISAM"}) {
        const QString table = QString("t_") + QString(engine).toLower();
        app->exec("create table " + table + " (id int primary key, naziv varchar(20)) engine=" + engine);
        action->conn->selectDatabase(db);  // the step leaves it on the shadow database
        capture::prepareReceiveTable(action->context(), table, S);
        int n = 0;
        for (const auto &b : bad) {
            SCOPED_TRACE(std::string(engine) + ": " + b.what);
            const QString name = receive(table, {"1\tjedan\t1\t0\tI\t3", b.row, "3\ttri\t3\t0\tI\t3"},
                                         QString("2024010100000%1").arg(++n));
            const apply::ReceiveResult r = run();
            EXPECT_EQ(r.filesKept, 1);
            EXPECT_EQ(column("select count(*) from " + quoteName(S) + "." + table), QStringList({"0"}));
            EXPECT_EQ(column("select count(*) from " + table), QStringList({"0"}));
            EXPECT_TRUE(QFile::remove(work + name));
        }
        // the good rows alone load
        receive(table, {"1\tjedan\t1\t0\tI\t3", "3\ttri\t3\t0\tI\t3", "\\N\tbez kljuca\t4\t0\tI\t3"});
        EXPECT_EQ(run().rows, 3);
    }
}

// A file loaded by a step that ended (a kill) before it could delete it is not
// loaded again: its key change would be replayed a second time after itself.
TEST_F(Apply, AFileLoadedOnceIsNeverLoadedAgain) {
    sendTable("create table art (id int primary key, naziv varchar(20))", "art");
    const QStringList rows = {"900001\tnov\t900001\t0\tI\t3", "900002\tnov\t900001\t0\tU\t3"};
    const QString name = receive("art", rows);
    EXPECT_EQ(run().rows, 2);
    EXPECT_EQ(column("select count(*) from ztreplication.rep_files"), QStringList({"0"}));  // gone with the file
    // what a step killed between its commit and the file's removal leaves behind
    receive("art", rows);
    app->exec("insert into ztreplication.rep_files values (?, 'L', 0, null, now())", {name});
    const apply::ReceiveResult again = run();
    EXPECT_EQ(again.filesLoaded, 0);
    EXPECT_EQ(again.rows, 0);
    EXPECT_TRUE(again.outcome.ok);
    EXPECT_TRUE(log().contains("Fajl " + name + " je već učitan; brišem ga."));
    EXPECT_FALSE(QFile::exists(work + name));
    EXPECT_EQ(column("select id from art"), QStringList({"900002"}));
    EXPECT_EQ(column("select count(*) from ztreplication.rep_files"), QStringList({"0"}));
}

// Names, mask and shadow database all carry the id's one form; an id that is none
// ends the step with its line before anything is read.
TEST_F(Apply, TheDatabaseIdIsReadInItsOneForm) {
    sendTable("create table art (id int primary key)", "art");
    const QString name = receive("art", {"1\t1\t0\tI\t3"});
    action->values.databaseId = "x7";
    apply::ReceiveResult r = run();
    EXPECT_EQ(r.outcome.failure, "Neispravan Database ID: 'x7' !");
    EXPECT_TRUE(QFile::exists(work + name));
    action->values.databaseId = " 07";
    r = run();
    EXPECT_EQ(r.rows, 1);
    EXPECT_TRUE(r.outcome.ok);
    EXPECT_EQ(column("select id from art"), QStringList({"1"}));
}

// Site A's export writes its change files, then cannot build the archive (a full
// disk), and the same cycle's receiving step runs; then A deletes the row it had
// just inserted and exports again. A's own leftover is never read as a received
// file, and it goes out first, under its own stamp: B applies the insert, then the
// delete, and the row stays deleted.
TEST_F(Apply, AnExportsLeftoversGoOutFirstAndAreNeverReadAsReceived) {
    test::CatalogLock lock;
    const QString dbA = db + "_a", shadowA = "SYN_3_" + dbA;
    auto admin = test::connectTestDb();
    admin->exec("drop database if exists ztreplication");
    for (const QString &sql : setup::catalogCreateStatements()) admin->exec(sql);
    admin->exec("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,status) "
                "values (?, 'opp1', '55', '', 1)",
                {dbA});
    test::recreateDatabase(*admin, dbA);
    test::recreateDatabase(*admin, shadowA);
    const QString ddl = "create table art (id int primary key, naziv varchar(20))";
    admin->exec("use " + quoteName(dbA));
    admin->exec(ddl);
    admin->exec("create table build (build varchar(10))");  // no row: "_BUILD_" in the names
    test::TestAction siteA(dbA);
    siteA.values = action->values;
    siteA.values.database = dbA;
    siteA.values.databaseId = "3";
    siteA.values.dovozoId = "55";
    siteA.values.dovozoDb = "opp1";
    siteA.values.workFolder = env.path() + "/work_a/";
    QDir().mkpath(siteA.values.workFolder);
    capture::prepareSendTable(siteA.context(), "art", "", shadowA);
    auto appA = test::connectTestDb(dbA);
    ExportOptions at;
    at.clock = [] { return QDateTime(QDate(2026, 10, 25), QTime(2, 30, 0)); };
    const QString stem = siteA.values.workFolder + "DOVOZO_3_100_55_opp1_BUILD_";

    appA->exec("insert into art values (1, 'kratko')");
    QFile full(stem + "20261025023000.ztz");  // libzip cannot build over a 0-byte file
    ASSERT_TRUE(full.open(QIODevice::WriteOnly));
    full.close();
    ExportResult first = exportChanges(siteA.context(), at);
    EXPECT_FALSE(first.archived);
    EXPECT_FALSE(first.outcome.ok);
    // the same cycle's receiving step at A leaves the file alone
    EXPECT_TRUE(apply::receiveChanges(siteA.context()).outcome.ok) << siteA.log().toStdString();
    EXPECT_EQ(QDir(siteA.values.workFolder).entryList({"izvoz___*"}, QDir::Files).size(), 1);
    EXPECT_EQ(appA->query("select count(*) from " + quoteName(shadowA) + ".art").toLongLong(0, 0), 0);

    appA->exec("delete from art where id=1");
    ASSERT_TRUE(QFile::remove(full.fileName()));
    const ExportResult second = exportChanges(siteA.context(), at);  // the clock has not moved
    ASSERT_TRUE(second.archived) << siteA.log().toStdString();
    EXPECT_EQ(second.leftoverArchives, QStringList({full.fileName()}));
    EXPECT_EQ(second.archive, stem + "20261025023001.ztz");
    EXPECT_TRUE(QDir(siteA.values.workFolder).entryList({"izvoz___*"}, QDir::Files).isEmpty());

    // B takes A's archives in name order, as the server does
    admin->exec("use " + quoteName(db));
    sendTable(ddl, "art");
    QStringList archives = QDir(siteA.values.workFolder).entryList({"DOVOZO_*.ztz"}, QDir::Files, QDir::Name);
    ASSERT_EQ(archives.size(), 2);
    int stamp = 0;
    for (const QString &a : archives) {
        const QString unpacked = env.path() + "/unpacked/";
        QDir(unpacked).removeRecursively();
        QDir().mkpath(unpacked);
        ASSERT_EQ(extractZip(siteA.values.workFolder + a, unpacked, nullptr).extracted, 1);
        const QString f = QDir(unpacked).entryList(QDir::Files).value(0);
        EXPECT_TRUE(f.startsWith("rep___3_100_55_opp1_BUILD_")) << f.toStdString();
        ASSERT_TRUE(QFile::rename(unpacked + f, work + kPrefix.left(kPrefix.size() - 16) +
                                                  QString("2024010100000%1$$art.txt").arg(++stamp)));
    }
    const apply::ReceiveResult r = run();
    EXPECT_EQ(r.rows, 2);
    EXPECT_EQ(column("select count(*) from art"), QStringList({"0"}));
    admin->exec("drop database if exists " + quoteName(dbA));
    admin->exec("drop database if exists " + quoteName(shadowA));
}

// What a step cut short leaves: the count of received rows it had applied (the
// first ones in number order), committed with them. The next step removes exactly
// those before it loads anything, also when the table was emptied and numbers from 1
// again before the count could go.
TEST_F(Apply, ACountOfAppliedRowsLeftByAStepCutShortRemovesExactlyThoseRows) {
    sendTable("create table art (id int primary key, naziv varchar(20))", "art");
    apply::ensureAppliedTable(*app);
    auto count = [&](int n) {
        app->exec("insert into ztreplication.rep_applied values (?, 'art', ?)", {S, n});
    };
    // applied: the insert of 900001 and its key change; not yet: the insert of 3
    app->exec("insert into art values (900002, 'nov')");
    app->exec("insert into " + quoteName(S) + ".art (id, naziv, rep_old_id, rep_action, rep_sync_databaseid) values "
              "(900001, 'nov', 900001, 'I', 3), (900002, 'nov', 900001, 'U', 3), (3, 'tri', 3, 'I', 3)");
    count(2);
    apply::ReceiveResult r = run();
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(column("select id from art order by id"), QStringList({"3", "900002"}));
    EXPECT_TRUE(log().contains("Uklonjeno 2 već primenjenih slogova tabele art (prekinuta ranija obrada)."));

    // emptied (and numbering from 1 again) before the count went: new rows stay
    count(5);
    receive("art", {"4\tcetiri\t4\t0\tI\t3", "5\tpet\t5\t0\tI\t3"});
    r = run();
    EXPECT_EQ(r.rows, 2);
    EXPECT_EQ(column("select id from art order by id"), QStringList({"3", "4", "5", "900002"}));
    EXPECT_EQ(column("select count(*) from ztreplication.rep_applied"), QStringList({"0"}));
}

// An own change file of an older version has the received files' name; its rows
// carry this site's id (7). It is never loaded: the export sends it. A received
// file beside it loads as ever.
TEST_F(Apply, AnOwnFileOfAnOlderVersionIsNeverLoadedAsReceived) {
    sendTable("create table art (id int primary key, naziv varchar(20))", "art");
    const QString own = receive("art", {"5\tnase\t5\t0\tI\t7"}, "20240101000001");
    receive("art", {"6\tod A\t6\t0\tI\t3"}, "20240101000002");
    const apply::ReceiveResult r = run();
    EXPECT_TRUE(r.outcome.ok) << log().toStdString();
    EXPECT_EQ(column("select id from art"), QStringList({"6"}));
    EXPECT_TRUE(QFile::exists(work + own));
    EXPECT_TRUE(log().contains("Fajl " + own + " sadrži izmene ove baze")) << log().toStdString();
    EXPECT_EQ(column("select count(*) from " + quoteName(S) + ".art"), QStringList({"0"}));
}
