// End to end: the reference hub and two sites, each with its own MariaDB and its own
// copy of the client, set up by scripts/lib/sites.sh (logged in and started through
// the command line). Changes made at one site reach the other through real cycles:
// export, FTP, the hub's routing, download and apply.
#include "core/action.h"
#include "core/appenv.h"
#include "core/db.h"
#include "core/session.h"
#include "capture/initial.h"
#include "sites_harness.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

using namespace zt;

namespace {

const QString kDatabase = QStringLiteral("opp0012026");

QString sitesRoot() { return QStringLiteral(ZT_BINARY_DIR "/e2e-sites"); }

using test::HarnessRun;

// One call of the harness (`input` on its standard input), under `wrapper` (a command
// the harness runs under, e.g. faketime) when given.
HarnessRun sites(const QStringList &args, const QByteArray &input = {}, const QStringList &wrapper = {}) {
    // The hub wakes B when it publishes for it: refused while B's client does not run.
    return test::runSites(args,
                          {{QStringLiteral("ZT_SITES_EXTRA_SQL"), QStringLiteral(ZT_SOURCE_DIR "/tests/e2e/values_table.sql")},
                           {QStringLiteral("ZT_SITES_HUB_WAKE"), QStringLiteral("B")}},
                          input, wrapper);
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
        env_ = test::readSitesEnv(sitesRoot() + QStringLiteral("/sites.env"));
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
            if (f.size() >= 2 && f[0] == kDatabase) return f[1].toInt();  // database, waiting, ...
        }
        ADD_FAILURE() << r.output.toStdString();
        return -1;
    }
    // A command line of the site's client (see `ztreplication --help`), expected to succeed.
    static void cli(const char *s, const QStringList &args, const QByteArray &input = {}) {
        const HarnessRun r = sites(QStringList{QStringLiteral("cli"), sitesRoot(), QLatin1String(s)} + args, input);
        ASSERT_EQ(r.code, 0) << s << " " << args.join(QLatin1Char(' ')).toStdString() << ":\n"
                             << r.output.toStdString();
    }
    // What the window hands an action of site `s` (its ids, its hub, its accounts),
    // on connection `c`, which must outlive the context; log lines go to `log`.
    static ActionContext actionAt(const char *s, Connection &c, QStringList &log) {
        runSessionStatements(c);
        const QString prefix = QStringLiteral("ZT_SITES_") + QLatin1String(s);
        // As the site's own user: accepted accounts are stored under its key, which
        // its client must open again.
        appEnv().configDir = env_.value(prefix + QStringLiteral("_HOME")) + QStringLiteral("/.config/ztreplication");
        ActionValues v;
        v.database = kDatabase;
        v.databaseId = env_.value(prefix + QStringLiteral("_DATABASE_ID"));
        v.replicationId = env_.value(prefix + QStringLiteral("_REPLICATION_ID"));
        v.replicationPass = env_.value(QStringLiteral("ZT_SITES_REPLICATION_PASSWORD"));
        v.dovozoId = env_.value(QStringLiteral("ZT_SITES_DOVOZO_ID"));
        v.dovozoPass = env_.value(QStringLiteral("ZT_SITES_DOVOZO_PASSWORD"));
        v.dovozoDb = kDatabase;
        link::Route route;
        route.host = env_.value(QStringLiteral("ZT_SITES_HUB_ADDRESS"));
        route.port = env_.value(QStringLiteral("ZT_SITES_HUB_PORTS")).section(QLatin1Char(' '), 0, 0).toUShort();
        // the harness's own throw-away CA
        route.tls.enabled = env_.value(QStringLiteral("ZT_SITES_TLS")) != QLatin1String("off");
        route.tls.caFile = env_.value(QStringLiteral("ZT_SITES_TLS_CA"));
        RequestOpener open = [route](link::Command cmd) {
            auto session = std::make_unique<link::Session>(route, link::commandSpec(cmd).readTimeoutMs);
            session->connect();
            return session;
        };
        // The form the site's client speaks (ztreplication.conf of the harness).
        std::shared_ptr<link::RequestAuth> auth;
        if (env_.value(QStringLiteral("ZT_SITES_REQUEST_AUTH")) == QLatin1String("token"))
            auth = std::make_shared<link::RequestAuth>();
        return ActionContext{c, [&log](const QString &line) { log << line; }, v, open, auth};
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

// A's clock goes back an hour (daylight saving's fall-back does so every year)
// while an archive made before waits to be sent: the new archive is still named
// after it, so the server takes the two in the order they were made and B ends
// with the later change.
TEST_F(TwoSites, AClockSetBackNeverLetsALaterArchiveOvertakeAnEarlierOne) {
    auto a = site("A");
    auto b = site("B");
    a->exec(QStringLiteral("insert into vrednosti (id, tekst) values (500, 'prva')"));
    ASSERT_EQ(sites({QStringLiteral("halt-hub"), sitesRoot()}).code, 0);
    // exported, but not sent: no server
    EXPECT_NE(sites({QStringLiteral("sync"), sitesRoot(), QStringLiteral("A")}).code, 0);
    const QString work = env_.value(QStringLiteral("ZT_SITES_A_DIR")) + QStringLiteral("/ztrep/");
    const QStringList waiting = QDir(work).entryList({QStringLiteral("DOVOZO_*.ztz")}, QDir::Files);
    ASSERT_EQ(waiting.size(), 1);
    const HarnessRun hub = sites({QStringLiteral("restart-hub"), sitesRoot()});
    ASSERT_EQ(hub.code, 0) << hub.output.toStdString();

    a->exec(QStringLiteral("update vrednosti set tekst='druga' where id=500"));
    const HarnessRun back = sites({QStringLiteral("sync"), sitesRoot(), QStringLiteral("A")}, {},
                                  {QStringLiteral("faketime"), QStringLiteral("-f"), QStringLiteral("-1h")});
    ASSERT_EQ(back.code, 0) << back.output.toStdString();
    // both went, the later one named after the earlier one
    const QStringList sent = QDir(env_.value(QStringLiteral("ZT_SITES_A_DIR")) + QStringLiteral("/arch/"))
                                 .entryList({QStringLiteral("DOVOZO_*.ztz")}, QDir::Files, QDir::Name);
    ASSERT_GE(sent.size(), 2);
    EXPECT_EQ(sent.indexOf(waiting.first()), sent.size() - 2);
    cycle("B");
    EXPECT_EQ(b->query(QStringLiteral("select tekst from vrednosti where id=500")).text(0, 0), QStringLiteral("druga"));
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

TEST_F(TwoSites, ATableBDoesNotReceiveStaysAtA) {
    auto a = site("A");
    auto b = site("B");
    // B clears its receive tick of the table and writes its rules again; its send
    // tick stays, so the table still goes from B to A.
    b->exec(QStringLiteral("update ztreplication.tbl_tables set dotable=0"
                           " where mydatabase=? and mytable='jednosmerna' and sendrcv=2"),
            {kDatabase});
    cli("B", {QStringLiteral("rules"), kDatabase});
    a->exec(QStringLiteral("insert into jednosmerna (id, tekst) values (1, 'samo kod A')"));
    a->exec(QStringLiteral("insert into vrednosti (id, tekst) values (400, 'uz jednosmernu')"));
    b->exec(QStringLiteral("insert into jednosmerna (id, tekst) values (2, 'sa B')"));
    cycle("A");
    cycle("B");
    cycle("A");
    EXPECT_EQ(b->query(QStringLiteral("select count(*) from jednosmerna where id=1")).toLongLong(0, 0), 0);
    // The other tables of the same cycle still arrive, and B's own rows still go out.
    EXPECT_EQ(b->query(QStringLiteral("select count(*) from vrednosti where id=400")).toLongLong(0, 0), 1);
    EXPECT_EQ(rows(*a, QStringLiteral("jednosmerna"), QStringLiteral("id")),
              (std::vector<std::vector<std::optional<QByteArray>>>{{"1", "samo kod A"}, {"2", "sa B"}}));

    // Ticked again (rules written again), B receives A's changes of the table once more.
    b->exec(QStringLiteral("update ztreplication.tbl_tables set dotable=1"
                           " where mydatabase=? and mytable='jednosmerna' and sendrcv=2"),
            {kDatabase});
    cli("B", {QStringLiteral("rules"), kDatabase});
    a->exec(QStringLiteral("insert into jednosmerna (id, tekst) values (3, 'posle')"));
    a->exec(QStringLiteral("delete from jednosmerna where id=1"));
    cycle("A");
    cycle("B");
    EXPECT_EQ(rows(*b, QStringLiteral("jednosmerna"), QStringLiteral("id")),
              rows(*a, QStringLiteral("jednosmerna"), QStringLiteral("id")));
    expectSitesAgree();
}

TEST_F(TwoSites, AColumnAddedAtATravelsOnceBHasItToo) {
    auto a = site("A");
    auto b = site("B");
    // Captured before the change of structure and not yet sent: the rules run that
    // rebuilds the capture carries it into the new shadow table.
    a->exec(QStringLiteral("insert into kolone (id, naziv) values (1, 'pre izmene')"));
    a->exec(QStringLiteral("alter table kolone add column napomena varchar(50) null"));
    cli("A", {QStringLiteral("rules"), kDatabase});
    // The hub's central table gains the column with the structure A sent.
    const HarnessRun central = sites({QStringLiteral("sql"), sitesRoot(), QStringLiteral("hub"), QStringLiteral("-N"),
                                      QStringLiteral("-B"), QStringLiteral("-e"),
                                      QStringLiteral("select count(*) from information_schema.columns where"
                                                     " table_name='kolone' and column_name='napomena'")});
    EXPECT_EQ(central.output.trimmed(), QStringLiteral("1")) << central.output.toStdString();

    a->exec(QStringLiteral("insert into kolone (id, naziv, napomena) values (2, 'posle izmene', 'nova kolona')"));
    a->exec(QStringLiteral("update kolone set napomena='i stari' where id=1"));
    cycle("A");
    cycle("B");
    // B's table is its own: without the column it takes the columns it has.
    EXPECT_EQ(rows(*b, QStringLiteral("kolone"), QStringLiteral("id")),
              (std::vector<std::vector<std::optional<QByteArray>>>{{"1", "pre izmene"}, {"2", "posle izmene"}}));

    // Once B has the column too (and has written its rules), the values arrive.
    b->exec(QStringLiteral("alter table kolone add column napomena varchar(50) null"));
    cli("B", {QStringLiteral("rules"), kDatabase});
    a->exec(QStringLiteral("update kolone set napomena=concat(napomena, '!')"));
    a->exec(QStringLiteral("insert into kolone (id, naziv, napomena) values (3, 'treći', 'ćšž')"));
    cycle("A");
    cycle("B");
    EXPECT_EQ(rows(*b, QStringLiteral("kolone"), QStringLiteral("id")),
              rows(*a, QStringLiteral("kolone"), QStringLiteral("id")));
    // And B's changes of the new column come back.
    b->exec(QStringLiteral("update kolone set napomena='sa B' where id=2"));
    cycle("B");
    cycle("A");
    EXPECT_EQ(a->query(QStringLiteral("select napomena from kolone where id=2")).text(0, 0), QStringLiteral("sa B"));
    expectSitesAgree();
}

TEST_F(TwoSites, StopAndStartAtBKeepsWhatBCapturedBefore) {
    auto a = site("A");
    auto b = site("B");
    b->exec(QStringLiteral("insert into vrednosti (id, tekst) values (300, 'uhvaćeno pre Stop')"));
    b->exec(QStringLiteral("update objekti set naziv='Izmenjeno pre Stop' where sifra=1"));
    cli("B", {QStringLiteral("stop"), kDatabase});
    // Stopped: nothing captures this one.
    b->exec(QStringLiteral("insert into vrednosti (id, tekst) values (301, 'dok stoji')"));
    cli("B",
        {QStringLiteral("start"), kDatabase, QStringLiteral("--dovozo-id"), env_.value(QStringLiteral("ZT_SITES_DOVOZO_ID")),
         QStringLiteral("--dovozo-database"), kDatabase},
        env_.value(QStringLiteral("ZT_SITES_DOVOZO_PASSWORD")).toUtf8() + '\n');
    EXPECT_EQ(waiting("B"), 2);
    cycle("B");
    cycle("A");
    EXPECT_EQ(a->query(QStringLiteral("select tekst from vrednosti where id=300")).text(0, 0),
              QStringLiteral("uhvaćeno pre Stop"));
    EXPECT_EQ(a->query(QStringLiteral("select naziv from objekti where sifra=1")).text(0, 0),
              QStringLiteral("Izmenjeno pre Stop"));
    EXPECT_EQ(a->query(QStringLiteral("select count(*) from vrednosti where id=301")).toLongLong(0, 0), 0);
    // Started again, B captures as before.
    b->exec(QStringLiteral("delete from vrednosti where id=301"));
    b->exec(QStringLiteral("update vrednosti set tekst='posle Start' where id=300"));
    cycle("B");
    cycle("A");
    EXPECT_EQ(rows(*a, QStringLiteral("vrednosti"), QStringLiteral("id")),
              rows(*b, QStringLiteral("vrednosti"), QStringLiteral("id")));
    expectSitesAgree();
}

TEST_F(TwoSites, InitialSendCarriesRowsAHeldBeforeReplication) {
    auto a = site("A");
    auto b = site("B");
    // Rows the triggers never saw, as rows from before Start: the session switch the
    // apply uses keeps capture off.
    a->exec(QStringLiteral("set @pecav=1"));
    a->exec(QString::fromUtf8("insert into zatecena (id, naziv) values (1, 'stari red'), (2, null), (3, 'ščćžđ')"));
    a->exec(QStringLiteral("set @pecav=null"));
    EXPECT_EQ(waiting("A"), 0);
    // The work of "Inicijalno SLANJE" (the window adds the access code, the question
    // and a cycle): every send table, the sample tables B already holds included.
    QStringList log;
    const ActionContext ctx = actionAt("A", *a, log);
    EXPECT_TRUE(capture::initialSend(ctx, QString(), {}));
    EXPECT_TRUE(log.contains(QStringLiteral("Tabela zatecena ..."))) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(log.last(), QString::fromUtf8("Inicijalna sinhronizacija završena."));
    EXPECT_GE(waiting("A"), 3);
    cycle("A");
    EXPECT_EQ(waiting("A"), 0);
    cycle("B");
    EXPECT_EQ(rows(*b, QStringLiteral("zatecena"), QStringLiteral("id")),
              rows(*a, QStringLiteral("zatecena"), QStringLiteral("id")));
    expectSitesAgree();
}

TEST_F(TwoSites, InitialReceiveBringsABehindSiteUpToDate) {
    auto a = site("A");
    auto b = site("B");
    // B does not receive the table while A's rows go to the hub.
    const auto tickReceiveAtB = [&](int tick) {
        b->exec(QStringLiteral("update ztreplication.tbl_tables set dotable=? where mydatabase=? and"
                               " mytable='zatecena' and sendrcv=2"),
                {tick, kDatabase});
        cli("B", {QStringLiteral("rules"), kDatabase});
    };
    tickReceiveAtB(0);
    a->exec(QString::fromUtf8("insert into zatecena (id, naziv) values (11, 'pre prijema'), (12, null), (13, 'ćšž')"));
    cycle("A");
    cycle("B");
    tickReceiveAtB(1);
    // Ticked again, B gets later changes only: those rows stay behind.
    cycle("B");
    EXPECT_EQ(b->query(QStringLiteral("select count(*) from zatecena where id>10")).toLongLong(0, 0), 0);
    // The work of "Inicijalni PRIJEM": the hub sends B every row of its receive
    // tables, which B's next cycle fetches and applies.
    QStringList log;
    const ActionContext ctx = actionAt("B", *b, log);
    EXPECT_TRUE(capture::requestInitialReceive(ctx)) << log.join(QLatin1Char('\n')).toStdString();
    cycle("B");
    EXPECT_EQ(rows(*b, QStringLiteral("zatecena"), QStringLiteral("id")),
              rows(*a, QStringLiteral("zatecena"), QStringLiteral("id")));
    // Received rows are not captured again: nothing goes back to A.
    EXPECT_EQ(waiting("B"), 0);
    expectSitesAgree();
}

TEST_F(TwoSites, TheHubWakesBOnceItPublishedForIt) {
    auto a = site("A");
    auto b = site("B");
    // B as the normal program: its period is long, so only a wake starts a cycle.
    ASSERT_EQ(sites({QStringLiteral("run"), sitesRoot(), QStringLiteral("B")}).code, 0);
    struct Halt {
        ~Halt() { sites({QStringLiteral("halt"), sitesRoot(), QStringLiteral("B")}); }
    } halt;
    cycle("B");   // the harness's wake: B's start-up login is over and nothing waits for it
    const QString record = env_.value(QStringLiteral("ZT_SITES_B_DIR")) + QStringLiteral("/lastcycle.ini");
    const QDateTime before = QFileInfo(record).lastModified();
    ASSERT_TRUE(before.isValid());
    a->exec(QStringLiteral("insert into vrednosti (id, tekst) values (7001, 'probudio ga je server')"));
    cycle("A");   // a run of A's command line; B is told by the hub alone
    const QString arrived = QStringLiteral("select count(*) from vrednosti where id=7001");
    QElapsedTimer waited;
    waited.start();
    while ((QFileInfo(record).lastModified() == before || b->query(arrived).toLongLong(0, 0) == 0) &&
           waited.elapsed() < 60000)
        QThread::msleep(100);
    EXPECT_EQ(b->query(arrived).toLongLong(0, 0), 1) << "B was not woken by the hub";
    QFile hubLog(env_.value(QStringLiteral("ZT_SITES_HUB_LOG")));
    ASSERT_TRUE(hubLog.open(QIODevice::ReadOnly));
    EXPECT_TRUE(hubLog.readAll().contains(
        QStringLiteral("woke site %1 at 127.0.0.1:%2")
            .arg(env_.value(QStringLiteral("ZT_SITES_B_DATABASE_ID")), env_.value(QStringLiteral("ZT_SITES_B_WAKEUP_PORT")))
            .toUtf8()));
}

}  // namespace
