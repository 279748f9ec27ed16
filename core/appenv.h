// Where the program finds its files. Filled from the running executable and the
// XDG folders at start; tests point every path at a temporary folder instead.
#pragma once

#include <QString>

namespace zt {

struct AppEnv {
    QString exePath;       // full path of the running executable
    QString exeDir;        // its folder, no trailing slash (settings.ini, ztreplication.conf)
    QString title;         // executable name without extension
    QString configDir;     // per-user configuration folder of ours (key file, registry values)
    QString autostartDir;  // XDG autostart folder
    QString runtimeDir;    // per-login-session folder (single-instance lock), when private to us
    QString lockFallbackDir;  // under the user's home: the lock's folder when runtimeDir is not usable
    QString stateDir;      // the user's state folder of ours (the log with times)
    // ZTREPLICATION_HOME: the folder that stands in for the executable's folder
    // (settings.ini, ztreplication.conf, the work folders) when the program is
    // installed where users cannot write, such as /usr/lib.
    QString siteDirOverride;
    bool headless = false; // no display: offscreen platform, log lines copied to stderr

    // The folder of settings.ini, ztreplication.conf, lastcycle.ini and the work and
    // archive folders: the executable's, unless ZTREPLICATION_HOME names another.
    QString siteDir() const { return siteDirOverride.isEmpty() ? exeDir : siteDirOverride; }
};

AppEnv &appEnv();
// Fills appEnv() from the running program and the environment.
void initAppEnv(const QString &exePath);

}  // namespace zt
