// The set-based replay against the plain one: the same random received rows
// (inserts, updates with key changes and repeated keys, deletes, duplicates,
// rows that fail, other actions, local captures in between) replayed row by row
// into one database and set-based into another must leave the same business
// tables, the same failed rows in rep_failed and the same log lines.
#include "action_fixture.h"
#include "capture/capture.h"
#include "sync/apply.h"
#include "sync/apply_sql.h"
#include "testenv.h"

#include <QRandomGenerator>
#include <functional>
#include <gtest/gtest.h>

using namespace zt;

namespace {

// One table under test: its DDL, its primary-key columns in order and a generator of SQL literals
// for one key. workload() treats a null generator as no key columns at all, as for dnevnik.
struct Case {
    QString table, ddl;
    QStringList keys;                                   // primary-key columns; empty: none
    std::function<QStringList(QRandomGenerator &)> key;  // SQL literals of one key
    QString note;
};

// bounded(lowest, highest) excludes highest, so n + 1 yields 1..n. With n = 40 the keys fall in
// 1..40, few enough that inserts, updates and deletes keep landing on the same rows.
QStringList intKey(QRandomGenerator &g, int n) { return {QString::number(g.bounded(1, n + 1))}; }

// Some literals differ only in case, accent or a trailing space. Under artci's case- and
// accent-insensitive collation, distinct literals can therefore name one row.
const QStringList kText = {"'a'", "'A'", "'á'", "'b'", "'B'", "'ss'", "'ß'", "'c'", "'c '", "'C'", "'đ'",
                           "'d'", "'e'", "'É'", "'f'"};

// Every table shares these columns. NOT NULL and the check on qty make a received row fail in the
// business table when workload() gives it NULL or 950.
const QString kCols = "name varchar(12), qty int not null, constraint qty_ok check (qty < 900)";

// Each table drives one path of the replay, named in its note. Both sites get the same list, so a
// table's index in it also picks its workload seed.
std::vector<Case> cases() {
    return {
        {"art", "create table art (id int primary key, " + kCols + ")", {"id"},
         [](QRandomGenerator &g) { return intKey(g, 40); }, "whole-number key only: reordered in waves"},
        {"artuq", "create table artuq (id int primary key, " + kCols + ", unique key (name))", {"id"},
         [](QRandomGenerator &g) { return intKey(g, 40); }, "a second unique index: no set-based updates"},
        {"artci",
         "create table artci (code varchar(10) primary key, " + kCols +
             ") charset utf8mb4 collate utf8mb4_general_ci",
         {"code"}, [](QRandomGenerator &g) { return QStringList{kText[g.bounded(kText.size())]}; },
         "case- and accent-insensitive text key: the server proves update runs"},
        {"artmy", "create table artmy (id int primary key, " + kCols + ") engine=MyISAM", {"id"},
         [](QRandomGenerator &g) { return intKey(g, 40); }, "non-transactional"},
        {"artdva", "create table artdva (id int, grana int, " + kCols + ", primary key (id, grana))", {"id", "grana"},
         [](QRandomGenerator &g) { return QStringList{QString::number(g.bounded(1, 12)), QString::number(g.bounded(1, 4))}; },
         "two key columns"},
        {"artauto", "create table artauto (id int auto_increment primary key, " + kCols + ")", {"id"},
         [](QRandomGenerator &g) { return g.bounded(8) == 0 ? QStringList{"0"} : intKey(g, 40); },
         "key 0: the server generates it"},
        {"arttrg", "create table arttrg (id int primary key, " + kCols + ")", {"id"},
         [](QRandomGenerator &g) { return intKey(g, 40); }, "own triggers of the business software: row by row"},
        {"dnevnik", "create table dnevnik (" + kCols + ")", {}, nullptr, "no primary key"},
    };
}

// One replay target: the business database, its shadow database and the action that owns the
// connection the replay and the checks run on.
struct Site {
    QString db, shadow;
    std::unique_ptr<test::TestAction> action;
};

struct ApplyEquivalence : ::testing::Test {
    std::unique_ptr<Connection> admin = test::connectTestDb();
    // Each shadow name contains its business name, so endState's replacement of the business name
    // also evens out the shadow names in its output.
    Site rowSite{"apq_row", "SYN_7_apq_row", nullptr}, setSite{"apq_set", "SYN_7_apq_set", nullptr};

    // Both sites' databases go after every test. Their rep_failed rows stay until the next build
    // deletes them.
    void TearDown() override {
        for (Site *s : {&rowSite, &setSite}) {
            admin->exec("drop database if exists " + s->db);
            admin->exec("drop database if exists " + s->shadow);
        }
    }

    void build(Site &s, const std::vector<Case> &all) {
        test::recreateDatabase(*admin, s.db);
        test::recreateDatabase(*admin, s.shadow);
        admin->exec("create database if not exists ztreplication");
        apply::ensureFailedTable(*admin);
        // Only this shadow's failures from earlier runs are removed. endState then reads just this
        // run's rows, and the other site's rows survive.
        admin->exec("delete from ztreplication.rep_failed where shadow_database=?", {s.shadow});
        s.action = std::make_unique<test::TestAction>(s.db);
        auto &v = s.action->values;
        v.database = s.db;
        v.databaseId = "7";
        v.replicationId = "100";
        v.dovozoId = "55";
        v.dovozoDb = "opp1";
        v.workFolder = "/nonexistent/";
        Connection &c = *s.action->conn;
        // seq records the order in which the triggers fire, and endState compares it. Both replays
        // must therefore change arttrg rows in the same order.
        c.exec("create table trglog (seq int auto_increment primary key, what varchar(40))");
        for (const Case &k : all) {
            c.exec(k.ddl);
            capture::prepareReceiveTable(s.action->context(), k.table, s.shadow);
            // received rows that break the business table's rules reach the shadow table
            c.exec("alter table " + s.shadow + "." + k.table + " drop constraint if exists qty_ok, modify qty int");
        }
        // One logging trigger per event on arttrg, reading OLD for deletes and NEW otherwise.
        // Inserting id 5 with name NULL and qty 3 logs "insert 5 - 3".
        for (const char *ev : {"insert", "update", "delete"}) {
            const QString row = QString(ev) == "delete" ? "OLD" : "NEW";
            c.exec(QString("create trigger trg_%1 after %1 on arttrg for each row insert into trglog (what) "
                           "values (concat('%1 ', %2.id, ' ', ifnull(%2.name,'-'), ' ', %2.qty))")
                       .arg(ev, row));
        }
    }

    // The same statements for both sites: business rows at the start and the
    // received (and a few local) rows in the shadow tables.
    QStringList workload(const Case &k, quint32 seed, int n) {
        // Seeded, so one seed yields the identical statement list for both sites.
        QRandomGenerator g(seed);
        const QStringList names = {"NULL", "'x'", "'y'", "'z'", "'w'"};
        auto value = [&] {
            const int q = g.bounded(100);
            // q below 4 gives NULL, which breaks NOT NULL; 4..7 gives 950, which breaks the check.
            // The other 92 in 100 give 0..899, which the business table accepts.
            const QString qty = q < 4 ? "NULL" : q < 8 ? "950" : QString::number(g.bounded(900));
            return names[g.bounded(names.size())] + "," + qty;
        };
        // For the table without a key this is an empty list, so no key or rep_old_ columns appear
        // in its statements.
        auto key = [&] { return k.key ? k.key(g) : QStringList(); };
        QStringList out;
        QStringList cols = k.keys;
        cols << "name" << "qty";
        // These are 15 starting business rows. insert ignore drops repeated random keys instead of
        // failing, and the test replaces %R with each site's business database.
        for (int i = 0; i < 15; ++i)
            out << "insert ignore into %R." + k.table + " (" + cols.join(',') + ") values (" +
                       (key() + QStringList{"'i'", QString::number(g.bounded(900))}).join(',') + ")";
        // The shadow columns, in the order the values are built below: keys, name, qty, one
        // rep_old_ per key, the action and the sending site's id.
        QStringList shadowCols = cols;
        for (const QString &c : k.keys) shadowCols << "rep_old_" + c;
        shadowCols << "rep_action" << "rep_sync_databaseid";
        QStringList rows;
        for (int i = 0; i < n; ++i) {
            const int pick = g.bounded(100);
            // pick 0..39 gives I, 40..71 U, 72..93 D, 94..95 Q and 96..99 L. Q goes in as an
            // action of its own, and L becomes a local capture as set below.
            const QString action = pick < 40 ? "I" : pick < 72 ? "U" : pick < 94 ? "D" : pick < 96 ? "Q" : "L";
            const QStringList oldKey = key();
            // One update in three draws a second key. This makes a key change unless the draw
            // repeats the first key.
            QStringList newKey = action == "U" && g.bounded(3) == 0 ? key() : oldKey;
            QStringList vals = newKey;
            // Deletes carry NULL name and qty. Every row then gets its old key, which equals the
            // new one except in key-changing updates.
            vals << (action == "D" ? "NULL,NULL" : value()) << oldKey;
            // L rows become inserts carrying site id 7, the databaseId that build gives both
            // sites. They sit among received rows that carry 3.
            vals << (action == "L" ? "'I'" : "'" + action + "'") << (action == "L" ? "7" : "3");
            rows << "(" + vals.join(',') + ")";
        }
        // All n rows go into the shadow database (%S) in one multi-row insert.
        out << "insert into %S." + k.table + " (" + shadowCols.join(',') + ") values " + rows.join(',');
        return out;
    }

    QStringList column(Connection &c, const QString &sql, const QVariantList &params = {}) {
        const DbResult r = c.query(sql, params);
        QStringList out;
        for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
        return out;
    }

    // Everything the replay leaves, with the database names made equal.
    QStringList endState(Site &s, const std::vector<Case> &all, const apply::ReceiveResult &res) {
        Connection &c = *s.action->conn;
        QStringList out{QString("rows %1 failed %2").arg(res.rows).arg(res.rowsFailed)};
        // Sorting by the binary cast fixes an order that artci's collation would leave open, since
        // it ranks 'a' and 'A' as equal.
        for (const Case &k : all) {
            QStringList cols = k.keys;
            cols << "name" << "qty";
            // concat_ws skips NULL arguments, so a bare NULL name would drop a field. Spelling it
            // 'NULL' keeps the fields aligned, e.g. 3|NULL|5.
            for (QString &col : cols) col = "ifnull(" + col + ",'NULL')";
            out << k.table + ": " + column(c, "select concat_ws('|'," + cols.join(',') + ") x from " + s.db + "." +
                                                  k.table + " order by cast(x as binary)")
                                          .join(" ");
            // The rep_sync_ids of shadow rows the replay left behind, in id order.
            out << k.table + " left: " + column(c, "select group_concat(rep_sync_id order by rep_sync_id) from " +
                                                       s.shadow + "." + k.table)
                                             .join("");
        }
        out << "trglog: " + column(c, "select group_concat(seq, ' ', what order by seq separator ';') from " + s.db + ".trglog").join("");
        out << column(c, "select concat_ws(' | ',table_name,rep_sync_id,rep_action,error,statement,row_data) from "
                         "ztreplication.rep_failed where shadow_database=? order by id",
                      {s.shadow});
        out << s.action->lines;
        // apq_row also occurs inside SYN_7_apq_row, so the shadow name becomes SYN_7_DB, and the
        // set site's does likewise. The lines then compare across sites.
        return out.join("\n").replace(s.db, "DB").split("\n");
    }

    // Reads the session's Questions counter, row 0 column 1 of the status result. Its rise across
    // receiveChanges counts the statements the replay sent.
    qlonglong questions(Site &s) {
        return s.action->conn->query("show session status like 'Questions'").toLongLong(0, 1);
    }
};

}  // namespace

TEST_F(ApplyEquivalence, SetBasedReplayEndsAsRowByRow) {
    const std::vector<Case> all = cases();
    // For each of two seeds, both sites are rebuilt and loaded with the same rows. One replays row
    // by row, the other set-based, and their end states are then compared line by line.
    for (quint32 seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        std::vector<QStringList> ends;
        std::vector<qlonglong> statements;
        for (Site *s : {&rowSite, &setSite}) {
            build(*s, all);
            // seed * 100 + i gives each table its own stream; seed 2 with table 3 gives 203. Each
            // table gets 1200 shadow rows.
            for (size_t i = 0; i < all.size(); ++i)
                for (QString sql : workload(all[i], seed * 100 + quint32(i), 1200))
                    admin->exec(sql.replace("%R", s->db).replace("%S", s->shadow));
            // q0 is read after the load, which ran on admin. The difference therefore counts only
            // the action session's replay statements.
            const qlonglong q0 = questions(*s);
            const apply::ReceiveResult res = apply::receiveChanges(
                s->action->context(), s == &rowSite ? apply::Replay::RowByRow : apply::Replay::Sets);
            statements.push_back(questions(*s) - q0);
            ends.push_back(endState(*s, all, res));
        }
        // Sizes are checked first, so the line loop below cannot index past the shorter list.
        ASSERT_EQ(ends[0].size(), ends[1].size());
        for (int i = 0; i < ends[0].size(); ++i) EXPECT_EQ(ends[0][i].toStdString(), ends[1][i].toStdString()) << "line " << i;
        // the workload met every path: failures, survivors, the trigger's log
        EXPECT_TRUE(ends[0].join("\n").contains(" --- update ")) << ends[0].join("\n").toStdString();
        EXPECT_TRUE(ends[0].join("\n").contains(" --- delete "));
        // and the set-based replay grouped rows (few here: many rows fail)
        EXPECT_LT(statements[1], statements[0]);
    }
}

// updateRunCheck builds a query that returns 1 when the given shadow rows may be updated as one
// statement. Each case refills t and checks that answer under utf8mb4_general_ci.
TEST_F(ApplyEquivalence, UpdateRunsOfTextKeysAreCheckedAsTheServerCompares) {
    test::recreateDatabase(*admin, setSite.shadow);
    admin->exec("create table " + setSite.shadow + ".t (code varchar(10), rep_old_code varchar(10), rep_sync_id "
                "bigint not null auto_increment primary key, rep_sync_databaseid bigint) charset utf8mb4 collate "
                "utf8mb4_general_ci");
    // The built query names `t` without a database, so the shadow becomes the default database.
    admin->exec("use " + setSite.shadow);
    // old>new key of each row of the run; whether it may run as one statement
    const struct {
        QStringList rows;
        bool together;
    } cases[] = {
        {{"a>x", "b>y"}, true},
        {{"a>A", "b>y"}, true},    // a new key equal to the row's own old key
        {{"a>b", "B>c"}, false},   // a new key equal to another row's old key, in another case
        {{"a>x", "A>y"}, false},   // one business row for two rows
        {{"á>x", "a>y"}, false},   // accents compare equal
        {{"c >x", "c>y"}, false},  // trailing spaces too
        {{"a>NULL", "b>c"}, false},
        {{"a>z", "b>z"}, true},    // two rows to one new key: the statement itself fails
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rows.join(' ').toStdString());
        admin->exec("delete from t");
        QVector<qlonglong> ids;
        for (const QString &r : c.rows) {
            // For "a>x", this gives the new key "x"; the old key "a" is taken below.
            const QString neu = r.section('>', 1);
            // A new key spelled NULL becomes SQL NULL, so only the old key is bound.
            admin->exec("insert into t (rep_old_code, code, rep_sync_databaseid) values (?, " +
                            QString(neu == "NULL" ? "NULL" : "?") + ", 3)",
                        neu == "NULL" ? QVariantList{r.section('>', 0, 0)} : QVariantList{r.section('>', 0, 0), neu});
            // The ids, in insertion order, form the run handed to the check.
            ids << qlonglong(admin->lastInsertId());
        }
        EXPECT_EQ(admin->query(apply::updateRunCheck("`t`", {"rep_old_code"}, ids, 7)).text(0, 0), c.together ? "1" : "0");
    }
}
