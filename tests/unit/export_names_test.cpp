// Names of change files and transfer archives, the outfile literal and the zip writer.
#include "sync/export.h"
#include "sync/stamps.h"
#include "sync/folders.h"
#include "sync/transferzip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include "zipentries.h"
#include <zip.h>

using namespace zt;

TEST(ExportNames, ChangeFileAndArchiveNames) {
    const QString stamp = exportStamp(QDateTime(QDate(2024, 1, 31), QTime(23, 59, 59)));
    EXPECT_EQ(stamp, "20240131235959");
    EXPECT_EQ(exportStamp(QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7))), "20250304050607");

    struct Case {
        ExportNameParts parts;
        QString table, changeFile, archive;
    } cases[] = {
        {{"7", "1234", "5678", "opp12009", "14060"}, "artikli",
         "rep___7_1234_5678_opp12009_BUILD14060_20240131235959$$artikli.txt",
         "DOVOZO_7_1234_5678_opp12009_BUILD14060_20240131235959.ztz"},
        // no build row: "_BUILD_" followed directly by the stamp
        {{"7", "1234", "5678", "opp12009", ""}, "Kupci",
         "rep___7_1234_5678_opp12009_BUILD_20240131235959$$Kupci.txt",
         "DOVOZO_7_1234_5678_opp12009_BUILD_20240131235959.ztz"},
        // separators in a value never make a folder
        {{"7", "1", "2", "../x\\y", "1"}, "a/b",
         "rep___7_1_2_.._x_y_BUILD1_20240131235959$$a_b.txt", "DOVOZO_7_1_2_.._x_y_BUILD1_20240131235959.ztz"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(changeFileName(c.parts, stamp, c.table), c.changeFile);
        EXPECT_EQ(transferArchiveName(c.parts, stamp), c.archive);
    }
}

TEST(ExportNames, OutgoingChangeFilesAreNeverTakenForReceivedOnes) {
    const ExportNameParts p{"7", "1234", "5678", "opp12009", "14060"};
    const QString out = outgoingChangeFileName(p, "20240131235959", "artikli");
    EXPECT_EQ(out, "izvoz___7_1234_5678_opp12009_BUILD14060_20240131235959$$artikli.txt");
    EXPECT_EQ(packedNameOf(out), changeFileName(p, "20240131235959", "artikli"));
    EXPECT_EQ(packedNameOf(changeFileName(p, "20240131235959", "artikli")), QString());
    // the receiving step's mask (apply::receivedFileMask) takes only the packed form
    EXPECT_FALSE(maskMatches("rep___7_1234_5678_opp12009_*.txt", out));
    EXPECT_TRUE(maskMatches("rep___7_1234_5678_opp12009_*.txt", packedNameOf(out)));
}

// A stamp is the clock's reading, unless the clock reads no later than a stamp
// already used: then one second after the latest, counted on the calendar.
TEST(ExportStamps, NeverGoBackWhateverTheClockDoes) {
    const struct {
        const char *now;
        QStringList used;
        const char *next;
    } cases[] = {
        {"20240131235959", {}, "20240131235959"},
        {"20240131235959", {"20240131235958"}, "20240131235959"},
        {"20240131235959", {"20240131235959"}, "20240201000000"},                   // same second
        {"20240131225959", {"20240131235959", "20240101000000"}, "20240201000000"},  // an hour back
        {"20241231235959", {"20241231235959"}, "20250101000000"},
        {"20240228100000", {"20240228235959"}, "20240229000000"},  // leap day
        {"20241027025959", {"20241027025959"}, "20241027030000"},  // no zone: fall-back's hour counts once
        {"20240101000000", {"garbage", "2024010100000x", ""}, "20240101000000"},
    };
    for (const auto &c : cases) EXPECT_EQ(nextStamp(c.now, c.used), c.next) << c.now;

    EXPECT_EQ(stampOfName("rep___7_1_2_opp_BUILD14060_20240131235959$$art.txt"), "20240131235959");
    EXPECT_EQ(stampOfName("DOVOZO_7_1_2_opp_BUILD_20240131235959.ztz"), "20240131235959");
    EXPECT_EQ(stampOfName("izvoz___7_1_2_opp_BUILD1_20240131235959$$a$$b.txt"), "20240131235959");
    for (const char *none : {"DOVOZO_7_20240131235959.zip", "rep20240131235959$$a.txt", "x_2024013123595$$a.txt",
                             "x_2024013123595a.ztz", "$$a.txt"})
        EXPECT_EQ(stampOfName(none), QString()) << none;
}

TEST(ExportNames, OutfileLiteralUsesForwardSlashesInDoubleQuotes) {
    EXPECT_EQ(outfileLiteral("/tmp/rep___7$$a.txt"), "\"/tmp/rep___7$$a.txt\"");
    EXPECT_EQ(outfileLiteral("C:\\zt\\ztrep\\a.txt"), "\"C:/zt/ztrep/a.txt\"");
    EXPECT_EQ(outfileLiteral("/w/a\"b.txt"), "\"/w/a\\\"b.txt\"");
}

namespace {
void write(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
}  // namespace

TEST(TransferZip, BareNamesLevelNineAndAddOrReplace) {
    QTemporaryDir dir;
    const QString d = dir.path() + "/";
    QDir().mkpath(d + "sub");
    write(d + "sub/a.txt", "first a\n");
    write(d + "b.txt", "");
    const QString archive = d + "DOVOZO_1.ztz";
    ASSERT_EQ(packFiles(archive, {d + "sub/a.txt", d + "b.txt"}), 2);
    auto e = test::zipEntries(archive);
    EXPECT_EQ(e.keys(), QStringList({"a.txt", "b.txt"}));
    EXPECT_EQ(e["a.txt"].data, "first a\n");
    EXPECT_EQ(e["a.txt"].method, ZIP_CM_DEFLATE);

    // the same name again: a.txt replaced, b.txt kept, c.txt added
    write(d + "a.txt", "second a\n");
    write(d + "c.txt", "c\n");
    ASSERT_EQ(packFiles(archive, {d + "a.txt", d + "c.txt"}), 2);
    e = test::zipEntries(archive);
    EXPECT_EQ(e.keys(), QStringList({"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(e["a.txt"].data, "second a\n");

    // a missing file packs nothing and leaves the archive as it was
    EXPECT_EQ(packFiles(archive, {d + "c.txt", d + "missing.txt"}), 0);
    EXPECT_EQ(test::zipEntries(archive).keys(), QStringList({"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(packFiles(d + "none.ztz", {}), 0);
    EXPECT_FALSE(QFile::exists(d + "none.ztz"));
}

TEST(TransferZip, BuiltOutsideTheUploadMaskAndLeftoversGo) {
    QTemporaryDir dir;
    const QString d = dir.path() + "/";
    write(d + "a.txt", "a\n");
    const QString archive = d + "DOVOZO_1_20260101000000.ztz";
    // what packings killed half way left: ours, and libzip's own of an earlier version
    const QString ours = unfinishedArchivePath(d + "DOVOZO_1_20251231235959.ztz");
    write(ours, "half");
    write(archive + ".Ab3dE9", "half");
    EXPECT_FALSE(maskMatches("DOVOZO_*.ztz*", QFileInfo(ours).fileName()));
    ASSERT_EQ(packFiles(archive, {d + "a.txt"}), 1);
    EXPECT_EQ(QDir(d).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              QStringList({"DOVOZO_1_20260101000000.ztz", "a.txt"}));
}
