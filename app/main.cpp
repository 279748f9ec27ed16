// Program entry: one instance per login session, then the window and its loop.
#include "app/appenv.h"
#include "app/buildconfig.h"
#include "app/mainunit.h"
#include "app/single_instance.h"

#include <QApplication>
#include <QFileInfo>
#include <cstdlib>
#include <unistd.h>

namespace zt { void installMessageBoxPrompter(); }

int main(int argc, char **argv) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const QString exePath = n > 0 ? QString::fromLocal8Bit(exe, int(n)) : QString::fromLocal8Bit(argv[0]);
    zt::initAppEnv(exePath);
    zt::SingleInstance instance(zt::appEnv().runtimeDir);
    if (!instance.acquired()) return 0;  // another instance runs: end silently

    if (zt::appEnv().headless && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setApplicationName(zt::appEnv().title);
    app.setQuitOnLastWindowClosed(false);
    zt::buildConfig() = zt::BuildConfig::load(zt::appEnv().exeDir + QStringLiteral("/ztreplication.conf"));
    zt::installMessageBoxPrompter();

    TZTReplicationForm form;
    form.show();
    form.mystartlistener();
    return app.exec();
}
