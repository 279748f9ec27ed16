/*
 * Writes a business database's DOVozo link and replication status into ztreplication.tbl_clients
 * through the context's connection.
 */
#include "setup/registration.h"

#include "core/secret.h"

namespace zt::setup {

void registerDatabase(const ActionContext &ctx) {
    const ActionValues &v = ctx.values;
    // Keyed on mydatabase, the upsert replaces the three DOVozo values and leaves status alone;
    // the password is stored only in protected form.
    ctx.db.exec(QStringLiteral("insert into ztreplication.tbl_clients (mydatabase,livedatabase,ztliveid,ztlivepass) "
                               "values (?,?,?,?) on duplicate key update livedatabase=values(livedatabase),"
                               "ztliveid=values(ztliveid),ztlivepass=values(ztlivepass)"),
                {v.database, v.dovozoDb, v.dovozoId, protectSecret(v.dovozoPass)});
}

void setDatabaseStatus(const ActionContext &ctx, int status) {
    ctx.db.exec(QStringLiteral("update ztreplication.tbl_clients set status=? where mydatabase=?"),
                {status, ctx.values.database});
}

}  // namespace zt::setup
