// The hub's rows applied with each statement kept prepared for a table, and in
// windows of multi-row statements, against the old way (prepared again for every
// row): the same random upload rows (inserts on taken keys, updates that move keys,
// deletes, NULLs, bytes that are not UTF-8, values the server refuses, rows of a
// table without a key, a column the central table lacks, keys equal to the server
// but not in bytes, values converted to the column's type, a key the server
// numbers) must leave the same central tables and the same refused rows with the
// same reasons.
#include "hub/bulkapply.h"
#include "hub/rowapply.h"
#include "testenv.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::hub;

namespace {

struct Case {
    QString table, ddl;
    TableLayout layout;   // the site's columns and key (the rows' shape)
    QString note;
    QStringList after = {};   // run once the table is made
};

std::vector<Case> cases() {
    const QString cols = "name varchar(12), qty int not null, constraint qty_ok check (qty < 900)";
    return {
        {"art", "create table art (id int primary key, " + cols + ")", {"art", {"id", "name", "qty"}, {"id"}},
         "whole-number key"},
        {"artuq", "create table artuq (id int primary key, " + cols + ", unique key (name))",
         {"artuq", {"id", "name", "qty"}, {"id"}}, "a second unique index"},
        {"artci", "create table artci (code varchar(10) primary key, " + cols + ") charset utf8mb4 collate utf8mb4_general_ci",
         {"artci", {"code", "name", "qty"}, {"code"}}, "case- and accent-insensitive text key"},
        {"artdva", "create table artdva (id int, grana int, " + cols + ", primary key (id, grana))",
         {"artdva", {"id", "grana", "name", "qty"}, {"id", "grana"}}, "two key columns"},
        {"artmy", "create table artmy (id int primary key, " + cols + ") engine=MyISAM",
         {"artmy", {"id", "name", "qty", "extra"}, {"id"}}, "non-transactional, a column the central table lacks"},
        {"dnevnik", "create table dnevnik (" + cols + ")", {"dnevnik", {"name", "qty"}, {}}, "no primary key"},
        {"artnum",
         "create table artnum (id bigint primary key, amount decimal(8,2), day date, raw varbinary(6), "
         "title varchar(12) charset latin1 collate latin1_swedish_ci, qty int not null)",
         {"artnum", {"id", "amount", "day", "raw", "title", "qty"}, {"id"}},
         "values converted to the column's type: decimals, dates, bytes, latin1; keys equal as numbers"},
        {"artauto", "create table artauto (id int auto_increment primary key, " + cols + ")",
         {"artauto", {"id", "name", "qty"}, {"id"}}, "a key the server numbers when it is NULL or 0"},
        {"artfk", "create table artfk (id int primary key, " + cols + ")", {"artfk", {"id", "name", "qty"}, {"id"}},
         "rows another table refers to: their deletes and key changes are refused",
         {"insert into artfk values (3,'a',1),(7,'b',2),(11,'c',3)",
          "create table artfk_use (id int primary key, foreign key (id) references artfk (id))",
          "insert into artfk_use values (3),(7),(11)"}},
    };
}

const QList<QByteArray> kText = {"a", "A", "\xc3\xa1", "b", "ss", "\xc3\x9f", "c ", "\xc4\x91", "x\xff" "y", "\xc3"};

// `space`: how many keys a table's rows share (few: rows of one key follow closely).
// `clean`: only values every column takes, so that most windows stand and keys equal
// to the server in other bytes are what decides.
ChangeField keyValue(QRandomGenerator &g, const QString &table, int space, bool clean = false) {
    if (!clean && g.bounded(30) == 0) return std::nullopt;
    if (table == "artci")
        return g.bounded(3) ? kText[g.bounded(clean ? 8 : kText.size())] : QByteArray::number(g.bounded(space));
    if (table == "artnum" && g.bounded(10) == 0)
        return clean ? QList<QByteArray>{"07", " 7", "+7", "007"}[g.bounded(4)]
                     : QList<QByteArray>{"07", "7.0", " 7", "7x", "1e1"}[g.bounded(5)];
    if (table == "artauto" && !clean && g.bounded(20) == 0) return QByteArray("0");
    return QByteArray::number(g.bounded(1, table == "artdva" ? std::max(2, space / 4) : space));
}

ChangeField fieldValue(QRandomGenerator &g, const QString &column, const QString &table, int space, bool clean) {
    static const QList<QByteArray> odd = {
        "12.5", "1.005", "-3", "abc", "99999999", "2024-02-29", "2024-1-5", "2023-02-30", "0000-00-00",
        "\x01\xff\x02", "seven bytes", "\xe5", "\xc3\xa5", "\xe2\x82\xac", "a\xc3\xa5" "b"};
    if (column == "amount" || column == "day" || column == "raw" || column == "title") {
        if (g.bounded(12) == 0) return std::nullopt;
        if (clean && column == "raw") return odd[g.bounded(odd.size())].left(6);
        if (clean) return column == "day" ? QByteArray("2024-1-5") : column == "amount" ? QByteArray("-3") : QByteArray("ab");
        return odd[g.bounded(odd.size())];
    }
    if (clean && column == "name") return kText[g.bounded(8)] + QByteArray::number(g.bounded(8));
    if (clean && column == "qty") return QByteArray::number(g.bounded(100));
    if (column == "name") {
        const int r = g.bounded(20);
        if (r == 0) return std::nullopt;
        if (r == 1) return QByteArray("far too long for twelve");
        return kText[g.bounded(kText.size())] + QByteArray::number(g.bounded(8));
    }
    if (column == "qty") {
        const int r = g.bounded(25);
        if (r == 0) return std::nullopt;      // NOT NULL
        if (r == 1) return QByteArray("950");  // the check
        if (r == 2) return QByteArray("abc");
        return QByteArray::number(g.bounded(100));
    }
    if (column == "extra") return QByteArray("lost");
    return keyValue(g, table, space, clean);
}

// Random rows of one table in the shadow form the hub reads: columns, rep_old_
// keys, rep_sync_id, rep_action, origin.
// `runs`: an action repeats for a while, as in a site's transactions of one kind.
std::vector<ChangeRow> workload(QRandomGenerator &g, const Case &k, int count, bool runs = false, int space = 25,
                               bool clean = false) {
    std::vector<ChangeRow> rows;
    QByteArray action;
    for (int i = 0; i < count; ++i) {
        ChangeRow row;
        for (const QString &c : k.layout.columns) row << fieldValue(g, c, k.table, space, clean);
        const int r = g.bounded(10);
        if (!runs || action.isEmpty() || g.bounded(8) == 0) action = r < 5 ? "I" : r < 8 ? "U" : "D";
        for (int j = 0; j < k.layout.primaryKey.size(); ++j) {
            const int at = int(k.layout.columns.indexOf(k.layout.primaryKey[j]));
            // Mostly the row's own key; an update now and then moves it.
            // (clean: mostly to a key no row has yet, so that the move stands)
            row << (action == "U" && g.bounded(4) == 0 ? keyValue(g, k.table, clean ? space * 8 : space, clean) : row[at]);
        }
        row << QByteArray::number(i + 1) << action << QByteArray("7");
        rows.push_back(row);
    }
    return rows;
}

QStringList dump(Connection &c, const QString &db, const Case &k) {
    QStringList cols;
    for (const QString &col : k.layout.columns)
        if (col != "extra") cols << "ifnull(hex(" + col + "),'NULL')";
    const DbResult r = c.query("select concat_ws('|'," + cols.join(',') + ") x from " + db + "." + k.table +
                               " order by x");
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

TEST(HubRowApply, KeptStatementsLeaveWhatRowByRowLeft) {
    auto c = test::connectTestDb();
    const QString dbs[2] = {"hra_each", "hra_kept"};
    QRandomGenerator g(20261215);
    std::vector<std::vector<ChangeRow>> loads;
    for (const Case &k : cases()) loads.push_back(workload(g, k, 600));
    QStringList ends[2];
    for (int way = 0; way < 2; ++way) {
        test::recreateDatabase(*c, dbs[way]);
        c->selectDatabase(dbs[way]);
        c->exec("set session sql_mode='STRICT_TRANS_TABLES'");
        for (const Case &k : cases()) {
            c->exec(k.ddl);
            for (const QString &sql : k.after) c->exec(sql);
        }
        c->exec("START TRANSACTION");
        for (size_t t = 0; t < cases().size(); ++t) {
            const Case k = cases()[t];
            QStringList have = k.layout.columns;
            have.removeAll("extra");
            RowApplier applier(*c, k.table, k.layout, have, way == 1);
            for (size_t i = 0; i < loads[t].size(); ++i) {
                QString error;
                if (!applier.apply(loads[t][i], error))   // messages name the database
                    ends[way] << QString("%1 row %2: %3").arg(k.table).arg(i).arg(error.replace(dbs[way], "DB"));
            }
        }
        c->exec("COMMIT");
        for (const Case &k : cases()) ends[way] << k.table + ": " + dump(*c, dbs[way], k).join(' ');
    }
    ASSERT_EQ(ends[0].size(), ends[1].size());
    for (int i = 0; i < ends[0].size(); ++i) EXPECT_EQ(ends[0][i].toStdString(), ends[1][i].toStdString()) << "line " << i;
    // The workload reaches what it is for: refused rows of several kinds, and rows left.
    const QString all = ends[0].join('\n');
    for (const char *want : {"Duplicate entry", "no primary key", "qty_ok", "cannot be null", "Incorrect integer"})
        EXPECT_TRUE(all.contains(want, Qt::CaseInsensitive)) << want;
    for (const Case &k : cases()) EXPECT_FALSE(dump(*c, dbs[0], k).isEmpty()) << k.table.toStdString();
    for (const QString &db : dbs) c->exec("drop database if exists " + db);
}

// The end of one way over the cases: the refused rows (table, row, reason), then
// each table's rows. `bulk` < 0: row by row with kept statements; else windows of
// that many rows.
QStringList applyAll(Connection &c, const QString &db, const std::vector<std::vector<ChangeRow>> &loads, int bulk,
                     const QString &mode, BulkApplier::Stats *stats = nullptr) {
    test::recreateDatabase(c, db);
    c.selectDatabase(db);
    c.exec("set session sql_mode='" + mode + "'");
    for (const Case &k : cases()) {
        c.exec(k.ddl);
        for (const QString &sql : k.after) c.exec(sql);
    }
    QStringList end;
    c.exec("START TRANSACTION");
    for (size_t t = 0; t < cases().size(); ++t) {
        const Case k = cases()[t];
        QStringList have = k.layout.columns;
        have.removeAll("extra");
        const int idAt = int(k.layout.columns.size() + k.layout.primaryKey.size());
        auto note = [&](const ChangeRow &row, QString error) {   // messages name the database
            end << QString("%1 row %2: %3").arg(k.table).arg(row[idAt]->toLongLong() - 1).arg(error.replace(db, "DB"));
        };
        if (bulk < 0) {
            RowApplier applier(c, k.table, k.layout, have);
            for (const ChangeRow &row : loads[t]) {
                QString error;
                if (!applier.apply(row, error)) note(row, error);
            }
        } else {
            BulkApplier applier(c, k.table, k.layout, have, undoableTable(c, k.table), note, bulk);
            for (const ChangeRow &row : loads[t]) applier.add(row);
            applier.finish();
            if (stats) {
                stats->windows += applier.stats().windows;
                stats->undone += applier.stats().undone;
                stats->statements += applier.stats().statements;
                stats->updates += applier.stats().updates;
            }
        }
    }
    c.exec("COMMIT");
    for (const Case &k : cases()) end << k.table + ": " + dump(c, db, k).join(' ');
    return end;
}

TEST(HubRowApply, WindowsOfMultiRowStatementsLeaveWhatRowByRowLeft) {
    auto c = test::connectTestDb();
    struct Way {
        int seed, rows, window;
        bool runs;
        const char *mode;
        int space = 25;   // keys per table: few make rows of one key follow closely
        bool clean = false;
    };
    const Way ways[] = {
        {1, 600, 64, true, "STRICT_TRANS_TABLES"},
        {2, 600, 7, false, "STRICT_TRANS_TABLES"},
        {3, 900, 5000, true, "STRICT_TRANS_TABLES"},
        {4, 600, 50, true, ""},
        {5, 2000, 400, false, "STRICT_TRANS_TABLES", 600},
        {6, 1500, 5000, true, "", 300},
        {7, 1500, 30, false, "STRICT_TRANS_TABLES", 200, true},
        {8, 1500, 100, true, "", 300, true},
    };
    int refusedDeletes = 0;
    BulkApplier::Stats stats;
    for (const Way &w : ways) {
        SCOPED_TRACE(w.seed);
        QRandomGenerator g(quint32(w.seed));
        std::vector<std::vector<ChangeRow>> loads;
        for (const Case &k : cases()) loads.push_back(workload(g, k, w.rows, w.runs, w.space, w.clean));
        const QStringList each = applyAll(*c, "hra_each", loads, -1, w.mode);
        const QStringList bulk = applyAll(*c, "hra_bulk", loads, w.window, w.mode, &stats);
        ASSERT_EQ(each.size(), bulk.size());
        for (int i = 0; i < each.size(); ++i) EXPECT_EQ(each[i].toStdString(), bulk[i].toStdString()) << "line " << i;
        for (const QString &line : each) refusedDeletes += line.contains("foreign key constraint fails") ? 1 : 0;
    }
    // Both paths ran: windows that stood with their multi-row statements, and windows
    // undone and run row by row (deletes refused within runs among their causes).
    EXPECT_GT(refusedDeletes, 0);
    EXPECT_GT(stats.windows, 10);
    EXPECT_GT(stats.undone, 10);
    EXPECT_GT(stats.statements, 100);
    EXPECT_GT(stats.updates, 20);
    for (const char *db : {"hra_each", "hra_bulk"}) c->exec(QString("drop database if exists ") + db);
}

}  // namespace
