/*
 * Tests the writing of an autostart desktop entry. The entry's path is the given directory plus
 * the entry name and .desktop. A write creates missing directories, returns 0 on success and puts
 * the executable's path quoted in Exec. A second write replaces the file instead of adding another
 * one. When the directory cannot be made, the write returns a nonzero result.
 */
#include "app/autostart.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;

TEST(Autostart, WritesAndOverwritesTheDesktopEntry) {
    QTemporaryDir dir;
    // The values are the autostart directory, the executable, the name and the icon. Neither level
    // of a/autostart exists yet, so the first write has to create both.
    AutostartEntry e{dir.filePath(QStringLiteral("a/autostart")), QStringLiteral("/opt/zt/ztreplication"),
                     QStringLiteral("ztreplication"), QStringLiteral("/home/u/.config/ztreplication/ztreplication.png")};
    const QString path = dir.filePath(QStringLiteral("a/autostart/ztreplication.desktop"));
    EXPECT_EQ(autostartEntryPath(e), path);
    ASSERT_EQ(writeAutostartEntry(e), 0);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()),
              QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\nName=ztreplication\n"
                             "Exec=\"/opt/zt/ztreplication\"\n"
                             "Icon=/home/u/.config/ztreplication/ztreplication.png\n"
                             "Terminal=false\nX-GNOME-Autostart-enabled=true\n"));
    f.close();

    // The new path holds a space, a percent sign, double quotes, a dollar sign and a backslash,
    // one of each kind the Exec value must escape.
    e.exePath = QStringLiteral("/opt/My Apps/100% \"zt\"/$HOME/a\\b");
    ASSERT_EQ(writeAutostartEntry(e), 0);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // After escaping, % becomes %%. A quote and a $ each get two backslashes in front. One
    // backslash becomes four. The space stays as it is inside the surrounding quotes.
    EXPECT_TRUE(f.readAll().contains("Exec=\"/opt/My Apps/100%% \\\\\"zt\\\\\"/\\\\$HOME/a\\\\\\\\b\"\n"));
    // Counting hidden files too, only one file remains, so the second write leaves no extra copy
    // beside the entry.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("a/autostart"))).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(Autostart, ReportsTheFailingStep) {
    QTemporaryDir dir;
    QFile block(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(block.open(QIODevice::WriteOnly));
    block.close();
    // A plain file named file stands where the directory must go, so creating file/autostart
    // cannot succeed.
    AutostartEntry e{dir.filePath(QStringLiteral("file/autostart")), QStringLiteral("/x"), QStringLiteral("x"), {}};
    EXPECT_NE(writeAutostartEntry(e), 0);
}
