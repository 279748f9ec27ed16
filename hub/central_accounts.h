// Database accounts of the hub below the catalog's administrative one. Each central
// database is reached over an account of its own with rights on that database only,
// so a request served for one tenant cannot reach another tenant's tables whatever
// SQL it ends up running.
#pragma once

#include "core/db.h"
#include "hub/config.h"

#include <map>
#include <memory>
#include <mutex>

namespace zt::hub {

// One central database and the DOVozo account it belongs to.
struct Tenant {
    QString ztliveid;       // owner, assigned by the hub administrator
    QString livedatabase;   // the DOVozo database as sites name it
    QString centralDb;      // central prefix + livedatabase
    qint64 accountNo = 0;   // number of its database account (catalog table central_databases)
};

// `name` escaped for the database part of GRANT, where '_' and '%' are wildcards.
QString grantDatabasePattern(const QString &name);
// Creates (or resets to `password`) `user`@each configured host with the given rights
// on database `db` only, after revoking whatever it had.
void grantOnlyOn(Connection &admin, const HubConfig &cfg, const QString &user, const QString &password,
                 const QString &rights, const QString &db, const QString &userOptions = QString());
void dropAccount(Connection &admin, const HubConfig &cfg, const QString &user);
// An administrative connection (the catalog account) without a current database.
std::unique_ptr<Connection> openAdmin(const HubConfig &cfg);
// Session settings for running and reading structures: backslash escapes on, plain
// identifiers quoted with backquotes, DATA/INDEX DIRECTORY ignored, no engine substituted.
void setStructureSession(Connection &c);

class CentralAccounts {
public:
    explicit CentralAccounts(const HubConfig &cfg) : cfg_(cfg) {}
    // At start: drops the accounts and scratch databases an earlier run left behind,
    // and the old account that had rights on every central database.
    void prepare(Connection &admin);
    // A connection over the tenant's own account, its central database created if
    // missing and selected. The account gets a fresh password the first time this
    // process uses it. Throws DbError.
    std::unique_ptr<Connection> open(const Tenant &t);
    QString accountName(const Tenant &t) const;

private:
    const HubConfig &cfg_;
    std::mutex m_;
    std::map<qint64, QString> passwords_;   // accountNo -> password of this process
};

}  // namespace zt::hub
