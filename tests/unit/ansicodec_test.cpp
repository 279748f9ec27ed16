/*
 * Checks the single-byte Windows code pages of AnsiCodec: every byte of every known page decodes
 * to one character and encodes back, fixed characters map both ways, characters outside a page
 * become '?', unsupported names give no codec, and the deployment codec read from buildConfig()
 * falls back to windows-1250 for an unknown name.
 */
#include "core/ansicodec.h"

#include "core/buildconfig.h"

#include <gtest/gtest.h>

using namespace zt;

TEST(AnsiCodec, EveryByteRoundTripsInEveryCodePage) {
    QByteArray all;
    for (int b = 0; b < 256; ++b) all.append(char(b));
    for (const QString &name : AnsiCodec::knownNames()) {
        const auto codec = AnsiCodec::forName(name);
        ASSERT_TRUE(codec) << qPrintable(name);
        const QString text = codec->decode(all);
        // One character per byte, even for bytes the page leaves undefined.
        ASSERT_EQ(text.size(), 256);
        EXPECT_EQ(codec->encode(text), all) << qPrintable(name);
        EXPECT_EQ(codec->decode(codec->encode(text)), text) << qPrintable(name);
    }
}

TEST(AnsiCodec, KnownCharactersUndefinedBytesAndUnknownNames) {
    // Bytes a page does not define, such as 0x81 in windows-1250, map to the control character of
    // the same number; names are matched without regard to case and also as "cp1252" or a bare
    // "1252".
    struct Case { const char *codepage; unsigned char byte; char16_t code; } cases[] = {
        {"windows-1250", 0x8A, u'Š'}, {"windows-1250", 0xF0, u'đ'}, {"windows-1250", 0xC8, u'Č'},
        {"windows-1250", 0x80, u'€'}, {"windows-1250", 0x81, 0x0081}, {"windows-1250", 0x98, 0x0098},
        {"cp1252", 0x8A, u'Š'},       {"1252", 0xE9, u'é'},         {"WINDOWS-1252", 0x8D, 0x008D},
        {"windows-1251", 0xC0, u'А'}, {"windows-1251", 0x98, 0x0098},
    };
    for (const auto &c : cases) {
        const auto codec = AnsiCodec::forName(QString::fromLatin1(c.codepage));
        ASSERT_TRUE(codec) << c.codepage;
        EXPECT_EQ(codec->decode(QByteArray(1, char(c.byte))), QString(QChar(c.code))) << c.codepage;
        EXPECT_EQ(codec->encode(QString(QChar(c.code))), QByteArray(1, char(c.byte))) << c.codepage;
    }
    // A character outside the code page becomes '?' (one per character, also beyond the BMP).
    EXPECT_EQ(AnsiCodec::forName(QStringLiteral("windows-1250"))->encode(QStringLiteral("aЖ😀b")), "a??b");
    EXPECT_FALSE(AnsiCodec::forName(QStringLiteral("utf-8")));
    EXPECT_FALSE(AnsiCodec::forName(QStringLiteral("windows-1253")));

    // The deployment codec follows ztreplication.conf and falls back to windows-1250.
    const QString saved = buildConfig().ansiCodepage;
    buildConfig().ansiCodepage = QStringLiteral("windows-1252");
    EXPECT_EQ(decodeAnsi("\xE8"), QStringLiteral("è"));
    buildConfig().ansiCodepage = QStringLiteral("no-such-page");
    EXPECT_EQ(ansiCodec().name(), QStringLiteral("windows-1250"));
    // Byte 0xE8 is è in windows-1252 but č in windows-1250, so this shows the fallback took
    // effect.
    EXPECT_EQ(decodeAnsi("\xE8"), QStringLiteral("č"));
    buildConfig().ansiCodepage = saved;
}
