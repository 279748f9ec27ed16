// The two-site harness (scripts/lib/sites.sh) as the end-to-end tests call it: its
// ports beside the test servers' (BASE+100 .. BASE+139), the programs of this build.
#pragma once

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

namespace zt::test {

struct HarnessRun {
    int code = -1;
    QString output;   // standard output and error together, for failure messages
};

// Runs `program args` with `env`, `input` on its standard input; gives up after 5 minutes.
inline HarnessRun runProcess(const QStringList &command, const QProcessEnvironment &env,
                             const QByteArray &input = {}) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(command.first(), command.mid(1));
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(300000)) {
        p.kill();
        p.waitForFinished();
    }
    return HarnessRun{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

// One call of the harness with `extra` variables set, under `wrapper` (a command the
// harness runs under, e.g. faketime) when given.
inline HarnessRun runSites(const QStringList &args, const QMap<QString, QString> &extra,
                           const QByteArray &input = {}, const QStringList &wrapper = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const int base = env.value(QStringLiteral("ZT_TEST_PORT_BASE"), QStringLiteral("24000")).toInt() + 100;
    env.insert(QStringLiteral("ZT_SITES_PORT_BASE"), QString::number(base));
    env.insert(QStringLiteral("ZT_SITES_BIN"), QStringLiteral(ZT_BINARY_DIR));
    for (auto it = extra.begin(); it != extra.end(); ++it) env.insert(it.key(), it.value());
    return runProcess(wrapper + QStringList{QStringLiteral("bash"), QStringLiteral(ZT_SOURCE_DIR "/scripts/lib/sites.sh")} + args,
                      env, input);
}

// The variables of ROOT/sites.env ("export NAME='value'" lines).
inline QMap<QString, QString> readSitesEnv(const QString &path) {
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

}  // namespace zt::test
