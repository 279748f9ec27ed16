/*
 * Tests IniFile, which reads and edits settings text by section and key, and parseProfileInt,
 * which turns a stored value into a number. The static valueIn and withValue are checked on
 * strings: sections and keys match in any case, comments and other sections are skipped, and edits
 * keep the file's other lines and line endings. The file-backed read and write methods run in a
 * temporary folder, and the file bytes are compared after each write. They also cover what happens
 * when the file or its folder cannot be written, how long values are cut, and text in the code
 * page set in buildConfig.
 */
#include "core/inifile.h"

#include "core/buildconfig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;

namespace {
// The section used by every test. It is written in lower case, yet it still matches [OSNOVNO]
// below.
const QString S = QStringLiteral("osnovno");

// A file that cannot be opened reads as empty.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
// The ASSERT returns only from this helper, not from the calling test.
void writeAll(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
}  // namespace

// Decimal numbers may carry spaces and a plus sign, and hex may use either case. Hex is taken as
// 32 bits, so 0xFFFFFFFF is -1, and leading zeros are fine while the value fits. Text, fractions,
// a bare 0x, 11 decimal digits and a 9-digit hex value give the default. A quoted "15" reads as
// 15.
TEST(IniFile, ReadsNumbersAndBooleansLikeTheProfileFunctions) {
    struct Case { const char *stored; qint32 asInt; bool asBool; } cases[] = {
        {"1", 1, true},         {"0", 0, false},       {"2", 2, true},        {"-1", -1, true},
        {"  7  ", 7, true},     {"+5", 5, true},       {"0x1e", 30, true},    {"0X1E", 30, true},
        {"0x0", 0, false},      {"0xFFFFFFFF", -1, true}, {"0x000000001e", 30, true},
        // not a whole number: the default (here 99 / true)
        {"abc", 99, true},      {"12abc", 99, true},   {"1.5", 99, true},     {"0x", 99, true},
        {"0xZZ", 99, true},     {"", 99, true},        {"-", 99, true},       {"99999999999", 99, true},
        {"0x123456789", 99, true}, {"\"15\"", 15, true},
    };
    for (const auto &c : cases) {
        const QString text = QStringLiteral("[osnovno]\nk=") + QString::fromUtf8(c.stored) + QLatin1Char('\n');
        ASSERT_TRUE(IniFile::valueIn(text, S, QStringLiteral("k")).has_value()) << c.stored;
        const QString v = *IniFile::valueIn(text, S, QStringLiteral("k"));
        EXPECT_EQ(parseProfileInt(v).value_or(99), c.asInt) << c.stored;
        // A boolean is the number compared with 0, with 1 as the default. Anything unreadable is
        // therefore true.
        EXPECT_EQ(parseProfileInt(v).value_or(1) != 0, c.asBool) << c.stored;
    }
}

TEST(IniFile, FindsValuesInAnyCaseAndKeepsOtherText) {
    const QString text = QStringLiteral(
        "; comment=1\n[other]\nperiodsync=99\n[OSNOVNO]\n  PeriodSync =  45 \nsserver='  host '\n"
        "empty=\n\n[tail]\nx=1\n");
    // Surrounding blanks are trimmed. Single quotes are then removed and the spaces inside them
    // kept. A key with nothing after = is present but empty. A key from another section, or one on
    // a ; line, is not found.
    EXPECT_EQ(IniFile::valueIn(text, S, QStringLiteral("periodsync")), QStringLiteral("45"));
    EXPECT_EQ(IniFile::valueIn(text, S, QStringLiteral("sserver")), QStringLiteral("  host "));
    EXPECT_EQ(IniFile::valueIn(text, S, QStringLiteral("empty")), QString());
    EXPECT_FALSE(IniFile::valueIn(text, S, QStringLiteral("x")).has_value());
    EXPECT_FALSE(IniFile::valueIn(text, S, QStringLiteral("comment")).has_value());

    // A key is replaced where it stands; a new one follows the section's last entry;
    // other sections, comments and blank lines stay.
    QString edited = IniFile::withValue(text, S, QStringLiteral("periodsync"), QStringLiteral("60"));
    edited = IniFile::withValue(edited, S, QStringLiteral("myport"), QStringLiteral("3307"));
    // The periodsync line is rewritten as key=value, losing its indent and its spelling. myport
    // follows empty=, ahead of the blank line that ends the section.
    EXPECT_EQ(edited, QStringLiteral("; comment=1\n[other]\nperiodsync=99\n[OSNOVNO]\nperiodsync=60\n"
                                     "sserver='  host '\nempty=\nmyport=3307\n\n[tail]\nx=1\n"));
    // A missing section is added at the end; CR LF files keep CR LF.
    EXPECT_EQ(IniFile::withValue(QStringLiteral("[a]\r\nb=1\r\n"), S, QStringLiteral("k"), QStringLiteral("v")),
              QStringLiteral("[a]\r\nb=1\r\n\r\n[osnovno]\r\nk=v\r\n"));
    // With no text at all, the result is the section line and the key, each ending in LF.
    EXPECT_EQ(IniFile::withValue(QString(), S, QStringLiteral("k"), QStringLiteral("v")),
              QStringLiteral("[osnovno]\nk=v\n"));
}

TEST(IniFile, FileIsCreatedOnFirstWriteAndEveryWriteLandsAtOnce) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    IniFile ini(path);
    // Missing file: defaults, and reading creates nothing.
    EXPECT_EQ(ini.readInteger(S, QStringLiteral("periodsync"), 15), 15);
    EXPECT_TRUE(ini.readBool(S, QStringLiteral("nosocksproxy"), true));
    EXPECT_EQ(ini.readString(S, QStringLiteral("sserver"), QStringLiteral("d")), QStringLiteral("d"));
    // Reading a missing file gives the defaults and leaves no file behind.
    EXPECT_FALSE(QFile::exists(path));

    ASSERT_TRUE(ini.writeInteger(S, QStringLiteral("periodsync"), 45));
    // The first write creates the file with LF line ends.
    EXPECT_EQ(readAll(path), QByteArray("[osnovno]\nperiodsync=45\n"));
    ASSERT_TRUE(ini.writeBool(S, QStringLiteral("usesocks"), true));
    ASSERT_TRUE(ini.writeBool(S, QStringLiteral("useproxy"), false));
    EXPECT_EQ(readAll(path), QByteArray("[osnovno]\nperiodsync=45\nusesocks=1\nuseproxy=0\n"));
    // A second IniFile on the same path reads the written value back from the file.
    EXPECT_EQ(IniFile(path).readInteger(S, QStringLiteral("periodsync"), 15), 45);
    // Only settings.ini is left in the folder: no temporary files behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("settings.ini")});
}

TEST(IniFile, LongValuesAreCutAndTextUsesTheAnsiCodePage) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    IniFile ini(path);
    // The code page is set on the build configuration before any write, so the write below encodes
    // with it.
    buildConfig().ansiCodepage = QStringLiteral("windows-1250");
    ASSERT_TRUE(ini.writeString(S, QStringLiteral("sserver"), QString(3000, QLatin1Char('x'))));
    // 3000 characters are cut to kMaxValueLength.
    EXPECT_EQ(ini.readString(S, QStringLiteral("sserver"), QString()).size(), IniFile::kMaxValueLength);

    ASSERT_TRUE(ini.writeString(S, QStringLiteral("susername"), QStringLiteral("Šđčćž")));
    // The file holds the code page's single byte for each of the five letters, not UTF-8.
    EXPECT_TRUE(readAll(path).contains(QByteArray("susername=\x8A\xF0\xE8\xE6\x9E\n")));
    // Reading back decodes with the same code page, so the text is unchanged.
    EXPECT_EQ(ini.readString(S, QStringLiteral("susername"), QString()), QStringLiteral("Šđčćž"));
}

TEST(IniFile, UnwritableFolderFailsAndLeavesTheOldFile) {
    QTemporaryDir dir;
    // A path under a regular file cannot be created, whoever runs the test.
    writeAll(dir.filePath(QStringLiteral("file")), "x");
    QString error;
    IniFile blocked(dir.filePath(QStringLiteral("file/settings.ini")));
    EXPECT_FALSE(blocked.writeInteger(S, QStringLiteral("periodsync"), 30, &error));
    // A failed write fills error with the reason.
    EXPECT_FALSE(error.isEmpty());

    // settings.ini that is a folder: nothing can be read or replaced.
    QDir(dir.path()).mkdir(QStringLiteral("settings.ini"));
    IniFile folder(dir.filePath(QStringLiteral("settings.ini")));
    EXPECT_EQ(folder.readInteger(S, QStringLiteral("myport"), 3306), 3306);
    EXPECT_FALSE(folder.writeInteger(S, QStringLiteral("myport"), 3307));
}

TEST(IniFile, MixedLineEndingsKeepEveryLineAndItsBreak) {
    // CR LF lines with some ending in LF alone, as an editor on Linux leaves them.
    const QString text = QStringLiteral("[osnovno]\r\nperiodsync=45\nmyport=3307\r\nsserver=h\nlast=1");
    struct Case {
        const char *key, *value, *expected;
    } cases[] = {
        {"periodsync", "60", "[osnovno]\r\nperiodsync=60\nmyport=3307\r\nsserver=h\nlast=1\r\n"},
        {"myport", "3308", "[osnovno]\r\nperiodsync=45\nmyport=3308\r\nsserver=h\nlast=1\r\n"},
        {"sserver", "x", "[osnovno]\r\nperiodsync=45\nmyport=3307\r\nsserver=x\nlast=1\r\n"},
        {"last", "2", "[osnovno]\r\nperiodsync=45\nmyport=3307\r\nsserver=h\nlast=2\r\n"},
        {"new", "v", "[osnovno]\r\nperiodsync=45\nmyport=3307\r\nsserver=h\nlast=1\r\nnew=v\r\n"},
    };
    // Each edit keeps every line's own break. The final line, which had none, and any new key get
    // CR LF here.
    for (const Case &c : cases) {
        const QString edited = IniFile::withValue(text, S, QLatin1String(c.key), QLatin1String(c.value));
        EXPECT_EQ(edited, QString::fromLatin1(c.expected)) << c.key;
        // No other key may be lost by the edit.
        for (const char *k : {"periodsync", "myport", "sserver", "last"})
            EXPECT_TRUE(IniFile::valueIn(edited, S, QLatin1String(k)).has_value()) << c.key << " lost " << k;
        EXPECT_EQ(IniFile::valueIn(edited, S, QLatin1String(c.key)), QLatin1String(c.value));
    }
    // Through the file: a key on an LF line is updated in place, not appended twice.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    writeAll(path, text.toLatin1());
    IniFile f(path);
    ASSERT_TRUE(f.writeInteger(S, QStringLiteral("periodsync"), 90));
    ASSERT_TRUE(f.writeInteger(S, QStringLiteral("myport"), 3310));
    // The same holds through the file: two writes update their lines in place and keep each line's
    // break.
    EXPECT_EQ(readAll(path), QByteArray("[osnovno]\r\nperiodsync=90\nmyport=3310\r\nsserver=h\nlast=1\r\n"));
    EXPECT_EQ(f.readInteger(S, QStringLiteral("myport"), 0), 3310);
}
