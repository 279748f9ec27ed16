// Two real processes: the second start ends at once, silently, with status 0.
#include "app/single_instance.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// The first object is kept alive for the whole test, so the temporary on the same folder must
// fail, while a temporary on a second folder succeeds on its own; each temporary releases its lock
// at the end of its own statement.
TEST(SingleInstance, LockIsExclusivePerRuntimeFolder) {
    QTemporaryDir a, b;
    zt::SingleInstance first(a.path());
    ASSERT_TRUE(first.acquired());
    EXPECT_FALSE(zt::SingleInstance(a.path()).acquired());
    EXPECT_TRUE(zt::SingleInstance(b.path()).acquired());  // another login session
}

// Both runs of the real binary share one runtime folder, so the second start finds the first one's
// lock.
TEST(SingleInstance, SecondProgramEndsSilently) {
    QTemporaryDir runtime, home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Pointing the runtime and config folders at fresh temporary folders keeps the test's lock and
    // settings apart from any real session on the machine.
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("XDG_CONFIG_HOME", home.path());
    // The offscreen platform, with both display variables removed, makes the program headless,
    // which is why its log goes to stderr and no tray may be mentioned.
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
    // Up to 100 reads of up to 100 ms each give the first process about ten seconds, and the loop
    // stops as soon as the start line has appeared.
    for (int i = 0; i < 100 && !err.contains("replikator"); ++i) {
        first.waitForReadyRead(100);
        err += first.readAllStandardError();
    }
    ASSERT_TRUE(err.contains("Tarvonik OnLine/OffLine replikator v1.0a")) << err.constData();
    // nothing about a tray on a platform that has none
    EXPECT_FALSE(err.contains("systemTray")) << err.constData();
    // the running program listens beside its lock for a second start's show request
    // (from the end of its start-up: the window logs its first lines before that)
    bool shown = false;
    // Polls for about ten seconds; the assignment inside the condition keeps the last answer, so
    // shown is true only once a show request was accepted.
    for (int i = 0; i < 100 && !(shown = zt::SingleInstance::askRunningToShow(runtime.path())); ++i)
        QThread::msleep(100);
    EXPECT_TRUE(shown);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(exe, {});
    // The second start must end by itself within ten seconds; a hang here means it did not notice
    // the running instance.
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().isEmpty());
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());
    // The first process still running shows the second start neither replaced nor stopped it.
    EXPECT_EQ(first.state(), QProcess::Running);

    // Killing the first process keeps it from outliving the test and its temporary folders.
    first.kill();
    first.waitForFinished(5000);
}

// Each case prepares the preferred folder differently and states whether privateLockFolder must
// keep it or switch to the fallback under the temporary home; whatever is chosen must be a real
// directory owned by this user with mode 0700 that can hold the lock.
TEST(SingleInstance, LockFolderIsPrivateToThisUserOrUnderHome) {
    QTemporaryDir root;
    const QString fallback = root.path() + QStringLiteral("/home/.local/state/ztreplication");
    struct Case {
        const char *name;
        std::function<QString(const QString &)> make;  // prepares the preferred folder, returns its path
        bool preferredUsed;
    } cases[] = {
        {"missing: created 0700", [](const QString &p) { return p; }, true},
        {"ours and 0700", [](const QString &p) { QDir().mkpath(p); QFile::setPermissions(p, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner); return p; }, true},
        {"open to others", [](const QString &p) { QDir().mkpath(p); ::chmod(QFile::encodeName(p).constData(), 0777); return p; }, false},
        {"group may enter", [](const QString &p) { QDir().mkpath(p); ::chmod(QFile::encodeName(p).constData(), 0750); return p; }, false},
        {"a link to a private folder", [](const QString &p) { QDir().mkpath(p + "-target"); ::chmod(QFile::encodeName(p + "-target").constData(), 0700); QFile::link(p + "-target", p); return p; }, false},
        {"a file", [](const QString &p) { QFile f(p); f.open(QIODevice::WriteOnly); return p; }, false},
        {"another user's", [](const QString &p) {
             QDir().mkpath(p);
             ::chmod(QFile::encodeName(p).constData(), 0700);
             // Only root can hand the folder to another uid, so the preferred folder is rejected
             // only then; without root it stays ours and 0700, which is why preferredUsed is
             // getuid() != 0.
             if (::getuid() == 0) { int rc = ::chown(QFile::encodeName(p).constData(), 65534, 65534); (void)rc; }
             return p; }, ::getuid() != 0},
        {"no runtime folder at all", [](const QString &) { return QString(); }, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own folder, so no case sees another's leftovers.
        const QString preferred = c.make(root.path() + QStringLiteral("/run%1").arg(++n));
        const QString chosen = zt::privateLockFolder(preferred, fallback);
        EXPECT_EQ(chosen, c.preferredUsed ? preferred : fallback);
        struct stat st {};
        // lstat rather than stat, so a chosen path that is a symbolic link fails the directory
        // check instead of being followed.
        ASSERT_EQ(::lstat(QFile::encodeName(chosen).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(zt::SingleInstance(chosen).acquired());
    }
    // the folder under home is tightened when it was left open
    ::chmod(QFile::encodeName(fallback).constData(), 0755);
    // With no preferred folder the fallback is used, and its mode, loosened to 0755 just before,
    // must be private again afterwards.
    EXPECT_EQ(zt::privateLockFolder(QString(), fallback), fallback);
    EXPECT_TRUE(zt::isPrivateFolder(fallback));
}
