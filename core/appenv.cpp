/*
 * Keeps one process-wide AppEnv, created on first use and empty until initAppEnv fills it from the
 * executable's path and the environment. Each XDG variable that is unset or empty falls back to
 * its usual folder under the home directory. The only folder created here is the one
 * ZTREPLICATION_HOME names.
 */
#include "core/appenv.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <unistd.h>

namespace zt {

AppEnv &appEnv() {
    static AppEnv env;
    return env;
}

void initAppEnv(const QString &exePath) {
    AppEnv &e = appEnv();
    QFileInfo fi(exePath);
    e.exePath = fi.absoluteFilePath();
    e.exeDir = fi.absolutePath();
    e.title = fi.completeBaseName();
    const QString home = QDir::homePath();
    QString xdgConfig = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (xdgConfig.isEmpty()) xdgConfig = home + QStringLiteral("/.config");
    e.configDir = xdgConfig + QStringLiteral("/ztreplication");
    e.autostartDir = xdgConfig + QStringLiteral("/autostart");
    e.runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // With no runtime folder the lock goes under /tmp, kept apart per user by the numeric user id,
    // for example /tmp/ztreplication-1000.
    if (e.runtimeDir.isEmpty()) e.runtimeDir = QStringLiteral("/tmp/ztreplication-%1").arg(getuid());
    QString xdgState = qEnvironmentVariable("XDG_STATE_HOME");
    if (xdgState.isEmpty()) xdgState = home + QStringLiteral("/.local/state");
    e.lockFallbackDir = xdgState + QStringLiteral("/ztreplication");
    e.stateDir = e.lockFallbackDir;
    const QString site = qEnvironmentVariable("ZTREPLICATION_HOME");
    if (!site.isEmpty()) {
        QDir().mkpath(site);
        // Stored absolute, so a relative ZTREPLICATION_HOME is resolved once against the start
        // folder and later directory changes do not move it.
        e.siteDirOverride = QDir(site).absolutePath();
    }
    e.headless = qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace zt
