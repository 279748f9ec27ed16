/*
 * Checks that serbianFormats and the formatting functions render dates, times, numbers and
 * currency in Serbian patterns. The AM/PM designators come from the system locale, so the test
 * first confirms that, then overrides them to make the "tt" results fixed.
 */
#include "core/formats.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace zt;

TEST(Formats, SerbianPatterns) {
    LocalFormats f = serbianFormats();
    // the designators are the system's, whatever they are here
    EXPECT_EQ(f.timeAMString, QLocale::system().amText());
    EXPECT_EQ(f.timePMString, QLocale::system().pmText());
    // Fixing the designators makes the "tt" cases independent of the machine's locale.
    f.timeAMString = QStringLiteral("AM");
    f.timePMString = QStringLiteral("PM");
    // "h" shows midnight as 12, "/" in a pattern prints the "." date separator, and quoted text
    // such as 'u' is copied as it is.
    struct Case { const char *pattern; QDateTime value; const char *expected; } cases[] = {
        {"dd.MM.yy", QDateTime(QDate(2026, 3, 7), QTime(0, 0)), "07.03.26"},
        {"dddd, d MMMM, yyyy", QDateTime(QDate(2026, 12, 17), QTime(0, 0)), "Četvrtak, 17 Decembar, 2026"},
        {"ddd d MMM", QDateTime(QDate(2026, 12, 13), QTime(0, 0)), "Ned 13 Dec"},
        {"h:mm tt", QDateTime(QDate(2026, 1, 1), QTime(0, 5)), "12:05 AM"},
        {"h:mm:ss tt", QDateTime(QDate(2026, 1, 1), QTime(13, 4, 9)), "1:04:09 PM"},
        {"HH:mm", QDateTime(QDate(2026, 1, 1), QTime(13, 4)), "13:04"},
        {"yyyy/MM/dd 'u' hh", QDateTime(QDate(2026, 5, 2), QTime(9, 0)), "2026.05.02 u 09"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatDateTime(QString::fromUtf8(c.pattern), c.value, f), QString::fromUtf8(c.expected))
            << c.pattern;
}

TEST(Formats, NumbersAndCurrency) {
    const LocalFormats f = serbianFormats();
    // floatToStr uses a decimal comma with no grouping. currToStr groups thousands with ".",
    // rounds to two decimals (891 gives 89) and appends " RSD".
    EXPECT_EQ(floatToStr(1234.5, f), "1234,5");
    EXPECT_EQ(currToStr(1234567.891, f), "1.234.567,89 RSD");
    EXPECT_EQ(currToStr(-12.5, f), "-12,50 RSD");
    EXPECT_EQ(dateToStr(QDate(2026, 12, 15), f), "15.12.26");
}
