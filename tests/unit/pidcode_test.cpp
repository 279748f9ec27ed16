/*
 * Checks decodePid, which turns hex text and three 16-bit numbers into a string, and UserRegistry,
 * which answers key and value lookups from a file of bracketed sections and name=value lines. The
 * decode table fixes how input is read: hex digits in either case are taken in pairs, an odd last
 * digit is never read, and any bad digit in the part that is read gives an empty result.
 */
#include "app/pidcode.h"

#include "core/buildconfig.h"
#include "app/userregistry.h"
#include "support/testenv.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace zt;

TEST(PidCode, DecodesRegistryText) {
    // The expected rows with "š" and "Đ" depend on this code page being set before any decode
    // runs.
    buildConfig().ansiCodepage = QStringLiteral("windows-1250");
    struct Case { const char *text; uint16_t seed, mul, add; const char *expected; } cases[] = {
        {"414243", 0, 0, 0, "ABC"},
        {"616263", 0, 0, 0, "abc"},
        {"41424", 0, 0, 0, "AB"},        // odd length: the last character is ignored
        {"4", 0, 0, 0, ""},
        {"", 0, 0, 0, ""},
        {"41G2", 0, 0, 0, ""},           // not a hex digit: empty
        {" 4142", 0, 0, 0, ""},
        {"4142x", 0, 0, 0, "AB"},        // a bad odd last character is never read
        {"165A88895A2DCFC9", 0x5A3C, 0x6D2B, 0x1F47, "Lozinka1"},
        {"165a88895a2dcfc9", 0x5A3C, 0x6D2B, 0x1F47, "Lozinka1"},
        {"C0DA5954E1E706", 0x5A3C, 0x6D2B, 0x1F47, "šifra-Đ"},
        {"858585858181", 0xFFFF, 0xFFFF, 0xFFFF, "zzzz~~"},
        {"165A88895A2DCFC", 0x5A3C, 0x6D2B, 0x1F47, "Lozinka"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodePid(QString::fromUtf8(c.text), c.seed, c.mul, c.add), QString::fromUtf8(c.expected))
            << c.text;
}

TEST(UserRegistry, ReadsNamedValuesPerKeyPath) {
    test::TempAppEnv env;
    const QString path = UserRegistry::defaultPath();
    // The registry is made before its file exists, so the later checks pass only if lookups see
    // the file written afterwards.
    UserRegistry reg(path);
    EXPECT_FALSE(reg.keyExists(QStringLiteral("Software\\Dravelin\\Tarvonik\\")));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("; values of this user\r\n[Software\\Other]\r\nPID=11\r\n"
            "[HKEY_CURRENT_USER\\software\\dravelin\\TARVONIK]\r\nName = a=b \r\npid=4142\r\n[Software\\Empty]\r\n");
    f.close();
    EXPECT_TRUE(reg.keyExists(QStringLiteral("Software\\Dravelin\\Tarvonik\\")));
    EXPECT_TRUE(reg.keyExists(QStringLiteral("Software\\Empty")));
    EXPECT_FALSE(reg.keyExists(QStringLiteral("Software\\Dravelin")));
    EXPECT_EQ(reg.readString(QStringLiteral("Software\\Dravelin\\Tarvonik\\"), QStringLiteral("PID")),
              QStringLiteral("4142"));
    EXPECT_EQ(reg.readString(QStringLiteral("Software\\Dravelin\\Tarvonik"), QStringLiteral("name")),
              QStringLiteral(" a=b "));
    // An empty section exists as a key but has no values, and the PID in another section is not
    // found through it.
    EXPECT_FALSE(reg.readString(QStringLiteral("Software\\Empty"), QStringLiteral("PID")).has_value());
}
