// The hub's readers of what a site sends: outfile text and CREATE TABLE texts.
#include "hub/framing.h"
#include "hub/outfile.h"

#include <gtest/gtest.h>

using namespace zt::hub;

// Both escape forms are used: a backslash plus a letter, and a backslash plus the byte itself. \N
// alone is NULL, \N inside text is the letter N, and \\N is the two-character text \N. A final row
// without LF still counts.
TEST(HubOutfile, ReadsEscapesAsLoadDataDoes) {
    const OutfileParse p = parseOutfile(QStringLiteral(
        "a\\tb\\\tc\t\\N\tx\\Ny\t\\\\N\n"          // escaped TAB in both forms, NULL, N inside text, \\N
        "line\\\nbreak\\n\t\\0\t\t\\Z\n"             // escaped LF in both forms, NUL, empty, ^Z
        "last row without LF"));
    ASSERT_TRUE(p.ok()) << p.error.toStdString();
    ASSERT_EQ(p.rows.size(), 3);
    ASSERT_EQ(p.rows[0].size(), 4);
    EXPECT_EQ(*p.rows[0][0], QStringLiteral("a\tb\tc"));
    EXPECT_FALSE(p.rows[0][1].has_value());
    EXPECT_EQ(*p.rows[0][2], QStringLiteral("xNy"));
    EXPECT_EQ(*p.rows[0][3], QStringLiteral("\\N"));
    ASSERT_EQ(p.rows[1].size(), 4);
    EXPECT_EQ(*p.rows[1][0], QStringLiteral("line\nbreak\n"));
    EXPECT_EQ(*p.rows[1][1], QString(QChar(0)));
    EXPECT_EQ(*p.rows[1][2], QString());
    EXPECT_EQ(*p.rows[1][3], QString(QChar(26)));
    EXPECT_EQ(p.rows[2], OutfileRow{QStringLiteral("last row without LF")});
    // A lone trailing backslash makes the parse fail. Empty input gives no rows.
    EXPECT_FALSE(parseOutfile(QStringLiteral("a\\")).ok());
    EXPECT_TRUE(parseOutfile(QString()).rows.isEmpty());
}

TEST(HubFraming, TableNamesAndLogText) {
    // Inner spaces, non-ASCII letters, dots, hyphens and backquotes pass. An empty name, a
    // trailing space, 65 characters, an embedded NUL and a lone surrogate half are refused.
    for (const char *good : {"t1", "a-b", "ćevapi šifre", "x.y", "`q`", "a b"})
        EXPECT_TRUE(isTableName(QString::fromUtf8(good))) << good;
    for (const QString &bad : {QString(), QStringLiteral("a "), QString(65, QLatin1Char('a')), QString::fromUtf16(u"a\0b", 3),
                               QString(QChar(0xd83d))})
        EXPECT_FALSE(isTableName(bad)) << bad.toStdString();
    // CR, LF and ESC become \x0d, \x0a and \x1b as plain text, and a backslash is doubled. The log
    // then shows them instead of acting on them.
    EXPECT_EQ(escapeControl(QStringLiteral("a\r\nb\x1b[2J\\c")), QStringLiteral("a\\x0d\\x0ab\\x1b[2J\\\\c"));
}

TEST(HubFraming, ParsesLengthsIdsAndNames) {
    EXPECT_EQ(parseByteCount("10", 100), 10);
    EXPECT_EQ(parseByteCount("0", 100), 0);
    // Signs, inner spaces, hex, values above the limit (101 against 100) and a count too large for
    // any integer are all refused.
    for (const char *bad : {"", "-1", "1 0", "0x10", "101", "99999999999999999999"})
        EXPECT_FALSE(parseByteCount(bad, 100).has_value()) << bad;
    // The largest accepted id is 2^32 - 1. One more is refused, and so are letters, a leading
    // space and a plus sign.
    EXPECT_EQ(parseDatabaseId(QStringLiteral("4294967295")), 4294967295u);
    for (const char *bad : {"", "4294967296", "12a", " 1", "+1"})
        EXPECT_FALSE(parseDatabaseId(QString::fromLatin1(bad)).has_value()) << bad;
    EXPECT_TRUE(isPlainIdentifier(QStringLiteral("opp12009")));
    for (const char *bad : {"", "a b", "a.b", "a`b", "a'b", "a;b", "š"})
        EXPECT_FALSE(isPlainIdentifier(QString::fromUtf8(bad))) << bad;
    // The bytes are two little-endian 16-bit units, 'a' and then U+0161. An odd byte count such as
    // 3 cannot be UTF-16 and is refused.
    EXPECT_EQ(decodeUtf16Le(QByteArray("a\0\x61\x01", 4)), QStringLiteral("a\u0161"));
    EXPECT_FALSE(decodeUtf16Le("abc").has_value());
    // Each non-ASCII character and each CR or LF becomes '?', so "Greška\r\n" turns into eight
    // ASCII bytes.
    EXPECT_EQ(asciiLine(QStringLiteral("Greška\r\n")), QByteArray("Gre?ka??"));
}
