/*
 * Gives each central database its own MySQL account, with rights on that one database. grantOnlyOn
 * creates or resets an account on every configured host, revokes everything it had, and grants the
 * given rights on a single database. CentralAccounts::open, the first time in a process for a
 * given accountNo, creates the central database and resets the tenant account to a fresh random
 * password. It caches the password per accountNo under a mutex and then connects as that account.
 * prepare runs at start with an admin connection and drops the shared account, the "_s" accounts
 * and the scratch databases. Tenant "_t" accounts are not dropped; open resets their password
 * instead.
 */
#include "hub/central_accounts.h"

#include "hub/passwords.h"

namespace zt::hub {

namespace {
// Rights of a tenant account on its own central database.
const char kTenantRights[] =
    "CREATE, ALTER, INDEX, DROP, SELECT, INSERT, UPDATE, DELETE, REFERENCES, LOCK TABLES, CREATE TEMPORARY TABLES";

// Builds the 'user'@'host' form, with both parts quoted as strings.
QString account(const QString &user, const QString &host) { return quoteString(user) + QLatin1Char('@') + quoteString(host); }

// `text` as the pattern of a LIKE: its own '_' and '%' matched literally.
QString likeLiteral(const QString &text) {
    QString out;
    for (QChar c : text) {
        // Backslash is LIKE's escape character, so it is doubled as well. For example, "hub_s"
        // becomes "hub\_s".
        if (c == QLatin1Char('_') || c == QLatin1Char('%') || c == QLatin1Char('\\')) out.append(QLatin1Char('\\'));
        out.append(c);
    }
    return out;
}
}  // namespace

// Unlike likeLiteral, only '_' and '%' get a backslash. For example, "central_shop" becomes
// "central\_shop", so the grant matches that database and not a name such as "centralXshop".
QString grantDatabasePattern(const QString &name) {
    QString out;
    for (QChar c : name) {
        if (c == QLatin1Char('_') || c == QLatin1Char('%')) out.append(QLatin1Char('\\'));
        out.append(c);
    }
    return out;
}

std::unique_ptr<Connection> openAdmin(const HubConfig &cfg) {
    auto c = std::make_unique<Connection>();
    c->params() = cfg.catalog;
    c->params().database.clear();
    // An open failure is turned into a DbError that carries the server's code and text.
    if (!c->open()) throw DbError(c->lastErrorCode(), c->lastErrorText());
    return c;
}

void setStructureSession(Connection &c) {
    c.exec(QStringLiteral("SET SESSION sql_mode='NO_DIR_IN_CREATE,NO_ENGINE_SUBSTITUTION',"
                          " sql_quote_show_create=1, foreign_key_checks=0"));
}

void grantOnlyOn(Connection &admin, const HubConfig &cfg, const QString &user, const QString &password,
                 const QString &rights, const QString &db, const QString &userOptions) {
    // One account per configured host. An empty host list creates nothing.
    for (const QString &host : cfg.centralUserHosts) {
        const QString a = account(user, host);
        // CREATE ... IF NOT EXISTS leaves an existing account as it is, so the following ALTER
        // USER sets the password and options on both new and existing accounts.
        admin.exec(QStringLiteral("CREATE USER IF NOT EXISTS ") + a + QStringLiteral(" IDENTIFIED BY ") +
                   quoteString(password) + userOptions);
        admin.exec(QStringLiteral("ALTER USER ") + a + QStringLiteral(" IDENTIFIED BY ") + quoteString(password) +
                   userOptions);
        // Start from nothing, so a grant given by hand earlier does not linger.
        admin.exec(QStringLiteral("REVOKE ALL PRIVILEGES, GRANT OPTION FROM ") + a);
        // The rights text is spliced in as given. Only the database name is escaped and quoted.
        admin.exec(QStringLiteral("GRANT ") + rights + QStringLiteral(" ON ") + quoteName(grantDatabasePattern(db)) +
                   QStringLiteral(".* TO ") + a);
    }
}

void dropAccount(Connection &admin, const HubConfig &cfg, const QString &user) {
    // tryExec is used so that every host is attempted even if one of them has no such account.
    for (const QString &host : cfg.centralUserHosts)
        admin.tryExec(QStringLiteral("DROP USER IF EXISTS ") + account(user, host));
}

void CentralAccounts::prepare(Connection &admin) {
    // Earlier versions reached every central database over this one account.
    dropAccount(admin, cfg_, cfg_.centralUser);
    // Matches user names that start with the literal text centralUser + "_s". For centralUser
    // "hub", the pattern is "hub\_s%".
    const DbResult users = admin.query(QStringLiteral("SELECT DISTINCT User FROM mysql.user WHERE User LIKE ?"),
                                       {likeLiteral(cfg_.centralUser + QStringLiteral("_s")) + QLatin1Char('%')});
    for (int i = 0; i < users.rowCount(); ++i) dropAccount(admin, cfg_, users.text(i, 0));
    const DbResult dbs = admin.query(QStringLiteral("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA"
                                                    " WHERE SCHEMA_NAME LIKE ?"),
                                     {likeLiteral(cfg_.scratchPrefix) + QLatin1Char('%')});
    // LIKE may compare without regard to case under the server's collation, so the exact prefix is
    // checked again before any database is dropped.
    for (int i = 0; i < dbs.rowCount(); ++i)
        if (dbs.text(i, 0).startsWith(cfg_.scratchPrefix))
            admin.tryExec(QStringLiteral("DROP DATABASE IF EXISTS ") + quoteName(dbs.text(i, 0)));
}

// For centralUser "hub" and accountNo 7, the name is "hub_t7", which the "_s" pattern in prepare
// does not match.
QString CentralAccounts::accountName(const Tenant &t) const {
    return cfg_.centralUser + QStringLiteral("_t") + QString::number(t.accountNo);
}

std::unique_ptr<Connection> CentralAccounts::open(const Tenant &t) {
    // accountNo 0 is the Tenant default, and tenantOf leaves it that way only when no row exists.
    if (t.accountNo <= 0 || t.centralDb.isEmpty()) throw DbError(0, QStringLiteral("central database not assigned"));
    QString password;
    {
        // The lock is held during the admin work, so two threads opening the same tenant for the
        // first time cannot both reset its password. This also makes every tenant's first open
        // wait for the others.
        std::lock_guard<std::mutex> l(m_);
        auto it = passwords_.find(t.accountNo);
        if (it == passwords_.end()) {
            auto admin = openAdmin(cfg_);
            admin->exec(QStringLiteral("CREATE DATABASE IF NOT EXISTS ") + quoteName(t.centralDb) +
                        QStringLiteral(" CHARACTER SET utf8mb4"));
            const QString fresh = randomSecret();
            grantOnlyOn(*admin, cfg_, accountName(t), fresh, QLatin1String(kTenantRights), t.centralDb);
            // The password is cached only after the grant succeeded. If the grant throws, nothing
            // is cached and the next call starts over.
            it = passwords_.emplace(t.accountNo, fresh).first;
        }
        password = it->second;
    }
    auto c = std::make_unique<Connection>();
    c->params() = cfg_.catalog;
    c->params().user = accountName(t);
    c->params().password = password;
    c->params().database = t.centralDb;
    if (!c->open()) {
        // Dropped by hand since: create it again next time.
        std::lock_guard<std::mutex> l(m_);
        // Removing the entry makes the next open recreate the account with a new password.
        passwords_.erase(t.accountNo);
        throw DbError(c->lastErrorCode(), c->lastErrorText());
    }
    return c;
}

}  // namespace zt::hub
