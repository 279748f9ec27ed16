// The client's exchange against the reference hub and the private pure-ftpd: one
// site captures, exports and exchanges; a second site (its own database id and
// business database on the same MariaDB) exchanges and applies what the hub routed.
#include "action_fixture.h"
#include "capture/capture.h"
#include "catalog_lock.h"
#include "hub_data_common.h"
#include "setup/login.h"
#include "sync/exchange.h"
#include "sync/export.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

using namespace zt;
using namespace zt::test;

namespace {

// kA and kB differ only in their second and third fields. Each ClientSite below copies them into
// its action values, so the two sites show up to the hub as two replication identities of one
// account.
const TestSite kA{"zt1", "rep1", 7};
const TestSite kB{"zt1", "rep2", 8};

// One client site: its business database, shadow database, folders and action.
struct ClientSite {
    TestSite site;
    QString db, shadow, work, archive;
    std::unique_ptr<TestAction> action;

    // The shadow database name is built as SYN_<s.db>_<database>, so two sites sharing one MariaDB
    // server never share a shadow database.
    ClientSite(const TestSite &s, const QString &database, const QString &root, quint16 hubPort) : site(s), db(database) {
        shadow = QStringLiteral("SYN_%1_%2").arg(s.db).arg(db);
        work = root + QLatin1Char('/') + db + QStringLiteral("/work/");
        archive = root + QLatin1Char('/') + db + QStringLiteral("/arch/");
        QDir().mkpath(work);
        QDir().mkpath(archive);
        // Both databases are dropped and recreated, so each run starts from empty tables whatever
        // an earlier run left.
        auto admin = connectTestDb();
        recreateDatabase(*admin, db);
        recreateDatabase(*admin, shadow);
        // The business database gets a build table with a single row before the action is created.
        admin->exec(QStringLiteral("create table ") + quoteName(db) + QStringLiteral(".build (build varchar(10))"));
        admin->exec(QStringLiteral("insert into ") + quoteName(db) + QStringLiteral(".build values ('16000')"));
        action = std::make_unique<TestAction>(db);
        ActionValues &v = action->values;
        v.database = db;
        v.databaseId = QString::number(s.db);
        v.replicationId = QString::fromLatin1(s.rep);
        v.replicationPass = QString::fromLatin1(s.repPw);
        v.dovozoId = QString::fromLatin1(s.zt);
        v.dovozoPass = QString::fromLatin1(s.pw);
        v.dovozoDb = QString::fromLatin1(s.live);
        v.workFolder = work;
        v.archiveFolder = archive;
        // Every hub request opens its own session to the hub on loopback. The read timeout is
        // taken from the command's spec, and the session is already connected when it is returned
        // to the caller.
        action->openRequest = [hubPort](link::Command c) {
            link::Route route;
            route.host = QStringLiteral("127.0.0.1");
            route.port = hubPort;
            auto session = std::make_unique<link::Session>(route, link::commandSpec(c).readTimeoutMs, 5000);
            session->connect();
            return session;
        };
    }
    // Only the two databases are dropped here; the work and archive folders sit under the test's
    // QTemporaryDir root and go with it.
    ~ClientSite() {
        auto admin = connectTestDb();
        admin->exec(QStringLiteral("drop database if exists ") + quoteName(db));
        admin->exec(QStringLiteral("drop database if exists ") + quoteName(shadow));
    }
    // With `siteLogin` the site logs in to FTP with its own account, else with the
    // shared one of the test server.
    ExchangeResult exchange(bool siteLogin = false) {
        ExchangeOptions o;
        o.ftp.host = QStringLiteral("127.0.0.1");
        // qEnvironmentVariableIntValue yields 0 when the variable is unset or not a number, so a
        // missing ZT_TEST_FTP_PORT gives port 0.
        o.ftp.port = quint16(qEnvironmentVariableIntValue("ZT_TEST_FTP_PORT"));
        o.ftp.siteLogin = siteLogin;
        // With siteLogin the user and password stay empty in the options.
        if (!siteLogin) {
            o.ftp.user = qEnvironmentVariable("ZT_TEST_FTP_USER");
            o.ftp.password = qEnvironmentVariable("ZT_TEST_FTP_PASSWORD");
        }
        o.ftp.connectTimeoutMs = 15000;
        o.ftp.responseTimeoutMs = 15000;
        // The exchange is started with the shadow database selected, the state an export leaves
        // the connection in.
        action->conn->selectDatabase(shadow);  // as the export leaves it
        return syncExchange(action->context(), o);
    }
    // Returns column 0 of every result row as text, in result order.
    QStringList rows(const QString &sql) {
        const DbResult r = action->conn->query(sql);
        QStringList out;
        for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
        return out;
    }
};

}  // namespace

// Site A captures, exports and sends; the hub routes the archive to site B, which fetches and
// applies it; then a larger batch and two idle exchanges follow.
TEST(ExchangeHub, ChangesTravelFromOneSiteToTheOtherThroughTheHub) {
    CatalogLock lock;
    // The hub gets a fresh FTP home and a one-second data/site_lock_sec setting.
    auto hub = startHub(QStringLiteral("exch"), {{QStringLiteral("server/ftp_home"), freshFtpHome()},
                                                 {QStringLiteral("data/site_lock_sec"), QStringLiteral("1")}});
    // The hub knows artikli without `boja`; site A has it: its rows are wider than
    // the structure the hub holds, so the hub asks A for the table's structure.
    const QMap<QString, QString> artikli{{QStringLiteral("artikli"), artikliSql()}};
    setupSite(*hub, kA, {}, artikli);
    setupSite(*hub, kB, {QStringLiteral("artikli")}, artikli);

    auto admin = connectTestDb();
    // ztreplication is dropped so ensureCatalog below builds it fresh; it is dropped again when
    // the test ends.
    admin->exec(QStringLiteral("drop database if exists ztreplication"));
    QTemporaryDir root;
    ClientSite a(kA, QStringLiteral("exh_site_a"), root.path(), hub->port());
    ClientSite b(kB, QStringLiteral("exh_site_b"), root.path(), hub->port());
    // One call is enough because both sites use the same MariaDB server and so the same
    // ztreplication catalog.
    setup::ensureCatalog(a.action->context());
    // Each site's business database gets its own tbl_clients row.
    for (ClientSite *s : {&a, &b})
        admin->exec(QStringLiteral("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,status) "
                                   "values (?, 'opp12009', 'zt1', '', 1)"),
                    {s->db});
    admin->exec(QStringLiteral("create table exh_site_a.artikli (id int not null primary key, naziv varchar(50), "
                               "boja varchar(20)) default charset=utf8"));
    admin->exec(QStringLiteral("create table exh_site_b.artikli (id int not null primary key, naziv varchar(50)) "
                               "default charset=utf8"));
    // B starts with rows 2 and 3. After A's changes are applied, B must hold only 1 and 20, so
    // both old rows have to be replaced or removed by what travels.
    admin->exec(QStringLiteral("insert into exh_site_b.artikli values (2, 'staro'), (3, 'brisati')"));

    // Site A: capture, business changes, export.
    a.action->conn->selectDatabase(a.db);
    // The send table is prepared before any business change, so the statements below are the ones
    // the export picks up.
    capture::prepareSendTable(a.action->context(), QStringLiteral("artikli"), QString(), a.shadow);
    auto app = connectTestDb(a.db);
    // Three inserts, one update and one delete give the 5 rows the hub later reports as "obradjen:
    // 5 slogova".
    app->exec(QStringLiteral("insert into artikli values (1, 'kafa', 'crna'), (2, 'čaj', null), (3, 'x', null)"));
    app->exec(QStringLiteral("update artikli set naziv = 'čaj zeleni', id = 20 where id = 2"));
    app->exec(QStringLiteral("delete from artikli where id = 3"));
    // archived is asserted so the exchange below has an archive to upload.
    const ExportResult exported = exportChanges(a.action->context());
    ASSERT_TRUE(exported.archived) << a.action->log().toStdString();

    // On A's first exchange there is nothing routed to A yet, so it only uploads: 1 up, 0 down.
    const ExchangeResult sent = a.exchange();
    ASSERT_EQ(sent.end, ExchangeEnd::Done) << a.action->log().toStdString() << hub->logText().toStdString();
    EXPECT_TRUE(sent.outcome.ok) << sent.outcome.failure.toStdString();
    EXPECT_EQ(sent.uploaded, 1);
    EXPECT_EQ(sent.downloaded, 0);
    const QString aLog = a.action->log();
    // "dajmistruct" in A's log shows the hub asked for the table's structure, because A's rows
    // carry boja.
    EXPECT_TRUE(aLog.contains(QStringLiteral("dajmistruct"))) << aLog.toStdString();
    EXPECT_TRUE(aLog.contains(QStringLiteral("obradjen: 5 slogova"))) << aLog.toStdString();
    EXPECT_FALSE(aLog.contains(QStringLiteral("ostecen"))) << aLog.toStdString();
    // The exported archive is kept in the archive folder, and no DOVOZO_ file is left behind in
    // the work folder.
    EXPECT_TRUE(QFile::exists(a.archive + QFileInfo(exported.archive).fileName()));
    EXPECT_TRUE(QDir(a.work).entryList({QStringLiteral("DOVOZO_*")}, QDir::Files).isEmpty());
    // The central database name is the hub's prefix followed by the live database value given to
    // both sites.
    auto central = connectTestDb(hub->centralPrefix() + QStringLiteral("opp12009"));
    const DbResult c = central->query(QStringLiteral("select group_concat(concat_ws('|', id, naziv, boja) order by id) "
                                                     "from artikli"));
    // The central table holds the net result. Row 3 is gone and row 2 became 20; concat_ws skips
    // the null boja of row 20, giving "20|čaj zeleni".
    EXPECT_EQ(c.text(0, 0), QStringLiteral("1|kafa|crna,20|čaj zeleni"));

    // Site B: the routed archive is listed, fetched, unpacked, deleted on the hub
    // and applied to B's business table.
    b.action->conn->selectDatabase(b.db);
    capture::prepareReceiveTable(b.action->context(), QStringLiteral("artikli"), b.shadow);
    // Exactly one archive waits for B on the hub before B exchanges.
    ASSERT_EQ(fileNames(hub->port(), kB).size(), 1);
    const ExchangeResult got = b.exchange();
    ASSERT_EQ(got.end, ExchangeEnd::Done) << b.action->log().toStdString() << hub->logText().toStdString();
    EXPECT_TRUE(got.outcome.ok) << got.outcome.failure.toStdString();
    EXPECT_EQ(got.uploaded, 0);
    EXPECT_EQ(got.downloaded, 1);
    // B receives the same 5 rows A sent, with none failing.
    EXPECT_EQ(got.received.rows, 5);
    EXPECT_EQ(got.received.rowsFailed, 0);
    EXPECT_EQ(b.rows(QStringLiteral("select concat_ws('|', id, naziv) from exh_site_b.artikli order by id")),
              (QStringList{"1|kafa", "20|čaj zeleni"}))
        << b.action->log().toStdString();
    // After the fetch the archive is gone from the hub's list for B, B's work folder is empty, and
    // B's shadow table holds no rows once they are applied.
    EXPECT_TRUE(fileNames(hub->port(), kB).isEmpty());
    EXPECT_TRUE(QDir(b.work).entryList(QDir::Files).isEmpty()) << QDir(b.work).entryList().join(' ').toStdString();
    EXPECT_EQ(b.rows(QStringLiteral("select count(*) from ") + quoteName(b.shadow) + QStringLiteral(".artikli")),
              QStringList{"0"});

    // A bigger change: the hub reports its progress on the way and A answers each
    // progress line, or the hub would stop waiting.
    app->exec(QStringLiteral("insert into artikli (id, naziv) select seq, concat('r', seq) from seq_100_to_10099"));
    ASSERT_TRUE(exportChanges(a.action->context()).archived);
    // Clearing the lines makes the progress check below count only this exchange.
    a.action->lines.clear();
    ASSERT_EQ(a.exchange().end, ExchangeEnd::Done) << a.action->log().toStdString();
    // The dot in the pattern matches any single character, so exactly one "Obra.eno 10000 slogova
    // ... " progress line must appear.
    EXPECT_EQ(a.action->lines.filter(QRegularExpression(QStringLiteral("^Obra.eno 10000 slogova \\.\\.\\. $"))).size(), 1)
        << a.action->log().toStdString();
    EXPECT_TRUE(a.action->log().contains(QStringLiteral("obradjen: 10000 slogova"))) << a.action->log().toStdString();
    EXPECT_EQ(b.exchange().received.rows, 10000) << b.action->log().toStdString();
    // Rows 1 and 20 plus 10000 new ones give 10002.
    EXPECT_EQ(b.rows(QStringLiteral("select count(*) from exh_site_b.artikli")), QStringList{"10002"});

    // Nothing new: both exchanges run through and move nothing.
    for (ClientSite *s : {&a, &b}) {
        const ExchangeResult again = s->exchange();
        EXPECT_EQ(again.end, ExchangeEnd::Done) << s->action->log().toStdString();
        EXPECT_EQ(again.uploaded + again.downloaded, 0);
    }
    admin->exec(QStringLiteral("drop database if exists ztreplication"));
}

// The hub's defaults: each site logs in to FTP with its replication ID and password
// and sees its own folder only, and its requests go in the token form. The change
// travels as before; B's "delfile" is served for B's token.
TEST(ExchangeHub, SitesWithTheirOwnFtpLoginAndTokens) {
    CatalogLock lock;
    // The hub is configured before start: it serves per-site FTP folders, drops the address window
    // and gets the one-second site lock.
    HubProcess hub(QStringLiteral("exsite"));
    const QString sites = hub.serveSiteFtp();
    // An empty folder path means the test services are not running, and the test stops here.
    ASSERT_FALSE(sites.isEmpty()) << "start the test services first";
    hub.unset(QStringLiteral("auth/address_window"));
    hub.set(QStringLiteral("data/site_lock_sec"), QStringLiteral("1"));
    // An exit status of 0 means the hub's command line accepted the database.
    ASSERT_EQ(hub.cli({"allow-database", "zt1", "7", "--dovozo-database", "opp12009"}), 0);
    QString error;
    ASSERT_TRUE(hub.start(&error)) << error.toStdString();
    const QMap<QString, QString> artikli{{QStringLiteral("artikli"), artikliSql()}};
    setupSite(hub, kA, {}, artikli, true);
    setupSite(hub, kB, {QStringLiteral("artikli")}, artikli, true);

    auto admin = connectTestDb();
    admin->exec(QStringLiteral("drop database if exists ztreplication"));
    QTemporaryDir root;
    ClientSite a(kA, QStringLiteral("exs_site_a"), root.path(), hub.port());
    ClientSite b(kB, QStringLiteral("exs_site_b"), root.path(), hub.port());
    setup::ensureCatalog(a.action->context());
    for (ClientSite *s : {&a, &b}) {
        // Each site gets a fresh RequestAuth. After A's exchange, hasToken shows a token was
        // obtained for the token-form requests.
        s->action->auth = std::make_shared<link::RequestAuth>();
        admin->exec(QStringLiteral("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,status) "
                                   "values (?, 'opp12009', 'zt1', '', 1)"),
                    {s->db});
        admin->exec(QStringLiteral("create table ") + quoteName(s->db) +
                    QStringLiteral(".artikli (id int not null primary key, naziv varchar(50)) default charset=utf8"));
    }
    a.action->conn->selectDatabase(a.db);
    capture::prepareSendTable(a.action->context(), QStringLiteral("artikli"), QString(), a.shadow);
    // Two inserts give the "obradjen: 2 slogova" checked after A's exchange.
    connectTestDb(a.db)->exec(QStringLiteral("insert into artikli values (1, 'kafa'), (2, 'čaj')"));
    ASSERT_TRUE(exportChanges(a.action->context()).archived) << a.action->log().toStdString();

    // exchange(true) logs in to FTP with the site's own account rather than the shared test
    // credentials.
    const ExchangeResult sent = a.exchange(true);
    ASSERT_EQ(sent.end, ExchangeEnd::Done) << a.action->log().toStdString() << hub.logText().toStdString();
    EXPECT_EQ(sent.uploaded, 1);
    EXPECT_TRUE(a.action->log().contains(QStringLiteral("obradjen: 2 slogova"))) << a.action->log().toStdString();
    EXPECT_TRUE(a.action->auth->hasToken());

    b.action->conn->selectDatabase(b.db);
    capture::prepareReceiveTable(b.action->context(), QStringLiteral("artikli"), b.shadow);
    // B's archive lies in B's own folder, rep2, under the per-site FTP root; that folder must be
    // empty again after B's exchange.
    ASSERT_EQ(QDir(sites + QStringLiteral("/rep2")).entryList(QDir::Files).size(), 1);
    const ExchangeResult got = b.exchange(true);
    ASSERT_EQ(got.end, ExchangeEnd::Done) << b.action->log().toStdString() << hub.logText().toStdString();
    EXPECT_TRUE(got.outcome.ok) << got.outcome.failure.toStdString();
    EXPECT_EQ(got.downloaded, 1);
    EXPECT_EQ(b.rows(QStringLiteral("select concat_ws('|', id, naziv) from exs_site_b.artikli order by id")),
              (QStringList{"1|kafa", "2|čaj"}));
    EXPECT_TRUE(QDir(sites + QStringLiteral("/rep2")).entryList(QDir::Files).isEmpty());
    // The hub's log must show B's delfile served in the token form.
    EXPECT_TRUE(hub.logText().contains(QStringLiteral("[token] delfile"))) << hub.logText().toStdString();

    admin->exec(QStringLiteral("drop database if exists ztreplication"));
}
