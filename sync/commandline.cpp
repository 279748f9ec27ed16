#include "sync/commandline.h"

#include <QFile>

namespace zt {

namespace {
QString &commandLineOverride() {
    static QString text;
    return text;
}
}  // namespace

QString TCommandline::getparameter(QChar N) const {
    const QString key = QStringLiteral("-") + N;
    const int at = fs.indexOf(key);
    if (at < 0) return QString();
    const int from = at + key.size();
    int to = fs.indexOf(QLatin1Char(' '), from);
    if (to < 0) to = fs.size();
    return fs.mid(from, to - from);
}

QString processCommandLine() {
    if (!commandLineOverride().isNull()) return commandLineOverride();
    // argv exactly as started, NUL after each argument; read before or after Qt
    // has looked at its own options alike.
    QFile f(QStringLiteral("/proc/self/cmdline"));
    if (!f.open(QIODevice::ReadOnly)) return QString();
    QByteArray raw = f.readAll();
    if (raw.endsWith('\0')) raw.chop(1);
    raw.replace('\0', ' ');
    return QString::fromLocal8Bit(raw);
}

void setProcessCommandLine(const QString &commandLine) { commandLineOverride() = commandLine; }

}  // namespace zt
