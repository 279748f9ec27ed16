// Speed of the change export: 100 000 captured rows of a 10-column table exported
// (count, max, lock, outfile, delete, counter reset, level-9 zip) against the raw
// ceiling on the same server and rows: one "select * into outfile" of the rows
// plus a level-9 zip of that file.
//
// Runs against the private MariaDB of the tests (source build/test-env/env.sh
// after scripts/test-services.sh start). It uses the catalog `ztreplication` of
// that server (created when missing) and removes only its own row.
// Usage: export_bench [rows] [rounds]   (default 100000 rows, 3 rounds, best of each)
#include "core/action.h"
#include "core/db.h"
#include "sync/export.h"
#include "sync/transferzip.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace zt;

namespace {

// Name of the business database; exportChanges receives it through ActionValues::database, and it
// is also the key of this program's catalog row.
const QString kDb = QStringLiteral("zt_export_bench");
// Shadow database whose artikli table holds the captured rows. The site id 7 in its name agrees
// with databaseId "7" below and with the rep_sync_databaseid value that fill writes.
const QString kShadow = QStringLiteral("SYN_7_zt_export_bench");

// Empties the shadow table and refills it with `rows` generated rows from MariaDB's sequence
// engine. Each generated row has id = rep_old_id = seq, action 'U' and site 7. For rows = 3, grupa
// is G1..G3 and cena is 1.25, 2.50 and 3.75. opis holds a tab, a backslash and non-ASCII letters,
// so both the raw outfile and the export must escape and encode them.
void fill(Connection &c, int rows) {
    c.exec(QStringLiteral("truncate table ") + kShadow + QStringLiteral(".artikli"));
    c.exec(QStringLiteral(
               "insert into %1.artikli (id, naziv, grupa, jm, cena, kolicina, datum, vreme, opis, aktivan, "
               "rep_old_id, rep_action, rep_sync_databaseid) "
               "select seq, concat('Artikal broj ', seq), concat('G', seq mod 97), 'kom', seq * 1.25, seq mod 1000, "
               "'2024-01-31' - interval (seq mod 365) day, '2024-01-31 12:00:00' + interval seq second, "
               "concat('Opis\tartikla ', seq, ' sa \\\\ i šđčćž'), seq mod 2, seq, 'U', 7 from seq_1_to_%2")
               .arg(kShadow)
               .arg(rows));
}

// Rate in rows per second, or zero when no time was measured. For example, 100000 rows in 2e9 ns
// gives 50000 rows/s.
double perSecond(int rows, qint64 ns) { return ns > 0 ? rows * 1e9 / double(ns) : 0; }

// Deletes only the plain files in `dir`. The path is joined by simple concatenation, so `dir` must
// end in '/'. Clearing is needed because "select into outfile" refuses to write over an existing
// file.
void clearFolder(const QString &dir) {
    for (const QString &f : QDir(dir).entryList(QDir::Files)) QFile::remove(dir + f);
}

}  // namespace

// std::atoi turns a non-numeric argument into 0, and the check below then rejects it with exit
// code 2.
int main(int argc, char **argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const unsigned port = unsigned(qEnvironmentVariableIntValue("ZT_TEST_DB_PORT"));
    // A port of 0 means ZT_TEST_DB_PORT is unset or not a number.
    if (port == 0 || rows <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: export_bench [rows] [rounds]  (needs ZT_TEST_DB_PORT etc.: source build/test-env/env.sh)\n");
        return 2;
    }
    Connection c;
    c.params().port = port;
    c.params().password = qEnvironmentVariable("ZT_TEST_DB_PASSWORD");
    if (!c.open()) {
        std::fprintf(stderr, "cannot connect: %s\n", qPrintable(c.lastErrorText()));
        return 1;
    }
    // The outfiles and archives of every round go here, and the directory is removed when `work`
    // goes out of scope.
    QTemporaryDir work;
    const QString folder = work.path() + QLatin1Char('/');
    try {
        // Both databases are dropped and recreated, so each run starts with no rows left from an
        // earlier one.
        for (const QString &d : {kDb, kShadow}) {
            c.exec(QStringLiteral("drop database if exists ") + quoteName(d));
            c.exec(QStringLiteral("create database ") + quoteName(d) + QStringLiteral(" default charset utf8"));
        }
        c.selectDatabase(kDb);  // the sequence tables of the fill need a current database
        c.exec(QStringLiteral("create table ") + kDb + QStringLiteral(".build (build varchar(10))"));
        c.exec(QStringLiteral("insert into ") + kDb + QStringLiteral(".build values ('14100')"));
        // The shadow table carries ten business columns plus the rep_ bookkeeping columns.
        // rep_sync_id is its auto-increment key, which restarts after each truncate in fill.
        c.exec(QStringLiteral(
                   "create table %1.artikli (id int, naziv varchar(60), grupa varchar(20), jm varchar(5), "
                   "cena decimal(12,2), kolicina decimal(12,3), datum date, vreme datetime, opis varchar(200), "
                   "aktivan tinyint, rep_old_id int not null, rep_sync_id bigint(20) not null auto_increment "
                   "primary key, rep_action char(1) not null, rep_sync_databaseid bigint(20) default 7) "
                   "engine=InnoDB default charset=utf8")
                   .arg(kShadow));
        // The catalog is created only when it is missing. "replace into" overwrites this program's
        // row on a rerun instead of failing on the duplicate mydatabase key.
        c.exec(QStringLiteral("create database if not exists ztreplication"));
        c.exec(QStringLiteral("create table if not exists ztreplication.tbl_clients (mydatabase varchar(50) not null "
                              "primary key, livedatabase varchar(50) not null, ztliveid varchar(50) not null, "
                              "ztlivepass varchar(512) not null, status int(1) not null default 0, autosyncnew int(1) "
                              "default 1)"));
        c.exec(QStringLiteral("replace into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,"
                              "status) values (?, 'oppL', '5678', '', 1)"),
               {kDb});

        DbResult d = c.query(QStringLiteral("select @@version, @@innodb_flush_log_at_trx_commit"));
        std::printf("MariaDB %s, innodb_flush_log_at_trx_commit=%s, %d rows of 10 columns, best of %d rounds\n",
                    qPrintable(d.text(0, 0)), qPrintable(d.text(0, 1)), rows, rounds);

        double bestExport = 0, bestRaw = 0;
        qint64 archiveBytes = 0;
        // Each round fills the table twice, so the raw ceiling and the export start from identical
        // rows. The raw pass leaves its rows in place, and the export pass removes them.
        for (int round = 0; round < rounds; ++round) {
            // raw ceiling: one outfile of the rows and a level-9 zip of it
            fill(c, rows);
            clearFolder(folder);
            QElapsedTimer t;
            t.start();
            const QString raw = folder + QStringLiteral("raw.txt");
            c.exec(QStringLiteral("select * into outfile \"") + raw + QStringLiteral("\" from ") + kShadow +
                   QStringLiteral(".artikli"));
            packFiles(folder + QStringLiteral("raw.ztz"), {raw});
            // The raw time covers the outfile and the zip, not the fill.
            const qint64 rawNs = t.nsecsElapsed();
            bestRaw = std::max(bestRaw, perSecond(rows, rawNs));

            // the export of the same rows
            fill(c, rows);
            clearFolder(folder);
            ActionValues v;
            v.database = kDb;
            v.databaseId = QStringLiteral("7");
            v.replicationId = QStringLiteral("1234");
            v.workFolder = folder;
            // The log callback discards every line, so logging adds nothing to the measured time.
            ActionContext ctx{c, [](const QString &) {}, v, nullptr};
            t.restart();
            const ExportResult r = exportChanges(ctx);
            const qint64 ns = t.nsecsElapsed();
            // The export counts as complete only when it produced an archive and emptied the
            // shadow table. Otherwise the program exits with 1 and leaves its databases and
            // catalog row behind.
            const qlonglong left = c.query(QStringLiteral("select count(*) from ") + kShadow +
                                           QStringLiteral(".artikli")).toLongLong(0, 0);
            if (!r.archived || left != 0) {
                std::fprintf(stderr, "export did not complete (rows left %lld)\n", left);
                return 1;
            }
            // Only the archive size of the last round is reported.
            archiveBytes = QFile(r.archive).size();
            bestExport = std::max(bestExport, perSecond(rows, ns));
            std::printf("round %d: raw %.0f ms, export %.0f ms\n", round + 1, rawNs / 1e6, ns / 1e6);
        }
        std::printf("%-28s %12.0f rows/s\n", "export (myexportchanges)", bestExport);
        std::printf("%-28s %12.0f rows/s\n", "raw outfile + zip level 9", bestRaw);
        // A ratio below 1 means the export was slower than the raw outfile plus zip.
        std::printf("%-28s %12.2f\n", "ratio export / raw", bestRaw > 0 ? bestExport / bestRaw : 0);
        std::printf("archive %lld bytes\n", archiveBytes);
        // Only this program's catalog row is removed; the ztreplication catalog itself stays.
        c.exec(QStringLiteral("delete from ztreplication.tbl_clients where mydatabase=?"), {kDb});
        for (const QString &db : {kDb, kShadow}) c.exec(QStringLiteral("drop database ") + quoteName(db));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
