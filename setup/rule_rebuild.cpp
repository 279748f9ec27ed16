/*
 * Reads a database's entry in ztreplication.tbl_clients, builds its company caption and rebuilds
 * its rows in ztreplication.tbl_tables. The rebuild, rebuildRules, runs in a fixed order. It first
 * drops fixed groups of rules, then the rules of tables that are gone or have no primary key. It
 * then adds any missing send (1) and receive (2) rule for each offered base table, and last drops
 * the groups of categories the caller did not keep. The helpers in the anonymous namespace each
 * run one query on the same connection the rebuild uses.
 */
#include "setup/rule_rebuild.h"

#include "core/secret.h"

#include <QHash>
#include <QSet>

namespace zt::setup {

namespace {

// Only rows whose table_type is BASE TABLE come back, so views never reach the rule checks; the
// first column holds the table name.
QStringList baseTables(Connection &c, const QString &db) {
    DbResult r = c.query(QStringLiteral("show full tables from ") + quoteName(db) +
                         QStringLiteral(" where `table_type`='BASE TABLE'"));
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

// A table keeps rules only while its fields can be listed and it has a primary key.
// One read of the database's columns answers it for every table: a table the
// server cannot open lists no columns.
QHash<QString, bool> primaryKeyByTable(Connection &c, const QString &db) {
    // Each column gives 1 or 0 for column_key='PRI', so the per-table max is 1 exactly when some
    // column is in the key; columns id (PRI) and naziv give 1.
    DbResult r = c.query(QStringLiteral("select table_name, max(column_key='PRI') from information_schema.columns "
                                        "where table_schema=? group by table_name"),
                         {db});
    QHash<QString, bool> out;
    for (int i = 0; i < r.rowCount(); ++i) out.insert(r.text(i, 0), r.toLongLong(i, 1) != 0);
    return out;
}

// The width of the rule table's table-name column (its layout's 50 when unknown).
int ruleNameWidth(Connection &c) {
    try {
        DbResult r = c.query(QStringLiteral("select character_maximum_length from information_schema.columns where "
                                            "table_schema='ztreplication' and table_name='tbl_tables' and "
                                            "column_name='mytable'"));
        // A null, zero or negative length, like a failed query, falls through to 50.
        if (!r.empty() && r.toLongLong(0, 0) > 0) return int(r.toLongLong(0, 0));
    } catch (const DbError &) {
    }
    return 50;
}

void deleteRulesOf(Connection &c, const RuleKey &key, const QString &table) {
    // The table name is bound as the one extra ? after the four key values, and both its
    // directions go at once.
    c.tryExec(deleteRulesSql(QStringLiteral("mytable=?")), key.params() << table);
}

}  // namespace

std::optional<ClientEntry> readClientEntry(Connection &db, const QString &database) {
    DbResult r = db.query(QStringLiteral("select livedatabase,ztliveid,ztlivepass,status from ztreplication.tbl_clients "
                                         "where mydatabase=?"),
                          {database});
    if (r.empty()) return std::nullopt;
    // A stored password this user's key cannot open gives an empty livePass with livePassUnopened
    // set, and only status 1 counts as running.
    const std::optional<QString> pass = tryUnprotectSecret(r.text(0, 2));
    return ClientEntry{r.text(0, 0), r.text(0, 1), pass.value_or(QString()), r.toLongLong(0, 3) == 1, !pass};
}

std::optional<QString> companyCaption(Connection &db, const QString &database, bool hosted) {
    const CompanyLookup company = companyLookup(database, hosted);
    // A database name whose company code is not a whole number gives nullopt, the same as a failed
    // query.
    if (!company.ok) return std::nullopt;
    try {
        DbResult c = db.query(company.sql, company.params);
        if (c.empty()) return QString();  // no row: the field keeps what it shows
        // For "opp12009" and company row "Firma" this gives "Firma - 2009": right(4) takes the
        // name's last four characters.
        return c.text(0, 0) + QStringLiteral(" - ") + database.right(4);
    } catch (const DbError &) {
        return std::nullopt;
    }
}

std::optional<RuleKey> rebuildRules(const ActionContext &ctx, const QList<bool> &keptCategories) {
    Connection &c = ctx.db;
    const QString db = ctx.values.database;
    const std::optional<qint32> id = parseDatabaseId(ctx.values.databaseId);
    // This returns before any statement runs, so the rules stay untouched while the id is unknown.
    if (!id) {
        ctx.say(QStringLiteral("Pravila tabela nisu obnovljena: Database ID nije poznat (kliknite na 'Uloguj me')."));
        return std::nullopt;
    }
    // Field order matches RuleKey::params, which binds the four ? of ruleKeyWhere().
    const RuleKey key{ctx.values.dovozoId, ctx.values.replicationId, *id, db};
    const QVariantList k = key.params();

    ctx.say(QStringLiteral("Brisanje nepostojećih tabela ..."));
    c.exec(deleteRulesSql(QStringLiteral("mytable='ostdokum' or mytable='OSTDOKUM'")), k);
    // isNeverOffered excludes these names, so the insert loop below never adds them back.
    c.exec(deleteRulesSql(QStringLiteral("mytable like 'pos_%' or mytable like 'mob_prenos_%'")), k);

    const QStringList tables = baseTables(c, db);
    const QSet<QString> present(tables.begin(), tables.end());
    const QHash<QString, bool> primaryKey = primaryKeyByTable(c, db);
    // A table missing from the hash, one the server listed no columns for, counts as having no
    // primary key.
    const auto keepsRules = [&](const QString &table) { return primaryKey.value(table, false); };
    DbResult r = c.query(ruleTablesSql(), k);
    for (int i = 0; i < r.rowCount(); ++i) {
        const QString table = r.text(i, 0);
        // A table gone from the database or without a primary key loses its send and its receive
        // rule in one delete.
        if (!present.contains(table) || !keepsRules(table)) deleteRulesOf(c, key, table);
    }

    ctx.say(QStringLiteral("Kreiranje tabele za izbor tabela sinhronizacije ..."));
    const int nameWidth = ruleNameWidth(c);
    // Rules that exist stay as they are (ticks and conditions); only missing ones are added.
    QSet<QString> existing;
    {
        DbResult e = c.query(QStringLiteral("select mytable, sendrcv from ztreplication.tbl_tables where ") +
                                 ruleKeyWhere(),
                             k);
        // Each key joins name and direction, e.g. "artikli/1", so a table holding only its send
        // rule still gets its receive rule added.
        for (int i = 0; i < e.rowCount(); ++i) existing.insert(e.text(i, 0) + QLatin1Char('/') + e.text(i, 1));
    }
    for (const QString &table : tables) {
        if (isNeverOffered(table)) continue;
        // With a width of 50, a 51-character name is logged and skipped.
        if (table.size() > nameWidth) {
            // stored cut, the rule would name another table
            ctx.say(QStringLiteral("Tabela ") + table + QStringLiteral(" ima predugačko ime i nema pravila."));
            continue;
        }
        if (!keepsRules(table)) continue;
        for (int direction : {1, 2}) {
            if (existing.contains(table + QLatin1Char('/') + QString::number(direction))) continue;
            try {
                // The parameters are the four key values, the table and the direction; the
                // statement stores the rule ticked with an empty condition.
                c.exec(insertRuleSql(), k + QVariantList{table, direction});
            } catch (const DbError &e) {
                // another program added it meanwhile, or a name differing in case only
                if (e.code() != dberr::DuplicateKey) throw;
            }
        }
    }

    const QList<RuleCategory> &categories = ruleCategories();
    // The loop stops at the shorter list, so categories without an entry keep their rules; it runs
    // after the inserts so rules just added for cleared categories go too.
    for (int i = 0; i < categories.size() && i < keptCategories.size(); ++i)
        if (!keptCategories[i]) c.exec(deleteRulesSql(QString::fromLatin1(categories[i].condition)), k);
    return key;
}

}  // namespace zt::setup
