// End to end: three sites of one DOVozo account (scripts/lib/sites.sh with site C)
// change the same rows between their cycles: updates against updates, a delete and a
// key change against updates, one key inserted at two sites, a counter changed at two
// sites. After the cycles every site and the hub's central copy hold the same rows,
// the ledger holds the conflicts, and each losing site's log tells it.
#include "core/db.h"
#include "sites_harness.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QDir>
#include <gtest/gtest.h>

using namespace zt;

namespace {

const QString kDatabase = QStringLiteral("opp0012026");
// Folder under the build directory that holds the hub and the three sites; SetUp empties it and
// TearDown keeps it only after a failure.
QString root() { return QStringLiteral(ZT_BINARY_DIR "/e2e-converge"); }

using test::HarnessRun;

// Every harness call adds the tables of converge_tables.sql, turns on the third site C and gives
// the hub a conflict_rules entry, brojaci=counter:stanje, which the test later expects to appear
// in the ledger as "merged counter".
HarnessRun sites(const QStringList &args) {
    return test::runSites(args, {{QStringLiteral("ZT_SITES_EXTRA_SQL"), QStringLiteral(ZT_SOURCE_DIR "/tests/e2e/converge_tables.sql")},
                                 {QStringLiteral("ZT_SITES_THIRD"), QStringLiteral("1")},
                                 {QStringLiteral("ZT_SITES_HUB_INI_EXTRA"), QStringLiteral("[conflict_rules]\nbrojaci=counter:stanje\n")}});
}

// Each test gets its own freshly built hub and three sites, plus one open database connection per
// site.
class Converge : public ::testing::Test {
protected:
    QMap<QString, QString> env_;
    std::map<char, std::unique_ptr<Connection>> db_;
    std::map<char, QString> log_;   // every cycle's output per site

    // Running down first and then removing the folder clears servers and data that a failed
    // earlier run may have left, so up starts empty; a failed ASSERT leaves SetUp before any later
    // site is connected.
    void SetUp() override {
        sites({QStringLiteral("down"), root()});
        QDir(root()).removeRecursively();
        const HarnessRun up = sites({QStringLiteral("up"), root()});
        ASSERT_EQ(up.code, 0) << up.output.toStdString();
        env_ = test::readSitesEnv(root() + QStringLiteral("/sites.env"));
        for (char s : {'A', 'B', 'C'}) {
            auto c = std::make_unique<Connection>();
            const QString prefix = QStringLiteral("ZT_SITES_") + QLatin1Char(s);
            // Each site's port and socket come from sites.env under its prefix, e.g.
            // ZT_SITES_A_DB_PORT; the password is shared by all sites.
            c->params().port = env_.value(prefix + QStringLiteral("_DB_PORT")).toUInt();
            c->params().unixSocket = env_.value(prefix + QStringLiteral("_DB_SOCKET"));
            c->params().password = env_.value(QStringLiteral("ZT_SITES_DB_PASSWORD"));
            c->params().database = kDatabase;
            ASSERT_TRUE(c->open()) << s << ": " << c->lastErrorText().toStdString();
            db_[s] = std::move(c);
        }
    }
    // Connections are dropped before the servers go down.
    void TearDown() override {
        db_.clear();
        sites({QStringLiteral("down"), root()});
        // Four MariaDB folders: kept only to look into a failure.
        if (!HasFailure()) QDir(root()).removeRecursively();
    }
    Connection &at(char s) { return *db_[s]; }
    // Runs one sync per character in order, so "ABABC" gives five cycles: A, B, A, B, C; a failing
    // sync stops the remaining ones through ASSERT, and each output is appended to that site's
    // log.
    void cycles(const char *order) {
        for (const char *s = order; *s; ++s) {
            const HarnessRun r = sites({QStringLiteral("sync"), root(), QString(QLatin1Char(*s))});
            ASSERT_EQ(r.code, 0) << *s << ":\n" << r.output.toStdString();
            log_[*s] += r.output;
        }
    }
    // Passes only when the harness finds sukobi and brojaci equal at every site and in the hub's
    // central copy, judged by its exit code.
    void expectAllAgree() {
        const HarnessRun sums = sites({QStringLiteral("checksum-all"), root(), QStringLiteral("sukobi"), QStringLiteral("brojaci")});
        EXPECT_EQ(sums.code, 0) << sums.output.toStdString();
    }
    // The ledger, one "table key winner reason" per conflict.
    QStringList ledger() {
        // The hub's conflicts command prints a header line first, which mid(1) skips; rows with
        // exactly 17 tab fields keep fields 2, 3, 5 and 6, e.g. "sukobi {"id":"1"} site later".
        const HarnessRun r = test::runProcess({env_.value(QStringLiteral("ZT_SITES_BIN")) + QStringLiteral("/ztrephub"), QStringLiteral("--config"),
                                               env_.value(QStringLiteral("ZT_SITES_HUB_CONFIG")), QStringLiteral("conflicts")},
                                              QProcessEnvironment::systemEnvironment());
        EXPECT_EQ(r.code, 0) << r.output.toStdString();
        QStringList out;
        for (const QString &l : r.output.split(QLatin1Char('\n')).mid(1)) {
            const QStringList f = l.split(QLatin1Char('\t'));
            if (f.size() == 17) out << QStringList{f[2], f[3], f[5], f[6]}.join(QLatin1Char(' '));
        }
        return out;
    }
    // Reads e.g. ZT_SITES_B_DATABASE_ID, the id a losing site's log names as the winner.
    QString dbid(char s) { return env_.value(QStringLiteral("ZT_SITES_%1_DATABASE_ID").arg(QLatin1Char(s))); }
};

}  // namespace

TEST_F(Converge, TwoAndThreeSitesChangingTheSameRowsEndEqual) {
    // Eight rows with 'v0' and two counters at 10 are made at A; the ABC round gives every site
    // the same start before the conflicts.
    for (int id = 1; id <= 8; ++id)
        at('A').exec(QStringLiteral("insert into sukobi values (?, 'v0')"), {id});
    at('A').exec(QStringLiteral("insert into brojaci values (1, 10), (2, 10)"));
    cycles("ABC");

    // Two sites between their cycles.
    at('A').exec(QStringLiteral("update sukobi set naziv='a1' where id=1"));
    at('B').exec(QStringLiteral("update sukobi set naziv='b1' where id=1"));
    // Delete against update: row 2 stays gone, reason "other gone".
    at('A').exec(QStringLiteral("delete from sukobi where id=2"));
    at('B').exec(QStringLiteral("update sukobi set naziv='b2' where id=2"));
    // Key change against update: row 3 ends as 30 with 'v0' and B's 'b3' is dropped.
    at('A').exec(QStringLiteral("update sukobi set id=30 where id=3"));
    at('B').exec(QStringLiteral("update sukobi set naziv='b3' where id=3"));
    // The counter rule merges both increments: 10 + 1 + 2 = 13.
    at('A').exec(QStringLiteral("update brojaci set stanje=stanje+1 where id=1"));
    at('B').exec(QStringLiteral("update brojaci set stanje=stanje+2 where id=1"));
    // A and B each sync twice so each one's changes reach the other, and C syncs last.
    cycles("ABABC");
    expectAllAgree();
    EXPECT_EQ(at('C').query(QStringLiteral("select group_concat(id, naziv order by id) from sukobi where id<=30")).text(0, 0),
              QStringLiteral("1b1,4v0,5v0,6v0,7v0,8v0,30v0"));
    EXPECT_EQ(at('C').query(QStringLiteral("select stanje from brojaci where id=1")).text(0, 0), QStringLiteral("13"));
    QStringList l = ledger();
    for (const char *want : {"sukobi {\"id\":\"1\"} site later", "sukobi {\"id\":\"2\"} other gone",
                             "sukobi {\"id\":\"3\"} other gone", "brojaci {\"id\":\"1\"} merged counter"})
        EXPECT_TRUE(l.contains(QLatin1String(want))) << want << "\n" << l.join('\n').toStdString();
    // Exactly the four conflicts of this round are in the ledger.
    EXPECT_EQ(l.size(), 4) << l.join('\n').toStdString();
    // Each losing site reads it in its own log: A lost row 1, B rows 2 and 3.
    EXPECT_TRUE(log_['A'].contains(QStringLiteral("## Sukob izmena: tabela sukobi, red id=1: izmena ove baze je"
                                                  " zamenjena izmenom baze %1").arg(dbid('B'))))
        << log_['A'].toStdString();
    // B lost both row 2 and row 3; only row 3's heading is checked.
    EXPECT_TRUE(log_['B'].contains(QStringLiteral("## Sukob izmena: tabela sukobi, red id=3:"))) << log_['B'].toStdString();

    // Three sites: one row changed everywhere, a key inserted twice, a key change
    // against an update, a counter at all three.
    at('A').exec(QStringLiteral("update sukobi set naziv='a4' where id=4"));
    at('B').exec(QStringLiteral("update sukobi set naziv='b4' where id=4"));
    at('C').exec(QStringLiteral("update sukobi set naziv='c4' where id=4"));
    // Key 100 is inserted at C first and then at A; C's 'c100' stays, reason "other existed".
    at('C').exec(QStringLiteral("insert into sukobi values (100, 'c100')"));
    at('A').exec(QStringLiteral("insert into sukobi values (100, 'a100')"));
    // B's key change from 5 to 50 prevails over C's update: 50 keeps 'v0' and no row 5 remains.
    at('B').exec(QStringLiteral("update sukobi set id=50 where id=5"));
    at('C').exec(QStringLiteral("update sukobi set naziv='c5' where id=5"));
    // Three increments of 5 on a counter at 10 are expected to merge to 25.
    for (char s : {'A', 'B', 'C'}) at(s).exec(QStringLiteral("update brojaci set stanje=stanje+5 where id=2"));
    cycles("CABCAB");
    expectAllAgree();
    EXPECT_EQ(at('A').query(QStringLiteral("select group_concat(id, naziv order by id) from sukobi where id in (4, 5, 50, 100)"))
                  .text(0, 0),
              QStringLiteral("4b4,50v0,100c100"));
    EXPECT_EQ(at('A').query(QStringLiteral("select stanje from brojaci where id=2")).text(0, 0), QStringLiteral("25"));
    // The ledger keeps the first round's rows, so only these four are checked for presence and the
    // total is not compared.
    l = ledger();
    for (const char *want : {"sukobi {\"id\":\"4\"} site later", "sukobi {\"id\":\"100\"} other existed",
                             "sukobi {\"id\":\"5\"} site later", "brojaci {\"id\":\"2\"} merged counter"})
        EXPECT_TRUE(l.contains(QLatin1String(want))) << want << "\n" << l.join('\n').toStdString();
}
