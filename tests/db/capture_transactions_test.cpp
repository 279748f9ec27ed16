// The key-range trigger as one assignment captures exactly what the earlier block
// form captured: the same keys, the same shadow rows for the same statements in
// transactions of many rows, replayed rows included; and two writers committing
// at once get distinct keys and every row captured once.
#include "capture_fixture.h"

#include <QSet>
#include <thread>

using namespace zt;
using namespace zt::capture;
using zt::test::Capture;

namespace {

// The trigger of earlier versions: a block with the condition around the assignment.
QString blockKeyRangeTrigger(const QString &table, const QString &sequenceRef) {
    return "create or replace trigger `sync_autoinc_" + table + "` before insert on `" + table +
           "` for each row\r\nbegin\r\nif isnull(@pecav) or ifnull(NEW.`id`,0)=0 then\r\nset NEW.`id`=nextval(" +
           sequenceRef + ");\r\nend if; \r\nend;\r\n";
}

// One workload: 100-statement transactions of inserts (no key, key 0, key given),
// updates (also of the key) and deletes, one rolled back, and rows replayed with
// capture off, keys of their own or none.
void workload(Connection &c, const QString &t) {
    const QString q = quoteName(t);
    for (int batch = 0; batch < 3; ++batch) {
        c.exec("start transaction");
        for (int i = 0; i < 100; ++i) {
            const int n = batch * 100 + i;
            if (i % 10 == 3) c.exec(QStringLiteral("insert into %1 values (0, 'zero %2', %2)").arg(q).arg(n));
            else if (i % 10 == 7) c.exec(QStringLiteral("insert into %1 values (%2, 'own %2', %2)").arg(q).arg(900 + n));
            else c.exec(QStringLiteral("insert into %1 (name, qty) values ('row %2', %2)").arg(q).arg(n));
            if (i % 5 == 4) c.exec(QStringLiteral("update %1 set qty=qty+1 where qty=%2").arg(q).arg(n - 2));
            if (i % 25 == 24) c.exec(QStringLiteral("delete from %1 where qty=%2").arg(q).arg(n - 3));
        }
        c.exec(batch == 1 ? "rollback" : "commit");
    }
    c.exec(QStringLiteral("update %1 set id=id+500 where name='own 907'").arg(q));
    c.exec("set @pecav=1");
    c.exec(QStringLiteral("insert into %1 values (8000000005, 'other site', 1), (null, 'no key', 2), (0, 'zero', 3)")
               .arg(q));
    c.exec(QStringLiteral("update %1 set qty=99 where name='other site'").arg(q));
    c.exec("set @pecav=null");
    c.exec(QStringLiteral("insert into %1 (name, qty) values ('last', 4)").arg(q));
}

}  // namespace

TEST_F(Capture, KeyRangeAssignmentCapturesWhatTheBlockDid) {
    for (const char *t : {"blk", "one"}) {
        app->exec(QStringLiteral("create table %1 (id int auto_increment primary key, name varchar(30), qty int)").arg(t));
        prepareSendTable(action->context(), t, "", S);
    }
    app->exec(blockKeyRangeTrigger("blk", quoteName(S) + ".`#key_blk`"));
    ASSERT_TRUE(body("sync_autoinc_one").startsWith("set NEW.")) << body("sync_autoinc_one").toStdString();

    auto rows = [&](const QString &t) {
        return QStringList() << column("select concat_ws('|',id,name,qty) from " + t + " order by id")
                             << shadowRows(t, "rep_sync_id,id,rep_old_id,name,qty");
    };
    for (const char *t : {"blk", "one"}) workload(*app, t);
    const QStringList expected = rows("blk");
    EXPECT_GT(expected.size(), 400);
    EXPECT_TRUE(expected.contains("7000000001|row 0|0")) << expected.join("\n").toStdString();
    EXPECT_TRUE(expected.contains("8000000005|other site|99"));
    EXPECT_EQ(rows("one"), expected);
}

TEST_F(Capture, TwoWritersInTransactionsGetDistinctKeysAllCaptured) {
    app->exec("create table w (id int auto_increment primary key, name varchar(30), qty int)");
    prepareSendTable(action->context(), "w", "", S);
    const int kBatches = 20, kRows = 50;
    QStringList errors[2];
    std::thread writers[2];
    for (int w = 0; w < 2; ++w)
        writers[w] = std::thread([&, w] {
            try {
                auto c = test::connectTestDb(db);
                for (int b = 0; b < kBatches; ++b) {
                    c->exec("start transaction");
                    for (int i = 0; i < kRows; ++i) {
                        c->exec(QStringLiteral("insert into w (name, qty) values ('w%1', %2)").arg(w).arg(b * kRows + i));
                        if (i % 2) c->exec(QStringLiteral("update w set qty=-qty where name='w%1' and qty=%2")
                                                .arg(w).arg(b * kRows + i));
                    }
                    c->exec(b % 5 == 4 ? "rollback" : "commit");
                }
            } catch (const DbError &e) {
                errors[w] << e.message();
            }
        });
    for (auto &t : writers) t.join();
    ASSERT_EQ((errors[0] + errors[1]).join("\n").toStdString(), "");

    // every committed row once, keys of the site's range and distinct
    const int committed = 2 * (kBatches - kBatches / 5) * kRows;
    const QStringList ids = column("select id from w");
    EXPECT_EQ(ids.size(), committed);
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), committed);
    EXPECT_EQ(column("select count(*) from w where id not between 7000000001 and 7100000000"), QStringList{"0"});
    // one insert per row and one update per odd row, each with the row's key
    EXPECT_EQ(column("select count(*) from " + quoteName(S) + ".w where rep_action='I'"),
              QStringList{QString::number(committed)});
    EXPECT_EQ(column("select count(*) from " + quoteName(S) + ".w where rep_action='U'"),
              QStringList{QString::number(committed / 2)});
    EXPECT_EQ(column("select count(*) from w join " + quoteName(S) +
                     ".w s on s.id=w.id and s.rep_action='I' and s.name=w.name"),
              QStringList{QString::number(committed)});
    // each writer's rows in its own order of capture
    for (int w = 0; w < 2; ++w) {
        const QStringList q = column(QStringLiteral("select qty from %1.w where name='w%2' and rep_action='I' "
                                                    "order by rep_sync_id")
                                         .arg(quoteName(S))
                                         .arg(w));
        for (int i = 1; i < q.size(); ++i) ASSERT_LT(q[i - 1].toInt(), q[i].toInt()) << w << " " << i;
    }
}
