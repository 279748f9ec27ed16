// Two real processes: the second start ends at once, silently, with status 0.
#include "app/single_instance.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

TEST(SingleInstance, LockIsExclusivePerRuntimeFolder) {
    QTemporaryDir a, b;
    zt::SingleInstance first(a.path());
    ASSERT_TRUE(first.acquired());
    EXPECT_FALSE(zt::SingleInstance(a.path()).acquired());
    EXPECT_TRUE(zt::SingleInstance(b.path()).acquired());  // another login session
}

TEST(SingleInstance, SecondProgramEndsSilently) {
    QTemporaryDir runtime, home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("XDG_CONFIG_HOME", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    const QString exe = QStringLiteral(ZT_BINARY_DIR "/ztreplication");

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(exe, {});
    ASSERT_TRUE(first.waitForStarted());
    // headless, the first instance copies its log to stderr: wait for its start lines
    QByteArray err;
    for (int i = 0; i < 100 && !err.contains("replikator"); ++i) {
        first.waitForReadyRead(100);
        err += first.readAllStandardError();
    }
    ASSERT_TRUE(err.contains("Tarvonik OnLine/OffLine replikator v1.0a")) << err.constData();

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(exe, {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().isEmpty());
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());
    EXPECT_EQ(first.state(), QProcess::Running);

    first.kill();
    first.waitForFinished(5000);
}
