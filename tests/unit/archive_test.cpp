// Sent transfer archives: the date in the name, pruning after 40 days, copying back.
#include "sync/archive.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;

namespace {

// Builds an archive name whose date comes right before the tail, e.g. 31 Jan 2024 gives
// ..._20240131120000.ztz; a different tail replaces the time and extension.
QString stamped(const QDate &d, const char *tail = "120000.ztz") {
    return "DOVOZO_7_1234_5678_opp12009_BUILD14060_" + d.toString("yyyyMMdd") + QString::fromLatin1(tail);
}

// The path is written as content so no file is empty and a copy can be told from an older one by
// size.
void touch(const QString &path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(path.toUtf8());
}

// Hidden files and folders are listed too, sorted by name, so any stray entry shows up in the
// comparisons.
QStringList filesIn(const QString &dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

}  // namespace

TEST(Archive, DateFromName) {
    // The date is the first eight of the 14 digits before .ztz, and it must be a real calendar day
    // with a non-zero year.
    struct Case { const char *name; QDate date; } cases[] = {
        {"DOVOZO_7_1234_5678_opp12009_BUILD14060_20240131235959.ztz", QDate(2024, 1, 31)},
        {"DOVOZO_7_1234_5678_opp12009_BUILD_20240229000000.ztz", QDate(2024, 2, 29)},
        {"20240131235959.ztz", QDate(2024, 1, 31)},           // shortest name that carries a date
        {"0240131235959.ztz", QDate()},                       // one character short
        {"DOVOZO_7_20230229000000.ztz", QDate()},             // no such day
        {"DOVOZO_7_20241301000000.ztz", QDate()},             // no such month
        {"DOVOZO_7_00000101000000.ztz", QDate()},             // year 0
        {"DOVOZO_7_2024+131000000.ztz", QDate()},             // not digits
        {"notes.txt", QDate()},
        {"", QDate()},
    };
    for (const auto &c : cases) EXPECT_EQ(archiveNameDate(QString::fromLatin1(c.name)), c.date) << c.name;
}

TEST(Archive, ArchivingCopiesAndPrunesAfterFortyDays) {
    QTemporaryDir work, arch;
    const QDate today = QDate::currentDate();
    const QString a = arch.path() + "/", w = work.path() + "/";
    const QString d41 = stamped(today.addDays(-41)), d40 = stamped(today.addDays(-40)),
                  old = stamped(today.addDays(-400)), future = stamped(today.addDays(3));
    // Names without a valid date are kept whatever their age.
    for (const QString &n : {d41, d40, old, future, QString("notes.txt"), QString("DOVOZO_7_20230229000000.ztz")})
        touch(a + n);
    QDir(a).mkdir(stamped(today.addDays(-100), "000000.dir"));   // a folder is never removed
    const QString sent = stamped(today);
    touch(w + sent);
    // Cut to one byte below, so the size check at the end shows that the archive copy was
    // replaced.
    touch(a + sent);   // an older copy under the same name is overwritten
    QFile::resize(a + sent, 1);

    QStringList log;
    archiveSentFile(w + sent, a, today, [&log](const QString &l) { log << l; });
    EXPECT_EQ(log, QStringList{QString::fromUtf8("Ažuriranje/sređivanje arhive ...")});
    // The 41-day and 400-day files are pruned while the 40-day one stays, so only archives older
    // than 40 days go; future-dated, undated and folder entries stay.
    QStringList expected = {d40, future, sent, QString("notes.txt"), QString("DOVOZO_7_20230229000000.ztz"),
                            stamped(today.addDays(-100), "000000.dir")};
    expected.sort();
    EXPECT_EQ(filesIn(a), expected);
    EXPECT_EQ(QFileInfo(a + sent).size(), QFileInfo(w + sent).size());
    EXPECT_TRUE(QFile::exists(w + sent));  // the caller deletes it
}

TEST(Archive, CopyBackFromChosenDay) {
    QTemporaryDir work, arch;
    const QDate today = QDate::currentDate();
    const QString a = arch.path() + "/", w = work.path() + "/";
    const QString yesterday = stamped(today.addDays(-1)), now = stamped(today), later = stamped(today.addDays(1));
    for (const QString &n : {yesterday, now, later, QString("notes.txt")}) touch(a + n);
    touch(w + now);
    QFile::resize(w + now, 0);

    // Copies the archives dated on or after the chosen day: from today that is today's and
    // tomorrow's, 2 files.
    EXPECT_EQ(copyArchivesSince(a, w, today), 2);
    QStringList expected = {now, later};
    expected.sort();
    EXPECT_EQ(filesIn(w), expected);
    EXPECT_GT(QFileInfo(w + now).size(), 0);   // overwritten with the archived copy

    // One day earlier adds yesterday's archive, 3 in all, so the files copied before are counted
    // again.
    EXPECT_EQ(copyArchivesSince(a, w, today.addDays(-1)), 3);
    EXPECT_FALSE(QFile::exists(w + "notes.txt"));   // no date: never sent again
}
