#include "hub/tenantdb.h"

#include "hub/passwords.h"
#include "hub/sqlguard.h"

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

QString createCentralTable(Request &r, const SiteKey &site, const QString &table, const QString &sql) {
    // The structure path of "kreiraj_bazu_i_trigere": the statement is checked, then
    // run over the central account in the tenant's central database only.
    const QString why = checkCreateTable(sql, table);
    if (!why.isEmpty()) return why;
    try {
        auto db = openCentral(r, site);
        db->exec(sql);
    } catch (const DbError &e) {
        return e.message();
    }
    return QString();
}

QStringList centralColumns(Connection &central, const QString &table) {
    const DbResult r = central.query(QStringLiteral("SELECT COLUMN_NAME FROM information_schema.COLUMNS"
                                                    " WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME=?"
                                                    " ORDER BY ORDINAL_POSITION"),
                                     {table});
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

QString widenCentralTable(Connection &central, const TableLayout &site, const QStringList &have) {
    for (int i = 0; i < site.columns.size(); ++i) {
        if (have.contains(site.columns[i], Qt::CaseInsensitive)) continue;
        // The definition comes from a statement that passed the structure check; keep
        // its type and drop what would refuse rows of sites without the column.
        QString def = site.definitions[i];
        for (const char *w : {"NOT NULL", "AUTO_INCREMENT", "PRIMARY KEY", "UNIQUE KEY", "UNIQUE"})
            def.replace(QLatin1String(w), QStringLiteral(" "), Qt::CaseInsensitive);
        try {
            central.exec(QStringLiteral("ALTER TABLE ") + quoteName(site.table) + QStringLiteral(" ADD COLUMN ") +
                         quoteName(site.columns[i]) + QLatin1Char(' ') + def + QStringLiteral(" NULL"));
        } catch (const DbError &e) {
            return e.message();
        }
    }
    return QString();
}

}  // namespace zt::hub
