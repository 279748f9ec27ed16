// Sites converge at the hub when two or three of them change the same rows between
// their cycles, and each such conflict is in the ledger. The sites here are scripted
// peers of the hub that keep their rows in memory and take what the hub routes to them
// the way the client's receiving step does (insert ignoring an existing key, update
// and delete by the old key, in file order, after their own changes); the whole client
// does the same end to end in tests/e2e/converge_test.cpp.
#include "hub_data_common.h"

#include "hub/changefile.h"
#include "hub/metrics.h"

#include <QRegularExpression>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

using namespace zt;
using namespace zt::test;
using zt::hub::ChangeRow;
using zt::hub::ChangeRowReader;

namespace {
const QMap<QString, QString> kTables{
    {QStringLiteral("artikli"), artikliSql()},
    {QStringLiteral("stanje"), QStringLiteral("CREATE TABLE `stanje` (\n  `id` int(11) NOT NULL,\n"
                                              "  `kolicina` int(11) NOT NULL,\n  PRIMARY KEY (`id`)\n"
                                              ") ENGINE=InnoDB DEFAULT CHARSET=utf8")}};

// One site as the hub sees it: rows per table, changes captured since its last export.
struct Site {
    TestSite id;
    std::map<QString, std::map<int, QByteArray>> rows;   // table -> id -> second column
    std::map<QString, QByteArray> captured;
    QStringList heard;                                    // "##" lines of its "sinhronizuj"

    void insert(const QString &t, int key, const QByteArray &value) {
        if (!rows[t].count(key)) rows[t][key] = value;
        captured[t] += line(key, value, "I", key);
    }
    void update(const QString &t, int key, const QByteArray &value, int newKey = -1) {
        if (newKey < 0) newKey = key;
        if (!rows[t].count(key) || (newKey != key && rows[t].count(newKey))) return;
        rows[t].erase(key);
        rows[t][newKey] = value;
        captured[t] += line(newKey, value, "U", key);
    }
    void remove(const QString &t, int key) {
        if (!rows[t].count(key)) return;
        captured[t] += line(key, rows[t][key], "D", key);
        rows[t].erase(key);
    }
    QByteArray line(int key, const QByteArray &value, const char *action, int oldKey) const {
        return QByteArray::number(key) + '\t' + value + '\t' + QByteArray::number(oldKey) + "\t\\N\t" + action + '\t' +
               QByteArray::number(id.db) + '\n';
    }
    // The client's receiving step for one routed row.
    void take(const QString &t, const ChangeRow &r) {
        auto &table = rows[t];
        const int key = r[0]->toInt(), oldKey = r[2]->toInt();
        const QByteArray action = *r[4];
        if (action == "I") {
            if (!table.count(key)) table[key] = r[1].value_or("\\N");
        } else if (action == "U") {
            if (!table.count(oldKey) || (key != oldKey && table.count(key))) return;   // nothing found, or a duplicate
            table.erase(oldKey);
            table[key] = r[1].value_or("\\N");
        } else {
            table.erase(oldKey);
        }
    }
};

class HubConverge : public ::testing::Test {
protected:
    std::unique_ptr<HubProcess> hub_;
    std::vector<Site> sites_;
    std::atomic<int> stamp_{0};

    void startWith(int count, const QMap<QString, QString> &settings = {}) {
        QMap<QString, QString> s = settings;
        s[QStringLiteral("server/ftp_home")] = freshFtpHome();
        s[QStringLiteral("data/site_lock_sec")] = QStringLiteral("5");
        hub_ = startHub(QStringLiteral("conv"), s);
        for (int i = 0; i < count; ++i) {
            Site site;
            site.id = TestSite{"zt1", QByteArray("rep") + QByteArray::number(i + 1), quint32(7 + i)};
            sites_.push_back(site);
            setupSite(*hub_, sites_.back().id, kTables.keys(), kTables);
        }
    }
    Site &at(char name) { return sites_[size_t(name - 'A')]; }

    // One cycle of a site: export and upload, "sinhronizuj", fetch and delete what waits
    // for it, then `meanwhile` (the business software writing during the exchange), then
    // the receiving step.
    void cycle(char name, const std::function<void()> &meanwhile = {}) {
        Site &s = at(name);
        QList<QPair<QString, QByteArray>> entries;
        const QString stamp = QStringLiteral("2026121510%1").arg(++stamp_, 4, 10, QLatin1Char('0'));
        for (auto &[table, rows] : s.captured)
            if (!rows.isEmpty()) entries << qMakePair(changeFile(s.id, stamp, table), rows);
        s.captured.clear();
        if (!entries.isEmpty()) {
            ASSERT_TRUE(writeZip(qEnvironmentVariable("ZT_TEST_FTP_HOME") + QLatin1Char('/') + uploadFile(s.id, stamp),
                                 entries));
        }
        const SyncDialogue d = synchronize(hub_->port(), s.id, kTables);
        ASSERT_TRUE(d.ended()) << d.lines.join('|').toStdString();
        for (const QString &l : d.lines)
            if (l.startsWith(QLatin1String("## Sukob"))) s.heard << l;
        QTemporaryDir tmp;
        std::vector<std::pair<QString, QByteArray>> files;
        for (const QString &name : fileNames(hub_->port(), s.id)) {
            ASSERT_EQ(ftpGet(name, tmp.filePath(name)), QString());
            for (const auto &e : readZip(tmp.filePath(name))) files.emplace_back(e.first, e.second);
            ASSERT_EQ(hubRequest(hub_->port(), {"delfile", name.toLatin1()}).lines, QStringList{"OK"});
        }
        if (meanwhile) meanwhile();
        // Loaded in name order (the stamp, then the table), each table's rows in order.
        std::sort(files.begin(), files.end());
        for (const auto &[file, text] : files) {
            const QString table = file.section(QStringLiteral("$$"), 1).chopped(4);
            ChangeRowReader reader(1 << 20, [&](const ChangeRow &r) {
                s.take(table, r);
                return true;
            });
            reader.feed(text.constData(), text.size());
            reader.finish();
        }
    }
    void cycleAll(int rounds = 2) {
        for (int i = 0; i < rounds; ++i)
            for (size_t s = 0; s < sites_.size(); ++s) cycle(char('A' + s));
    }
    std::map<int, QByteArray> central(const QString &table) {
        auto db = connectTestDb(hub_->centralPrefix() + QStringLiteral("opp12009"));
        const DbResult r = db->query(QStringLiteral("SELECT * FROM `%1` ORDER BY id").arg(table));
        std::map<int, QByteArray> out;
        for (int i = 0; i < r.rowCount(); ++i) out[r.text(i, 0).toInt()] = r.isNull(i, 1) ? "\\N" : r.bytes(i, 1);
        return out;
    }
    // Every site holds what the central copy holds.
    void expectConverged(const QString &table = QStringLiteral("artikli")) {
        const auto want = central(table);
        for (Site &s : sites_) EXPECT_EQ(s.rows[table], want) << "site " << s.id.rep.constData() << ", " << table.toStdString();
    }
    // The ledger: per row "table key kind winner reason site other".
    QStringList ledger() {
        QByteArray out;
        EXPECT_EQ(hub_->cli({"conflicts"}, {}, &out), 0);
        QStringList rows;
        for (const QString &l : QString::fromUtf8(out).split(QLatin1Char('\n')).mid(1)) {
            const QStringList f = l.split(QLatin1Char('\t'));
            if (f.size() == 17) rows << QStringList{f[2], f[3], f[4], f[5], f[6], f[7], f[11]}.join(QLatin1Char(' '));
        }
        return rows;
    }
    // The seed rows at every site and in the central copy.
    void seed(const QString &table, int count, const QByteArray &value = "v0") {
        for (int k = 1; k <= count; ++k) at('A').insert(table, k, value);
        cycleAll(1);
    }
};

}  // namespace

// Two sites change the same rows between cycles, in every combination the routed
// archive can still be on its way (waiting on the hub) when the other's upload arrives.
TEST_F(HubConverge, TwoSitesChangingTheSameRowsEndEqual) {
    startWith(2);
    seed(QStringLiteral("artikli"), 8);
    const QString t = QStringLiteral("artikli");
    Site &a = at('A'), &b = at('B');
    a.update(t, 1, "a1");        b.update(t, 1, "b1");          // update against update
    a.remove(t, 2);              b.update(t, 2, "b2");          // delete against update
    a.update(t, 3, "a3");        b.remove(t, 3);                // update against delete
    a.update(t, 4, "a4", 40);    b.update(t, 4, "b4");          // key change against update
    a.update(t, 5, "a5");        b.update(t, 5, "b5", 50);      // update against key change
    a.update(t, 6, "a6", 60);    b.update(t, 6, "b6", 61);      // both move the key
    a.insert(t, 100, "a100");    b.insert(t, 100, "b100");      // one natural key inserted twice
    cycle('A');
    cycle('B');   // meets A's changes still waiting for B
    cycle('A');
    cycle('B');
    expectConverged();
    const auto rows = central(t);
    EXPECT_EQ(rows.at(1), "b1");      // the later applied wins
    EXPECT_EQ(rows.count(2), 0u);     // the update found no row
    EXPECT_EQ(rows.at(50), "b5");
    EXPECT_EQ(rows.at(100), "a100");  // an insert of an existing key is ignored
    const QStringList l = ledger();
    EXPECT_TRUE(l.contains(QStringLiteral("artikli {\"id\":\"1\"} waiting site later 8 7"))) << l.join('\n').toStdString();
    EXPECT_TRUE(l.contains(QStringLiteral("artikli {\"id\":\"2\"} waiting other gone 8 7"))) << l.join('\n').toStdString();
    EXPECT_TRUE(l.contains(QStringLiteral("artikli {\"id\":\"100\"} waiting other existed 8 7"))) << l.join('\n').toStdString();
    // B's update of row 4 found it moved to 40 by A.
    EXPECT_TRUE(l.contains(QStringLiteral("artikli {\"id\":\"4\"} waiting other gone 8 7"))) << l.join('\n').toStdString();
    // Told to the site whose change lost: A for row 1, B for rows 2 and 100.
    EXPECT_TRUE(a.heard.join('|').contains(QStringLiteral("tabela artikli, red id=1: izmena ove baze je zamenjena izmenom baze 8")))
        << a.heard.join('\n').toStdString();
    EXPECT_TRUE(b.heard.join('|').contains(QStringLiteral("tabela artikli, red id=100:"))) << b.heard.join('\n').toStdString();
    // Counted per losing site.
    QByteArray status;
    ASSERT_EQ(hub_->cli({"status"}, {}, &status), 0);
    const QRegularExpression lostByA(QStringLiteral("zt1\trep1\t7\topp12009\trunning\t0\t[^\t]*\t([0-9]+)\n"));
    const auto m = lostByA.match(QString::fromUtf8(status));
    ASSERT_TRUE(m.hasMatch()) << status.constData();
    EXPECT_GE(m.captured(1).toInt(), 1);
    // and in the metrics' total, over both sites
    const auto catalog = connectTestDb(hub_->catalogDb());
    EXPECT_GE(zt::hub::conflictCount(*catalog), 3);
}

// The business software changes a row at B after B's export, before B applies what it
// fetched in the same exchange: B's change reaches the hub one cycle later, after A's
// change it overtook at B. Nothing waits on the hub then; B fetched it lately.
TEST_F(HubConverge, AChangeMadeWhileTheSiteWasReceivingIsSetRight) {
    startWith(2);
    const QString t = QStringLiteral("artikli");
    seed(t, 3);
    Site &a = at('A'), &b = at('B');
    a.update(t, 1, "a1");
    cycle('A');
    cycle('B', [&] { b.update(t, 1, "b1"); });   // then A's row overwrites it at B
    EXPECT_EQ(b.rows[t].at(1), "a1");
    cycle('A');
    cycle('B');
    cycle('A');
    expectConverged();
    EXPECT_EQ(central(t).at(1), "b1");
    EXPECT_TRUE(ledger().contains(QStringLiteral("artikli {\"id\":\"1\"} received site later 8 7")))
        << ledger().join('\n').toStdString();
    // Usually a change made after the fetched one was applied: in the ledger, A not told.
    EXPECT_TRUE(a.heard.isEmpty()) << a.heard.join('\n').toStdString();

    // Long after B applied A's change, B changing the row again is no conflict.
    a.update(t, 2, "a2");
    cycleAll(3);
    const int before = int(ledger().size());
    b.update(t, 2, "b2");
    cycleAll(2);
    expectConverged();
    EXPECT_EQ(ledger().size(), before);
}

TEST_F(HubConverge, ThreeSitesChangingOneRowEndEqual) {
    startWith(3);
    const QString t = QStringLiteral("artikli");
    seed(t, 4);
    Site &a = at('A'), &b = at('B'), &c = at('C');
    for (int round = 0; round < 3; ++round) {
        a.update(t, 1, "a" + QByteArray::number(round));
        b.update(t, 1, "b" + QByteArray::number(round));
        c.update(t, 1, "c" + QByteArray::number(round));
        b.update(t, 2, "b" + QByteArray::number(round), 20 + round);   // a key moving while others update it
        c.update(t, 20 + round - 1, "c" + QByteArray::number(round));
        a.remove(t, 3 + round);
        c.update(t, 3 + round, "c" + QByteArray::number(round));
        cycle('A');
        cycle('C', [&] { c.update(t, 4, "c-late"); });
        cycle('B');
    }
    cycleAll(2);
    expectConverged();
    EXPECT_GE(ledger().size(), 4);
}

// Both sites upload at the same moment, over and over: the hub still applies one upload
// after the other and sets right whichever site came second.
TEST_F(HubConverge, SimultaneousUploadsOfTwoSitesStillConverge) {
    startWith(2);
    const QString t = QStringLiteral("artikli");
    seed(t, 1000);
    for (int round = 0; round < 4; ++round) {
        for (int k = 1; k <= 1000; ++k) {
            at('A').update(t, k, "a" + QByteArray::number(round));
            at('B').update(t, k, "b" + QByteArray::number(round));
        }
        std::thread other([&] { cycle('B'); });
        cycle('A');
        other.join();
    }
    cycleAll(2);
    expectConverged();
}

TEST_F(HubConverge, TableRulesKeepTheCentralCopyOrAddUpCounters) {
    startWith(2, {{QStringLiteral("conflict_rules/artikli"), QStringLiteral("central")},
                  {QStringLiteral("conflict_rules/stanje"), QStringLiteral("counter:kolicina")}});
    Site &a = at('A'), &b = at('B');
    for (int k = 1; k <= 3; ++k) {
        a.insert(QStringLiteral("artikli"), k, "v0");
        a.insert(QStringLiteral("stanje"), k, "10");
    }
    cycleAll(1);
    a.update(QStringLiteral("artikli"), 1, "a1");
    b.update(QStringLiteral("artikli"), 1, "b1");
    a.update(QStringLiteral("stanje"), 1, "11");   // +1
    b.update(QStringLiteral("stanje"), 1, "12");   // +2
    cycle('A');
    cycle('B');                                    // B takes the sum, 13
    a.update(QStringLiteral("stanje"), 1, "14");   // +3 on 11: A has not applied anything since
    cycle('A');
    b.update(QStringLiteral("stanje"), 1, "14");   // +1 on 13
    cycle('B');
    cycleAll(2);
    expectConverged(QStringLiteral("artikli"));
    expectConverged(QStringLiteral("stanje"));
    EXPECT_EQ(central(QStringLiteral("artikli")).at(1), "a1");   // the first version applied stays
    EXPECT_EQ(central(QStringLiteral("stanje")).at(1), "17");    // 10 +1 +2 +3 +1
    const QStringList l = ledger();
    EXPECT_TRUE(l.contains(QStringLiteral("artikli {\"id\":\"1\"} waiting other central 8 7"))) << l.join('\n').toStdString();
    EXPECT_TRUE(l.contains(QStringLiteral("stanje {\"id\":\"1\"} waiting merged counter 8 7"))) << l.join('\n').toStdString();
}
