// The log with times: bounded by rotation, read back from a time on, TIME forms.
#include "app/logfile.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;

// Two LogFile objects share one path and take turns appending. Each must cope with the file the
// other has just rotated away. The limits are 4096 bytes per file and 3 files.
TEST(LogFile, RotationKeepsAFewBoundedFilesAndLosesNoRecentLine) {
    QTemporaryDir dir;
    const QString path = dir.filePath("state/ztreplication.log");  // the folder is made
    const qint64 maxBytes = 4096;
    // Two writers in turn, as the window and a command line: each finds the file the
    // other rotated away.
    LogFile log(path, maxBytes, 3), other(path, maxBytes, 3);
    const QDateTime t0(QDate(2026, 12, 1), QTime(0, 0));
    const int lines = 2000;  // ~80 KiB: many rotations
    for (int i = 0; i < lines; ++i)
        (i % 2 ? other : log).append(QStringLiteral("red %1 čćžšđ").arg(i, 5, 10, QLatin1Char('0')), t0.addSecs(i));

    const QStringList files = log.files();
    // Three files, with the live file last.
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files.last(), path);
    for (const QString &f : files) EXPECT_LE(QFileInfo(f).size(), maxBytes) << f.toStdString();
    // No fourth file is left beside them.
    EXPECT_FALSE(QFileInfo::exists(path + ".3"));
    // Neither the group nor others may read the log.
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

    // what is kept is the newest lines, in order, none missing between them
    const QStringList all = readLog(files, {});
    ASSERT_GT(all.size(), 100);
    EXPECT_TRUE(all.last().endsWith(QStringLiteral("red 01999 čćžšđ")));
    // A line reads "date time red NNNNN ...", so the fourth space-separated field is the number of
    // the oldest kept line. Every later line must be that number plus its index, stamped that many
    // seconds after t0.
    const int first = all.first().section(' ', 3, 3).toInt();
    for (int i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], t0.addSecs(first + i).toString("yyyy-MM-dd HH:mm:ss") +
                              QStringLiteral(" red %1 čćžšđ").arg(first + i, 5, 10, QLatin1Char('0')));
}

// A text of two lines is logged as two lines with the same stamp. The start time counts as
// "since", so the 10:00 entry is kept. All three appends give 4 lines, and a missing file gives
// none.
TEST(LogFile, SinceKeepsLaterLinesAndMultiLineTextsWhole) {
    QTemporaryDir dir;
    LogFile log(dir.filePath("z.log"));
    const QDateTime t0(QDate(2026, 12, 1), QTime(9, 0));
    log.append("prvi", t0);
    log.append("drugi\nnastavak", t0.addSecs(3600));
    log.append("treći", t0.addSecs(7200));
    const QStringList got = readLog(log.files(), t0.addSecs(3600));
    EXPECT_EQ(got, QStringList({"2026-12-01 10:00:00 drugi", "2026-12-01 10:00:00 nastavak",
                                "2026-12-01 11:00:00 treći"}));
    EXPECT_EQ(readLog(log.files(), {}).size(), 4);
    EXPECT_TRUE(readLog({dir.filePath("none.log")}, {}).isEmpty());
}

// Accepted forms are a date, a date with time, the ISO T form and a time alone (meaning today).
// Relative forms in s, m, h or d count back from now, so 90m at 15:30 is 14:00 the same day. A
// word, an impossible month, a negative amount and empty text are refused.
TEST(LogFile, SinceForms) {
    const QDateTime now(QDate(2026, 12, 15), QTime(15, 30, 0));
    const struct {
        const char *text;
        QDateTime want;  // invalid: refused
    } cases[] = {
        {"2026-12-14", QDateTime(QDate(2026, 12, 14), QTime(0, 0))},
        {"2026-12-14 08:05", QDateTime(QDate(2026, 12, 14), QTime(8, 5))},
        {"2026-12-14T08:05:09", QDateTime(QDate(2026, 12, 14), QTime(8, 5, 9))},
        {"08:00", QDateTime(QDate(2026, 12, 15), QTime(8, 0))},
        {"90m", now.addSecs(-5400)},
        {"12h", now.addSecs(-12 * 3600)},
        {"2d", now.addDays(-2)},
        {"30s", now.addSecs(-30)},
        {"yesterday", {}},
        {"2026-13-01", {}},
        {"-5m", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parseSince(c.text, now);
        EXPECT_EQ(got.has_value(), c.want.isValid());
        if (got) {
            EXPECT_EQ(*got, c.want);
        }
    }
}
