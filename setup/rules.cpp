/*
 * Builds the SQL text over ztreplication.tbl_tables, each statement starting from the same
 * four-placeholder rule-key filter. It also decides which tables are never offered and holds the
 * fixed list of category conditions. It turns a database name into a company-name query. It runs
 * no statements itself.
 */
#include "setup/rules.h"

#include "core/action.h"
#include "core/db.h"

#include <QRegularExpression>

namespace zt::setup {

QString ruleKeyWhere() {
    // Four ? in the order of RuleKey::params; callers append further parameters after these.
    return QStringLiteral("ztliveid=? and replicationid=? and databaseid=? and mydatabase=?");
}

QString deleteRulesSql(const QString &condition) {
    // The parentheses keep an "or" inside the condition under the key: "mytable='a' or
    // mytable='b'" cannot reach rows of another key.
    return QStringLiteral("delete from ztreplication.tbl_tables where ") + ruleKeyWhere() +
           QStringLiteral(" and (") + condition + QLatin1Char(')');
}

QString ruleTablesSql() {
    // Each table has a row per direction, so the grouping returns each name once.
    return QStringLiteral("select mytable from ztreplication.tbl_tables where ") + ruleKeyWhere() +
           QStringLiteral(" group by mytable");
}

QString insertRuleSql() {
    return QStringLiteral("insert into ztreplication.tbl_tables "
                          "(ztliveid,replicationid,databaseid,mydatabase,mytable,sendrcv,dotable,uslov) "
                          "values (?,?,?,?,?,?,1,'')");
}

QString gridSql() {
    return QStringLiteral("select * from ztreplication.tbl_tables where ") + ruleKeyWhere() +
           QStringLiteral(" and sendrcv=?");
}

std::optional<qint32> parseDatabaseId(const QString &text) {
    const std::optional<qlonglong> id = parseSiteDatabaseId(text);
    // Nothing comes back when parseSiteDatabaseId finds no id.
    if (!id) return std::nullopt;
    return qint32(*id);
}

namespace {
QString asciiUpper(const QString &s) {
    QString out = s;
    for (QChar &c : out)
        if (c.unicode() >= 'a' && c.unicode() <= 'z') c = QChar(c.unicode() - 'a' + 'A');
    return out;
}
}  // namespace

bool isNeverOffered(const QString &table) {
    static const QStringList names{
        QStringLiteral("TRIGVALPLAC"), QStringLiteral("TRSTANJE"),   QStringLiteral("BUILD"),
        QStringLiteral("REPLICATION_LOG"), QStringLiteral("KNJGULRNPOM"), QStringLiteral("OBLFIRME"),
        QStringLiteral("OBLGRUPE"),    QStringLiteral("OBLSIFRE"),   QStringLiteral("OSTDOKUM"),
        QStringLiteral("KNJGIZDRNPOM"), QStringLiteral("FINPROMPOM")};
    static const QStringList prefixes{QStringLiteral("TMP"), QStringLiteral("MY"), QStringLiteral("POS_"),
                                      QStringLiteral("MOB_PRENOS_")};
    // Upper-casing lets "tmp_x", "Tmp_x" and "TMP_X" all match the TMP prefix; any name starting
    // with "my" matches MY as well.
    const QString up = asciiUpper(table);
    if (names.contains(up)) return true;
    for (const QString &p : prefixes)
        if (up.startsWith(p)) return true;
    return false;
}

const QList<RuleCategory> &ruleCategories() {
    // The position of each entry pairs it with keptCategories at the same index in rebuildRules.
    static const QList<RuleCategory> list{
        {"cxBlagajna", "mytable like 'blg%'"},
        {"cxServis", "mytable like 'dt_srv%'"},
        {"cxFinIzv", "mytable like 'finiz%'"},
        {"cxHMS", "mytable like 'hot_%'"},
        {"cxJPLD", "mytable like 'jp_ld%'"},
        {"cxLD", "mytable like 'ld%'"},
        {"cxOS", "mytable like 'os%' and mytable not like 'ostanal'"},
        {"cxPUK", "mytable like 'puk_%'"},
        {"cxRFZO", "mytable like 'rfzo%'"},
        {"cxSitInv", "mytable like 'sitinv%'"},
        {"cxSRPS", "mytable like 'srps_%'"},
    };
    return list;
}

QString databaseListSql(bool jestenaztlive) {
    // Hosted names may carry a prefix before opp, so the pattern matches opp anywhere; otherwise a
    // name must start with it.
    return jestenaztlive ? QStringLiteral("show databases like '%opp%'")
                         : QStringLiteral("show databases like 'opp%'");
}

CompanyLookup companyLookup(const QString &db, bool jestenaztlive) {
    CompanyLookup out;
    QString prefix;
    // Three skips a leading "opp"; a hosted name without "opp" keeps 3 and an empty prefix.
    int codeStart = 3;
    if (jestenaztlive) {
        const int p = db.indexOf(QLatin1String("opp"));
        if (p >= 0) {
            prefix = db.left(p);
            codeStart = p + 3;
        }
    }
    // The last four characters are the year. For "opp12009", 8 - 4 - 3 = 1 gives code "1"; for
    // hosted "abcopp12009", p is 3, codeStart 6, and 11 - 4 - 6 = 1 gives "1" with prefix "abc".
    const int codeLength = db.size() - 4 - codeStart;
    const QString code = codeLength > 0 ? db.mid(codeStart, codeLength) : QString();
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool ok = false;
    const qlonglong number = code.toLongLong(&ok);
    // The expression also refuses what toLongLong accepts but is not only digits, such as a sign.
    if (!ok || !digits.match(code).hasMatch()) return out;
    out.ok = true;
    // The company table is read from prefix plus "opp", e.g. "abcopp" for a hosted name.
    out.sql = QStringLiteral("select naziv from ") + quoteName(prefix + QStringLiteral("opp")) +
              QStringLiteral(".matpod where sifra=?");
    out.params = {number};
    return out;
}

}  // namespace zt::setup
