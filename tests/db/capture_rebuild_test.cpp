// Rebuilding the capture while the business software writes: every committed
// change captured once and in order, no business statement failing, pending rows
// ahead of later ones, and waits for the business software's locks bounded.
#include "capture_fixture.h"

#include <atomic>
#include <thread>

using namespace zt;
using namespace zt::capture;
using zt::test::Capture;

namespace {

// The business software: inserts row n, then changes it, until told to stop.
struct Writer {
    std::unique_ptr<Connection> conn;
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    QStringList errors;  // read once the thread has ended
    std::thread thread;

    explicit Writer(const QString &db) : conn(test::connectTestDb(db)) {
        thread = std::thread([this] {
            for (int n = 1; !stop; ++n) {
                try {
                    conn->exec(QStringLiteral("insert into w (n) values (%1)").arg(n));
                    conn->exec(QStringLiteral("update w set note='u' where n=%1").arg(n));
                    done = n;
                } catch (const DbError &e) {
                    errors << e.message();
                    failed = true;
                    return;
                }
            }
        });
    }
    void finish() {
        stop = true;
        thread.join();
    }
};

}  // namespace

TEST_F(Capture, RebuildsUnderAWriterLoseNothing) {
    app->exec("create table w (id int auto_increment primary key, n int, note varchar(5))");
    prepareSendTable(action->context(), "w", "", S);
    Writer writer(db);
    for (int round = 0; round < 12 && !writer.failed; ++round) {
        // now and then a new column: the layout changes and the pending rows move to a new table
        if (round % 3 == 2) app->exec(QStringLiteral("alter table w add extra%1 int").arg(round));
        prepareSendTable(action->context(), "w", "", S);
    }
    writer.finish();
    ASSERT_EQ(writer.errors.join("\n").toStdString(), "");
    ASSERT_GT(writer.done, 0);

    // exactly once, in commit order: I 1, U 1, I 2, U 2, ...
    QStringList expected;
    for (int n = 1; n <= writer.done; ++n) expected << QStringLiteral("%1|I").arg(n) << QStringLiteral("%1|U").arg(n);
    EXPECT_EQ(column("select concat(n,'|',rep_action) from " + quoteName(S) + ".w order by rep_sync_id"), expected);
    // keys from the site range, in order
    EXPECT_EQ(column("select count(*) from w where id = 7000000000 + n"), QStringList({QString::number(writer.done)}));
    EXPECT_EQ(column("select count(*) from information_schema.tables where table_schema='ztreplication' and "
                     "table_name like 'kept\\_%' and table_comment='" + S + ".w'"),
              QStringList({"0"}));
    EXPECT_EQ(log().toStdString(), "");
}

TEST_F(Capture, RowsKeptByAFailedCarryGoFirstNextTime) {
    app->exec("create table k (id int primary key, v varchar(5))");
    prepareSendTable(action->context(), "k", "", S);
    app->exec("insert into k values (1, 'a')");
    // a new column without a default: the pending row cannot fill it
    app->exec("alter table k add x int not null");
    prepareSendTable(action->context(), "k", "", S);
    EXPECT_TRUE(log().startsWith(QString::fromUtf8("PAŽNJA: Neobrađene izmene tabele ") + S + ".k"))
        << log().toStdString();
    app->exec("insert into k values (2, 'b', 0)");
    EXPECT_EQ(shadowRows("k", "id,v"), QStringList({"2|b|I|7"}));

    app->exec("alter table k modify x int not null default 0");
    action->lines.clear();
    prepareSendTable(action->context(), "k", "", S);
    app->exec("insert into k values (3, 'c', 0)");
    EXPECT_EQ(shadowRows("k", "id,v"), QStringList({"1|a|I|7", "2|b|I|7", "3|c|I|7"}));
    EXPECT_EQ(column("select rep_sync_id from " + quoteName(S) + ".k order by rep_sync_id"),
              QStringList({"1", "2", "3"}));
    EXPECT_EQ(column("select count(*) from information_schema.tables where table_schema='ztreplication' and "
                     "table_comment='" + S + ".k'"),
              QStringList({"0"}));
    EXPECT_EQ(log().toStdString(), "");
}

TEST_F(Capture, LockWaitsAreBoundedAndLogged) {
    EXPECT_EQ(column("select concat(@@session.lock_wait_timeout, ' ', @@session.innodb_lock_wait_timeout)"),
              QStringList({"20 20"}));

    app->exec("create table dok (sifra int primary key)");
    prepareSendTable(action->context(), "dok", "", S);
    action->conn->params().lockWaitTimeoutSec = 1;
    ASSERT_TRUE(action->conn->open());
    // the business software holds the table in an open transaction
    app->exec("start transaction");
    app->exec("insert into dok values (1)");
    try {
        prepareSendTable(action->context(), "dok", "", S);
        ADD_FAILURE() << "no time-out";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), dberr::LockWaitTimeout);
    }
    EXPECT_EQ(log(), lockWaitLine("dok", 1));
    app->exec("commit");
    // the capture in place went on; nothing of the rebuild is left
    app->exec("insert into dok values (2)");
    EXPECT_EQ(shadowRows("dok", "sifra"), QStringList({"1|I|7", "2|I|7"}));
    EXPECT_EQ(column("show tables from " + quoteName(S)), QStringList({"dok"}));
}

TEST_F(Capture, TwoConnectionsInsertingAtOnceGetDistinctSiteKeys) {
    app->exec("create table art (id int auto_increment primary key, name varchar(9))");
    prepareSendTable(action->context(), "art", "", S);
    QStringList errors[2];
    std::thread writers[2];
    for (int i = 0; i < 2; ++i)
        writers[i] = std::thread([this, i, &errors] {
            auto conn = test::connectTestDb(db);
            try {
                for (int n = 0; n < 300; ++n) conn->exec(QStringLiteral("insert into art (name) values ('w%1')").arg(i));
            } catch (const DbError &e) {
                errors[i] << e.message();
            }
        });
    for (auto &t : writers) t.join();
    EXPECT_EQ((errors[0] + errors[1]).join("\n").toStdString(), "");
    EXPECT_EQ(column("select concat(count(*), ' ', min(id) > 7000000000, ' ', max(id) <= 7100000000) from art"),
              QStringList({"600 1 1"}));
    EXPECT_EQ(column("select count(*) from " + quoteName(S) + ".art"), QStringList({"600"}));
}
