// The hub's change-file reader and writer, file names and table layouts.
#include "hub/changefile.h"

#include <gtest/gtest.h>

using namespace zt::hub;

namespace {
// Collects every row the reader passes to its callback, which keeps the row and returns true. The
// text is fed in about `pieces` equal slices, so escapes and rows fall across feed boundaries. The
// 1 << 20 bound (1 MiB) is far above these texts. Through ok it reports whether every feed and the
// final finish returned true.
QVector<ChangeRow> readAll(const QByteArray &text, int pieces, bool *ok = nullptr) {
    QVector<ChangeRow> rows;
    ChangeRowReader r(1 << 20, [&](const ChangeRow &row) {
        rows << row;
        return true;
    });
    bool good = true;
    // Fed in small pieces: escapes and rows split between two calls.
    const int step = qMax(1, int(text.size() / pieces));
    for (int i = 0; i < text.size() && good; i += step) good = r.feed(text.constData() + i, qMin<qsizetype>(step, text.size() - i));
    // finish runs only if every feed succeeded, and it must also succeed for ok to be true. The
    // trailing-backslash and no-final-LF cases below depend on how the end of input is settled.
    good = good && r.finish();
    if (ok) *ok = good;
    return rows;
}
}  // namespace

TEST(HubChangeFile, ReadsWhatItWritesPieceByPiece) {
    // The fields are: text holding TAB, backslash and LF; a NULL; the two-byte text \N, which must
    // stay apart from NULL; an empty field; a 3-byte field with a NUL inside; and a plain "N".
    const ChangeRow row{QByteArray("a\tb\\c\nd"), std::nullopt, QByteArray("\\N"), QByteArray(), QByteArray("x\0y", 3),
                        QByteArray("N")};
    const QByteArray text = changeLine(row) + changeLine(row);
    // TAB, backslash and LF are written as a backslash plus the byte itself, and NUL as \0. NULL
    // becomes \N, and the text \N becomes \\N. An empty field is nothing between two TABs, and
    // each row ends in LF.
    EXPECT_TRUE(text.startsWith("a\\\tb\\\\c\\\nd\t\\N\t\\\\N\t\tx\\0y\tN\n"));
    // The whole text at once, 3 and 17 uneven slices, and one byte per feed.
    for (int pieces : {1, 3, 17, int(text.size())}) {
        const QVector<ChangeRow> rows = readAll(text, pieces);
        ASSERT_EQ(rows.size(), 2) << pieces;
        EXPECT_EQ(rows[0], row) << pieces;
        EXPECT_EQ(rows[1], row) << pieces;
    }
    // The letter forms of the escapes, and a last row without its LF.
    const QVector<ChangeRow> rows = readAll("a\\tb\\nc\\Z\t\\N\nlast", 1);
    // \t, \n and \Z decode to TAB, LF and 0x1a. The trailing "last" still becomes a row although
    // no LF follows it.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0], (ChangeRow{QByteArray("a\tb\nc\x1a"), std::nullopt}));
    EXPECT_EQ(rows[1], ChangeRow{QByteArray("last")});
    // NULL only as a whole field: "\\N" followed by more is the text "N...", read whole or split.
    const struct {
        QByteArray text;
        ChangeRow row;
    } nulls[] = {
        {"\\Nab\t\\N\n", {QByteArray("Nab"), std::nullopt}},
        {"\\N\\t\tx\\N\n", {QByteArray("N\t"), QByteArray("xN")}},
        {"\\N\\\\\t\n", {QByteArray("N\\"), QByteArray()}},
    };
    // Each case is read whole and then a byte at a time. In the byte case, the reader can tell
    // NULL from the text N only once it sees the byte after \N.
    for (const auto &c : nulls)
        for (int pieces : {1, int(c.text.size())}) {
            const QVector<ChangeRow> got = readAll(c.text, pieces);
            ASSERT_EQ(got.size(), 1) << c.text.constData();
            EXPECT_EQ(got[0], c.row) << c.text.constData() << " in " << pieces;
        }
    // A backslash at the very end of the input has nothing to escape, so the reading as a whole
    // fails.
    bool ok = true;
    readAll("a\\", 1, &ok);
    EXPECT_FALSE(ok);
    // A row longer than the bound stops the reading.
    ChangeRowReader small(1024, [](const ChangeRow &) { return true; });
    const QByteArray big(600, 'x');
    // The row is 600 + 1 + 600 + 1 = 1202 bytes against a bound of 1024, so feed returns false.
    EXPECT_FALSE(small.feed((big + '\t' + big + '\n').constData(), 1202));
}

// The site's fields appear in the name in the order 7, rep1, zt1, opp12009, followed by _BUILD
// plus the build, the 14-digit stamp, $$ and the table, then .txt.
TEST(HubChangeFile, NamesOfOneSiteOnly) {
    const SiteKey site{QStringLiteral("zt1"), QStringLiteral("rep1"), 7, QStringLiteral("opp12009")};
    EXPECT_EQ(changeFileName(site, QStringLiteral("16000"), QStringLiteral("20261215101500"), QStringLiteral("artikli")),
              QStringLiteral("rep___7_rep1_zt1_opp12009_BUILD16000_20261215101500$$artikli.txt"));
    struct Case { const char *name; const char *table; };
    // changeFileTable gives the table only for this site's well-formed names. An empty build
    // passes, and a $ inside the table stays part of it. Another id, a backquote, a path part, a
    // .csv ending or a folder prefix all give an empty table.
    const Case changeFiles[] = {
        {"rep___7_rep1_zt1_opp12009_BUILD16000_20261215101500$$artikli.txt", "artikli"},
        {"rep___7_rep1_zt1_opp12009_BUILD_20261215101500$$a$b.txt", "a$b"},
        {"rep___8_rep1_zt1_opp12009_BUILD16000_20261215101500$$artikli.txt", ""},
        {"rep___7_rep1_zt1_opp12009_BUILD16000_20261215101500$$art`ikli.txt", ""},
        {"rep___7_rep1_zt1_opp12009_BUILD16000_20261215101500$$../x.txt", ""},
        {"rep___7_rep1_zt1_opp12009_BUILD16000_20261215101500$$artikli.csv", ""},
        {"x/rep___7_rep1_zt1_opp12009_BUILD1_20261215101500$$artikli.txt", ""},
    };
    for (const Case &c : changeFiles) EXPECT_EQ(changeFileTable(site, QString::fromUtf8(c.name)), QString::fromUtf8(c.table)) << c.name;
    struct Upload { const char *name; bool ok; };
    // Upload names need the DOVOZO prefix and this site's id. The build may be empty but must be
    // digits only, the stamp must have 14 digits, and .ztz must end the name, so .part is refused.
    const Upload uploads[] = {
        {"DOVOZO_7_rep1_zt1_opp12009_BUILD16000_20261215101500.ztz", true},
        {"DOVOZO_7_rep1_zt1_opp12009_BUILD_20261215101500.ztz", true},
        {"DOVOZO_7_rep1_zt1_opp12009_BUILD16000_2026121510150.ztz", false},
        {"DOVOZO_7_rep1_zt1_opp12009_BUILD16_x_20261215101500.ztz", false},
        {"DOVOZO_7_rep1_zt1_opp12009_BUILD16000_20261215101500.ztz.part", false},
        {"DOVOZO_77_rep1_zt1_opp12009_BUILD16000_20261215101500.ztz", false},
    };
    for (const Upload &u : uploads) EXPECT_EQ(isUploadName(site, QString::fromUtf8(u.name)), u.ok) << u.name;
    // Each of these is refused: empty, dot names, leading-dot names, either path separator, a
    // control byte and a non-ASCII letter.
    for (const char *bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a\nb", "\xc4\x8d"})
        EXPECT_FALSE(isSafeFileName(QString::fromUtf8(bad))) << bad;
}

// The text mixes the hard cases. A doubled backquote inside a name is read as one. A quoted
// default runs over a line break. A key column carries a prefix length (5). UNIQUE and plain KEY
// lines must not count as columns.
TEST(HubChangeFile, LayoutOfAShowCreateTable) {
    const TableLayout t = tableLayout(QStringLiteral(
        "CREATE TABLE `artikli` (\n  `id` int(11) NOT NULL AUTO_INCREMENT,\n  `si``fra` varchar(10) NOT NULL,\n"
        "  `naziv` varchar(50) DEFAULT '\n  `fake` int' COMMENT 'x',\n  `cena` decimal(10,2) DEFAULT -1.50,\n"
        "  PRIMARY KEY (`id`,`si``fra`(5)) USING BTREE,\n  UNIQUE KEY `s` (`si``fra`),\n  KEY `n` (`naziv`(10))\n"
        ") ENGINE=InnoDB"));
    EXPECT_EQ(t.table, QStringLiteral("artikli"));
    // A line inside a quoted default may look like a column: it is one more field the
    // rows would need, so such a table never matches its rows and is refused.
    EXPECT_EQ(t.columns, (QStringList{"id", "si`fra", "naziv", "fake", "cena"}));
    // The key columns come from the PRIMARY KEY line, with the (5) prefix length dropped from
    // si`fra.
    EXPECT_EQ(t.primaryKey, (QStringList{"id", "si`fra"}));
    // The shadow fields are the 5 columns, plus a copy of each of the 2 key columns, plus 3 more.
    // That gives 10, matching the rep_old_*, rep_sync_id, rep_action and rep_sync_databaseid
    // fields laid out in the row-key test.
    EXPECT_EQ(t.shadowFields(), 5 + 2 + 3);
    // Empty text is refused, and so is a key given only inline on a column, with no PRIMARY KEY
    // line.
    EXPECT_FALSE(tableLayout(QString()).ok());
    EXPECT_FALSE(tableLayout(QStringLiteral("CREATE TABLE k (a int PRIMARY KEY)")).ok());
}

// What a column a sender lacks is written with: its literal default, as the server
// writes it back in SHOW CREATE TABLE; NULL for anything else.
TEST(HubChangeFile, DefaultsOfAShowCreateTable) {
    // Quoted defaults undo doubled quotes and backslash pairs, and numbers are kept as written.
    // DEFAULT text inside enum values or a COMMENT is not taken, and a quoted 'NULL' is plain
    // text. Functions, expressions, bit literals, DEFAULT NULL and a missing DEFAULT all give
    // NULL.
    const struct {
        const char *line;
        ChangeField value;
    } cases[] = {
        {"`a` varchar(20) NOT NULL DEFAULT 'it''s \\\\ a\ttab',", QByteArray("it's \\ a\ttab")},
        {"`b` int(11) NOT NULL DEFAULT 5,", QByteArray("5")},
        {"`c` decimal(10,2) NOT NULL DEFAULT -1.50,", QByteArray("-1.50")},
        {"`j` double NOT NULL DEFAULT -1.5e10,", QByteArray("-1.5e10")},
        {"`h` enum('x',' DEFAULT ''z''') NOT NULL DEFAULT 'y',", QByteArray("y")},
        {"`m` varchar(5) NOT NULL DEFAULT '',", QByteArray("")},
        {"`o` varchar(5) DEFAULT 'NULL' COMMENT 'x',", QByteArray("NULL")},
        {"`k` varchar(10) NOT NULL DEFAULT '\xc5\xa1\xc4\x91',", QByteArray("\xc5\xa1\xc4\x91")},
        {"`e` varchar(5) DEFAULT NULL,", std::nullopt},
        {"`g` int(11) NOT NULL,", std::nullopt},
        {"`d` datetime NOT NULL DEFAULT current_timestamp(),", std::nullopt},
        {"`l` int(11) NOT NULL DEFAULT (1 + 2),", std::nullopt},
        {"`i` bit(1) NOT NULL DEFAULT b'1',", std::nullopt},
        {"`n` varchar(9) NOT NULL COMMENT 'no DEFAULT 1 here',", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Each line is wrapped as the only column of a table. Its key names `x`, which is not a
        // column, so the test checks only the columns and the defaults.
        const TableLayout t = tableLayout(QStringLiteral("CREATE TABLE `t` (\n  ") + QString::fromUtf8(c.line) +
                                          QStringLiteral("\n  PRIMARY KEY (`x`)\n) ENGINE=InnoDB"));
        ASSERT_EQ(t.columns.size(), 1);
        // There is one default per column, in column order.
        ASSERT_EQ(t.defaults.size(), 1);
        EXPECT_EQ(t.defaults[0], c.value);
    }
}
