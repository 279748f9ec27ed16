// Statement texts of the receiving step and the checks on names from the server.
#include "sync/apply_sql.h"
#include "sync/received.h"

#include <gtest/gtest.h>

using namespace zt;
using namespace zt::apply;

TEST(ApplySql, TemplatesOfTheThreeActions) {
    const QString r = "opp0012024", s = "SYN_7_opp0012024";
    // The first database receives the rows and the second is selected from; insert ignore skips
    // rows whose key already exists in the receiving table.
    EXPECT_EQ(insertTemplate(r, s, "art", {"id", "naziv"}),
              "insert ignore into opp0012024.art (`id`,`naziv`) select `id`,`naziv` from SYN_7_opp0012024.art");
    // Each rep_old_ column is matched to the receiving column of the same name without the prefix,
    // e.g. rep_old_god to `god`.
    EXPECT_EQ(deleteTemplate(r, s, "art", {"rep_old_id", "rep_old_god"}),
              "delete opp0012024.art.* from opp0012024.art,SYN_7_opp0012024.art where "
              "opp0012024.art.`id`=SYN_7_opp0012024.art.`rep_old_id` and "
              "opp0012024.art.`god`=SYN_7_opp0012024.art.`rep_old_god`");
    // A backtick inside a name is doubled, so na`z is quoted as `na``z`.
    EXPECT_EQ(updateTemplate(r, s, "art", {"id", "na`z"}, {"rep_old_id"}),
              "update opp0012024.art,SYN_7_opp0012024.art set opp0012024.art.`id`=SYN_7_opp0012024.art.`id`,"
              "opp0012024.art.`na``z`=SYN_7_opp0012024.art.`na``z` where "
              "opp0012024.art.`id`=SYN_7_opp0012024.art.`rep_old_id`");
    // no key: the condition is empty, so updates and deletes fail at the server
    EXPECT_TRUE(deleteTemplate(r, s, "log", {}).endsWith(" where "));
}

TEST(ApplySql, RowSuffixesAndNames) {
    // The insert template has no where clause, so its suffix opens one; delete and update
    // templates already end in a condition, so theirs go on with and.
    EXPECT_EQ(rowStatement("INS", "I", 42, 7), "INS where rep_sync_id=42 and rep_sync_databaseid<>'7'");
    EXPECT_EQ(rowStatement("DEL", "D", 3, 7), "DEL and rep_sync_id=3 and rep_sync_databaseid<>'7'");
    EXPECT_EQ(rowStatement("UPD", "U", 3, 7), "UPD and rep_sync_id=3 and rep_sync_databaseid<>'7'");
    // An action other than I, D or U gives an empty statement.
    EXPECT_EQ(rowStatement("X", "X", 3, 7), QString());
    // a run: point lookups of its rows; inserts in capture order
    EXPECT_EQ(setStatement("INS", "I", {4, 9}, 7),
              "INS where rep_sync_id in (4,9) and rep_sync_databaseid<>'7' order by rep_sync_id");
    EXPECT_EQ(setStatement("DEL", "D", {4}, 7), "DEL and rep_sync_id in (4) and rep_sync_databaseid<>'7'");

    // The table is what follows the first $$ up to .txt, so a later $$ stays part of it; a name
    // without $$ gives no table.
    EXPECT_EQ(tableOfChangeFile("rep___7_1_2_opp1_BUILD14_20240131235959$$artikli.txt"), "artikli");
    EXPECT_EQ(tableOfChangeFile("rep___7_1_2_opp1_BUILD14_20240131235959$$a$$b.txt"), "a$$b");
    EXPECT_EQ(tableOfChangeFile("rep___7_1_2_opp1_BUILD14_2024.txt"), QString());
    EXPECT_EQ(receivedFileMask(7, "100", "55", "opp1"), "rep___7_100_55_opp1_*.txt");
    EXPECT_TRUE(isAttributeTable("ArtAtributi"));
    EXPECT_FALSE(isAttributeTable("artikli"));
    // Underscore, percent, backslash and quote are each escaped, and the result is wrapped in
    // quotes.
    EXPECT_EQ(likeLiteral("a_b%c\\'"), "'a\\\\_b\\\\%c\\\\\\\\\\''");
}

TEST(ReceivedNames, OnlyBareFileNamesPass) {
    const struct {
        QString name;
        bool ok;
    } cases[] = {
        {"DOVOZO_7_1_2_opp1_BUILD1_20240101000000.ztz", true},
        {"paket.ZIP", true},
        {"a b.txt", true},
        {"", false},
        {"../etc/passwd", false},
        {"..", false},
        {"a..b", false},
        {"dir/file", false},
        {"dir\\file", false},
        {".hidden", false},
        {QString("a") + QChar(0) + "b", false},
        {"a\rb", false},
        {QString(255, 'x'), true},
        {QString(256, 'x'), false},
        {QString(128, QChar(0x0161)), false},  // 256 bytes in UTF-8
    };
    // A name passes when receivedNameProblem returns empty; the length limit counts UTF-8 bytes,
    // so 255 ASCII characters pass while 128 two-byte characters, 256 bytes, fail.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(receivedNameProblem(c.name).isEmpty(), c.ok);
    }
    // The escape control character becomes '?' and the printable rest stays.
    EXPECT_EQ(printableName("a\x1b[2Jb"), "a?[2Jb");
}
