#include "setup/rule_rebuild.h"

#include "core/secret.h"

#include <QSet>

namespace zt::setup {

namespace {

QStringList baseTables(Connection &c, const QString &db) {
    DbResult r = c.query(QStringLiteral("show full tables from ") + quoteName(db) +
                         QStringLiteral(" where `table_type`='BASE TABLE'"));
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

// A table keeps rules only while its fields can be listed and it has a primary key.
bool hasFieldsAndPrimaryKey(Connection &c, const QString &db, const QString &table) {
    const QString fields = QStringLiteral("show fields from ") + quoteName(db) + QLatin1Char('.') + quoteName(table);
    try {
        if (c.query(fields).empty()) return false;
    } catch (const DbError &) {
        return false;
    }
    try {
        return !c.query(fields + QStringLiteral(" where `Key`='Pri'")).empty();
    } catch (const DbError &) {
        return true;  // a failing probe is no verdict
    }
}

// The width of the rule table's table-name column (its layout's 50 when unknown).
int ruleNameWidth(Connection &c) {
    try {
        DbResult r = c.query(QStringLiteral("select character_maximum_length from information_schema.columns where "
                                            "table_schema='ztreplication' and table_name='tbl_tables' and "
                                            "column_name='mytable'"));
        if (!r.empty() && r.toLongLong(0, 0) > 0) return int(r.toLongLong(0, 0));
    } catch (const DbError &) {
    }
    return 50;
}

void deleteRulesOf(Connection &c, const RuleKey &key, const QString &table) {
    c.tryExec(deleteRulesSql(QStringLiteral("mytable=?")), key.params() << table);
}

}  // namespace

std::optional<ClientEntry> readClientEntry(Connection &db, const QString &database) {
    DbResult r = db.query(QStringLiteral("select livedatabase,ztliveid,ztlivepass,status from ztreplication.tbl_clients "
                                         "where mydatabase=?"),
                          {database});
    if (r.empty()) return std::nullopt;
    const std::optional<QString> pass = tryUnprotectSecret(r.text(0, 2));
    return ClientEntry{r.text(0, 0), r.text(0, 1), pass.value_or(QString()), r.toLongLong(0, 3) == 1, !pass};
}

std::optional<QString> companyCaption(Connection &db, const QString &database, bool hosted) {
    const CompanyLookup company = companyLookup(database, hosted);
    if (!company.ok) return std::nullopt;
    try {
        DbResult c = db.query(company.sql, company.params);
        if (c.empty()) return QString();  // no row: the field keeps what it shows
        return c.text(0, 0) + QStringLiteral(" - ") + database.right(4);
    } catch (const DbError &) {
        return std::nullopt;
    }
}

std::optional<RuleKey> rebuildRules(const ActionContext &ctx, const QList<bool> &keptCategories) {
    Connection &c = ctx.db;
    const QString db = ctx.values.database;
    const std::optional<qint32> id = parseDatabaseId(ctx.values.databaseId);
    if (!id) {
        ctx.say(QStringLiteral("Pravila tabela nisu obnovljena: Database ID nije poznat (kliknite na 'Uloguj me')."));
        return std::nullopt;
    }
    const RuleKey key{ctx.values.dovozoId, ctx.values.replicationId, *id, db};
    const QVariantList k = key.params();

    ctx.say(QStringLiteral("Brisanje nepostojećih tabela ..."));
    c.exec(deleteRulesSql(QStringLiteral("mytable='ostdokum' or mytable='OSTDOKUM'")), k);
    c.exec(deleteRulesSql(QStringLiteral("mytable like 'pos_%' or mytable like 'mob_prenos_%'")), k);

    DbResult r = c.query(ruleTablesSql(), k);
    const QSet<QString> present = [&] {
        const QStringList t = baseTables(c, db);
        return QSet<QString>(t.begin(), t.end());
    }();
    for (int i = 0; i < r.rowCount(); ++i) {
        const QString table = r.text(i, 0);
        if (!present.contains(table) || !hasFieldsAndPrimaryKey(c, db, table)) deleteRulesOf(c, key, table);
    }

    ctx.say(QStringLiteral("Kreiranje tabele za izbor tabela sinhronizacije ..."));
    const int nameWidth = ruleNameWidth(c);
    for (const QString &table : baseTables(c, db)) {
        if (isNeverOffered(table)) continue;
        if (table.size() > nameWidth) {
            // stored cut, the rule would name another table
            ctx.say(QStringLiteral("Tabela ") + table + QStringLiteral(" ima predugačko ime i nema pravila."));
            continue;
        }
        for (int direction : {1, 2}) {
            try {
                c.exec(insertRuleSql(), k + QVariantList{table, direction});
            } catch (const DbError &e) {
                if (e.code() != dberr::DuplicateKey) throw;
            }
        }
        if (!hasFieldsAndPrimaryKey(c, db, table)) deleteRulesOf(c, key, table);
    }

    const QList<RuleCategory> &categories = ruleCategories();
    for (int i = 0; i < categories.size() && i < keptCategories.size(); ++i)
        if (!keptCategories[i]) c.exec(deleteRulesSql(QString::fromLatin1(categories[i].condition)), k);
    return key;
}

}  // namespace zt::setup
