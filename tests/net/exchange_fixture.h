// The exchange on an action context against the scripted line peer, the private
// pure-ftpd and MariaDB: one business database and its shadow database per test,
// temporary work and archive folders, and the FTP account of the test services.
#pragma once

#include "action_fixture.h"
#include "line_peer.h"
#include "setup/login.h"
#include "sync/exchange.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace zt::test {

inline QString env(const char *name) { return QString::fromLocal8Bit(qgetenv(name)); }

struct ExchangeFixture : ::testing::Test {
    TempAppEnv appEnv;
    LinePeer peer;
    std::unique_ptr<TestAction> action;
    ExchangeOptions options;
    int pauses = 0;
    QString db, S, work, arch, home, tag;
    int readTimeoutMs = 5000;  // every request's

    void SetUp() override {
        ASSERT_FALSE(env("ZT_TEST_FTP_PORT").isEmpty()) << "start the test services first";
        tag = QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()).toLower().left(30);
        db = "exc_" + tag;
        S = "SYN_7_" + db;
        auto admin = connectTestDb();
        recreateDatabase(*admin, db);
        recreateDatabase(*admin, S);
        admin->exec("drop database if exists ztreplication");
        work = appEnv.path() + "/work/";
        arch = appEnv.path() + "/arch/";
        QDir().mkpath(work);
        QDir().mkpath(arch);
        home = env("ZT_TEST_FTP_HOME") + "/";
        action = std::make_unique<TestAction>(db);
        auto &v = action->values;
        v.database = db;
        v.databaseId = "7";
        v.replicationId = "100";
        v.replicationPass = "rp";
        v.dovozoId = "55";
        v.dovozoPass = "dp";
        v.dovozoDb = "opp1";
        v.workFolder = work;
        v.archiveFolder = arch;
        setup::ensureCatalog(action->context());  // the account check stores the account
        action->conn->selectDatabase(S);
        action->openRequest = [this](link::Command) {
            link::Route route;
            route.host = "127.0.0.1";
            route.port = peer.port();
            auto s = std::make_unique<link::Session>(route, readTimeoutMs, 3000);
            s->connect();
            return s;
        };
        options.pause = [this] { ++pauses; };
        options.ftp.host = "127.0.0.1";
        options.ftp.port = quint16(env("ZT_TEST_FTP_PORT").toUInt());
        options.ftp.user = env("ZT_TEST_FTP_USER");
        options.ftp.password = env("ZT_TEST_FTP_PASSWORD");
        // generous: the FTP server answers slowly on a loaded machine
        options.ftp.connectTimeoutMs = 15000;
        options.ftp.responseTimeoutMs = 15000;
    }
    void TearDown() override {
        auto admin = connectTestDb();
        admin->exec("drop database if exists " + quoteName(db));
        admin->exec("drop database if exists " + quoteName(S));
    }

    void write(const QString &path, const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray read(const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Scripts of the requests before the uploads: connection and both accounts.
    void acceptAccounts() {
        peer.add(LinePeer::answer(1, "OK\r\n"));
        peer.add(LinePeer::answer(3, "OK\r\n"));
        peer.add(LinePeer::answer(4, "OK\r\n"));
    }
    // "sinhronizuj" answered by a short dialogue, then the file list.
    void quietServer(const QList<QByteArray> &names = {}) {
        peer.add(LinePeer::answer(7, "Sinhronizacija ...\r\n####\r\n"));
        QByteArray list;
        for (const QByteArray &n : names) list += n + "\r\n";
        peer.add(LinePeer::answer(7, list + "####\r\n"));
    }
    ExchangeResult run() { return syncExchange(action->context(), options); }
    QString log() const { return action->log(); }
};

}  // namespace zt::test
