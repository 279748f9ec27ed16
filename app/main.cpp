// Program entry: one instance per login session, then the window and its loop.
#include "app/appenv.h"
#include "app/buildconfig.h"
#include "app/guard.h"
#include "app/secret.h"
#include "app/mainunit.h"
#include "app/nocore.h"
#include "app/single_instance.h"

#include <QApplication>
#include <QFileInfo>
#include <cstdlib>
#include <unistd.h>

namespace zt { void installMessageBoxPrompter(); }

int main(int argc, char **argv) {
    zt::disableCoreDumps();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const QString exePath = n > 0 ? QString::fromLocal8Bit(exe, int(n)) : QString::fromLocal8Bit(argv[0]);
    zt::initAppEnv(exePath);
    const QString lockFolder = zt::privateLockFolder(zt::appEnv().runtimeDir, zt::appEnv().lockFallbackDir);
    zt::SingleInstance instance(lockFolder);
    if (!instance.acquired()) {
        // Another instance runs: it shows its window (it may have none in a tray),
        // and this start ends silently.
        zt::SingleInstance::askRunningToShow(lockFolder);
        return 0;
    }

    if (zt::appEnv().headless && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setApplicationName(zt::appEnv().title);
    app.setQuitOnLastWindowClosed(false);
    zt::buildConfig() = zt::BuildConfig::load(zt::appEnv().exeDir + QStringLiteral("/ztreplication.conf"));
    zt::installMessageBoxPrompter();

    int status = 0;
    {
        TZTReplicationForm form;
        instance.listenForShowRequests([&form] { zt::guarded([&form] { form.myshowwindow(); }); });
        form.show();
        form.mystartlistener();
        status = app.exec();
    }
    // The default local database password leaves memory with the window.
    zt::wipeSecret(zt::buildConfig().dbPassword);
    return status;
}
