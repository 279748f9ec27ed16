// The receiving step cut short in the middle of a large apply: the applying
// process killed, or the database server killed and started again. The next step
// must end exactly where one uninterrupted row-by-row replay of the same file ends:
// every row applied once, in order, each failed row once in rep_failed.
#include "core/session.h"
#include "capture/capture.h"
#include "sync/apply.h"
#include "private_server.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zt;

namespace {

const QString kTable = QStringLiteral("art");
const QString kFile = QStringLiteral("rep___7_100_55_opp1_BUILD1_20240101000000$$art.txt");

// Insert 900001, change its key to 900002, then 30 000 more rows: inserts, value
// updates, key changes, deletes, and now and then a key change onto a key that is
// taken (a row that fails).
QByteArray workload() {
    QByteArray out = "900001\tprvi\t1\t900001\t0\tI\t3\n900002\tprvi\t1\t900001\t0\tU\t3\n";
    for (int i = 1; i <= 30000; ++i) {
        const QByteArray n = QByteArray::number(i);
        if (i % 1000 == 0)
            out += "900002\tsudar\t0\t" + QByteArray::number(i - 1) + "\t0\tU\t3\n";
        else if (i % 13 == 0)
            out += QByteArray::number(100000 + i) + "\tnovi kljuc\t" + n + "\t" + QByteArray::number(i - 2) + "\t0\tU\t3\n";
        else if (i % 11 == 0)
            out += QByteArray::number(i - 5) + "\tstaro\t0\t" + QByteArray::number(i - 5) + "\t0\tD\t3\n";
        else if (i % 7 == 0)
            out += QByteArray::number(i - 3) + "\tizmena\t" + n + "\t" + QByteArray::number(i - 3) + "\t0\tU\t3\n";
        else
            out += n + "\tred " + n + "\t" + n + "\t" + n + "\t0\tI\t3\n";
    }
    return out;
}

// One receiving site on a server: business and shadow database, work folder.
struct Site {
    DbParams params;
    QString db, shadow, work;
    QStringList log;

    Site(const DbParams &p, const QString &name, const QString &root) : params(p), db(name), shadow("SYN_7_" + name) {
        work = root + "/" + name + "/";
        QDir(work).removeRecursively();
        QDir().mkpath(work);
    }
    std::unique_ptr<Connection> connect(const QString &database = QString()) const {
        auto c = std::make_unique<Connection>();
        c->params() = params;
        c->params().database = database.isNull() ? db : database;
        if (!c->open()) throw std::runtime_error(c->lastErrorText().toStdString());
        return c;
    }
    ActionValues values() const {
        ActionValues v;
        v.database = db;
        v.databaseId = "7";
        v.replicationId = "100";
        v.dovozoId = "55";
        v.dovozoDb = "opp1";
        v.workFolder = work;
        return v;
    }
    void create() {
        auto admin = connect(QString(""));
        admin->exec("create database if not exists ztreplication");
        apply::ensureFailedTable(*admin);
        admin->exec("drop table if exists ztreplication.rep_files");
        admin->exec("drop table if exists ztreplication.rep_applied");
        admin->exec("delete from ztreplication.rep_failed where shadow_database=?", {shadow});
        test::recreateDatabase(*admin, db);
        test::recreateDatabase(*admin, shadow);
        auto c = connect();
        runSessionStatements(*c);
        c->exec("create table art (id int primary key, naziv varchar(20), kol int)");
        ActionContext ctx{*c, [this](const QString &l) { log << l; }, values(), nullptr};
        capture::prepareSendTable(ctx, kTable, QString(), shadow);
        QFile f(work + kFile);
        if (!f.open(QIODevice::WriteOnly) || f.write(workload()) < 0) throw std::runtime_error("cannot write the file");
    }
    apply::ReceiveResult receive(apply::Replay mode = apply::Replay::Sets) {
        auto c = connect();
        runSessionStatements(*c);
        ActionContext ctx{*c, [this](const QString &l) { log << l; }, values(), nullptr};
        return apply::receiveChanges(ctx, mode);
    }
    QStringList rows(const QString &sql) const {
        auto c = connect();
        QString text = sql;
        const DbResult r = c->query(text.replace("{db}", db).replace("{shadow}", shadow));
        QStringList out;
        for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
        return out;
    }
    QStringList business() const { return rows("select concat_ws('|',id,naziv,kol) from `{db}`.art order by id"); }
    QStringList failed() const {
        return rows("select concat_ws('|',rep_sync_id,rep_action) from ztreplication.rep_failed "
                    "where shadow_database='{shadow}' order by rep_sync_id, id");
    }
    qlonglong count(const QString &sql) const { return rows(sql).value(0).toLongLong(); }
    void drop() const {
        auto admin = connect(QString(""));
        admin->exec("drop database if exists " + quoteName(db));
        admin->exec("drop database if exists " + quoteName(shadow));
    }
};

// Waits until the step has committed some windows, but not all of them, and then
// calls `cut`; false when the step ended before that.
bool cutInTheMiddle(const Site &site, const std::function<bool()> &running, const std::function<void()> &cut) {
    auto watcher = site.connect();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (running() && std::chrono::steady_clock::now() < deadline) {
        const DbResult r = watcher->query(QStringLiteral("select (select count(*) from `%1`.art), "
                                                         "(select count(*) from `%2`.art)")
                                              .arg(site.db, site.shadow));
        if (r.toLongLong(0, 0) >= 5000 && r.toLongLong(0, 1) > 5000) {
            cut();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void expectSameEnd(const Site &cut, const Site &reference) {
    EXPECT_EQ(cut.business(), reference.business());
    const QStringList failed = cut.failed();
    EXPECT_EQ(failed, reference.failed());  // each failed row once
    EXPECT_EQ(failed.size(), 22);
    EXPECT_EQ(cut.count("select count(*) from `{shadow}`.art"), 0);
    EXPECT_EQ(cut.count("select count(*) from `{db}`.art where id=900001"), 0);
}

}  // namespace

TEST(ApplyCrash, AKilledApplyingProcessLeavesNothingTheNextStepAppliesTwice) {
    test::TempAppEnv env;
    Site reference(test::testDbParams(), "crash_ref", env.path()), cut(test::testDbParams(), "crash_kill", env.path());
    reference.create();
    cut.create();
    const apply::ReceiveResult ref = reference.receive(apply::Replay::RowByRow);
    ASSERT_EQ(ref.rows, 30002) << reference.log.join("\n").toStdString();

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // the applying process: nothing of the parent's is used here
        try {
            cut.receive();
        } catch (...) {
        }
        _exit(0);
    }
    std::atomic<bool> exited{false};
    int status = 0;
    const bool killed = cutInTheMiddle(
        cut,
        [&] {
            if (waitpid(child, &status, WNOHANG) == child) exited = true;
            return !exited;
        },
        [&] { ::kill(child, SIGKILL); });
    if (!exited) waitpid(child, &status, 0);
    ASSERT_TRUE(killed) << "the step ended before it could be cut short";
    ASSERT_TRUE(WIFSIGNALED(status));

    const apply::ReceiveResult next = cut.receive();
    EXPECT_LT(next.rows, 30002 - 5000);  // only what the killed step had not applied
    EXPECT_TRUE(cut.log.join("\n").contains(" već primenjenih slogova tabele art")) << cut.log.join("\n").toStdString();
    expectSameEnd(cut, reference);
    cut.drop();
    reference.drop();
}

TEST(ApplyCrash, AServerKilledAndStartedAgainInTheMiddleOfAnApplyLeavesNothingDoubled) {
    test::TempAppEnv env;
    // A server of this test alone, killed and started again.
    test::PrivateServer server(QStringLiteral(ZT_BINARY_DIR "/apply-restart-db"), 8);
    ASSERT_TRUE(server.portKnown()) << "ZT_TEST_PORT_BASE is not set";
    ASSERT_EQ(server.start(), QString());
    const DbParams params = server.params();

    Site reference(params, "restart_ref", env.path()), cut(params, "restart_cut", env.path());
    reference.create();
    cut.create();
    ASSERT_EQ(reference.receive(apply::Replay::RowByRow).rows, 30002);

    std::atomic<bool> done{false};
    std::thread step([&] {
        try {
            cut.receive();  // fails when the server goes
        } catch (...) {
        }
        done = true;
    });
    ASSERT_GT(server.pid(), 0);
    const bool killed = cutInTheMiddle(cut, [&] { return !done; }, [&] { server.killAndWait(); });
    step.join();
    ASSERT_TRUE(killed) << "the step ended before the server could be killed";
    // started again; InnoDB recovers what was committed
    ASSERT_EQ(server.start(), QString());

    const apply::ReceiveResult next = cut.receive();
    EXPECT_GT(next.rows, 0);
    expectSameEnd(cut, reference);
}

TEST(ApplyCrash, AServerKilledWhileAFileLoadsLeavesTheFileToLoadWholeOnce) {
    test::TempAppEnv env;
    // The load and its row in rep_files commit together: a server that dies in
    // the middle of the load takes all of it back, and the next step loads the
    // file once.
    test::PrivateServer server(QStringLiteral(ZT_BINARY_DIR "/apply-restart-db"), 8);
    ASSERT_TRUE(server.portKnown()) << "ZT_TEST_PORT_BASE is not set";
    ASSERT_EQ(server.start(), QString());
    const DbParams params = server.params();

    Site reference(params, "load_ref", env.path()), cut(params, "load_cut", env.path());
    reference.create();
    cut.create();
    ASSERT_EQ(reference.receive(apply::Replay::RowByRow).rows, 30002);

    std::atomic<bool> done{false};
    std::thread step([&] {
        try {
            cut.receive();
        } catch (...) {
        }
        done = true;
    });
    ASSERT_GT(server.pid(), 0);
    bool killed = false;
    {
        auto watcher = cut.connect(QString(""));
        while (!done && !killed) {
            if (watcher->query("select count(*) from information_schema.processlist where info like 'load data%'")
                    .toLongLong(0, 0) > 0) {
                server.killAndWait();
                killed = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    step.join();
    ASSERT_TRUE(killed) << "the load ended before the server could be killed";
    ASSERT_EQ(server.start(), QString());
    EXPECT_EQ(cut.count("select count(*) from `{shadow}`.art"), 0);
    ASSERT_TRUE(QFile::exists(cut.work + kFile));

    const apply::ReceiveResult next = cut.receive();
    EXPECT_EQ(next.filesLoaded, 1);
    EXPECT_EQ(next.rows, 30002);
    expectSameEnd(cut, reference);
    EXPECT_FALSE(QFile::exists(cut.work + kFile));
}
