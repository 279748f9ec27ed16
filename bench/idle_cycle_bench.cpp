// Time of one idle cycle (nothing to send, nothing to receive) of a database with
// 200 replicated tables (send and receive ticked), through the window's own cycle:
// the rule rebuild of the chosen database, the export, the exchange with the
// reference hub (account checks, FTP, "sinhronizuj", the file list) and the
// receiving step. After the timed cycles, the longest pauses between two log
// lines of the last one show where the time went.
//
// Runs against the private servers of the tests (MariaDB, pure-ftpd; the hub is
// started here): scripts/test-services.sh start, then source build/test-env/env.sh.
// Usage: idle_cycle_bench [tables] [cycles]   (default 200 tables, 5 cycles)
#include "app/appenv.h"
#include "app/mainunit.h"
#include "support/hubprocess.h"
#include "support/testenv.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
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

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    initAppEnv(QCoreApplication::applicationFilePath());
    appEnv().headless = false;
    const int tables = argc > 1 ? std::atoi(argv[1]) : 200;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 5;
    if (tables <= 0 || cycles <= 0 || qEnvironmentVariableIsEmpty("ZT_TEST_DB_PORT") ||
        qEnvironmentVariableIsEmpty("ZT_TEST_FTP_PORT"))
        return fail(QStringLiteral("usage: idle_cycle_bench [tables] [cycles]  (needs the test services: "
                                   "source build/test-env/env.sh)"));

    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    auto admin = test::connectTestDb();
    admin->exec(QStringLiteral("drop database if exists ztreplication"));
    admin->exec(QStringLiteral("drop database if exists ") + kShadow);
    makeBusinessDatabase(*admin, tables);

    test::HubProcess hub(QStringLiteral("idlebench"));
    hub.set(QStringLiteral("server/ftp_home"), qEnvironmentVariable("ZT_TEST_FTP_HOME"));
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
    QList<double> seconds;
    for (int i = 0; i <= cycles; ++i) {
        const qlonglong before = admin->query(QStringLiteral("select count(*) from ztreplication.tbl_tables")).toLongLong(0, 0);
        logClock.start();
        QElapsedTimer t;
        t.start();
        const ActionResult r = form.Timer1timer(nullptr);
        const double s = t.nsecsElapsed() / 1e9;
        if (!r) return fail(QStringLiteral("the cycle failed: ") + r.failure);
        if (admin->query(QStringLiteral("select count(*) from ztreplication.tbl_tables")).toLongLong(0, 0) != before)
            return fail(QStringLiteral("the rules changed during the cycle"));
        std::printf("cycle %d: %.3f s%s\n", i, s, i == 0 ? " (first, not counted)" : "");
        if (i > 0) seconds << s;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("idle cycle, %d tables: median %.3f s, best %.3f s (goal <= 2 s)\n", tables,
                seconds[seconds.size() / 2], seconds.first());

    QList<QPair<qint64, QString>> gaps = logClock.lines;
    std::sort(gaps.begin(), gaps.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::printf("longest steps of the last cycle (ms before the log line):\n");
    for (int i = 0; i < gaps.size() && i < 8; ++i)
        std::printf("  %6lld  %s\n", gaps[i].first, gaps[i].second.toUtf8().constData());
    std::printf("  %6lld  (after the last line)\n", logClock.clock.elapsed() - logClock.last);

    admin->exec(QStringLiteral("drop database if exists ") + kShadow);
    admin->exec(QStringLiteral("drop database if exists ") + kDb);
    admin->exec(QStringLiteral("drop database if exists ztreplication"));
    return 0;
}
