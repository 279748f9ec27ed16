#include "hub/tenantdb.h"

#include "hub/passwords.h"
#include "hub/sqlguard.h"

#include <QMap>
#include <mutex>

namespace zt::hub {

namespace {
// Another hub process on the same catalog sets its own password for the central
// account when it starts; a refused login then sets a fresh one and retries.
std::mutex g_passwordMutex;
QString g_password;

bool connectCentral(Connection &db, Request &r, const QString &password) {
    db.params() = r.hub.config().catalog;
    db.params().database.clear();
    db.params().user = r.hub.config().centralUser;
    db.params().password = password;
    return db.open();
}
}  // namespace

std::unique_ptr<Connection> openCentral(Request &r, const SiteKey &site) {
    const QString database = centralDatabaseName(r.hub.config(), site.livedatabase);
    if (database.size() > 64) throw DbError(0, QStringLiteral("central database name too long"));
    auto db = std::make_unique<Connection>();
    QString password;
    {
        std::lock_guard<std::mutex> l(g_passwordMutex);
        if (g_password.isEmpty()) g_password = r.hub.centralPassword();
        password = g_password;
    }
    for (int attempt = 0; !connectCentral(*db, r, password); ++attempt) {
        if (db->lastErrorCode() != dberr::AccessDenied || attempt >= 3)
            throw DbError(db->lastErrorCode(), db->lastErrorText());
        std::lock_guard<std::mutex> l(g_passwordMutex);
        g_password = randomSecret();
        ensureCentralUser(r.catalog().db(), r.hub.config(), g_password);
        password = g_password;
    }
    db->exec(QStringLiteral("SET SESSION sql_mode=REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '')"));
    db->exec(QStringLiteral("SET SESSION foreign_key_checks=0"));
    db->exec(QStringLiteral("CREATE DATABASE IF NOT EXISTS ") + quoteName(database));
    db->selectDatabase(database);
    db->exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ") + appliedTable() +
             QStringLiteral(" (job BIGINT UNSIGNED NOT NULL PRIMARY KEY, name VARCHAR(255) NOT NULL,"
                            " digest CHAR(64) NOT NULL, row_count BIGINT NOT NULL,"
                            " applied DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, KEY upload (name, digest))"
                            " ENGINE=InnoDB"));
    return db;
}

namespace {
// Each column's definition rebuilt from the tokens of a checked CREATE TABLE.
QMap<QString, QString> columnDefinitions(const QString &sql) {
    QMap<QString, QString> out;
    const SqlTokens t = tokenizeSql(sql);
    if (!t.ok()) return out;
    const auto &tk = t.tokens;
    int i = 0;
    while (i < tk.size() && !(tk[i].kind == SqlToken::Punct && tk[i].text == QLatin1String("("))) ++i;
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
    for (const auto &e : elements) {
        if (e.isEmpty() || e[0].kind != SqlToken::QuotedName) continue;   // keys and constraints
        QStringList def;
        for (int k = 1; k < e.size(); ++k) {
            const SqlToken &x = e[k];
            const bool dropped = x.kind == SqlToken::Word &&
                                 (x.text.compare(QLatin1String("AUTO_INCREMENT"), Qt::CaseInsensitive) == 0 ||
                                  x.text.compare(QLatin1String("PRIMARY"), Qt::CaseInsensitive) == 0 ||
                                  x.text.compare(QLatin1String("UNIQUE"), Qt::CaseInsensitive) == 0 ||
                                  x.text.compare(QLatin1String("KEY"), Qt::CaseInsensitive) == 0);
            // NOT NULL would refuse the rows of sites without the column
            if (x.kind == SqlToken::Word && x.text.compare(QLatin1String("NOT"), Qt::CaseInsensitive) == 0) continue;
            if (dropped) continue;
            if (x.kind == SqlToken::QuotedName) def << quoteName(x.text);
            else if (x.kind == SqlToken::String) def << quoteString(x.text);
            else def << x.text;
        }
        out[e[0].text.toLower()] = def.join(QLatin1Char(' '));
    }
    return out;
}
}  // namespace

StructureOutcome applySiteStructure(Request &r, const SiteKey &site, const QString &table, const QString &sql) {
    StructureOutcome out;
    const QString why = checkCreateTable(sql, table);
    if (!why.isEmpty()) {
        out.refused = true;
        out.why = why;
        return out;
    }
    try {
        auto db = openCentral(r, site);
        const QStringList have = centralColumns(*db, table);
        if (have.isEmpty()) {
            db->exec(sql);
        } else {
            const QMap<QString, QString> defs = columnDefinitions(sql);
            for (const QString &c : tableLayout(sql).columns) {
                if (have.contains(c, Qt::CaseInsensitive)) continue;
                const QString def = defs.value(c.toLower());
                if (def.isEmpty()) continue;
                db->exec(QStringLiteral("ALTER TABLE ") + quoteName(table) + QStringLiteral(" ADD COLUMN ") +
                         quoteName(c) + QLatin1Char(' ') + def + QStringLiteral(" NULL"));
            }
        }
    } catch (const DbError &e) {
        out.why = e.message();
        return out;
    }
    out.ok = true;
    return out;
}

QStringList centralColumns(Connection &central, const QString &table, bool primaryKey) {
    const DbResult r = central.query(
        primaryKey ? QStringLiteral("SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE()"
                                    " AND TABLE_NAME=? AND INDEX_NAME='PRIMARY' ORDER BY SEQ_IN_INDEX")
                   : QStringLiteral("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE()"
                                    " AND TABLE_NAME=? ORDER BY ORDINAL_POSITION"),
        {table});
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

}  // namespace zt::hub
