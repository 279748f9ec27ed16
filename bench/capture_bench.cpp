// Cost of change capture: single-row autocommitted inserts, updates and deletes
// on a business table with the capture triggers (shadow-table insert per row, and
// the site key range per insert) against the same table without them, and against
// a table whose key-range trigger searches the largest key per row (as earlier
// versions did).
//
// Then the concurrent case: rows per second of a writer on its own connection,
// first alone, then while the program rebuilds the table's capture over and over
// (what every rules action does), and whether every row was captured once.
//
// Runs against the private MariaDB of the tests (source build/test-env/env.sh
// after scripts/test-services.sh start), with that server's default durability.
// Usage: capture_bench [rows] [seconds] [batch]   (default 2000 rows, 5 seconds, 1)
// A batch above 1 commits that many statements at a time: the log flush then no
// longer hides what the triggers cost.
#include "core/action.h"
#include "core/db.h"
#include "capture/capture.h"
#include "capture/capture_sql.h"

#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace zt;
using namespace zt::capture;

namespace {

const QString kDb = QStringLiteral("zt_capture_bench");
const qlonglong kSiteId = 7;

// The key-range trigger of earlier versions, for comparison: one search for the
// largest key of the range per inserted row.
QString searchingKeyTrigger(const QString &table) {
    const QString t = quoteName(table);
    return QStringLiteral("create trigger ") + quoteName(QStringLiteral("sync_autoinc_") + table) +
           QStringLiteral(" before insert on ") + t +
           QStringLiteral(" for each row\r\nbegin\r\nif isnull(@pecav) then\r\n"
                          "set @g=(select max(`id`) from ") + t +
           QStringLiteral(" where `id` between 7*1000000000 and (7*1000000000)+99999999);\r\n"
                          "if isnull(@g) then\r\nset @g=0;\r\nend if;\r\n"
                          "if @g<(7*1000000000) then\r\nset @g=7*1000000000;\r\nend if;\r\n"
                          "set @g=@g+1;\r\nset NEW.`id`=@g;\r\nend if; \r\nend;\r\n");
}

// The send-table preparation of the client, for one table with an auto-increment
// key; `searching` puts the earlier key-range trigger in place of the sequence.
void prepareCapture(Connection &c, const QString &table, bool searching) {
    const QString shadowDb = shadowDatabaseName(kSiteId, kDb);
    const QString shadowRef = qualifiedName(shadowDb, table);
    for (const QString &sql : keyWideningStatements(table, QStringLiteral("id"))) c.tryExec(sql);
    c.exec(QStringLiteral("create table ") + shadowRef + QStringLiteral(" like ") + quoteName(table));
    c.tryExec(dropAutoIncrementStatement(shadowRef, {QStringLiteral("id"), QStringLiteral("bigint(20)")}, Direction::Send));
    c.tryExec(dropPrimaryKeyStatement(shadowRef, Direction::Send));
    c.exec(sendBookkeepingStatement(shadowRef, {{QStringLiteral("id"), QStringLiteral("bigint(20)")}}, kSiteId));
    CaptureColumns cols;
    DbResult r = c.query(showFields(shadowRef));
    for (int i = 0; i < r.rowCount(); ++i) cols.shadow << r.text(i, 0);
    r = c.query(showFields(quoteName(table)));
    for (int i = 0; i < r.rowCount(); ++i) cols.business << r.text(i, 0);
    cols.keys << QStringLiteral("id");
    for (Event e : {Event::Insert, Event::Delete, Event::Update})
        c.exec(standaloneTrigger(e, table, QString(), shadowRef, cols, kSiteId));
    if (searching) {
        c.exec(searchingKeyTrigger(table));
        return;
    }
    const QString sequenceRef = qualifiedName(shadowDb, keySequenceName(table));
    c.exec(createKeySequence(sequenceRef, kSiteId));
    c.exec(keyRangeTrigger(table, QStringLiteral("id"), sequenceRef));
}

struct Rates {
    double insert = 0, update = 0, remove = 0;
};

const int kRounds = 3;

double median(std::vector<Rates> runs, double Rates::*rate) {
    std::sort(runs.begin(), runs.end(), [rate](const Rates &x, const Rates &y) { return x.*rate < y.*rate; });
    return runs[runs.size() / 2].*rate;
}

double perSecond(int rows, qint64 ns) { return ns > 0 ? rows * 1e9 / double(ns) : 0; }

// Statements are committed `batch` at a time (1: each on its own).
int gBatch = 1;

void execBatched(Connection &c, const QString &sql, int i, int count) {
    if (gBatch > 1 && i % gBatch == 0) c.exec(QStringLiteral("start transaction"));
    c.exec(sql);
    if (gBatch > 1 && (i % gBatch == gBatch - 1 || i == count - 1)) c.exec(QStringLiteral("commit"));
}

Rates run(Connection &c, const QString &table, int rows) {
    Rates out;
    const QString t = quoteName(table);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < rows; ++i)
        execBatched(c, QStringLiteral("insert into ") + t + QStringLiteral(" (name, qty) values ('item %1', %1)").arg(i), i,
                    rows);
    out.insert = perSecond(rows, timer.nsecsElapsed());

    QStringList ids;
    DbResult r = c.query(QStringLiteral("select id from ") + t + QStringLiteral(" order by id"));
    for (int i = 0; i < r.rowCount(); ++i) ids << r.text(i, 0);

    timer.restart();
    for (int i = 0; i < ids.size(); ++i)
        execBatched(c, QStringLiteral("update ") + t + QStringLiteral(" set qty=qty+1 where id=") + ids[i], i, int(ids.size()));
    out.update = perSecond(int(ids.size()), timer.nsecsElapsed());

    timer.restart();
    for (int i = 0; i < ids.size(); ++i)
        execBatched(c, QStringLiteral("delete from ") + t + QStringLiteral(" where id=") + ids[i], i, int(ids.size()));
    out.remove = perSecond(int(ids.size()), timer.nsecsElapsed());
    return out;
}

DbParams benchParams() {
    DbParams p;
    p.port = unsigned(qEnvironmentVariableIntValue("ZT_TEST_DB_PORT"));
    p.password = qEnvironmentVariable("ZT_TEST_DB_PASSWORD");
    p.database = kDb;
    return p;
}

struct WriterRun {
    double rowsPerSecond = 0;
    int rows = 0;
    int rebuilds = 0;
    QString error;
};

// A writer inserting into `table` for `seconds`; with `rebuild`, the main
// connection rebuilds the table's capture meanwhile, back to back.
WriterRun concurrentRun(Connection &main, const QString &table, double seconds, bool rebuild) {
    WriterRun out;
    Connection writer;
    writer.params() = benchParams();
    if (!writer.open()) {
        out.error = writer.lastErrorText();
        return out;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> rows{0};
    QString error;
    QElapsedTimer timer;
    timer.start();
    std::thread t([&] {
        try {
            while (!stop) {
                writer.exec(QStringLiteral("insert into ") + quoteName(table) + QStringLiteral(" (name, qty) values ('w', 1)"));
                ++rows;
            }
        } catch (const DbError &e) {
            error = e.message();
        }
    });
    ActionValues values;
    values.database = kDb;
    values.databaseId = QString::number(kSiteId);
    const ActionContext ctx{main, [](const QString &line) { std::fprintf(stderr, "log: %s\n", qPrintable(line)); },
                            values, nullptr};
    try {
        while (timer.elapsed() < qint64(seconds * 1000)) {
            if (rebuild) {
                prepareSendTable(ctx, table, QString(), shadowDatabaseName(kSiteId, kDb));
                ++out.rebuilds;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    stop = true;
    t.join();
    out.rows = rows;
    out.rowsPerSecond = perSecond(rows, timer.nsecsElapsed());
    if (out.error.isEmpty()) out.error = error;
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 2000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    gBatch = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    if (benchParams().port == 0 || rows <= 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: capture_bench [rows] [seconds] [batch]  (needs ZT_TEST_DB_PORT etc.: source build/test-env/env.sh)\n");
        return 2;
    }
    Connection c;
    c.params() = benchParams();
    c.params().database.clear();
    if (!c.open()) {
        std::fprintf(stderr, "cannot connect: %s\n", qPrintable(c.lastErrorText()));
        return 1;
    }
    try {
        const QString shadowDb = shadowDatabaseName(kSiteId, kDb);
        for (const QString &d : {kDb, shadowDb}) {
            c.exec(QStringLiteral("drop database if exists ") + quoteName(d));
            c.exec(QStringLiteral("create database ") + quoteName(d));
        }
        c.selectDatabase(kDb);
        for (const char *t : {"plain", "captured", "searched"})
            c.exec(QStringLiteral("create table %1 (id int auto_increment primary key, name varchar(50), qty int) "
                                  "engine=InnoDB").arg(QLatin1String(t)));
        prepareCapture(c, QStringLiteral("captured"), false);
        prepareCapture(c, QStringLiteral("searched"), true);
        DbResult d = c.query(QStringLiteral("select @@innodb_flush_log_at_trx_commit, @@version"));
        std::printf("MariaDB %s, innodb_flush_log_at_trx_commit=%s, %d rows per kind, %d statement(s) per "
                    "transaction, %d rounds (median)\n",
                    qPrintable(d.text(0, 1)), qPrintable(d.text(0, 0)), rows, gBatch, kRounds);

        // the three tables in turn, several rounds, so that a load spike hits all alike
        std::vector<Rates> plain, captured, searched;
        for (int round = 0; round < kRounds; ++round) {
            plain.push_back(run(c, QStringLiteral("plain"), rows));
            captured.push_back(run(c, QStringLiteral("captured"), rows));
            searched.push_back(run(c, QStringLiteral("searched"), rows));
        }
        DbResult n = c.query(QStringLiteral("select count(*) from ") + qualifiedName(shadowDb, QStringLiteral("captured")));
        std::printf("%-8s %12s %12s %12s %9s %9s\n", "kind", "plain/s", "capture/s", "searched/s", "ratio",
                    "searched");
        const struct { const char *name; double Rates::*rate; } kinds[] = {
            {"insert", &Rates::insert}, {"update", &Rates::update}, {"delete", &Rates::remove}};
        for (const auto &k : kinds) {
            const double a = median(plain, k.rate), b = median(captured, k.rate), s = median(searched, k.rate);
            std::printf("%-8s %12.0f %12.0f %12.0f %9.2f %9.2f\n", k.name, a, b, s, b > 0 ? a / b : 0.0,
                        s > 0 ? a / s : 0.0);
        }
        std::printf("shadow rows captured: %s (expected %d)\n", qPrintable(n.text(0, 0)), 3 * rows * kRounds);

        // the concurrent case on a fresh captured table
        const QString shadowRef = qualifiedName(shadowDb, QStringLiteral("captured"));
        c.exec(QStringLiteral("delete from ") + shadowRef);
        const WriterRun alone = concurrentRun(c, QStringLiteral("captured"), seconds, false);
        const WriterRun during = concurrentRun(c, QStringLiteral("captured"), seconds, true);
        DbResult got = c.query(QStringLiteral("select count(*) from ") + shadowRef);
        std::printf("writer alone:          %8.0f rows/s (%d rows)%s%s\n", alone.rowsPerSecond, alone.rows,
                    alone.error.isEmpty() ? "" : ", error: ", qPrintable(alone.error));
        std::printf("writer during rebuilds: %7.0f rows/s (%d rows, %d rebuilds)%s%s\n", during.rowsPerSecond,
                    during.rows, during.rebuilds, during.error.isEmpty() ? "" : ", error: ", qPrintable(during.error));
        std::printf("shadow rows captured: %s (expected %d)\n", qPrintable(got.text(0, 0)), alone.rows + during.rows);
        for (const QString &db : {kDb, shadowDb}) c.exec(QStringLiteral("drop database ") + quoteName(db));
    } catch (const DbError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
