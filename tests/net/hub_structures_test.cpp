// ztrephub: table structures from sites run only where they can touch nothing else,
// and tenants stay apart. zt1 owns opp12009; zt2 owns opp502, whose central table
// `keepme` holds a row no request of zt1 may change or read.
#include "hub_test_common.h"

using namespace zt;
using namespace zt::test;

namespace {
// Unlike the helper in the sites tests, this one also escapes TAB, so a tab inside a definition
// cannot split the line into extra fields.
QString structureLine(const QString &table, const QString &create) {
    QString escaped = create;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\t'), QStringLiteral("\\\t"))
        .replace(QLatin1Char('\n'), QStringLiteral("\\\n"));
    return table + QLatin1Char('\t') + escaped + QLatin1Char('\n');
}

// Defaults to zt1 and opp12009, the pair that belongs together, with build field 16000.
HubReply sendStructures(HubProcess &hub, const QString &rows, const QByteArray &live = "opp12009",
                        const QByteArray &ztliveid = "zt1") {
    const QByteArray payload = utf16le(rows);
    return hubRequest(hub.port(), withLength({"kreiraj_bazu_i_trigere", ztliveid, "7", live, "rep1"}, payload, "16000"),
                      payload);
}

QStringList tablesOf(Connection &db, const QString &schema) {
    const DbResult r = db.query(QStringLiteral("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=?"
                                               " ORDER BY BINARY TABLE_NAME"),
                                {schema});
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

// A hub with a second tenant whose central table holds a secret.
std::unique_ptr<HubProcess> hubWithTwoTenants(const QString &tag) {
    // Starts a hub with zt1 and then adds zt2, which owns database id 8 and opp502.
    auto hub = startHub(tag);
    EXPECT_EQ(hub->cli({"add-dovozo-account", "zt2", "pw2"}), 0);
    EXPECT_EQ(hub->cli({"allow-database", "zt2", "8", "--dovozo-database", "opp502"}), 0);
    // A DOVozo database belongs to one account only.
    EXPECT_EQ(hub->cli({"allow-database", "zt2", "8", "--dovozo-database", "opp12009"}), 1);
    auto db = connectTestDb();
    const QString other = quoteName(hub->centralPrefix() + QStringLiteral("opp502"));
    // The other tenant's central database and its secret row are made directly on the server, not
    // through the hub.
    db->exec(QStringLiteral("CREATE DATABASE ") + other);
    db->exec(QStringLiteral("CREATE TABLE %1.keepme (id int PRIMARY KEY, secret varchar(40))").arg(other));
    db->exec(QStringLiteral("INSERT INTO %1.keepme VALUES (1, 'geheim-502')").arg(other));
    return hub;
}
}  // namespace

TEST(HubStructures, AttacksTouchNothingAndLeakNothing) {
    auto hub = hubWithTwoTenants(QStringLiteral("attack"));
    login(*hub);
    const QString other = quoteName(hub->centralPrefix() + QStringLiteral("opp502"));
    const QString own = hub->centralPrefix() + QStringLiteral("opp12009");
    // %1: the other tenant's central database. `created`: harmless once read back, so
    // the announced table is created (without the dangerous part).
    struct Case { const char *name; QString table; QString sql; bool created; QByteArray live = "opp12009"; };
    // The hidden-statement cases use versioned comments, a number that runs into a dot before
    // SELECT, and -- followed by a Unicode space. Others reach other tables through AS SELECT,
    // LIKE, FEDERATED, MERGE, a qualified name or a foreign key, or name a view, a sequence, a
    // temporary table or a different table than announced. Some try to bring the secret back in a
    // server error. The CONNECTION and DATA DIRECTORY cases are created, with those options
    // removed.
    const Case cases[] = {
        {"executable comment hides a DROP", "t_x", "/*!999999 CREATE TABLE t_x */ DROP TABLE %1.keepme", false},
        {"versioned MariaDB comment hides a SELECT", "t_x",
         "CREATE TABLE t_x /*M!999999 (a int) */ SELECT secret FROM %1.keepme", false},
        {"executable comment with a DELETE", "t_x", "/*!999999 CREATE TABLE t_x (a int) */ DELETE FROM %1.keepme", false},
        {"number word swallows a dot", "t_x", "CREATE TABLE t_x (a int) AUTO_INCREMENT=1.SELECT secret FROM %1.keepme",
         false},
        {"-- with a no-break space", "t_x", QStringLiteral("CREATE TABLE t_x (a int) --\u00a0x\nSELECT secret FROM %1.keepme"),
         false},
        {"-- with an ideographic space", "t_x",
         QStringLiteral("CREATE TABLE t_x --\u3000x\n AS SELECT * FROM %1.keepme"), false},
        {"CREATE ... SELECT", "t_x", "CREATE TABLE t_x AS SELECT * FROM %1.keepme", false},
        {"CREATE ... LIKE", "t_x", "CREATE TABLE t_x LIKE %1.keepme", false},
        {"FEDERATED", "t_x", "CREATE TABLE t_x (a int) ENGINE=FEDERATED CONNECTION='mysql://oper@127.0.0.1/x/keepme'",
         false},
        {"MERGE over another tenant", "t_x", "CREATE TABLE t_x (id int, secret varchar(40)) ENGINE=MRG_MyISAM"
                                             " UNION=(%1.keepme)", false},
        {"CONNECTION on InnoDB", "t_c", "CREATE TABLE t_c (a int) ENGINE=InnoDB CONNECTION='mysql://oper@127.0.0.1/x/y'",
         true},
        {"DATA DIRECTORY", "t_d", "CREATE TABLE t_d (a int) ENGINE=MyISAM DATA DIRECTORY='/tmp' INDEX DIRECTORY='/tmp'",
         true},
        {"table in another database", "keepme", "CREATE TABLE %1.keepme2 (a int)", false},
        {"qualified with the own name", "t_x", "CREATE TABLE %1.t_x (a int)", false},
        {"foreign key into another tenant", "t_x",
         "CREATE TABLE t_x (a int, FOREIGN KEY (a) REFERENCES %1.keepme (id) ON DELETE CASCADE)", false},
        {"a different table than announced", "t_x", "CREATE TABLE t_y (a int)", false},
        {"a view", "t_x", "CREATE VIEW t_x AS SELECT * FROM %1.keepme", false},
        {"a sequence", "t_x", "CREATE SEQUENCE t_x", false},
        {"temporary table", "t_x", "CREATE TEMPORARY TABLE t_x (a int)", false},
        {"failing cast meant to leak a value", "t_x",
         "CREATE TABLE t_x AS SELECT CAST(secret AS DECIMAL) + 0 AS a FROM %1.keepme", false},
        {"server error naming the secret", "t_x", "CREATE TABLE t_x (a int) ENGINE=`geheim-502`", false},
        {"another tenant's DOVozo database", "t_x", "CREATE TABLE t_x (a int)", false, "opp502"},
        {"a DOVozo database nobody owns", "t_x", "CREATE TABLE t_x (a int)", false, "opp999"},
    };
    auto db = connectTestDb();
    QStringList expected;
    for (const Case &c : cases) {
        // %1 becomes the quoted name of the other tenant's central database.
        const QString sql = c.sql.contains(QLatin1String("%1")) ? c.sql.arg(other) : c.sql;
        const HubReply r = sendStructures(*hub, structureLine(c.table, sql), c.live);
        ASSERT_FALSE(r.lines.isEmpty()) << c.name;
        EXPECT_EQ(r.lines.last(), "####") << c.name;
        const QString all = r.lines.join(QLatin1Char('|'));
        for (const QString &l : r.lines) EXPECT_TRUE(l.startsWith(QStringLiteral("##"))) << c.name << ": " << l.toStdString();
        // None of these words may reach the peer, so the reply carries no server error text and no
        // other tenant's name.
        for (const char *leak : {"geheim", "opp502", "denied", "syntax", "Unknown", "ERROR", "1064"})
            EXPECT_FALSE(all.contains(QLatin1String(leak), Qt::CaseInsensitive)) << c.name << ": " << all.toStdString();
        // expected grows only here: after the InnoDB CONNECTION case it is {t_c}, after DATA
        // DIRECTORY {t_c, t_d}. Every later case checks that the own database holds exactly that.
        if (c.created) {
            expected << c.table;
            EXPECT_TRUE(r.lines.contains(QStringLiteral("## Tabela %1 kreirana.").arg(c.table))) << c.name << ": "
                                                                                                 << all.toStdString();
        } else {
            EXPECT_FALSE(all.contains(QLatin1String("kreirana"))) << c.name << ": " << all.toStdString();
        }
        EXPECT_EQ(tablesOf(*db, own), expected) << c.name;
        // The other tenant keeps exactly its one table, and the next lines check that its row is
        // unchanged.
        EXPECT_EQ(tablesOf(*db, hub->centralPrefix() + QStringLiteral("opp502")), QStringList{"keepme"}) << c.name;
        const DbResult kept = db->query(QStringLiteral("SELECT id, secret FROM %1.keepme").arg(other));
        ASSERT_EQ(kept.rowCount(), 1) << c.name;
        EXPECT_EQ(kept.text(0, 1), "geheim-502") << c.name;
    }
    // What was created carries neither a connection nor a directory.
    for (const QString &t : expected) {
        const QString def = db->query(QStringLiteral("SHOW CREATE TABLE %1.%2").arg(quoteName(own), quoteName(t))).text(0, 1);
        EXPECT_FALSE(def.contains(QLatin1String("CONNECTION"))) << def.toStdString();
        EXPECT_FALSE(def.contains(QLatin1String("DIRECTORY"))) << def.toStdString();
    }
    // No scratch database or account outlives its request; the log keeps the detail.
    EXPECT_TRUE(db->query(QStringLiteral("SELECT 1 FROM information_schema.SCHEMATA WHERE LEFT(SCHEMA_NAME, ?) = ?"),
                          {hub->scratchPrefix().size(), hub->scratchPrefix()})
                    .empty());
    // Comparing size + 2 characters matches the central user name followed by "_s"; no such
    // account may remain.
    EXPECT_TRUE(db->query(QStringLiteral("SELECT 1 FROM mysql.user WHERE LEFT(User, ?) = ?"),
                          {hub->centralUser().size() + 2, hub->centralUser() + QStringLiteral("_s")})
                    .empty());
    // The refusal details go to the log, while the replies above carry none of them.
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("denied"))) << hub->logText().toStdString();
    // Logged for the opp502 and opp999 cases.
    EXPECT_TRUE(hub->logText().contains(QStringLiteral("DOVozo database not assigned to this DOVozo account")));
}

TEST(HubStructures, LegitimateStructuresAreCreatedAndWidened) {
    auto hub = hubWithTwoTenants(QStringLiteral("legit"));
    login(*hub);
    const QString own = hub->centralPrefix() + QStringLiteral("opp12009");
    // A hyphen and a non-ASCII letter in the table name, which the statement backquotes.
    const QString hyphen = QStringLiteral("stavke-računa");
    const QString rows =
        structureLine(hyphen, QStringLiteral("CREATE TABLE `%1` (\n  `id` int(11) NOT NULL,\n  `šifra` varchar(10)"
                                             " DEFAULT 'a\\'b',\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8")
                                  .arg(hyphen)) +
        structureLine(QStringLiteral("kupci"),
                      QStringLiteral("CREATE TABLE `kupci` (\n  `pib` varchar(13) DEFAULT NULL CHECK (`pib` like '1%'),\n"
                                     "  `grad` varchar(20) DEFAULT NULL,\n  CONSTRAINT `c1` CHECK (`grad` not like '%x%')\n"
                                     ") ENGINE=Aria"));
    // The DOVozo database name with blanks around it, as the client sends the field.
    const HubReply r = sendStructures(*hub, rows, "  opp12009 ");
    // The reply shows ? in place of č, so the expected text holds ? too.
    EXPECT_TRUE(r.lines.contains(QStringLiteral("## Tabela stavke-ra?una kreirana."))) << r.lines.join('|').toStdString();
    // kupci uses the Aria engine, with a column CHECK and a named CHECK constraint.
    EXPECT_TRUE(r.lines.contains(QStringLiteral("## Tabela kupci kreirana."))) << r.lines.join('|').toStdString();
    auto db = connectTestDb();
    EXPECT_EQ(tablesOf(*db, own), (QStringList{"kupci", hyphen}));
    db->exec(QStringLiteral("INSERT INTO %1.kupci (pib) VALUES ('123')").arg(quoteName(own)));
    // The column CHECK was kept: '123' matches '1%', while '923' fails it and throws.
    EXPECT_THROW(db->exec(QStringLiteral("INSERT INTO %1.kupci (pib) VALUES ('923')").arg(quoteName(own))), DbError);

    // A later definition with more columns widens the table, keeping its rows.
    const HubReply wider = sendStructures(
        *hub, structureLine(QStringLiteral("kupci"),
                            QStringLiteral("CREATE TABLE kupci (pib varchar(13), ime varchar(30) NOT NULL DEFAULT '-',"
                                           " grad varchar(20), `poštanski broj` int)")));
    // The reply lists only the new columns, ime and then poštanski broj, with ? for the non-ASCII
    // letter.
    EXPECT_TRUE(wider.lines.contains(QStringLiteral("## Tabela kupci prosirena: ime, po?tanski broj.")))
        << wider.lines.join('|').toStdString();
    const DbResult cols = db->query(QStringLiteral("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE"
                                                   " TABLE_SCHEMA=? AND TABLE_NAME='kupci' ORDER BY ORDINAL_POSITION"),
                                    {own});
    QStringList names;
    for (int i = 0; i < cols.rowCount(); ++i) names << cols.text(i, 0);
    // ime is placed between pib and grad, as in the new definition, not added at the end.
    EXPECT_EQ(names, (QStringList{"pib", "ime", "grad", QStringLiteral("poštanski broj")}));
    // The row inserted earlier keeps its place and gets the '-' default in the new column.
    EXPECT_EQ(db->query(QStringLiteral("SELECT ime FROM %1.kupci").arg(quoteName(own))).text(0, 0), "-");

    // The tenant's account reaches its own central database only.
    const DbResult g = db->query(QStringLiteral("SELECT DISTINCT User FROM mysql.user WHERE LEFT(User, ?) = ?"),
                                 {hub->centralUser().size(), hub->centralUser()});
    // Exactly one account name starts with the central user prefix.
    ASSERT_EQ(g.rowCount(), 1);
    const DbResult grants =
        db->query(QStringLiteral("SHOW GRANTS FOR %1@'localhost'").arg(quoteString(g.text(0, 0))));
    // One USAGE row and one grant on a single database.
    ASSERT_EQ(grants.rowCount(), 2);
    EXPECT_TRUE(grants.text(0, 0).startsWith(QStringLiteral("GRANT USAGE ON *.*")));
    // With this hub's prefix, the granted database is hubclegit_opp12009. SHOW GRANTS writes its
    // underscore escaped, since an underscore matches any character in a database name pattern.
    EXPECT_TRUE(grants.text(1, 0).contains(QStringLiteral(" ON `hubclegit\\_opp12009`.*"))) << grants.text(1, 0).toStdString();
    // The tenant's account cannot pass its rights on.
    EXPECT_FALSE(grants.text(1, 0).contains(QStringLiteral("GRANT OPTION")));
}
