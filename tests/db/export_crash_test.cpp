// An export cut short at every point between writing a change file and the end of
// the run, while the business software keeps capturing rows into the same shadow
// table: the exporting process killed, or the database server killed and started
// again. Every captured row must reach the archives exactly once.
#include "core/action.h"
#include "catalog_lock.h"
#include "setup/catalog.h"
#include "sync/export.h"
#include "private_server.h"
#include "testenv.h"
#include "zipentries.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zt;

namespace {

const QString kDb = QStringLiteral("exp_crash");
const QString kShadow = QStringLiteral("SYN_7_exp_crash");
const char *const kSteps[] = {"outfile", "delete", "record", "marked", "counter", "archive"};

volatile std::sig_atomic_t stopWriting = 0;
void onTerm(int) { stopWriting = 1; }

struct Site {
    DbParams params;
    QString work;

    std::unique_ptr<Connection> connect(const QString &database = QString()) const {
        auto c = std::make_unique<Connection>();
        c->params() = params;
        c->params().database = database;
        if (!c->open()) throw std::runtime_error(c->lastErrorText().toStdString());
        return c;
    }
    void create(const QString &engine) const {
        auto admin = connect();
        admin->exec("drop database if exists ztreplication");
        for (const QString &sql : setup::catalogCreateStatements()) admin->exec(sql);
        admin->exec("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass,status) "
                    "values (?, 'oppL', '55', '', 1)",
                    {kDb});
        test::recreateDatabase(*admin, kDb);
        admin->exec("create table " + kDb + ".build (build varchar(10))");
        admin->exec("insert into " + kDb + ".build values ('1')");
        test::recreateDatabase(*admin, kShadow);
        admin->exec("create table " + kShadow +
                    ".art (id int, naziv varchar(60), rep_old_id int not null, rep_sync_id bigint(20) not null "
                    "auto_increment primary key, rep_action char(1) not null, rep_sync_databaseid bigint(20) "
                    "default 7) engine=" +
                    engine);
    }
    void drop() const {
        auto admin = connect();
        admin->exec("drop database if exists " + quoteName(kShadow));
        admin->exec("drop database if exists " + quoteName(kDb));
        admin->exec("drop database if exists ztreplication");
    }
    // One export; `cut` is called after each of its steps.
    ExportResult exportOnce(const std::function<void(const char *)> &cut = {}) const {
        auto c = connect(kDb);
        ActionValues v;
        v.database = kDb;
        v.databaseId = "7";
        v.replicationId = "100";
        v.workFolder = work;
        ActionContext ctx{*c, [](const QString &) {}, v, nullptr};
        ExportOptions o;
        o.afterStep = cut;
        return exportChanges(ctx, o);
    }
    // The archives waiting in the work folder, read (as the server would take them)
    // and removed: each row's id counted.
    void takeArchives(QMap<int, int> &seen) const {
        for (const QString &name : QDir(work).entryList({"DOVOZO_*.ztz"}, QDir::Files)) {
            for (const QByteArray &content : test::zipContents(work + name))
                for (const QByteArray &line : content.split('\n'))
                    if (!line.isEmpty()) ++seen[line.split('\t').value(0).toInt()];
            QFile::remove(work + name);
        }
    }
};

// The business software: rows captured one after another, each in a transaction
// that takes its auto-increment value and commits a moment later. A process of its
// own (the test forks the exporting process, so it keeps no threads); ids from
// `first` on. When told to stop (SIGTERM) or when its server goes, it writes the
// last id it saw committed into `countFile`.
pid_t startWriter(const Site &site, const QString &countFile, int first = 1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    std::signal(SIGTERM, onTerm);
    int n = first - 1;
    try {
        auto w = site.connect(kShadow);
        while (!stopWriting) {
            try {
                w->exec("start transaction");
                w->exec("insert into art (id, naziv, rep_old_id, rep_action) values (?, 'w', 0, 'I')", {n + 1});
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                w->exec("commit");
                ++n;
            } catch (const DbError &) {
                w->exec("rollback");  // a lock wait that timed out; throws when the server is gone
            }
        }
    } catch (...) {
    }
    QFile f(countFile);
    if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::number(n));
    f.close();
    _exit(0);
}

int stopWriter(pid_t pid, const QString &countFile) {
    ::kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    QFile f(countFile);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toInt() : -1;
}

// Every id the writer committed exactly once in the archives: ids 1 to `written`,
// and at most one more (a commit the server took as it went down).
void expectExactlyOnce(const QMap<int, int> &seen, int written) {
    ASSERT_GT(written, 0);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.firstKey(), 1);
    EXPECT_GE(seen.lastKey(), written);
    EXPECT_LE(seen.lastKey(), written + 1);
    EXPECT_EQ(seen.size(), seen.lastKey());  // no id missing
    int doubled = 0;
    for (auto it = seen.begin(); it != seen.end(); ++it)
        if (it.value() != 1 && ++doubled < 5) ADD_FAILURE() << "id " << it.key() << " exported " << it.value() << " times";
}

struct ExportCrash : ::testing::TestWithParam<QString> {
    test::CatalogLock lock;
    QTemporaryDir dir;
};

}  // namespace

TEST_P(ExportCrash, AnExportingProcessKilledAtAnyStepSendsEveryRowOnce) {
    Site site{test::testDbParams(), dir.path() + "/work/"};
    QDir().mkpath(site.work);
    site.create(GetParam());
    const QString countFile = dir.path() + "/written";
    const pid_t writer = startWriter(site, countFile);
    QMap<int, int> seen;
    for (const char *target : kSteps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // rows to export
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                site.exportOnce([target](const char *s) {
                    if (qstrcmp(s, target) == 0) ::raise(SIGKILL);
                });
            } catch (...) {
            }
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // the next export, as the next cycle runs it, and the upload of what it made
        const ExportResult next = site.exportOnce();
        EXPECT_TRUE(next.outcome.ok) << "after a kill at " << target << ": " << next.outcome.failure.toStdString();
        site.takeArchives(seen);
    }
    const int written = stopWriter(writer, countFile);
    site.exportOnce();
    site.takeArchives(seen);
    expectExactlyOnce(seen, written);
    EXPECT_TRUE(QDir(site.work).entryList({"izvoz___*"}, QDir::Files).isEmpty());
    site.drop();
}

// The server killed after each step in turn and started again; the export that was
// running fails, the next one sends what it left.
TEST_P(ExportCrash, AServerKilledAndStartedAgainAtAnyStepLosesAndDoublesNothing) {
    if (GetParam() == "MyISAM") GTEST_SKIP() << "MyISAM tables are not crash-safe";
    // a server of this test alone
    test::PrivateServer server(QStringLiteral(ZT_BINARY_DIR "/export-restart-db-") + GetParam(), 9);
    ASSERT_TRUE(server.portKnown()) << "ZT_TEST_PORT_BASE is not set";
    ASSERT_EQ(server.start(), QString());
    Site site{server.params(), dir.path() + "/work/"};
    QDir().mkpath(site.work);
    site.create(GetParam());

    QMap<int, int> seen;
    int written = 0;
    for (const char *target : kSteps) {
        const QString countFile = dir.path() + "/written-" + target;
        const pid_t writer = startWriter(site, countFile, (seen.isEmpty() ? written : std::max(written, seen.lastKey())) + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        bool cut = false;
        try {
            site.exportOnce([&](const char *s) {
                if (qstrcmp(s, target) != 0) return;
                server.killAndWait();
                cut = true;
            });
        } catch (...) {
        }
        written = std::max(written, stopWriter(writer, countFile));
        if (cut) {
            ASSERT_EQ(server.start(), QString());
        }
        const ExportResult next = site.exportOnce();
        EXPECT_TRUE(next.outcome.ok) << "after a restart at " << target << ": " << next.outcome.failure.toStdString();
        site.takeArchives(seen);
    }
    site.exportOnce();
    site.takeArchives(seen);
    expectExactlyOnce(seen, written);
    site.drop();
}

INSTANTIATE_TEST_SUITE_P(Engines, ExportCrash, ::testing::Values(QString("InnoDB"), QString("MyISAM"), QString("Aria")),
                         [](const auto &info) { return info.param.toStdString(); });
