/*
 * Holds the process-wide LocalFormats table and the Serbian values for it, and turns dates, times
 * and numbers into text with a given table. formatDateTime is the one pattern interpreter:
 * dateToStr, timeToStr and dateTimeToStr only choose the table's short-date or long-time pattern
 * and pass it a QDateTime. floatToStr and currToStr format numbers with QString::number and then
 * put in the table's separators. Each function takes the table as a parameter, so callers that
 * pass none read whatever formats() holds at that moment.
 */
#include "core/formats.h"

#include <QLocale>
#include <cmath>

namespace zt {

LocalFormats &formats() {
    // A function-local static is created default-constructed on the first call and shared by every
    // caller after that. Changes made through the returned reference are what later default-table
    // calls see.
    static LocalFormats f;
    return f;
}

LocalFormats serbianFormats() {
    LocalFormats f;
    f.currencySymbol = QStringLiteral("RSD");
    f.currencyFormat = 3;
    f.negCurrencyFormat = 8;
    f.currencyDecimals = 2;
    f.dateSeparator = QLatin1Char('.');
    f.timeSeparator = QLatin1Char(':');
    f.listSeparator = QLatin1Char(',');
    f.thousandSeparator = QLatin1Char('.');
    f.decimalSeparator = QLatin1Char(',');
    f.shortDateFormat = QStringLiteral("dd.MM.yy");
    f.longDateFormat = QStringLiteral("dddd, d MMMM, yyyy");
    f.shortTimeFormat = QStringLiteral("h:mm tt");
    f.longTimeFormat = QStringLiteral("h:mm:ss tt");
    // The morning and afternoon designators stay the system's.
    const QLocale system = QLocale::system();
    f.timeAMString = system.amText();
    f.timePMString = system.pmText();
    // Both month lists are indexed from zero with January first, which matches formatDateTime's
    // lookup with month - 1.
    f.shortMonthNames = QStringList{"Jan", "Feb", "Mar", "Apr", "Maj", "Jun", "Jul", "Avg", "Sep", "Okt", "Nov", "Dec"};
    f.longMonthNames = QStringList{"Januar", "Februar", "Mart", "April", "Maj", "Juni", "Juli", "Avgust",
                                   "Septembar", "Oktobar", "Novembar", "Decembar"};
    // Sunday comes first because formatDateTime maps Qt's Sunday (7) to index 0, so "Ned" is
    // Sunday.
    f.shortDayNames = QStringList{"Ned", "Pon", "Uto", "Sre", QStringLiteral("Čet"), "Pet", "Sub"};
    f.longDayNames = QStringList{"Nedelja", "Ponedeljak", "Utorak", "Sreda", QStringLiteral("Četvrtak"),
                                 "Petak", "Subota"};
    return f;
}

namespace {
// Returns the length of the run of identical characters starting at i, which is at least 1; "dddd"
// at 0 gives 4, which picks the long day name.
int runLength(const QString &p, int i) {
    int n = 1;
    while (i + n < p.size() && p[i + n] == p[i]) ++n;
    return n;
}
QString two(int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); }
}  // namespace

QString formatDateTime(const QString &pattern, const QDateTime &value, const LocalFormats &f) {
    const QDate d = value.date();
    const QTime t = value.time();
    const bool twelveHour = pattern.contains(QLatin1String("tt"), Qt::CaseInsensitive);
    QString out;
    for (int i = 0; i < pattern.size();) {
        const QChar c = pattern[i];
        // Each pattern letter is consumed as a whole run, so the run length selects the variant
        // (d, dd, ddd, dddd) and i then advances past it.
        const int n = runLength(pattern, i);
        switch (c.unicode()) {
        case 'd': {
            const int dow = d.dayOfWeek() % 7;  // Qt: Monday 1 .. Sunday 7; tables are Sunday first
            if (n == 1) out += QString::number(d.day());
            else if (n == 2) out += two(d.day());
            else if (n == 3) out += f.shortDayNames.value(dow);
            else out += f.longDayNames.value(dow);
            break;
        }
        case 'M':
            if (n == 1) out += QString::number(d.month());
            else if (n == 2) out += two(d.month());
            else if (n == 3) out += f.shortMonthNames.value(d.month() - 1);
            else out += f.longMonthNames.value(d.month() - 1);
            break;
        case 'y':
            // One or two y's give the last two digits (2024 gives "24"); three or more give the
            // year padded to four digits.
            out += n <= 2 ? two(d.year() % 100) : QString::number(d.year()).rightJustified(4, QLatin1Char('0'));
            break;
        case 'h': case 'H': {
            int h = t.hour();
            // With "tt" anywhere in the pattern, in any case, h runs on a 12-hour clock: 0 becomes
            // 12, 13 becomes 1 and 12 stays 12. H is always 24-hour.
            if (c == QLatin1Char('h') && twelveHour) h = h % 12 == 0 ? 12 : h % 12;
            out += n == 1 ? QString::number(h) : two(h);
            break;
        }
        case 'm': out += n == 1 ? QString::number(t.minute()) : two(t.minute()); break;
        case 's': out += n == 1 ? QString::number(t.second()) : two(t.second()); break;
        case 'z': out += QString::number(t.msec()).rightJustified(3, QLatin1Char('0')); break;
        case 't':
            if (n >= 2) { out += t.hour() < 12 ? f.timeAMString : f.timePMString; break; }
            // A single t is not a designator, so it is copied as it stands.
            out += c;
            break;
        case '/': out += QString(n, f.dateSeparator); break;
        case ':': out += QString(n, f.timeSeparator); break;
        // Text between matching quotes is copied without the quotes and is not interpreted, and an
        // unclosed quote copies the rest of the pattern. The continue skips the i += n below
        // because i is already past the closing quote.
        case '"': case '\'': {
            int end = pattern.indexOf(c, i + 1);
            if (end < 0) end = pattern.size();
            out += pattern.mid(i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        default: out += QString(n, c);
        }
        i += n;
    }
    return out;
}

QString dateToStr(const QDate &d, const LocalFormats &f) {
    return formatDateTime(f.shortDateFormat, QDateTime(d, QTime(0, 0)), f);
}

QString timeToStr(const QTime &t, const LocalFormats &f) {
    return formatDateTime(f.longTimeFormat, QDateTime(QDate(2000, 1, 1), t), f);
}

QString dateTimeToStr(const QDateTime &dt, const LocalFormats &f) {
    QString s = dateToStr(dt.date(), f);
    // Midnight counts as no time, so a date at 00:00:00 prints as the short date alone.
    if (dt.time() != QTime(0, 0)) s += QLatin1Char(' ') + timeToStr(dt.time(), f);
    return s;
}

QString floatToStr(double v, const LocalFormats &f) {
    // Fifteen significant digits let 0.1 print as "0,1" with the Serbian table instead of showing
    // binary rounding digits.
    QString s = QString::number(v, 'g', 15);
    s.replace(QLatin1Char('.'), f.decimalSeparator);
    return s;
}

QString currToStr(double v, const LocalFormats &f) {
    const bool neg = v < 0;
    const QString fixed = QString::number(std::fabs(v), 'f', f.currencyDecimals);
    QString whole = fixed.section(QLatin1Char('.'), 0, 0);
    const QString frac = fixed.section(QLatin1Char('.'), 1, 1);
    // Separators go in from the right end leftwards, so the positions still to come stay valid:
    // "1234567" becomes "1234.567" and then "1.234.567".
    for (int i = whole.size() - 3; i > 0; i -= 3) whole.insert(i, f.thousandSeparator);
    QString amount = whole;
    // With currencyDecimals 0 there is no fraction and so no decimal separator; 1234567.5 with two
    // decimals ends as "1.234.567,50 RSD".
    if (!frac.isEmpty()) amount += f.decimalSeparator + frac;
    // formats 3 and 8 are the only ones the program sets
    if (neg) return QLatin1Char('-') + amount + QLatin1Char(' ') + f.currencySymbol;
    return amount + QLatin1Char(' ') + f.currencySymbol;
}

}  // namespace zt
