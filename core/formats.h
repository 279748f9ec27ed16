// The Serbian formats the program sets at start. Every conversion of a date, time
// or number to text that names no format of its own uses these.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace zt {

struct LocalFormats {
    QString currencySymbol;
    int currencyFormat = 0;          // 3: amount, space, symbol
    int negCurrencyFormat = 0;       // 8: minus, amount, space, symbol
    int currencyDecimals = 0;
    QChar dateSeparator, timeSeparator, listSeparator, thousandSeparator, decimalSeparator;
    QString shortDateFormat, longDateFormat, shortTimeFormat, longTimeFormat;
    QStringList shortMonthNames, longMonthNames;   // January first
    QStringList shortDayNames, longDayNames;       // Sunday first
    QString timeAMString = QStringLiteral("AM"), timePMString = QStringLiteral("PM");
};

// The process-wide formats; empty until mylocalformats() fills them.
LocalFormats &formats();
// The table of the program's formats.
LocalFormats serbianFormats();

// Formats with the patterns the program uses: d dd ddd dddd, M MM MMM MMMM, yy yyyy,
// h hh H HH (h/hh are 12-hour when the pattern has "tt"), m mm, s ss, zzz, tt,
// "/" and ":" as the separators of `f`, and text in quotes copied as it stands.
QString formatDateTime(const QString &pattern, const QDateTime &value, const LocalFormats &f = formats());
QString dateToStr(const QDate &d, const LocalFormats &f = formats());          // short date
QString timeToStr(const QTime &t, const LocalFormats &f = formats());          // long time
QString dateTimeToStr(const QDateTime &dt, const LocalFormats &f = formats()); // short date + long time
// A whole number or decimal with the decimal separator of `f`, no thousands grouping.
QString floatToStr(double v, const LocalFormats &f = formats());
// A currency amount: thousands grouping, currency decimals and symbol placement.
QString currToStr(double v, const LocalFormats &f = formats());

}  // namespace zt
