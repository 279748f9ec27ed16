// Keys of change rows at the hub: where a row holds its old and new key, and the hash
// that spellings of one key share (a missed match would leave two sites apart).
#include "hub/rowkey.h"

#include <gtest/gtest.h>

using namespace zt::hub;

namespace {
QByteArray hashOf(std::initializer_list<ChangeField> fields, const QString &table = QStringLiteral("artikli")) {
    return keyHash(table, ChangeRow(fields));
}
ChangeField f(const char *utf8) { return QByteArray(utf8); }
}  // namespace

TEST(HubRowKey, SpellingsTheServerTreatsAsEqualShareTheHash) {
    struct Case {
        ChangeRow a, b;
        bool same;
    };
    const Case cases[] = {
        {{f("17")}, {f("17")}, true},
        {{f("17")}, {f("170")}, false},
        {{f("Sifra")}, {f("SIFRA")}, true},                      // letter case
        {{f("šifra")}, {f("SIFRA")}, true},                      // accents
        {{f("Čačak")}, {f("cacak")}, true},
        {{f("Đorđe")}, {f("dorde")}, false},                     // as the collations see it
        {{f("abc  ")}, {f("abc")}, true},                        // trailing blanks
        {{f(" abc")}, {f("abc")}, false},
        {{f("a"), f("b")}, {f("a\tb")}, false},                  // field borders
        {{f("a\\"), f("b")}, {f("a"), f("\\b")}, false},
        {{std::nullopt}, {f("\\N")}, false},                     // NULL is not the text \N
        {{f("2026-12-15"), f("7")}, {f("2026-12-15"), f("7")}, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(keyHash(QStringLiteral("t"), c.a) == keyHash(QStringLiteral("t"), c.b), c.same)
            << keyBytes(c.a).constData() << " / " << keyBytes(c.b).constData();
    EXPECT_NE(hashOf({f("1")}), hashOf({f("1")}, QStringLiteral("objekti")));
    EXPECT_EQ(hashOf({f("1")}).size(), 16);
    // Hashes stay in the central copy across versions of the hub: their bytes never change.
    EXPECT_EQ(keyHash(QStringLiteral("t"), ChangeRow{f("Ab\\c D"), std::nullopt, f("12")}).toHex(),
              QByteArray("e3b43f3517b31c443e952a114a9323fc"));
}

TEST(HubRowKey, NewAndOldKeyOfARowAndTheirBytes) {
    TableLayout layout;
    layout.table = QStringLiteral("stavke");
    layout.columns = {QStringLiteral("naziv"), QStringLiteral("Dok"), QStringLiteral("rb")};
    layout.primaryKey = {QStringLiteral("dok"), QStringLiteral("rb")};   // in key order, any letter case
    const KeyShape shape(layout);
    ASSERT_TRUE(shape.ok());
    // naziv, dok, rb, rep_old_dok, rep_old_rb, rep_sync_id, rep_action, rep_sync_databaseid
    const ChangeRow row{f("x\ty"), f("10"), f("2"), f("9"), f("1"), std::nullopt, f("U"), f("7")};
    EXPECT_EQ(shape.newKey(row), (ChangeRow{f("10"), f("2")}));
    EXPECT_EQ(shape.oldKey(row), (ChangeRow{f("9"), f("1")}));
    EXPECT_EQ(shape.action(row), "U");
    for (const ChangeRow &key : {ChangeRow{f("a\tb\\c\nd"), std::nullopt}, ChangeRow{f(""), f("1")}})
        EXPECT_EQ(keyFromBytes(keyBytes(key)), key);

    TableLayout noKey = layout;
    noKey.primaryKey.clear();
    EXPECT_FALSE(KeyShape(noKey).ok());
}
