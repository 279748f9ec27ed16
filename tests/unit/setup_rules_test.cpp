// Pure rule logic: tables never offered, the company lookup, the database id.
#include "setup/rules.h"

#include <gtest/gtest.h>

using namespace zt::setup;

// The rows fix how names are matched. Case is ignored (TMPBRNAL, Build). "pos_" matches while
// "pos1" and "posao" do not. "mob_prenos_dok" is refused but "mob_prenos" is offered. "m", "tm"
// and the empty name, which are only the start of a refused name, match nothing.
TEST(SetupRules, TablesNeverOffered) {
    struct Case { const char *table; bool never; } cases[] = {
        {"tmp_anything", true}, {"TMPBRNAL", true}, {"myx", true}, {"Pos_1", true}, {"pos_", true},
        {"mob_prenos_dok", true}, {"Build", true}, {"ostdokum", true}, {"replication_log", true},
        {"FinPromPom", true}, {"knjgizdrnpom", true},
        {"posao", false}, {"pos1", false}, {"mob_prenos", false}, {"buildx", false}, {"artikli", false},
        {"m", false}, {"tm", false}, {"", false},
        {"\xC3\xBEmp", false},  // only ASCII letters are upper-cased
    };
    for (const auto &c : cases) EXPECT_EQ(isNeverOffered(QString::fromUtf8(c.table)), c.never) << c.table;
}

// In each accepted row the last four characters are set aside. The text before the first digit
// becomes the quoted schema, with a backtick doubled, and the digits left must form a whole
// number, which is passed as the single parameter. For example "opp0422025" gives schema opp and
// code 42.
TEST(SetupRules, CompanyLookup) {
    struct Case { const char *db; bool hosted; bool ok; const char *sql; qlonglong code; } cases[] = {
        {"opp09612024", false, true, "select naziv from `opp`.matpod where sifra=?", 961},
        {"opp12024", false, true, "select naziv from `opp`.matpod where sifra=?", 1},
        {"xyopp0422025", true, true, "select naziv from `xyopp`.matpod where sifra=?", 42},
        {"opp0422025", true, true, "select naziv from `opp`.matpod where sifra=?", 42},
        {"opp2024", false, false, "", 0},            // no code at all
        {"opp1 or 1=12024", false, false, "", 0},    // not a number: no statement
        {"oppabc2024", false, false, "", 0},
        {"x`yopp12024", true, true, "select naziv from `x``yopp`.matpod where sifra=?", 1},
    };
    for (const auto &c : cases) {
        const CompanyLookup l = companyLookup(QString::fromUtf8(c.db), c.hosted);
        EXPECT_EQ(l.ok, c.ok) << c.db;
        // A refused lookup has only its ok flag checked, since its sql and params are not used.
        if (!c.ok) continue;
        EXPECT_EQ(l.sql, QString::fromUtf8(c.sql)) << c.db;
        ASSERT_EQ(l.params.size(), 1);
        EXPECT_EQ(l.params[0].toLongLong(), c.code) << c.db;
    }
}

TEST(SetupRules, DatabaseIdAndCategories) {
    // Surrounding spaces are trimmed. Empty, non-digit, zero, negative and eleven-digit text all
    // give no id.
    EXPECT_EQ(parseDatabaseId("55"), 55);
    EXPECT_EQ(parseDatabaseId(" 7 "), 7);
    EXPECT_FALSE(parseDatabaseId(""));
    EXPECT_FALSE(parseDatabaseId("x5"));
    EXPECT_FALSE(parseDatabaseId("0"));
    EXPECT_FALSE(parseDatabaseId("-3"));
    EXPECT_FALSE(parseDatabaseId("99999999999"));
    // The entry at index 6 pairs a box name with an SQL condition on mytable.
    ASSERT_EQ(ruleCategories().size(), 11);
    EXPECT_STREQ(ruleCategories()[6].box, "cxOS");
    EXPECT_STREQ(ruleCategories()[6].condition, "mytable like 'os%' and mytable not like 'ostanal'");
}
