// A MariaDB server of one test alone (scripts/mariadb.sh), for tests that kill it and
// start it again in the middle of a step. Stopped and its folder removed at the end.
#pragma once

#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <chrono>
#include <csignal>
#include <thread>

namespace zt::test {

class PrivateServer {
public:
    // `portOffset` above ZT_TEST_PORT_BASE: a port no other test uses.
    PrivateServer(const QString &dir, int portOffset)
        : dir_(dir), port_(qEnvironmentVariableIntValue("ZT_TEST_PORT_BASE") + portOffset) {
        QDir(dir_).removeRecursively();
    }
    ~PrivateServer() {
        run(QStringLiteral("stop"));
        QDir(dir_).removeRecursively();
    }
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    static bool portKnown() { return qEnvironmentVariableIntValue("ZT_TEST_PORT_BASE") > 0; }
    // Empty when the server runs; else what the script said.
    QString start() { return run(QStringLiteral("start")); }
    // The test servers' parameters, pointed at this one.
    DbParams params() const {
        DbParams p = testDbParams();
        p.port = unsigned(port_);
        p.password = password();
        return p;
    }
    static QString password() { return QStringLiteral("restart-pw"); }
    pid_t pid() const {
        QFile f(dir_ + QStringLiteral("/mysqld.pid"));
        return f.open(QIODevice::ReadOnly) ? pid_t(f.readAll().trimmed().toLongLong()) : pid_t(0);
    }
    // SIGKILL, then waits (up to 15 s) until the process is gone.
    void killAndWait() const {
        const pid_t p = pid();
        if (p <= 0) return;
        ::kill(p, SIGKILL);
        for (int i = 0; i < 300 && ::kill(p, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

private:
    QString run(const QString &command) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args{QStringLiteral(ZT_SOURCE_DIR "/scripts/mariadb.sh"), command, dir_};
        if (command == QLatin1String("start")) args << QString::number(port_) << password();
        p.start(QStringLiteral("bash"), args);
        p.waitForFinished(120000);
        return p.exitCode() == 0 ? QString() : QString::fromUtf8(p.readAll());
    }
    QString dir_;
    int port_;
};

}  // namespace zt::test
