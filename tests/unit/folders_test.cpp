// Command-line option, work/archive folders, the write check, listing by mask and
// reading files as text.
#include "core/guard.h"
#include "sync/commandline.h"
#include "sync/folders.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;

namespace {

// A failed ASSERT here only returns from this helper; the calling test keeps running.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// Restores the real command line after a test that set its own.
struct CommandLineGuard {
    // Guards can follow one another in a test: the inner block's guard is destroyed before the
    // next one sets a new line.
    explicit CommandLineGuard(const QString &text) { setProcessCommandLine(text); }
    ~CommandLineGuard() { setProcessCommandLine(QString()); }
};

}  // namespace

// The value is the text right after "-<letter>" up to whitespace. A space after the letter gives
// "", and letter case matters. The first "-l" anywhere counts, even inside "my-lib", which yields
// "ib/ztreplication".
TEST(CommandLine, GetParameter) {
    struct Case { const char *line; char letter; const char *value; } cases[] = {
        {"/opt/zt/ztreplication -l1", 'l', "1"},
        {"/opt/zt/ztreplication -l 1", 'l', ""},
        {"/opt/zt/ztreplication -l0", 'l', "0"},
        {"/opt/zt/ztreplication", 'l', ""},
        {"/opt/zt/ztreplication -l", 'l', ""},
        {"/opt/zt/ztreplication -lfoo bar", 'l', "foo"},
        {"/opt/zt/ztreplication -l1 -x2", 'x', "2"},
        {"/opt/zt/ztreplication -L1", 'l', ""},       // case matters
        {"/opt/zt/ztreplication -L1", 'L', "1"},
        {"/opt/my-lib/ztreplication -l1", 'l', "ib/ztreplication"},  // first occurrence wins
    };
    for (const auto &c : cases)
        EXPECT_EQ(TCommandline(QString::fromUtf8(c.line)).getparameter(QLatin1Char(c.letter)),
                  QString::fromUtf8(c.value))
            << c.line;
}

// With no override, the process's own command line is read; it names the test binary and contains
// no NUL separators.
TEST(CommandLine, ProcessCommandLineStartsWithTheProgram) {
    const QString line = processCommandLine();
    EXPECT_TRUE(line.contains(QStringLiteral("unit_tests"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QChar(0)));
}

// Only a "-l" whose value is exactly "1" picks the temp form. For "/opt/x-ly/..." the first "-l"
// is inside the path and its value is "y/ztreplication", so the normal form is kept.
TEST(Folders, NormalAndTmpForms) {
    QTemporaryDir exe, tmp;
    const QString tmpRoot = tmp.path() + "/";
    struct Case { const char *line; bool tmpForm; } cases[] = {
        {"/opt/zt/ztreplication", false},
        {"/opt/zt/ztreplication -l1", true},
        {"/opt/zt/ztreplication -l 1", false},
        {"/opt/zt/ztreplication -l0", false},
        {"/opt/x-ly/ztreplication -l1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Each case starts from empty folders, so the existence checks reflect only this case's
        // calls. The tmp root is recreated because the temp form uses it directly.
        QDir(exe.path()).removeRecursively();
        QDir(tmp.path()).removeRecursively();
        QDir().mkpath(tmp.path());
        const QString line = QString::fromUtf8(c.line);
        const QString work = workFolderFor(exe.path(), line, tmpRoot);
        // folderModeFlag() reports the form chosen by the most recent folder call.
        EXPECT_EQ(folderModeFlag(), c.tmpForm);
        const QString arch = archiveFolderFor(exe.path(), line, tmpRoot);
        EXPECT_EQ(folderModeFlag(), c.tmpForm);
        // The executable's folders are there in either form.
        EXPECT_TRUE(QDir(exe.path() + "/ztrep").exists());
        EXPECT_TRUE(QDir(exe.path() + "/arch").exists());
        // In the temp form the work folder is the temp root itself, and the archive is "arch/"
        // beneath it.
        EXPECT_EQ(work, c.tmpForm ? tmpRoot : exe.path() + "/ztrep/");
        EXPECT_EQ(arch, c.tmpForm ? tmpRoot + "arch/" : exe.path() + "/arch/");
        EXPECT_TRUE(QDir(arch).exists());
        // The quarantine sits beside the archive folder in either form.
        const QString quarantine = quarantineFolderFor(arch);
        EXPECT_EQ(quarantine, c.tmpForm ? tmpRoot + "karantin/" : exe.path() + "/karantin/");
        EXPECT_TRUE(QDir(quarantine).exists());
    }
}

// TempAppEnv puts the executable folder at env.path() + "/bin". The temp form of the live program
// uses "/tmp/".
TEST(Folders, RunningProgramUsesExeDirAndSlashTmp) {
    test::TempAppEnv env;
    {
        CommandLineGuard cl(QStringLiteral("/opt/zt/ztreplication"));
        EXPECT_EQ(workFolder(), env.path() + "/bin/ztrep/");
        EXPECT_EQ(archiveFolder(), env.path() + "/bin/arch/");
    }
    CommandLineGuard cl(QStringLiteral("/opt/zt/ztreplication -l1"));
    EXPECT_EQ(workFolder(), QStringLiteral("/tmp/"));
    EXPECT_TRUE(folderModeFlag());
}

// checkFolders writes and removes ztreptest.txt, first in the work folder and then in the archive
// folder. It stops at the first failure and logs a single line.
TEST(Folders, CheckNeedsBothFoldersWritableWorkFirst) {
    test::TempAppEnv env;
    CommandLineGuard cl(QStringLiteral("/opt/zt/ztreplication"));
    const QString work = workFolder(), arch = archiveFolder();
    QStringList log;
    auto logger = [&log](const QString &l) { log << l; };

    // A writable leftover test file is replaced and nothing stays behind.
    writeFile(work + "ztreptest.txt", "old");
    EXPECT_TRUE(checkFolders(logger));
    EXPECT_TRUE(log.isEmpty());
    EXPECT_FALSE(QFile::exists(work + "ztreptest.txt"));
    EXPECT_FALSE(QFile::exists(arch + "ztreptest.txt"));

    // Read-only in both: only the work folder is reported.
    for (const QString &f : {work, arch}) {
        // A read-only leftover cannot be replaced, so both folders now fail the write check.
        writeFile(f + "ztreptest.txt", "test");
        QFile::setPermissions(f + "ztreptest.txt", QFileDevice::ReadOwner | QFileDevice::ReadGroup);
    }
    EXPECT_FALSE(checkFolders(logger));
    ASSERT_EQ(log.size(), 1);
    // Only the work folder's message appears, because the check stops before reaching the archive
    // folder.
    EXPECT_EQ(log[0], "Nemoguć upis/brisanje u folderu " + work +
                          ". Proverite ovlašćenja i/ili postavke antivirusa!");

    // Work folder fine again: the archive folder's message.
    QFile::setPermissions(work + "ztreptest.txt", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    log.clear();
    EXPECT_FALSE(checkFolders(logger));
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].contains(arch));
    EXPECT_TRUE(QFile::exists(arch + "ztreptest.txt"));  // left as it was
}

// Matching ignores case, and "*" spans dots too. "*.*" matches any name, including "." and "..". A
// trailing ".*" also matches a name with no dot, and "?" before ".txt" may match nothing, although
// "a?c" still needs one character.
TEST(Listing, MaskMatching) {
    struct Case { const char *mask; const char *name; bool match; } cases[] = {
        {"*.*", "abc", true},
        {"*.*", ".", true},
        {"*.*", "..", true},
        {"*.*", ".hidden", true},
        {"*", ".hidden", true},
        {"DOVOZO_*.ztz*", "DOVOZO_7_1234_5678_opp12009_BUILD14060_20240131235959.ztz", true},
        {"DOVOZO_*.ztz*", "dovozo_7.ZTZ", true},
        {"DOVOZO_*.ztz*", "DOVOZO_7.ztzsynchro", true},
        {"DOVOZO_*.ztz*", "DOVOZO_7.a.ztz", true},
        {"DOVOZO_*.ztz*", "DOVOZO_7.zip", false},
        {"DOVOZO_*.ztz*", "XDOVOZO_7.ztz", false},
        {"DOVOZO_7_1_2_opp*.zipsynchro", "DOVOZO_7_1_2_opp_20240131.zipsynchro", true},
        {"rep___7_1234_5678_opp12009_*.txt", "rep___7_1234_5678_opp12009_BUILD14060_20240131235959$$artikli.txt", true},
        {"rep___7_1234_5678_opp12009_*.txt", "rep___7_1234_5678_opp12009_BUILD1.txt.bak", false},
        {"rep___7_*.txt", "rep___77_x.txt", false},
        {"*.txt", "a.b.txt", true},
        {"*.txt", "a.txt.bak", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?.txt", "a.txt", true},
        {"abc.*", "abc", true},
        {"abc", "abcd", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(maskMatches(QString::fromUtf8(c.mask), QString::fromUtf8(c.name)), c.match)
            << c.mask << " / " << c.name;
}

// Every entry is listed: ".", "..", hidden files and folders. Names are sorted by raw UTF-16
// units, so uppercase comes before lowercase and the name starting with a non-ASCII letter comes
// last.
TEST(Listing, EveryEntryOrderedByUtf16Units) {
    QTemporaryDir dir;
    const QString d = dir.path() + "/";
    for (const char *n : {"a.txt", "B.txt", ".hidden", "Zeta", "\xC5\xA0" "abac.txt", "DOVOZO_1_20240101000000.ztz"})
        writeFile(d + QString::fromUtf8(n), "x");
    QDir(d).mkdir("sub");
    QStringList all;
    all << listFiles(d + "*.*");
    const QStringList expected = {".", "..", ".hidden", "B.txt", "DOVOZO_1_20240101000000.ztz", "Zeta",
                                  "a.txt", "sub", QString::fromUtf8("\xC5\xA0" "abac.txt")};
    EXPECT_EQ(all, expected);
    EXPECT_EQ(listFiles(d + "DOVOZO_*.ztz*"), QStringList{"DOVOZO_1_20240101000000.ztz"});
    EXPECT_TRUE(listFiles(d + "*.zip").isEmpty());
    // A missing folder gives an empty list rather than an error.
    EXPECT_TRUE(listFiles(d + "missing/*.*").isEmpty());
}

TEST(FileToString, ByteOrderMarksAndAnsi) {
    QTemporaryDir dir;
    const QString sabac = QString::fromUtf8("\xC5\xA0" "abac\r\n");
    QByteArray le, be;
    // The UTF-16 bytes are built by hand: low byte first for little-endian, high byte first for
    // big-endian.
    for (QChar c : sabac) {
        le.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
        be.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xFF));
    }
    // A byte-order mark chooses UTF-8, UTF-16LE or UTF-16BE and is dropped. Only the first mark is
    // consumed; a second one stays as U+FEFF text. Without a mark, each byte is read as one ANSI
    // character.
    struct Case { const char *what; QByteArray bytes; QString text; } cases[] = {
        {"utf-8 mark", "\xEF\xBB\xBF" + sabac.toUtf8(), sabac},
        {"utf-16le mark", "\xFF\xFE" + le, sabac},
        {"utf-16be mark", "\xFE\xFF" + be, sabac},
        {"second mark is text", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", QString(QChar(0xFEFF)) + "a"},
        {"no mark: ansi", "Caf\xE9", QString::fromUtf8("Caf\xC3\xA9")},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        const QString path = dir.path() + "/f.txt";
        writeFile(path, c.bytes);
        EXPECT_EQ(fileToString(path), c.text) << c.what;
    }
    // Longer than one read piece.
    const QByteArray big = "\xEF\xBB\xBF" + QByteArray(3 * 1024 * 1024 + 7, 'x');
    writeFile(dir.path() + "/big.txt", big);
    EXPECT_EQ(fileToString(dir.path() + "/big.txt").size(), big.size() - 3);
    // A missing file throws Failure instead of returning empty text.
    EXPECT_THROW(fileToString(dir.path() + "/missing.txt"), Failure);
}
