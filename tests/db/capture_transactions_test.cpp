// Capture under writers that commit many statements at a time: two of them at once
// get distinct keys of the site's range, and every committed change is captured
// once, in each writer's order; a rolled-back transaction leaves no shadow row.
#include "capture_fixture.h"

#include <QSet>
#include <thread>

using namespace zt;
using namespace zt::capture;
using zt::test::Capture;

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
                        // by key: a scan would lock the other writer's rows (a deadlock of the test's own)
                        if (i % 2) {
                            const QString id =
                                c->query(QStringLiteral("select max(id) from w where name='w%1'").arg(w)).text(0, 0);
                            c->exec("update w set qty=-qty where id=" + id);
                        }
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
