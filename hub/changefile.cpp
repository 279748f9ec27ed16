/*
 * Converts change rows to and from tab-separated lines that use backslash escapes and \N for NULL.
 * Builds and checks the change-file and upload names of a site. Reads a table's name, columns,
 * column defaults and primary key from SHOW CREATE TABLE text. ChangeRowReader is a push parser:
 * feed takes chunks of any size, keeps a half-read field or escape between calls, and hands each
 * completed line to onRow_. finish must follow the last chunk, so that a final line without a
 * newline is still delivered.
 */
#include "hub/changefile.h"

#include "hub/framing.h"

#include <QRegularExpression>

namespace zt::hub {

bool ChangeRowReader::endField() {
    // A field is NULL only when it was exactly \N. An empty field stays an empty, non-null value.
    if (isNull_ && !hasText_) row_.append(std::nullopt);
    else row_.append(field_);
    // rowBytes_ adds up the finished fields of the current row, so the size limit covers the whole
    // row.
    rowBytes_ += field_.size();
    field_.clear();
    isNull_ = hasText_ = false;
    return true;
}

bool ChangeRowReader::endRow() {
    endField();
    const bool go = onRow_(row_);
    row_.clear();
    rowBytes_ = 0;
    // A refusal from onRow_ stops feed. Any message already in error_ is kept.
    if (!go && error_.isEmpty()) error_ = QStringLiteral("row refused");
    return go;
}

bool ChangeRowReader::feed(const char *data, qsizetype n) {
    for (qsizetype i = 0; i < n; ++i) {
        const char c = data[i];
        // Fast path: a run of bytes that needs no handling is copied in one append.
        if (!escape_ && c != '\\' && c != '\t' && c != '\n') {
            // A run of plain bytes goes into the field at once.
            qsizetype end = i + 1;
            while (end < n && data[end] != '\\' && data[end] != '\t' && data[end] != '\n') ++end;
            // For example, input \Nab gives the text "Nab", not NULL.
            if (isNull_) {   // "\N" followed by more: the text "N..."
                field_.append('N');
                isNull_ = false;
            }
            hasText_ = true;
            field_.append(data + i, end - i);
            i = end - 1;
        } else if (escape_) {
            escape_ = false;
            // \N means NULL only at the very start of a field. Elsewhere, \N gives a plain 'N'.
            if (c == 'N' && field_.isEmpty() && !hasText_ && !isNull_) {
                isNull_ = true;
                continue;
            }
            if (isNull_) {   // "\N" followed by more: the text "N..."
                field_.append('N');
                isNull_ = false;
            }
            hasText_ = true;
            switch (c) {
            case '0': field_.append('\0'); break;
            case 'b': field_.append('\b'); break;
            case 'n': field_.append('\n'); break;
            case 'r': field_.append('\r'); break;
            case 't': field_.append('\t'); break;
            case 'Z': field_.append('\x1a'); break;
            // \\, an escaped TAB and an escaped LF fall through to here, so they come out as the
            // byte itself. appendChangeField relies on this.
            default: field_.append(c); break;   // real TAB/LF, backslash, anything else
            }
        } else if (c == '\\') {
            escape_ = true;
        } else if (c == '\t') {
            endField();
            // Checked at each TAB, so a row with too many fields fails before its newline arrives.
            if (row_.size() > 4096) {
                error_ = QStringLiteral("more than 4096 fields in a row");
                return false;
            }
        } else {   // '\n'
            if (!endRow()) return false;
        }
        // Checked after every byte or run, with the field still open included. For example, with
        // maxField_ 100 and 90 bytes already in finished fields, an 11-byte field in progress
        // fails.
        if (rowBytes_ + field_.size() > maxField_) {
            error_ = QStringLiteral("a row longer than %1 bytes").arg(maxField_);
            return false;
        }
    }
    return true;
}

bool ChangeRowReader::finish() {
    // A chunk can end between a backslash and its escaped byte. Only at finish is that an error.
    if (escape_) {
        error_ = QStringLiteral("backslash at the end of the file");
        return false;
    }
    // A last line without a newline is delivered, including a lone \N. Empty input delivers no
    // row.
    if (!row_.isEmpty() || !field_.isEmpty() || isNull_ || hasText_) return endRow();
    return true;
}

// Escapes only backslash, TAB, LF and NUL. The reader turns each of these back into the same byte.
// For example, a\tb (with a real TAB) is written as a, backslash, TAB, b. NULL is written as \N,
// and a text starting with a backslash followed by N is written as two backslashes and N, so it
// never reads back as NULL.
void appendChangeField(QByteArray &out, const ChangeField &field) {
    if (!field) {
        out.append("\\N");
        return;
    }
    const char *p = field->constData();
    const qsizetype n = field->size();
    qsizetype from = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char c = p[i];
        if (c != '\\' && c != '\t' && c != '\n' && c != '\0') continue;
        out.append(p + from, i - from);
        out.append('\\');
        out.append(c == '\0' ? '0' : c);
        from = i + 1;
    }
    out.append(p + from, n - from);
}

void appendChangeLine(QByteArray &out, const ChangeRow &row) {
    for (int i = 0; i < row.size(); ++i) {
        // Fields are separated by TAB, and the line ends with LF, matching what ChangeRowReader
        // splits on.
        if (i) out.append('\t');
        appendChangeField(out, row[i]);
    }
    out.append('\n');
}

QByteArray changeLine(const ChangeRow &row) {
    QByteArray out;
    appendChangeLine(out, row);
    return out;
}

namespace {
QString siteValues(const SiteKey &s) {
    // For databaseid 12, replicationid "r1", ztliveid "z1" and livedatabase "shop", this gives
    // "12_r1_z1_shop_BUILD".
    return QString::number(s.databaseid) + QLatin1Char('_') + s.replicationid + QLatin1Char('_') + s.ztliveid +
           QLatin1Char('_') + s.livedatabase + QStringLiteral("_BUILD");
}
}  // namespace

QString changeFilePrefix(const SiteKey &site) { return QStringLiteral("rep___") + siteValues(site); }
QString uploadPrefix(const SiteKey &site) { return QStringLiteral("DOVOZO_") + siteValues(site); }

// For build "b7", stamp "S" and table "orders", this gives
// rep___12_r1_z1_shop_BUILDb7_S$$orders.txt, which changeFileTable reads back as "orders".
QString changeFileName(const SiteKey &site, const QString &build, const QString &stamp, const QString &table) {
    return changeFilePrefix(site) + build + QLatin1Char('_') + stamp + QStringLiteral("$$") + table +
           QStringLiteral(".txt");
}

// Only printable ASCII is allowed: no path separators, no leading dot, and at most 255 characters.
// So a name can only refer to an entry in one directory.
bool isSafeFileName(const QString &name) {
    if (name.isEmpty() || name.size() > 255 || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.startsWith(QLatin1Char('.')))
        return false;
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() > 126 || c == QLatin1Char('/') || c == QLatin1Char('\\')) return false;
    return true;
}

QString changeFileTable(const SiteKey &site, const QString &name) {
    if (!isSafeFileName(name) || !name.startsWith(changeFilePrefix(site)) || !name.endsWith(QLatin1String(".txt")))
        return QString();
    // The search for $$ begins after the site prefix, so a $$ inside the prefix is not taken as
    // the separator.
    const int mark = name.indexOf(QLatin1String("$$"), changeFilePrefix(site).size());
    if (mark < 0) return QString();
    // The table name is the text between $$ and the final ".txt". The 2 skips $$ and the 4 drops
    // the suffix.
    const QString table = name.mid(mark + 2, name.size() - mark - 2 - 4);
    return isPlainIdentifier(table) ? table : QString();
}

bool isUploadName(const SiteKey &site, const QString &name) {
    // After the prefix, the name must be a version of up to 32 letters, digits or dots, then '_',
    // then exactly 14 digits, then ".ztz".
    static const QRegularExpression tail(QStringLiteral("^[A-Za-z0-9.]{0,32}_[0-9]{14}\\.ztz$"));
    const QString prefix = uploadPrefix(site);
    return isSafeFileName(name) && name.startsWith(prefix) && tail.match(name.mid(prefix.size())).hasMatch();
}

namespace {
// A backquoted name at `at` (doubled backquotes inside); empty when there is none.
QString quotedName(const QString &text, int &at) {
    // An empty result covers three cases: no opening backquote, an unterminated name, and an empty
    // name (``). `at` moves past the closing backquote only on success.
    if (at >= text.size() || text[at] != QLatin1Char('`')) return QString();
    QString name;
    for (int i = at + 1; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('`')) {
            name.append(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('`')) {
            name.append(QLatin1Char('`'));
            ++i;
        } else {
            at = i + 1;
            return name;
        }
    }
    return QString();
}

// The literal after " DEFAULT " in a column line of SHOW CREATE TABLE: a quoted
// string (quotes doubled, backslash escapes) or a number; nullopt for NULL, an
// expression or no DEFAULT clause.
ChangeField columnDefault(const QString &line, int from) {
    static const QString kDefault = QStringLiteral(" DEFAULT ");
    // the type may hold quoted texts (enum('a','b')): passed over while looking for DEFAULT
    int at = from;
    bool quoted = false;
    while (at < line.size()) {
        const QChar c = line[at];
        if (quoted) {
            // Inside a quoted text, a backslash makes the loop skip the next character, so an
            // escaped quote does not end the quote.
            if (c == QLatin1Char('\\')) {
                at += 2;
                continue;
            }
            if (c == QLatin1Char('\'')) {
                if (at + 1 < line.size() && line[at + 1] == QLatin1Char('\'')) {
                    at += 2;
                    continue;
                }
                quoted = false;
            }
            ++at;
            continue;
        }
        if (c == QLatin1Char('\'')) quoted = true;
        else if (line.mid(at, kDefault.size()).compare(kDefault, Qt::CaseInsensitive) == 0) break;
        ++at;
    }
    // No DEFAULT outside quotes means there is no literal to return.
    if (at >= line.size()) return std::nullopt;
    const QString value = line.mid(at + kDefault.size());
    // For example, DEFAULT 'it''s' gives "it's", and DEFAULT 'a\tb' gives a, TAB, b.
    if (value.startsWith(QLatin1Char('\''))) {
        QString text;
        for (int i = 1; i < value.size(); ++i) {
            const QChar c = value[i];
            if (c == QLatin1Char('\'')) {
                if (i + 1 < value.size() && value[i + 1] == QLatin1Char('\'')) {
                    text += c;
                    ++i;
                    continue;
                }
                return text.toUtf8();
            }
            if (c == QLatin1Char('\\') && i + 1 < value.size()) {
                const QChar e = value[++i];
                switch (e.unicode()) {
                case 'n': text += QLatin1Char('\n'); break;
                case 't': text += QLatin1Char('\t'); break;
                case 'r': text += QLatin1Char('\r'); break;
                case '0': text += QChar(0); break;
                case 'Z': text += QChar(0x1a); break;
                case 'b': text += QChar(8); break;
                default: text += e;
                }
                continue;
            }
            text += c;
        }
        return std::nullopt;  // the text does not end on this line
    }
    // The number must be followed by a comma, whitespace or the end of the line. So "0," gives
    // "0", while words such as NULL or CURRENT_TIMESTAMP give nullopt.
    static const QRegularExpression number(QStringLiteral("^(-?[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?)(,|\\s|$)"));
    const QRegularExpressionMatch m = number.match(value);
    if (m.hasMatch()) return m.captured(1).toUtf8();
    return std::nullopt;
}
}  // namespace

// The table name comes from the first backquoted name on the first line. Each line that starts
// with a backquote adds a column and its default, so columns and defaults stay the same length.
// The PRIMARY KEY line supplies the key columns. All other lines are ignored.
TableLayout tableLayout(const QString &createSql) {
    TableLayout out;
    const QStringList lines = createSql.split(QLatin1Char('\n'));
    for (int n = 0; n < lines.size(); ++n) {
        const QString line = lines[n].trimmed();
        int at = 0;
        if (n == 0) {
            at = line.indexOf(QLatin1Char('`'));
            if (at >= 0) out.table = quotedName(line, at);
        } else if (line.startsWith(QLatin1Char('`'))) {
            const QString name = quotedName(line, at);
            if (!name.isEmpty()) {
                out.columns << name;
                out.defaults << columnDefault(line, at);
            }
        } else if (line.startsWith(QLatin1String("PRIMARY KEY"), Qt::CaseInsensitive)) {
            const int close = line.lastIndexOf(QLatin1Char(')'));
            // When the line has no '(', indexOf returns -1 and `at` starts at 0, so the at > 0
            // test skips the loop.
            for (at = line.indexOf(QLatin1Char('(')) + 1; at > 0 && at < close;) {
                if (line[at] != QLatin1Char('`')) {
                    ++at;
                    continue;
                }
                const QString name = quotedName(line, at);
                if (name.isEmpty()) break;
                out.primaryKey << name;
                // a prefix length "(10)" after the name is passed over by the loop
            }
        }
    }
    // Without a table name, the columns and defaults are discarded.
    if (out.table.isEmpty()) {
        out.columns.clear();
        out.defaults.clear();
    }
    return out;
}

}  // namespace zt::hub
