// Table rules of one database: which tables are offered, the category groups, the
// rule key and the statements over `ztreplication.tbl_tables`. No widgets, no server.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

namespace zt::setup {

// The four values that select one database's rules, bound in this order wherever
// ruleKeyWhere() appears.
struct RuleKey {
    QString ztliveid;       // DOVozo ID (may be empty before the database is started)
    QString replicationid;
    qint32 databaseid = 0;
    QString mydatabase;
    QVariantList params() const { return {ztliveid, replicationid, databaseid, mydatabase}; }
};

QString ruleKeyWhere();
// "delete ... where <rule key> and (<condition>)"; the condition may hold more ? after the key.
QString deleteRulesSql(const QString &condition);
// Distinct table names of the rule key.
QString ruleTablesSql();
// Inserts one rule: rule key, mytable, sendrcv; ticked, no condition.
QString insertRuleSql();
// The rules of one direction (all columns, server order); params: rule key, sendrcv.
QString gridSql();

// The database id as the rule key needs it (zt::parseSiteDatabaseId), or nothing.
std::optional<qint32> parseDatabaseId(const QString &text);

// The business software's own tables that never get rules.
bool isNeverOffered(const QString &table);

// One of the eleven category check boxes and the rules it removes while clear.
struct RuleCategory {
    const char *box;        // object name of the check box, also its settings key
    const char *condition;  // SQL condition on mytable (fixed text)
};
// In the order of the "Tipovi pravila" group.
const QList<RuleCategory> &ruleCategories();

// "show databases like ..." for the choice list.
QString databaseListSql(bool jestenaztlive);
// The login offers names of 8 characters or more, the opened list names of 4 or more.
constexpr int kLoginListMinLength = 8;
constexpr int kDropDownMinLength = 4;

// The company name lookup for database `db` (opp + company code + year, on hosted
// sites with a prefix before opp). The code goes in as a bound number; a code that
// is not a whole number gives ok = false (the lookup fails).
struct CompanyLookup {
    bool ok = false;
    QString sql;
    QVariantList params;
};
CompanyLookup companyLookup(const QString &db, bool jestenaztlive);

}  // namespace zt::setup
