// Time of one idle cycle (nothing to send, nothing to receive) of a database with
// 200 replicated tables (send and receive ticked), through the window's own cycle:
// the rule rebuild of the chosen database, the export, the exchange with the
// reference hub (account checks, FTP, "sinhronizuj", the file list) and the
// receiving step. After the timed cycles, the longest pauses between two log
// lines of the last one show where the time went.
//
// Both channels over TLS (ours) and plain (the anchor), cycle by cycle in turn (the
// order swapped every round), against a hub that serves both; then single
// "checkconnection" requests the same way, for the cost of TLS per request. The
// machine's load average is printed beside the ratios.
//
// Runs against the private servers of the tests (MariaDB, pure-ftpd; the hub is
// started here): scripts/test-services.sh start, then source build/test-env/env.sh.
// Usage: idle_cycle_bench [tables] [cycles] [requests]   (default 200 tables, 5
// cycles of each kind, 200 requests of each kind)
#include "core/appenv.h"
#include "core/buildconfig.h"
#include "app/mainunit.h"
#include "support/hubprocess.h"
#include "support/testenv.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace zt;

namespace {

const QString kDb = QStringLiteral("opp08882024");
const QString kLive = QStringLiteral("opp88882024");
const QString kShadow = QStringLiteral("SYN_7_") + kDb;

int fail(const QString &why) {
    std::fprintf(stderr, "idle_cycle_bench: %s\n", why.toUtf8().constData());
    return 1;
}

void makeBusinessDatabase(Connection &c, int tables) {
    test::recreateDatabase(c, kDb);
    c.exec(QStringLiteral("create table ") + kDb + QStringLiteral(".build (build varchar(10))"));
    c.exec(QStringLiteral("insert into ") + kDb + QStringLiteral(".build values ('16000')"));
    for (int i = 0; i < tables; ++i)
        c.exec(QStringLiteral("create table %1.tabela_%2 (id int primary key, naziv varchar(40), kolicina int, "
                              "datum date)")
                   .arg(kDb)
                   .arg(i, 3, 10, QLatin1Char('0')));
}

// Gaps between consecutive log lines of one cycle: (milliseconds, the line that ended the gap).
struct LogClock {
    QElapsedTimer clock;
    QList<QPair<qint64, QString>> lines;
    qint64 last = 0;
    void start() {
        lines.clear();
        clock.start();
        last = 0;
    }
    void note(const QString &line) {
        const qint64 now = clock.elapsed();
        lines << qMakePair(now - last, line);
        last = now;
    }
};

double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

QString loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2)
                                       : QStringLiteral("?");
}

// Both channels of the client over TLS or plain from now on.
void useTls(TZTReplicationForm &form, bool on) {
    buildConfig().tls.enabled = on;   // the route is rebuilt from it before every request
    form.ftpSettings.tls.enabled = on;
}

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    initAppEnv(QCoreApplication::applicationFilePath());
    appEnv().headless = false;
    const int tables = argc > 1 ? std::atoi(argv[1]) : 200;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 5;
    const int requests = argc > 3 ? std::atoi(argv[3]) : 200;
    // The test services' throw-away CA, as the tests trust it.
    buildConfig().tls = buildConfig().ftpTls = test::testClientTls();
    if (!buildConfig().tls.enabled) return fail(QStringLiteral("the test services have no TLS (ZT_TEST_TLS_CA)"));
    if (tables <= 0 || cycles <= 0 || requests <= 0 || qEnvironmentVariableIsEmpty("ZT_TEST_DB_PORT") ||
        qEnvironmentVariableIsEmpty("ZT_TEST_FTP_PORT"))
        return fail(QStringLiteral("usage: idle_cycle_bench [tables] [cycles] [requests]  (needs the test services: "
                                   "source build/test-env/env.sh)"));

    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    auto admin = test::connectTestDb();
    admin->exec(QStringLiteral("drop database if exists ztreplication"));
    admin->exec(QStringLiteral("drop database if exists ") + kShadow);
    makeBusinessDatabase(*admin, tables);

    test::HubProcess hub(QStringLiteral("idlebench"));
    hub.set(QStringLiteral("server/ftp_home"), qEnvironmentVariable("ZT_TEST_FTP_HOME"));
    hub.set(QStringLiteral("tls/mode"), QStringLiteral("optional"));   // TLS and plain side by side
    if (hub.cli({"add-replication-account", "rep1", "secret"}) != 0 || hub.cli({"add-dovozo-account", "zt1", "pw1"}) != 0 ||
        hub.cli({"allow-database", "zt1", "7", "--dovozo-database", kLive}) != 0)
        return fail(QStringLiteral("the hub's accounts could not be made"));
    QString error;
    if (!hub.start(&error)) return fail(QStringLiteral("the hub did not start: ") + error);

    TZTReplicationForm form;
    form.Timer14->stop();
    form.Timer2->stop();
    form.MyConnection1.params() = test::testDbParams();
    form.IdTCPClient1.host = QStringLiteral("127.0.0.1");
    form.serverPorts = {hub.port(0), hub.port(1), hub.port(2)};
    form.RadioButton4Click();
    form.ftpSettings.host = QStringLiteral("127.0.0.1");
    form.ftpSettings.port = quint16(qEnvironmentVariableIntValue("ZT_TEST_FTP_PORT"));
    form.ftpSettings.user = qEnvironmentVariable("ZT_TEST_FTP_USER");
    form.ftpSettings.password = qEnvironmentVariable("ZT_TEST_FTP_PASSWORD");
    form.ftpSettings.tls = buildConfig().ftpTls;
    form.ftpSettings.siteLogin = false;   // the shared account of the test server

    // Logged in with a stored account and database id, the database started.
    if (!form.MyConnection1.open()) return fail(QStringLiteral("no connection to the test MariaDB"));
    form.radi();  // creates the catalog; no account yet
    admin->exec(QStringLiteral("insert into ztreplication.tbl_basic values ('rep1', 'secret', 7)"));
    if (!form.radi()) return fail(QStringLiteral("login failed: ") + form.Memo1->toPlainText());
    form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(kDb));
    form.ComboBox1Change(form.ComboBox1);
    form.Edit4->setText(QStringLiteral("zt1"));
    form.Edit3->setText(QStringLiteral("pw1"));
    form.Edit6->setText(kLive);
    admin->exec(QStringLiteral("update ztreplication.tbl_tables set dotable=1 where mydatabase=?"), {kDb});
    prompts.answers << true;
    QElapsedTimer setup;
    setup.start();
    const ActionResult started = form.button1Click(form.button1);
    if (!started) return fail(QStringLiteral("Start failed: ") + started.failure);
    const qlonglong ticked =
        admin->query(QStringLiteral("select count(*) from ztreplication.tbl_tables where mydatabase=? and dotable=1 "
                                    "and ztliveid='zt1' and mytable like 'tabela%'"),
                     {kDb})
            .toLongLong(0, 0);
    std::printf("Start of %d tables (send and receive: %lld rules ticked): %.2f s\n", tables, ticked,
                setup.elapsed() / 1000.0);

    LogClock logClock;
    QObject::connect(form.Memo1, &QPlainTextEdit::textChanged, [&] {
        const QString text = form.Memo1->toPlainText();
        if (!text.isEmpty()) logClock.note(text.section(QLatin1Char('\n'), -1));
    });
    // the first cycle also answers the hub's structure questions; it is not counted
    const QString loadBefore = loadAverage();
    QList<double> seconds[2];   // [0] plain, [1] TLS
    for (int i = 0; i <= cycles; ++i) {
        // round i: TLS then plain, or plain then TLS; the first round TLS only
        const QList<bool> order = i == 0 ? QList<bool>{true} : (i % 2 ? QList<bool>{true, false} : QList<bool>{false, true});
        for (bool tls : order) {
            useTls(form, tls);
            const qlonglong before =
                admin->query(QStringLiteral("select count(*) from ztreplication.tbl_tables")).toLongLong(0, 0);
            logClock.start();
            QElapsedTimer t;
            t.start();
            const ActionResult r = form.Timer1timer(nullptr);
            const double s = t.nsecsElapsed() / 1e9;
            if (!r) return fail(QStringLiteral("the cycle failed: ") + r.failure);
            if (admin->query(QStringLiteral("select count(*) from ztreplication.tbl_tables")).toLongLong(0, 0) != before)
                return fail(QStringLiteral("the rules changed during the cycle"));
            std::printf("cycle %d %s: %.3f s%s\n", i, tls ? "TLS  " : "plain", s, i == 0 ? " (first, not counted)" : "");
            if (i > 0) seconds[tls] << s;
        }
    }
    const qint64 afterLast = logClock.clock.elapsed() - logClock.last;
    const double plain = median(seconds[0]), tls = median(seconds[1]);
    std::printf("idle cycle, %d tables: median plain %.3f s, TLS %.3f s, ratio TLS/plain %.2f, best TLS %.3f s "
                "(goal <= 2 s); load %s -> %s\n",
                tables, plain, tls, plain > 0 ? tls / plain : 0.0, *std::min_element(seconds[1].begin(), seconds[1].end()),
                loadBefore.toLatin1().constData(), loadAverage().toLatin1().constData());

    // One request alone: connect (and handshake), "checkconnection", its reply, close.
    QList<double> ms[2];
    const QString requestLoad = loadAverage();
    for (int i = 0; i < 2 * requests; ++i) {
        const bool tls = (i % 4 == 1 || i % 4 == 2);   // plain, TLS, TLS, plain, ...
        link::Route route;
        route.host = QStringLiteral("127.0.0.1");
        route.port = hub.port(0);
        route.tls.enabled = tls;
        QElapsedTimer t;
        t.start();
        link::Session session(route, 5000);
        if (!session.connect()) return fail(QStringLiteral("no connection: ") + session.errorText());
        session.send(link::Command::CheckConnection, link::RequestValues());
        if (session.readLine() != QLatin1String("OK")) return fail(QStringLiteral("checkconnection failed"));
        session.close();
        ms[tls] << t.nsecsElapsed() / 1e6;
    }
    const double plainMs = median(ms[0]), tlsMs = median(ms[1]);
    std::printf("one request, %d of each: median plain %.2f ms, TLS %.2f ms (+%.2f ms, ratio %.2f); load %s -> %s\n",
                requests, plainMs, tlsMs, tlsMs - plainMs, plainMs > 0 ? tlsMs / plainMs : 0.0,
                requestLoad.toLatin1().constData(), loadAverage().toLatin1().constData());

    QList<QPair<qint64, QString>> gaps = logClock.lines;
    std::sort(gaps.begin(), gaps.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::printf("longest steps of the last cycle (ms before the log line):\n");
    for (int i = 0; i < gaps.size() && i < 8; ++i)
        std::printf("  %6lld  %s\n", gaps[i].first, gaps[i].second.toUtf8().constData());
    std::printf("  %6lld  (after the last line)\n", afterLast);

    admin->exec(QStringLiteral("drop database if exists ") + kShadow);
    admin->exec(QStringLiteral("drop database if exists ") + kDb);
    admin->exec(QStringLiteral("drop database if exists ztreplication"));
    return 0;
}
