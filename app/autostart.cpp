/*
 * Builds and writes a desktop entry that starts the program on login. autostartEntryText assembles
 * the keys, quoting the executable with execArgument and escaping the other values with
 * stringValue. writeAutostartEntry creates the folder, then writes that text as UTF-8 to the path
 * from autostartEntryPath through a QSaveFile, so an existing entry is replaced only when commit
 * succeeds.
 */
#include "app/autostart.h"

#include <QDir>
#include <QSaveFile>

namespace zt {

namespace {

// Desktop entry rules: inside double quotes '"', '`', '$' and '\' take a
// backslash; '%' is written "%%"; then the string escape doubles every backslash.
QString execArgument(const QString &path) {
    QString quoted;
    for (QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // This runs after the loop and the '%' step, so the backslashes the loop added are doubled
    // too: a\b becomes a\\b after the loop and a\\\\b here.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Plain string values: no line breaks, backslash escaped.
QString stringValue(QString s) {
    s.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    s.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    s.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    s.replace(QLatin1Char('\t'), QStringLiteral("\\t"));
    return s;
}

}  // namespace

QString autostartEntryText(const AutostartEntry &e) {
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\n");
    text += QStringLiteral("Name=") + stringValue(e.title) + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + execArgument(e.exePath) + QLatin1Char('\n');
    if (!e.iconPath.isEmpty()) text += QStringLiteral("Icon=") + stringValue(e.iconPath) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    return text;
}

QString autostartEntryPath(const AutostartEntry &e) {
    return e.dir + QLatin1Char('/') + e.title + QStringLiteral(".desktop");
}

int writeAutostartEntry(const AutostartEntry &e) {
    if (!QDir().mkpath(e.dir)) return -1;
    QSaveFile out(autostartEntryPath(e));
    if (!out.open(QIODevice::WriteOnly)) return int(out.error());
    const QByteArray bytes = autostartEntryText(e).toUtf8();
    // On a short write the save is cancelled, so the target keeps its former content. WriteError
    // stands in when the device reports no error of its own.
    if (out.write(bytes) != bytes.size()) {
        const int err = int(out.error());
        out.cancelWriting();
        return err ? err : int(QFileDevice::WriteError);
    }
    if (!out.commit()) return int(out.error());
    return 0;
}

}  // namespace zt
