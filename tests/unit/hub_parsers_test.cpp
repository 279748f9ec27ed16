// The hub's readers of what a site sends: outfile text and CREATE TABLE texts.
#include "hub/framing.h"
#include "hub/outfile.h"
#include "hub/sqlguard.h"

#include <gtest/gtest.h>

using namespace zt::hub;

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
    EXPECT_FALSE(parseOutfile(QStringLiteral("a\\")).ok());
    EXPECT_TRUE(parseOutfile(QString()).rows.isEmpty());
}

TEST(HubSqlGuard, AcceptsOnlyTheNamedTable) {
    const QString t = QStringLiteral("t1");
    struct Case { const char *sql; bool ok; };
    const Case cases[] = {
        {"CREATE TABLE `t1` (\n `a` int(11) DEFAULT 2.5, `b` varchar(3) DEFAULT ';' COMMENT 'x\\';y'\n) ENGINE=InnoDB", true},
        {"create table if not exists t1 (a int) # trailing ; comment", true},
        {"CREATE TABLE t1 (a int) /* plain ; comment */ /*!40101 ENGINE=InnoDB */", true},
        {"CREATE TABLE `t``1` (a int)", false},
        {"CREATE TABLE T1 (a int)", false},
        {"CREATE TABLE t1 (a int);", false},
        {"CREATE TABLE t1 (a int) /*M!100000 ; */", false},
        {"CREATE TABLE t1 (a int) -- ; \n", true},
        {"CREATE TABLE t1 (a int) --;", false},       // not a comment without the space
        {"CREATE TABLE `db`.`t1` (a int)", false},
        {"CREATE TABLE t1 (a int) UNION=(x.y)", false},
        {"CREATE TABLE t1 SELECT 1", false},
        {"CREATE TABLE t1 (a int) CONNECTION='mysql://x'", false},
        {"CREATE TABLE t1 (a int) INDEX DIRECTORY='/tmp'", false},
        {"CREATE TABLE t1 (a varchar(2) DEFAULT \"x\\\"; DROP\")", true},
        {"CREATE TABLE t1 (a int) /* unterminated", false},
        {"CREATE TABLE t1 (a int) /*! unterminated", false},
        {"CREATE TABLE t1", false},
        {"ALTER TABLE t1 ADD b int", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checkCreateTable(QString::fromLatin1(c.sql), t).isEmpty(), c.ok) << c.sql;
}

TEST(HubFraming, ParsesLengthsIdsAndNames) {
    EXPECT_EQ(parseByteCount("10", 100), 10);
    EXPECT_EQ(parseByteCount("0", 100), 0);
    for (const char *bad : {"", "-1", "1 0", "0x10", "101", "99999999999999999999"})
        EXPECT_FALSE(parseByteCount(bad, 100).has_value()) << bad;
    EXPECT_EQ(parseDatabaseId(QStringLiteral("4294967295")), 4294967295u);
    for (const char *bad : {"", "4294967296", "12a", " 1", "+1"})
        EXPECT_FALSE(parseDatabaseId(QString::fromLatin1(bad)).has_value()) << bad;
    EXPECT_TRUE(isPlainIdentifier(QStringLiteral("opp12009")));
    for (const char *bad : {"", "a b", "a.b", "a`b", "a'b", "a;b", "š"})
        EXPECT_FALSE(isPlainIdentifier(QString::fromUtf8(bad))) << bad;
    EXPECT_EQ(decodeUtf16Le(QByteArray("a\0\x61\x01", 4)), QStringLiteral("a\u0161"));
    EXPECT_FALSE(decodeUtf16Le("abc").has_value());
    EXPECT_EQ(asciiLine(QStringLiteral("Greška\r\n")), QByteArray("Gre?ka??"));
}
