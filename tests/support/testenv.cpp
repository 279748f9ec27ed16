/*
 * Reads the test services' settings from environment variables once and turns them into connection
 * and TLS settings, opens and resets databases on the private MariaDB, swaps appEnv() for a
 * temporary folder layout, scripts the user's answers, and reads a process's resident memory from
 * /proc.
 */
#include "testenv.h"

#include "core/appenv.h"

#include <QDir>
#include <gtest/gtest.h>

#include <QFile>

namespace zt::test {

const TestDb &testDb() {
    // Filled once on first use, so later changes of the environment are not seen; an unset or
    // non-numeric port reads as 0.
    static TestDb db = [] {
        TestDb d;
        d.port = qEnvironmentVariableIntValue("ZT_TEST_DB_PORT");
        d.socket = qEnvironmentVariable("ZT_TEST_DB_SOCKET");
        d.password = qEnvironmentVariable("ZT_TEST_DB_PASSWORD");
        d.dir = qEnvironmentVariable("ZT_TEST_DB_DIR");
        return d;
    }();
    return db;
}

const TestTls &testTls() {
    static TestTls t = [] {
        TestTls d;
        d.ca = qEnvironmentVariable("ZT_TEST_TLS_CA");
        d.caKey = qEnvironmentVariable("ZT_TEST_TLS_CA_KEY");
        d.cert = qEnvironmentVariable("ZT_TEST_TLS_CERT");
        d.key = qEnvironmentVariable("ZT_TEST_TLS_KEY");
        return d;
    }();
    return t;
}

link::TlsSettings testClientTls() {
    link::TlsSettings s;
    // TLS is on exactly when a CA file is named, and the client then checks servers against that
    // CA.
    s.enabled = testTls().on();
    s.caFile = testTls().ca;
    return s;
}

QString testTlsConfLines() {
    // With ZT_TEST_TLS_CA=/t/ca.pem this gives "tls_ca_file=/t/ca.pem\n"; without a CA both TLS
    // and FTP TLS are switched off.
    return testTls().on() ? QStringLiteral("tls_ca_file=") + testTls().ca + QLatin1Char('\n')
                          : QStringLiteral("tls=off\nftp_tls=off\n");
}

DbParams testDbParams(const QString &database) {
    const TestDb &d = testDb();
    DbParams p;
    // Always TCP on the loopback address; the socket path in TestDb is not used here.
    p.host = QStringLiteral("127.0.0.1");
    p.port = d.port;
    p.user = QStringLiteral("oper");
    p.password = d.password;
    p.database = database;
    return p;
}

std::unique_ptr<Connection> connectTestDb(const QString &database) {
    // Port 0 means the variable is missing, which throws instead of trying some default port.
    if (testDb().port == 0)
        throw std::runtime_error("ZT_TEST_DB_PORT is not set: run the tests through scripts/test.sh");
    auto c = std::make_unique<Connection>();
    c->params() = testDbParams(database);
    if (!c->open())
        throw std::runtime_error("cannot reach the test MariaDB: " + c->lastErrorText().toStdString());
    return c;
}

void recreateDatabase(Connection &c, const QString &name) {
    c.exec(QStringLiteral("DROP DATABASE IF EXISTS ") + quoteName(name));
    c.exec(QStringLiteral("CREATE DATABASE ") + quoteName(name));
}

struct TempAppEnv::Saved {
    AppEnv env;
};

// The whole AppEnv is copied before any field changes, so the destructor restores every field,
// including ones the test changes later.
TempAppEnv::TempAppEnv() : saved_(new Saved{appEnv()}) {
    AppEnv &e = appEnv();
    const QString root = dir_.path();
    for (const char *sub : {"bin", "config", "autostart", "run"}) QDir(root).mkpath(QLatin1String(sub));
    e.exeDir = root + QStringLiteral("/bin");
    e.exePath = e.exeDir + QStringLiteral("/ztreplication");
    e.title = QStringLiteral("ztreplication");
    e.configDir = root + QStringLiteral("/config");
    e.autostartDir = root + QStringLiteral("/autostart");
    e.runtimeDir = root + QStringLiteral("/run");
    // The state folder is not created here, unlike the four made above.
    e.lockFallbackDir = root + QStringLiteral("/state");
    e.stateDir = root + QStringLiteral("/state");
    e.siteDirOverride.clear();
}

TempAppEnv::~TempAppEnv() { appEnv() = saved_->env; }

bool ScriptedPrompter::askYesNo(const QString &title, const QString &text) {
    questionTitles << title;
    questions << text;
    // Answers are used in order; once they run out every question gets No.
    return answers.isEmpty() ? false : answers.takeFirst();
}

qint64 residentKiB(qint64 pid) {
    QFile f(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

}  // namespace zt::test
