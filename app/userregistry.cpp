/*
 * Reads the text registry file anew on every call. scan walks it line by line and tracks the
 * current [key] section. keyExists and readString each hand scan a lambda that ends the walk at
 * the first match. Nothing is cached, so edits to the file show on the next read.
 */
#include "app/userregistry.h"

#include "core/appenv.h"

#include <QFile>
#include <QStringList>

namespace zt {

namespace {

QString normalKey(QString path) {
    path = path.trimmed();
    while (path.startsWith(QLatin1Char('\\'))) path.remove(0, 1);
    while (path.endsWith(QLatin1Char('\\'))) path.chop(1);
    const QLatin1String hive("HKEY_CURRENT_USER\\");
    if (path.startsWith(hive, Qt::CaseInsensitive)) path = path.mid(hive.size());
    // Case folding, after the trim of backslashes, makes "\Software\X\" and "SOFTWARE\x" the same
    // key.
    return path.toCaseFolded();
}

// Calls `visit(key, line)` for each value line; stops when it returns true.
template <class F>
bool scan(const QString &file, F &&visit) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QString key;
    bool inKey = false;
    for (QString line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#'))) continue;
        if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
            key = normalKey(t.mid(1, t.size() - 2));
            inKey = true;
            // The header itself is reported with an empty line, which keyExists matches on. Value
            // lines are never empty, because blank lines were skipped above.
            if (visit(key, QString())) return true;
            continue;
        }
        // Value lines before the first header are ignored. A repeated header selects its key
        // again, so later sections of the same key are searched too.
        if (inKey && visit(key, line)) return true;
    }
    return false;
}

}  // namespace

QString UserRegistry::defaultPath() { return appEnv().configDir + QStringLiteral("/registry"); }

bool UserRegistry::keyExists(const QString &keyPath) const {
    const QString want = normalKey(keyPath);
    return scan(path_, [&](const QString &key, const QString &) { return key == want; });
}

std::optional<QString> UserRegistry::readString(const QString &keyPath, const QString &name) const {
    const QString want = normalKey(keyPath);
    std::optional<QString> found;
    scan(path_, [&](const QString &key, const QString &line) {
        if (key != want || line.isEmpty()) return false;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0 || line.left(eq).trimmed().compare(name, Qt::CaseInsensitive) != 0) return false;
        // The value keeps its spaces and any later '=' as written; the first matching line in file
        // order wins.
        found = line.mid(eq + 1);
        return true;
    });
    return found;
}

}  // namespace zt
