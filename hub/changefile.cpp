#include "hub/changefile.h"

#include "hub/framing.h"
#include "hub/sqlguard.h"

#include <QRegularExpression>

namespace zt::hub {

bool ChangeRowReader::endField() {
    if (isNull_ && !hasText_) row_.append(std::nullopt);
    else row_.append(field_);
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
    if (!go && error_.isEmpty()) error_ = QStringLiteral("row refused");
    return go;
}

bool ChangeRowReader::feed(const char *data, qsizetype n) {
    for (qsizetype i = 0; i < n; ++i) {
        const char c = data[i];
        if (escape_) {
            escape_ = false;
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
            default: field_.append(c); break;   // real TAB/LF, backslash, anything else
            }
        } else if (c == '\\') {
            escape_ = true;
        } else if (c == '\t') {
            endField();
            if (row_.size() > 4096) {
                error_ = QStringLiteral("more than 4096 fields in a row");
                return false;
            }
        } else if (c == '\n') {
            if (!endRow()) return false;
        } else {
            if (isNull_) {
                field_.append('N');
                isNull_ = false;
            }
            hasText_ = true;
            field_.append(c);
        }
        if (rowBytes_ + field_.size() > maxField_) {
            error_ = QStringLiteral("a row longer than %1 bytes").arg(maxField_);
            return false;
        }
    }
    return true;
}

bool ChangeRowReader::finish() {
    if (escape_) {
        error_ = QStringLiteral("backslash at the end of the file");
        return false;
    }
    if (!row_.isEmpty() || !field_.isEmpty() || isNull_ || hasText_) return endRow();
    return true;
}

QByteArray changeLine(const ChangeRow &row) {
    QByteArray out;
    for (int i = 0; i < row.size(); ++i) {
        if (i) out.append('\t');
        if (!row[i]) {
            out.append("\\N");
            continue;
        }
        for (char c : *row[i]) {
            switch (c) {
            case '\\': out.append("\\\\"); break;
            case '\t': out.append("\\\t"); break;
            case '\n': out.append("\\\n"); break;
            case '\0': out.append("\\0"); break;
            default: out.append(c); break;
            }
        }
    }
    out.append('\n');
    return out;
}

namespace {
QString siteValues(const SiteKey &s) {
    return QString::number(s.databaseid) + QLatin1Char('_') + s.replicationid + QLatin1Char('_') + s.ztliveid +
           QLatin1Char('_') + s.livedatabase + QStringLiteral("_BUILD");
}
}  // namespace

QString changeFilePrefix(const SiteKey &site) { return QStringLiteral("rep___") + siteValues(site); }
QString uploadPrefix(const SiteKey &site) { return QStringLiteral("DOVOZO_") + siteValues(site); }

QString changeFileName(const SiteKey &site, const QString &build, const QString &stamp, const QString &table) {
    return changeFilePrefix(site) + build + QLatin1Char('_') + stamp + QStringLiteral("$$") + table +
           QStringLiteral(".txt");
}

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
    const int mark = name.indexOf(QLatin1String("$$"), changeFilePrefix(site).size());
    if (mark < 0) return QString();
    const QString table = name.mid(mark + 2, name.size() - mark - 2 - 4);
    return isPlainIdentifier(table) ? table : QString();
}

bool isUploadName(const SiteKey &site, const QString &name) {
    static const QRegularExpression tail(QStringLiteral("^[A-Za-z0-9.]{0,32}_[0-9]{14}\\.ztz$"));
    const QString prefix = uploadPrefix(site);
    return isSafeFileName(name) && name.startsWith(prefix) && tail.match(name.mid(prefix.size())).hasMatch();
}

TableLayout tableLayout(const QString &createSql) {
    TableLayout out;
    const SqlTokens t = tokenizeSql(createSql);
    if (!t.ok()) return out;
    const auto &tk = t.tokens;
    int i = 0;
    while (i < tk.size() && !(tk[i].kind == SqlToken::Punct && tk[i].text == QLatin1String("("))) {
        if (tk[i].kind == SqlToken::QuotedName || tk[i].kind == SqlToken::Word) out.table = tk[i].text;
        ++i;
    }
    // Elements of the definition: split at commas on the first level of parentheses.
    QVector<QVector<SqlToken>> elements(1);
    int depth = 0;
    for (++i; i < tk.size(); ++i) {
        const SqlToken &x = tk[i];
        if (x.kind == SqlToken::Punct && x.text == QLatin1String("(")) ++depth;
        if (x.kind == SqlToken::Punct && x.text == QLatin1String(")")) {
            if (depth == 0) break;
            --depth;
        }
        if (depth == 0 && x.kind == SqlToken::Punct && x.text == QLatin1String(",")) elements.append(QVector<SqlToken>());
        else elements.last().append(x);
    }
    auto word = [](const SqlToken &x, const char *w) {
        return x.kind == SqlToken::Word && x.text.compare(QLatin1String(w), Qt::CaseInsensitive) == 0;
    };
    static const char *const notColumns[] = {"PRIMARY", "KEY", "INDEX", "UNIQUE", "CONSTRAINT", "FOREIGN",
                                             "FULLTEXT", "SPATIAL", "CHECK", "PERIOD"};
    for (const auto &e : elements) {
        if (e.isEmpty()) continue;
        if (word(e[0], "PRIMARY")) {
            for (const SqlToken &x : e)
                if (x.kind == SqlToken::QuotedName || (x.kind == SqlToken::Word && !word(x, "PRIMARY") &&
                                                       !word(x, "KEY") && !word(x, "USING") && !word(x, "BTREE") &&
                                                       !word(x, "HASH") && !x.text.at(0).isDigit()))
                    out.primaryKey << x.text;
            continue;
        }
        bool column = e[0].kind == SqlToken::QuotedName;
        if (e[0].kind == SqlToken::Word) {
            column = true;
            for (const char *w : notColumns)
                if (word(e[0], w)) column = false;
        }
        if (!column) continue;
        QStringList def;
        for (int k = 1; k < e.size(); ++k) {
            const SqlToken &x = e[k];
            if (x.kind == SqlToken::QuotedName) def << quoteName(x.text);
            else if (x.kind == SqlToken::String) def << quoteString(x.text);
            else def << x.text;
            if (k + 1 < e.size() && word(x, "PRIMARY") && word(e[k + 1], "KEY")) out.primaryKey << e[0].text;
        }
        out.columns << e[0].text;
        out.definitions << def.join(QLatin1Char(' '));
    }
    return out;
}

}  // namespace zt::hub
