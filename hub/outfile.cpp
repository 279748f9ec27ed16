/*
 * Parses the text of SELECT ... INTO OUTFILE into rows of nullable fields, then checks those rows
 * as table rules or as table structures. parseOutfile walks the text character by character and
 * tracks whether the current field so far is just \N, which tells NULL apart from text that begins
 * with N; TAB ends a field and LF ends a row. parseRules and parseStructures both run parseOutfile
 * first and stop at the first bad row, naming it by a one-based number; the rows accepted before
 * it remain in the result.
 */
#include "hub/outfile.h"

#include "hub/framing.h"

namespace zt::hub {

OutfileParse parseOutfile(const QString &text) {
    OutfileParse out;
    OutfileRow row;
    QString field;
    bool fieldIsNull = false;   // the field so far is exactly "\N"
    bool fieldHasText = false;  // anything but a lone \N was seen
    // A field is NULL only when \N was all of it, and both flags reset for the next field, so
    // "\N\tx" gives NULL and "x".
    auto endField = [&] {
        if (fieldIsNull && !fieldHasText) row.append(std::nullopt);
        else row.append(field);
        field.clear();
        fieldIsNull = fieldHasText = false;
    };
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\\')) {
            // A backslash ending the text fails the whole parse, though the rows already read stay
            // in out.rows.
            if (i + 1 >= n) {
                out.error = QStringLiteral("backslash at the end of the text");
                return out;
            }
            const QChar e = text[++i];
            // \N is the NULL mark only at the very start of a field; "a\N" yields the text "aN"
            // through the default case below.
            if (e == QLatin1Char('N') && field.isEmpty() && !fieldHasText && !fieldIsNull) {
                fieldIsNull = true;
                continue;
            }
            if (fieldIsNull) {  // "\N" followed by more: the text "N..."
                field.append(QLatin1Char('N'));
                fieldIsNull = false;
            }
            fieldHasText = true;
            switch (e.unicode()) {
            case '0': field.append(QChar(0)); break;
            case 'b': field.append(QChar(8)); break;
            case 'n': field.append(QChar(10)); break;
            case 'r': field.append(QChar(13)); break;
            case 't': field.append(QChar(9)); break;
            case 'Z': field.append(QChar(26)); break;
            // An escaped backslash gives one backslash, and an escaped real TAB or LF byte stays
            // in the field instead of ending it.
            default: field.append(e); break;   // real TAB/LF, backslash, anything else
            }
            continue;
        }
        // An empty line becomes a row holding one empty text field, not an empty row.
        if (c == QLatin1Char('\t')) {
            endField();
        } else if (c == QLatin1Char('\n')) {
            endField();
            out.rows.append(row);
            row.clear();
        } else {
            if (fieldIsNull) {
                field.append(QLatin1Char('N'));
                fieldIsNull = false;
            }
            fieldHasText = true;
            field.append(c);
        }
    }
    // A last row without its LF still counts, as LOAD DATA reads it.
    if (!row.isEmpty() || !field.isEmpty() || fieldIsNull || fieldHasText) {
        // Text ending in "a\tb" without an LF still yields the row a, b; text ending in LF leaves
        // nothing pending, so no extra row is added, and empty text gives no rows at all.
        endField();
        out.rows.append(row);
    }
    return out;
}

namespace {
// QChar::isDigit also accepts digits of other scripts, so the > 127 test keeps only ASCII 0–9.
bool isDigitText(const QString &s, int maxLen) {
    if (s.isEmpty() || s.size() > maxLen) return false;
    for (QChar c : s)
        if (!c.isDigit() || c.unicode() > 127) return false;
    return true;
}
QString rowError(int row, const QString &what) {
    // Row numbers in messages are one-based: index 0 is reported as "row 1".
    return QStringLiteral("row %1: %2").arg(row + 1).arg(what);
}
}  // namespace

RuleParse parseRules(const QString &text) {
    RuleParse out;
    const OutfileParse p = parseOutfile(text);
    if (!p.ok()) {
        out.error = p.error;
        return out;
    }
    for (int i = 0; i < p.rows.size(); ++i) {
        const OutfileRow &r = p.rows[i];
        if (r.size() != 8) {
            out.error = rowError(i, QStringLiteral("%1 fields instead of 8").arg(r.size()));
            return out;
        }
        // Only the eighth field, the condition, may be NULL.
        for (int f = 0; f < 7; ++f)
            if (!r[f]) {
                out.error = rowError(i, QStringLiteral("field %1 is NULL").arg(f + 1));
                return out;
            }
        RuleRow rule;
        rule.ztliveid = *r[0];
        rule.replicationid = *r[1];
        const auto id = parseDatabaseId(*r[2]);
        if (!id) {
            out.error = rowError(i, QStringLiteral("database id is not a number"));
            return out;
        }
        rule.databaseid = *id;
        rule.livedatabase = *r[3];
        rule.mytable = *r[4];
        if (!isTableName(rule.mytable)) {
            out.error = rowError(i, QStringLiteral("table name is not allowed"));
            return out;
        }
        // A length limit of 1 admits exactly one digit, so "01" and "" are refused before toInt;
        // the range test then allows sendrcv 1 or 2 and dotable 0 or 1.
        if (!isDigitText(*r[5], 1) || !isDigitText(*r[6], 1)) {
            out.error = rowError(i, QStringLiteral("sendrcv/dotable are not digits"));
            return out;
        }
        rule.sendrcv = r[5]->toInt();
        rule.dotable = r[6]->toInt();
        if ((rule.sendrcv != 1 && rule.sendrcv != 2) || rule.dotable > 1) {
            out.error = rowError(i, QStringLiteral("sendrcv must be 1 or 2 and dotable 0 or 1"));
            return out;
        }
        // The condition stays optional, so a NULL in the file remains nullopt.
        rule.uslov = r[7];
        out.rules.append(rule);
    }
    return out;
}

StructureParse parseStructures(const QString &text) {
    StructureParse out;
    const OutfileParse p = parseOutfile(text);
    if (!p.ok()) {
        out.error = p.error;
        return out;
    }
    for (int i = 0; i < p.rows.size(); ++i) {
        const OutfileRow &r = p.rows[i];
        // Each row must have exactly two fields, neither NULL.
        if (r.size() != 2 || !r[0] || !r[1]) {
            out.error = rowError(i, QStringLiteral("expected a table name and a statement"));
            return out;
        }
        if (!isTableName(*r[0])) {
            out.error = rowError(i, QStringLiteral("table name is not allowed"));
            return out;
        }
        out.tables.append({*r[0], *r[1]});
    }
    return out;
}

}  // namespace zt::hub
