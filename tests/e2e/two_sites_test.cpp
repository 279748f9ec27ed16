// End to end: the reference hub and two sites, each with its own MariaDB and its own
// copy of the client, set up by scripts/lib/sites.sh (logged in and started through
// the command line). Changes made at one site reach the other through real cycles:
// export, FTP, the hub's routing, download and apply.
#include "app/db.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace zt;

namespace {

const QString kDatabase = QStringLiteral("opp0012026");

QString sitesRoot() { return QStringLiteral(ZT_BINARY_DIR "/e2e-sites"); }

struct HarnessRun {
    int code = -1;
    QString output;
};

// One call of the harness; its output goes into failure messages.
HarnessRun sites(const QStringList &args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Beside the test servers' ports: BASE+100 .. BASE+139.
    const int base = env.value(QStringLiteral("ZT_TEST_PORT_BASE"), QStringLiteral("34000")).toInt() + 100;
    env.insert(QStringLiteral("ZT_SITES_PORT_BASE"), QString::number(base));
    env.insert(QStringLiteral("ZT_SITES_BIN"), QStringLiteral(ZT_BINARY_DIR));
    env.insert(QStringLiteral("ZT_SITES_EXTRA_SQL"), QStringLiteral(ZT_SOURCE_DIR "/tests/e2e/values_table.sql"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("bash"), QStringList{QStringLiteral(ZT_SOURCE_DIR "/scripts/lib/sites.sh")} + args);
    HarnessRun r;
    if (!p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished();
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.output = QString::fromUtf8(p.readAll());
    return r;
}

QMap<QString, QString> readEnvFile(const QString &path) {
    QMap<QString, QString> env;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return env;
    static const QRegularExpression line(QStringLiteral("^export (\\w+)='(.*)'$"));
    for (const QByteArray &l : f.readAll().split('\n')) {
        const auto m = line.match(QString::fromUtf8(l));
        if (m.hasMatch()) env[m.captured(1)] = m.captured(2);
    }
    return env;
}

class TwoSites : public ::testing::Test {
protected:
    static inline QMap<QString, QString> env_;
    static inline QString setupError_;

    static void SetUpTestSuite() {
        sites({QStringLiteral("down"), sitesRoot()});
        QDir(sitesRoot()).removeRecursively();
        const HarnessRun up = sites({QStringLiteral("up"), sitesRoot()});
        if (up.code != 0) setupError_ = up.output;
        env_ = readEnvFile(sitesRoot() + QStringLiteral("/sites.env"));
    }
    static void TearDownTestSuite() {
        sites({QStringLiteral("down"), sitesRoot()});
        // Three MariaDB folders take half a gigabyte: kept only to look into a failure.
        if (::testing::UnitTest::GetInstance()->failed_test_count() == 0) QDir(sitesRoot()).removeRecursively();
    }

    void SetUp() override { ASSERT_TRUE(setupError_.isEmpty()) << setupError_.toStdString(); }

    static std::unique_ptr<Connection> site(const char *s) {
        auto c = std::make_unique<Connection>();
        const QString prefix = QStringLiteral("ZT_SITES_") + QLatin1String(s);
        c->params().port = env_.value(prefix + QStringLiteral("_DB_PORT")).toUInt();
        c->params().unixSocket = env_.value(prefix + QStringLiteral("_DB_SOCKET"));
        c->params().password = env_.value(QStringLiteral("ZT_SITES_DB_PASSWORD"));
        c->params().database = kDatabase;
        if (!c->open()) ADD_FAILURE() << "site " << s << ": " << c->lastErrorText().toStdString();
        return c;
    }
    static void cycle(const char *s) {
        const HarnessRun r = sites({QStringLiteral("sync"), sitesRoot(), QLatin1String(s)});
        ASSERT_EQ(r.code, 0) << r.output.toStdString();
    }
    // Every row, every cell with NULL told apart from text, in key order.
    static std::vector<std::vector<std::optional<QByteArray>>> rows(Connection &c, const QString &table,
                                                                   const QString &key) {
        const DbResult r = c.query(QStringLiteral("select * from `%1` order by `%2`").arg(table, key));
        std::vector<std::vector<std::optional<QByteArray>>> out;
        for (int i = 0; i < r.rowCount(); ++i) {
            out.emplace_back();
            for (int j = 0; j < r.columnCount(); ++j)
                out.back().push_back(r.isNull(i, j) ? std::nullopt : std::optional<QByteArray>(r.bytes(i, j)));
        }
        return out;
    }
    // The "waiting" column of the client's `status` for the sample database.
    static int waiting(const char *s) {
        const HarnessRun r = sites({QStringLiteral("status"), sitesRoot(), QLatin1String(s)});
        for (const QString &line : r.output.split(QLatin1Char('\n'))) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() == 6 && f[0] == kDatabase) return f[1].toInt();
        }
        ADD_FAILURE() << r.output.toStdString();
        return -1;
    }
    static void expectSitesAgree() {
        const HarnessRun sums = sites({QStringLiteral("checksum"), sitesRoot()});
        EXPECT_EQ(sums.code, 0) << sums.output.toStdString();
    }
};

TEST_F(TwoSites, InsertsUpdatesAndDeletesAtAArriveAtB) {
    auto a = site("A");
    auto b = site("B");
    // Values that the change files must carry unchanged, one row each.
    const QString longText = QString::fromUtf8("Dugačak tekst ščćžđ\t\\ ").repeated(4000);
    const std::vector<std::pair<int, QVariant>> texts = {
        {1, QVariant()},                                       // NULL
        {2, QStringLiteral("kolona\tTAB")},
        {3, QStringLiteral("prvi red\ndrugi red\r\ntreći")},
        {4, QStringLiteral("C:\\put\\fajl\\")},
        {5, QStringLiteral("\\N")},                            // the text, not NULL
        {6, QString::fromUtf8("Čačak, Šabac, Đurđevdan, Žabalj, Ćuprija: čćžšđ")},
        {7, longText},
        {8, QStringLiteral("")},
        {9, QStringLiteral("'navodnici' \"dvostruki\"; nula:") + QChar(0) + QStringLiteral(":kraj")},
    };
    for (const auto &[id, text] : texts)
        a->exec(QStringLiteral("insert into vrednosti (id, tekst, kratko, iznos, kad) values (?, ?, ?, ?, ?)"),
                {id, text, text.isNull() ? QVariant() : QVariant(text.toString().left(60)),
                 id == 1 ? QVariant() : QVariant(QStringLiteral("-%1.0500").arg(id)),
                 id == 1 ? QVariant() : QVariant(QStringLiteral("2026-02-%1 10:11:12").arg(id, 2, 10, QLatin1Char('0')))});
    a->exec(QStringLiteral("insert into artikli (sifra, naziv, cena) values (3001, 'Novi artikal', 12.30)"));
    // `status` counts the captured rows (the shadow database holds key sequences too).
    EXPECT_EQ(waiting("A"), 10);
    cycle("A");
    EXPECT_EQ(waiting("A"), 0);
    cycle("B");
    EXPECT_EQ(rows(*b, QStringLiteral("vrednosti"), QStringLiteral("id")),
              rows(*a, QStringLiteral("vrednosti"), QStringLiteral("id")));

    // Updates (one to NULL, one from NULL, a key change) and deletes, a row inserted
    // and changed again before the cycle included.
    a->exec(QStringLiteral("update vrednosti set tekst=concat(tekst, '\\\\ i još') where id=2"));
    a->exec(QStringLiteral("update vrednosti set tekst=null, iznos=null where id=3"));
    a->exec(QStringLiteral("update vrednosti set tekst='više nije NULL' where id=1"));
    a->exec(QStringLiteral("update vrednosti set id=60 where id=6"));
    a->exec(QStringLiteral("update artikli set sifra=3002, cena=cena*2 where sifra=3001"));
    a->exec(QStringLiteral("update artikli set naziv='Papir A4 80g' where sifra=1001"));
    a->exec(QStringLiteral("delete from vrednosti where id in (4, 8)"));
    a->exec(QStringLiteral("delete from artikli where sifra=1002"));
    a->exec(QStringLiteral("insert into vrednosti (id, tekst) values (10, 'kratko')"));
    a->exec(QStringLiteral("update vrednosti set tekst='pa izmenjeno' where id=10"));
    cycle("A");
    cycle("B");
    for (const auto &[table, key] : {std::pair{QStringLiteral("vrednosti"), QStringLiteral("id")},
                                     std::pair{QStringLiteral("artikli"), QStringLiteral("sifra")}})
        EXPECT_EQ(rows(*b, table, key), rows(*a, table, key)) << table.toStdString();
    EXPECT_EQ(b->query(QStringLiteral("select count(*) from vrednosti where id in (4, 6, 8)")).toLongLong(0, 0), 0);
    expectSitesAgree();
}

TEST_F(TwoSites, ChangesAtBComeBackToA) {
    auto a = site("A");
    auto b = site("B");
    // Rows keyed by the site key range at B, changes to rows A made.
    b->exec(QStringLiteral("insert into blagajna_stavke (iznos) values (10.50), (20.25)"));
    b->exec(QStringLiteral("update objekti set naziv='Magacin centrala (B)' where sifra=1"));
    b->exec(QStringLiteral("insert into vrednosti (id, tekst) values (200, 'sa B: ćao')"));
    cycle("B");
    cycle("A");
    for (const auto &[table, key] : {std::pair{QStringLiteral("blagajna_stavke"), QStringLiteral("id")},
                                     std::pair{QStringLiteral("objekti"), QStringLiteral("sifra")},
                                     std::pair{QStringLiteral("vrednosti"), QStringLiteral("id")}})
        EXPECT_EQ(rows(*a, table, key), rows(*b, table, key)) << table.toStdString();
    // Rows A inserts meanwhile get keys of A's range: both sites' rows stand side by side.
    a->exec(QStringLiteral("insert into blagajna_stavke (iznos) values (1)"));
    cycle("A");
    cycle("B");
    EXPECT_EQ(b->query(QStringLiteral("select count(*) from blagajna_stavke")).toLongLong(0, 0), 3);
    expectSitesAgree();
}

}  // namespace
