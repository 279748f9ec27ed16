// Test entry: a QApplication on the offscreen platform, then GoogleTest.
#include "core/appenv.h"
#include "core/buildconfig.h"
#include "testenv.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    zt::initAppEnv(QCoreApplication::applicationFilePath());
    zt::appEnv().headless = false;  // keep test output quiet
    // The deployment's TLS, as a client of the test servers has it: their throw-away CA.
    zt::buildConfig().tls = zt::buildConfig().ftpTls = zt::test::testClientTls();
    // The log with times of windows built by tests stays out of the user's folder.
    QTemporaryDir state;
    zt::appEnv().stateDir = state.path();
    zt::appEnv().siteDirOverride.clear();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
