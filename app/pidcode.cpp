/*
 * Turns the hexadecimal PID text back into the password. Hex pairs become bytes, and each byte is
 * XORed with the high byte of a 16-bit key. The key then advances by that stored byte, and the
 * plain bytes are read through the ANSI code page.
 */
#include "app/pidcode.h"

#include "core/ansicodec.h"

#include <QByteArray>

namespace zt {

namespace {
// Only digits and capital A to F count, because the caller folds lower case to upper first; -1
// marks any other character.
int hexDigit(QChar c) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return c.unicode() - '0';
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) return c.unicode() - 'A' + 10;
    return -1;
}
}  // namespace

QString decodePid(const QString &text, uint16_t seed, uint16_t multiplier, uint16_t addend) {
    // ASCII upper-casing only: a wider mapping could change the length ("ß" -> "SS").
    QString upper = text;
    for (QChar &c : upper)
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) c = QChar(c.unicode() - 32);
    const qsizetype n = upper.size();
    QByteArray bytes(n / 2, '\0');
    // The test i + 1 < n stops before an unpaired last character: for "4F1", n is 3, only i = 0
    // runs, and the array holds 3 / 2 = 1 byte.
    for (qsizetype i = 0; i + 1 < n; i += 2) {
        const int hi = hexDigit(upper.at(i)), lo = hexDigit(upper.at(i + 1));
        if (hi < 0 || lo < 0) return QString();
        bytes[i / 2] = char(hi * 16 + lo);
    }
    uint16_t key = seed;
    for (char &c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        c = char(b ^ (key >> 8));
        // The key advances with the stored byte b, not with the XORed result, so each step depends
        // on the text as kept; the cast to uint16_t wraps the result modulo 65536.
        key = uint16_t((uint32_t(key) + b) * multiplier + addend);
    }
    return decodeAnsi(bytes);
}

}  // namespace zt
