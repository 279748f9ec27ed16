/*
 * Runs the login's database steps on an ActionContext's connection and reports progress through
 * ctx.say. ensureCatalog creates the ztreplication catalog or widens its password columns. The
 * account functions keep the replication id and its protected password in tbl_basic, and ask the
 * server for a database id when the catalog holds none. The list functions only read database
 * names.
 */
#include "setup/login.h"

#include "core/secret.h"
#include "link/requests.h"
#include "setup/catalog.h"
#include "setup/rules.h"

namespace zt::setup {

std::optional<QString> readDataFolder(const ActionContext &ctx) {
    ctx.say(QStringLiteral("Prikupljanje podataka o folderu lokalne baze ..."));
    DbResult r = ctx.db.query(QStringLiteral("show variables like 'datadir'"));
    // Column 1 of "show variables" is the value; column 0 is the variable's name.
    if (!r.empty()) return r.text(0, 1);
    ctx.say(QStringLiteral("Nemogu da pristupim podacima o folderu lokalne baze ..."));
    return std::nullopt;
}

void ensureCatalog(const ActionContext &ctx) {
    ctx.say(QStringLiteral("Provera potrebnih baza ..."));
    // A newly created catalog is not widened afterwards; only an existing one goes through
    // widenSecretColumns.
    if (ctx.db.query(QStringLiteral("show databases like 'ztreplication'")).empty()) {
        for (const QString &sql : catalogCreateStatements()) ctx.db.exec(sql);
        return;
    }
    widenSecretColumns(ctx);
}

void widenSecretColumns(const ActionContext &ctx) {
    // a catalog made by an older version holds the passwords in narrower columns; the
    // names are literals (information_schema does not answer prepared lookups reliably)
    for (const auto &[table, column] : {std::pair{"tbl_basic", "replicationpass"}, std::pair{"tbl_clients", "ztlivepass"}}) {
        DbResult r = ctx.db.query(QStringLiteral("select character_maximum_length from information_schema.columns "
                                                 "where table_schema='ztreplication' and table_name='%1' and "
                                                 "column_name='%2'")
                                      .arg(QLatin1String(table), QLatin1String(column)));
        // An absent column or one at least kSecretColumnWidth wide is skipped, so a second run
        // alters nothing.
        if (r.empty() || r.toLongLong(0, 0) >= kSecretColumnWidth) continue;
        const QString name = QStringLiteral("ztreplication.") + QLatin1String(table);
        ctx.say(QStringLiteral("Proširujem kolonu ") + name + QLatin1Char('.') + QLatin1String(column) +
                QStringLiteral(" za zaštićenu lozinku ..."));
        // NOT NULL is restated because MODIFY replaces the whole column definition.
        ctx.db.exec(QStringLiteral("alter table %1 modify `%2` varchar(%3) NOT NULL")
                        .arg(name, QLatin1String(column))
                        .arg(kSecretColumnWidth));
    }
}

QStringList offeredDatabases(Connection &db, bool hosted, int minLength) {
    DbResult r = db.query(databaseListSql(hosted));
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) {
        const QString name = r.text(i, 0);
        if (name.size() >= minLength) out << name;
    }
    return out;
}

std::optional<StoredAccount> readStoredAccount(Connection &db) {
    DbResult r = db.query(QStringLiteral("select replicationid,replicationpass from ztreplication.tbl_basic"));
    // No row or a blank id means no account. A stored password that opens comes back in
    // replicationPass; otherwise its text goes to unopenedPass.
    if (r.empty() || r.text(0, 0).trimmed().isEmpty()) return std::nullopt;
    const QString stored = r.text(0, 1);
    if (const auto plain = tryUnprotectSecret(stored)) return StoredAccount{r.text(0, 0), *plain, QString()};
    return StoredAccount{r.text(0, 0), QString(), stored};
}

LoginDatabaseId storeAccountAndDatabaseId(const ActionContext &ctx, const QString &keepStoredPass) {
    Connection &c = ctx.db;
    const QString id = ctx.values.replicationId;
    // An unopenable stored password with nothing typed is written back unchanged; any typed
    // password is protected anew.
    const QString pass = !keepStoredPass.isEmpty() && ctx.values.replicationPass.isEmpty()
                             ? keepStoredPass
                             : protectSecret(ctx.values.replicationPass);
    c.exec(QStringLiteral("delete from ztreplication.tbl_basic where replicationid=''"));
    c.exec(QStringLiteral("insert into ztreplication.tbl_basic (replicationid,replicationpass) "
                          "values (?,?) on duplicate key update replicationpass=values(replicationpass)"),
           {id, pass});

    DbResult r = c.query(QStringLiteral("select databaseid from ztreplication.tbl_basic where replicationid=?"), {id});
    // An id above 0 already in the catalog is returned with created false, and no server request
    // is made.
    if (!r.empty() && r.toLongLong(0, 0) > 0) return LoginDatabaseId{r.toLongLong(0, 0), false, ActionResult::done()};

    const link::DatabaseIdReply reply = link::createDatabaseId(ctx);
    // A failed request or a reply without an id returns id 0 with ctx.failed(), and nothing more
    // is written.
    if (reply.outcome != link::RequestOutcome::Ok || !reply.id) return LoginDatabaseId{0, false, ctx.failed()};
    c.exec(QStringLiteral("insert into ztreplication.tbl_basic (replicationid,replicationpass,databaseid) "
                          "values (?,?,?) on duplicate key update databaseid=values(databaseid)"),
           {id, pass, *reply.id});
    return LoginDatabaseId{*reply.id, true, ActionResult::done()};
}

std::optional<QStringList> runningDatabases(Connection &db) {
    DbResult r;
    try {
        // Any DbError gives nullopt rather than an empty list, so callers can tell "none running"
        // from "unreadable".
        r = db.query(QStringLiteral("select mydatabase from ztreplication.tbl_clients where status=1"));
    } catch (const DbError &) {
        return std::nullopt;
    }
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

}  // namespace zt::setup
