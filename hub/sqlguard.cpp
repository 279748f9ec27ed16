#include "hub/sqlguard.h"

namespace zt::hub {

namespace {
// Besides ASCII letters, digits and _, both $ and every code unit from 0x80 up count as word
// characters, so non-ASCII identifiers stay one word.
bool isWordChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
           u == '$' || u >= 0x80;
}
}  // namespace

SqlTokens tokenizeSql(const QString &sql) {
    SqlTokens out;
    const int n = sql.size();
    int execComments = 0;   // open /*! ... */ blocks: their content is code
    int i = 0;
    while (i < n) {
        const QChar c = sql[i];
        if (c.isSpace()) {
            ++i;
            continue;
        }
        // "--" starts a comment only when followed by whitespace, a control character or the end
        // of the text; "--1" gives two '-' tokens.
        if (c == QLatin1Char('#') ||
            (c == QLatin1Char('-') && i + 1 < n && sql[i + 1] == QLatin1Char('-') &&
             (i + 2 >= n || sql[i + 2].isSpace() || sql[i + 2].unicode() < 0x20))) {
            while (i < n && sql[i] != QLatin1Char('\n')) ++i;
            continue;
        }
        if (c == QLatin1Char('/') && i + 1 < n && sql[i + 1] == QLatin1Char('*')) {
            const bool exec = (i + 2 < n && sql[i + 2] == QLatin1Char('!')) ||
                              (i + 3 < n && sql[i + 2] == QLatin1Char('M') && sql[i + 3] == QLatin1Char('!'));
            if (exec) {
                i += sql[i + 2] == QLatin1Char('M') ? 4 : 3;
                while (i < n && sql[i].isDigit()) ++i;   // version number
                ++execComments;
                continue;
            }
            const int end = sql.indexOf(QLatin1String("*/"), i + 2);
            if (end < 0) {
                out.error = QStringLiteral("unterminated comment");
                return out;
            }
            i = end + 2;
            continue;
        }
        if (c == QLatin1Char('*') && execComments > 0 && i + 1 < n && sql[i + 1] == QLatin1Char('/')) {
            --execComments;
            i += 2;
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`')) {
            const bool name = c == QLatin1Char('`');
            QString value;
            int j = i + 1;
            bool closed = false;
            while (j < n) {
                const QChar d = sql[j];
                // Backslash escapes apply only to strings, not to backquoted names, and they keep
                // the next character as it is.
                if (!name && d == QLatin1Char('\\')) {
                    if (j + 1 >= n) break;
                    value.append(sql[j + 1]);
                    j += 2;
                    continue;
                }
                if (d == c) {
                    if (j + 1 < n && sql[j + 1] == c) {   // doubled quote
                        value.append(c);
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                value.append(d);
                ++j;
            }
            if (!closed) {
                out.error = QStringLiteral("unterminated quoted text");
                return out;
            }
            out.tokens.append({name ? SqlToken::QuotedName : SqlToken::String, value});
            i = j;
            continue;
        }
        if (isWordChar(c)) {
            int j = i;
            const bool number = c.isDigit();
            while (j < n && (isWordChar(sql[j]) || (number && sql[j] == QLatin1Char('.')))) ++j;
            out.tokens.append({SqlToken::Word, sql.mid(i, j - i)});
            i = j;
            continue;
        }
        out.tokens.append({SqlToken::Punct, QString(c)});
        ++i;
    }
    // Text that ends inside an executable comment is refused like any other unterminated comment.
    if (execComments > 0) out.error = QStringLiteral("unterminated comment");
    return out;
}

QString checkCreateTable(const QString &sql, const QString &name) {
    const SqlTokens t = tokenizeSql(sql);
    // Returns empty when the statement is accepted, else the reason.
    if (!t.ok()) return t.error;
    const auto &tk = t.tokens;
    auto isWord = [&](int i, const char *w) {
        return i < tk.size() && tk[i].kind == SqlToken::Word &&
               tk[i].text.compare(QLatin1String(w), Qt::CaseInsensitive) == 0;
    };
    // CREATE TEMPORARY TABLE and other forms fail here, because token 1 must be TABLE.
    if (!isWord(0, "CREATE") || !isWord(1, "TABLE")) return QStringLiteral("not a CREATE TABLE statement");
    int at = 2;
    if (isWord(2, "IF") && isWord(3, "NOT") && isWord(4, "EXISTS")) at = 5;
    if (at >= tk.size() || (tk[at].kind != SqlToken::Word && tk[at].kind != SqlToken::QuotedName))
        return QStringLiteral("no table name");
    if (at + 1 < tk.size() && tk[at + 1].kind == SqlToken::Punct && tk[at + 1].text == QLatin1String("."))
        return QStringLiteral("database-qualified table name");
    // The name must match exactly, case included; a backquoted name is compared without its
    // quotes.
    if (tk[at].text != name) return QStringLiteral("statement names another table");
    if (at + 1 >= tk.size()) return QStringLiteral("no table definition");
    static const char *const refused[] = {"SELECT", "LIKE", "DIRECTORY", "CONNECTION"};
    // The rest is scanned for ';' (even a trailing one), for any '.' token and for the refused
    // words. Text inside strings is not checked, so COMMENT 'SELECT' passes.
    for (int i = at + 1; i < tk.size(); ++i) {
        const SqlToken &x = tk[i];
        if (x.kind == SqlToken::Punct && x.text == QLatin1String(";")) return QStringLiteral("more than one statement");
        if (x.kind == SqlToken::Punct && x.text == QLatin1String("."))
            return QStringLiteral("database-qualified name");
        if (x.kind == SqlToken::Word)
            for (const char *w : refused)
                if (x.text.compare(QLatin1String(w), Qt::CaseInsensitive) == 0)
                    return QStringLiteral("%1 is not allowed here").arg(QLatin1String(w));
    }
    return QString();
}

}  // namespace zt::hub
