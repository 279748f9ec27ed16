// The replication account written into ztreplication.tbl_basic after the server
// accepted it: every row carries it, and several rows do not break the key.
#include "core/secret.h"
#include "link/account.h"
#include "catalog_lock.h"
#include "testenv.h"

#include <gtest/gtest.h>

using namespace zt;

namespace {
// Creates ztreplication.tbl_basic when it is missing, with replicationid as its primary key, and
// empties it, so each call starts from exactly the given rows whatever an earlier test left. Each
// row is bound in order as replicationid, replicationpass, databaseid. The same connection is
// returned, so the test reads back through the session that wrote.
std::unique_ptr<Connection> basicWith(const QList<QVariantList> &rows) {
    auto c = test::connectTestDb();
    c->exec("create database if not exists ztreplication");
    c->exec("create table if not exists ztreplication.tbl_basic (replicationid varchar(50) not null, "
            "replicationpass varchar(255) not null, databaseid int(10) null, primary key (replicationid))");
    c->exec("delete from ztreplication.tbl_basic");
    for (const QVariantList &r : rows) c->exec("insert into ztreplication.tbl_basic values (?,?,?)", r);
    return c;
}

// Rows come back ordered by replicationid as "id|password|databaseid". Passwords are passed
// through unprotectSecret so the expected strings can be plain text, and a NULL databaseid shows
// as "NULL", e.g. "100|p|NULL".
QStringList contents(Connection &c) {
    QStringList out;
    DbResult r = c.query("select replicationid, replicationpass, databaseid from ztreplication.tbl_basic "
                         "order by replicationid");
    for (int i = 0; i < r.rowCount(); ++i)
        out << r.text(i, 0) + "|" + unprotectSecret(r.text(i, 1)) + "|" + (r.isNull(i, 2) ? "NULL" : r.text(i, 2));
    return out;
}
}  // namespace

TEST(LinkAccount, OneRowTakesTheAccountAndKeepsItsDatabaseId) {
    test::TempAppEnv env;  // the key of protected values lives in its folder
    test::CatalogLock lock;
    auto c = basicWith({{"old", "x", 9}});
    // The password holds a quote, a double quote and a non-ASCII letter, so a value that went into
    // the SQL text unbound or lost its encoding would not read back equal.
    link::storeReplicationAccount(*c, "100", QString::fromUtf8("ta'jš\"na"));
    EXPECT_EQ(contents(*c), QStringList({QString::fromUtf8("100|ta'jš\"na|9")}));
    DbResult raw = c->query("select replicationpass from ztreplication.tbl_basic");
    EXPECT_TRUE(isProtectedSecret(raw.text(0, 0)));

    // With no row in the table the account is not stored at all: no new row is inserted.
    auto empty = basicWith({});
    link::storeReplicationAccount(*empty, "100", "p");
    EXPECT_TRUE(contents(*empty).isEmpty());
}

TEST(LinkAccount, SeveralRowsBecomeOneThatKeepsTheSitesDatabaseId) {
    test::TempAppEnv env;  // the key of protected values lives in its folder
    test::CatalogLock lock;
    struct Case {
        const char *what;
        QList<QVariantList> rows;
        // Passed as the last argument of storeReplicationAccount; an empty optional means no
        // database id was given.
        std::optional<qint32> shown;
        QString kept;
    };
    // A default QVariant binds as SQL NULL, leaving databaseid without a value.
    const QVariant null;
    // Every case ends in one row with id 100 and password p, so only databaseid shows which row
    // was kept. In the third case the "050" row has 0, which counts as no id: the row of ID 100
    // wins and keeps its NULL.
    const Case cases[] = {
        {"the row with an id wins over the row of this ID", {{"100", "a", null}, {"200", "b", 31}}, {}, "100|p|31"},
        {"among rows with ids, the one the window shows", {{"100", "a", 5}, {"200", "b", 31}}, 31, "100|p|31"},
        {"no ids: the row of this ID", {{"050", "a", 0}, {"100", "b", null}}, {}, "100|p|NULL"},
        {"no ids, no such row: the first", {{"300", "a", null}, {"400", "b", null}}, {}, "100|p|NULL"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        auto c = basicWith(k.rows);
        link::storeReplicationAccount(*c, "100", "p", k.shown);
        EXPECT_EQ(contents(*c), QStringList({k.kept}));
    }
}
