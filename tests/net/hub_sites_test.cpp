// ztrephub: rules, structures and the central tables, status and stop commands.
#include "hub_test_common.h"

using namespace zt;
using namespace zt::test;

namespace {
const QList<QByteArray> kUpdateHead{"updatetbltables", "zt1", "7", "opp12009", "rep1"};
// The same five lines for structure uploads.
const QList<QByteArray> kCreateHead{"kreiraj_bazu_i_trigere", "zt1", "7", "opp12009", "rep1"};

// Backslashes are doubled before newlines get their backslash; the other order would double the
// backslash just added. For example, "a\nb" becomes a, backslash, newline, b.
QString structureLine(const QString &table, const QString &create) {
    QString escaped = create;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\n'), QStringLiteral("\\\n"));
    return table + QLatin1Char('\t') + escaped + QLatin1Char('\n');
}
}  // namespace

TEST(HubSites, RulesAreReplacedAndStopped) {
    auto hub = startHub(QStringLiteral("rules"));
    const QList<QByteArray> del{"obrisitbltables", "zt1", "rep1", "7", "oppdb1"};
    // Requests without passwords need the account checks first, from the same address.
    EXPECT_EQ(hubRequest(hub->port(), del).lines, QStringList{"ERR"});
    login(*hub);
    // Deleting rules for a database with none still answers OK.
    EXPECT_EQ(hubRequest(hub->port(), del).lines, QStringList{"OK"});
    // Escapes as INTO OUTFILE writes them: a real TAB after a backslash, \t, \N.
    const QString rules = ruleLine("artikli", 1, 1, "#a=1\\\t\\tx") + ruleLine("artikli", 2, 0) +
                          ruleLine(QStringLiteral("kupci-š"), 1, 0, "#grad='Niš'");
    // Rule text goes on the wire as UTF-16LE.
    const QByteArray payload = utf16le(rules);
    EXPECT_EQ(hubRequest(hub->port(), withLength(kUpdateHead, payload, "nebitno"), payload).lines, QStringList{"OK"});

    auto db = connectTestDb(hub->catalogDb());
    const DbResult r = db->query(QStringLiteral(
        "SELECT mytable, sendrcv, dotable, uslov, status FROM site_rules ORDER BY mytable, sendrcv"));
    // Rows come ordered by table and then sendrcv: artikli 1, artikli 2, kupci-š 1.
    ASSERT_EQ(r.rowCount(), 3);
    EXPECT_EQ(r.text(0, 3), QStringLiteral("#a=1\t\tx"));
    // The rule given no condition is stored as SQL NULL, not as text.
    EXPECT_TRUE(r.isNull(1, 3));
    EXPECT_EQ(r.text(2, 3), QStringLiteral("#grad='Niš'"));
    // A hyphen and a non-ASCII letter in the table name survive unchanged.
    EXPECT_EQ(r.text(2, 0), QStringLiteral("kupci-š"));
    QByteArray listing;
    ASSERT_EQ(hub->cli({"list-sites"}, {}, &listing), 0);
    // The tab-separated listing row holds the account, replication id, id and both database names
    // of the site.
    EXPECT_TRUE(listing.contains("zt1\trep1\t7\topp12009\toppdb1\trules\t\t3\t0")) << listing.constData();

    // New rules replace the old ones.
    const QByteArray second = utf16le(ruleLine("kupci", 2, 1));
    EXPECT_EQ(hubRequest(hub->port(), withLength(kUpdateHead, second, "nebitno"), second).lines, QStringList{"OK"});
    // The second upload leaves only its own single rule.
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*) FROM site_rules")).text(0, 0), "1");

    EXPECT_EQ(hubRequest(hub->port(), {"stopstatus", "zt1", "rep1", "7", "oppdb1"}).lines, QStringList{"OK"});
    // stopstatus keeps the rule row and marks it stopped.
    EXPECT_EQ(db->query(QStringLiteral("SELECT status FROM site_rules")).text(0, 0), "stopped");
    EXPECT_EQ(hubRequest(hub->port(), del).lines, QStringList{"OK"});
    // The delete request removes every rule of the site.
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*) FROM site_rules")).text(0, 0), "0");
}

TEST(HubSites, BadRulePayloadsAreRefused) {
    // The short timeout ends the case whose announced length exceeds the bytes sent.
    auto hub = startHub(QStringLiteral("badrules"), {{"limits/read_timeout_ms", "500"}});
    login(*hub);
    const QByteArray good = utf16le(ruleLine("artikli", 1, 1));
    struct Case { const char *name; QByteArray length; QByteArray payload; };
    // Cases: an odd byte count cannot be UTF-16, a row has seven fields instead of eight, sendrcv
    // is 3, the id is not numeric, and a table name has 65 characters. Others give a rule for
    // another database, a trailing backslash, lengths that disagree with the payload, a
    // non-numeric length, and a length above both the cap and the 32-bit range.
    const Case cases[] = {
        {"odd byte count", "3", "abc"},
        {"seven fields", {}, utf16le("zt1\trep1\t7\topp12009\tartikli\t1\t1\n")},
        {"sendrcv 3", {}, utf16le(ruleLine("artikli", 3, 1))},
        {"id not a number", {}, utf16le("zt1\trep1\tx\topp12009\tartikli\t1\t1\t\\N\n")},
        {"table name too long", {}, utf16le(ruleLine(QString(65, QLatin1Char('a')), 1, 1))},
        {"rule of another site", {}, utf16le(ruleLine("artikli", 1, 1, "\\N", "opp99999"))},
        {"backslash at the end", {}, utf16le("zt1\trep1\t7\topp12009\tartikli\t1\t1\t\\")},
        {"length longer than sent", QByteArray::number(good.size() + 10), good},
        {"length shorter than sent", QByteArray::number(good.size() - 4), good},
        {"length not a number", "12a", good},
        {"length above the cap", "99999999999", good},
    };
    for (const Case &c : cases) {
        QList<QByteArray> lines = kUpdateHead;
        // An empty length field means the real payload size is sent.
        lines << (c.length.isEmpty() ? QByteArray::number(c.payload.size()) : c.length) << "nebitno";
        const HubReply r = hubRequest(hub->port(), lines, c.payload);
        EXPECT_EQ(r.lines, QStringList{"ERR"}) << c.name;
    }
    auto db = connectTestDb(hub->catalogDb());
    // No case may leave a row behind, not even the ones whose payload is partly valid.
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*) FROM site_rules")).text(0, 0), "0");
    // Malformed request lines.
    EXPECT_EQ(hubRequest(hub->port(), {"updatetbltables", "zt1", "7", "opp1;drop", "rep1", "2", "nebitno"}, "ab").lines,
              QStringList{"ERR"});
    // The id field must be a number.
    EXPECT_EQ(hubRequest(hub->port(), {"obrisitbltables", "zt1", "rep1", "seven", "oppdb1"}).lines, QStringList{"ERR"});
    // A backtick in the database name is refused, not quoted.
    EXPECT_EQ(hubRequest(hub->port(), {"stopstatus", "zt1", "rep1", "7", "opp`x"}).lines, QStringList{"ERR"});
}

TEST(HubSites, StructuresCreateCentralTables) {
    auto hub = startHub(QStringLiteral("struct"));
    // No account checks yet: refused, still ends with "####".
    const QByteArray early = utf16le(structureLine("a", "CREATE TABLE `a` (x int)"));
    // Even a refused structure request ends its reply with the "####" line.
    EXPECT_EQ(hubRequest(hub->port(), withLength(kCreateHead, early, "16000"), early).lines.last(), "####");
    login(*hub);
    // The definition puts a semicolon inside a default string, an escaped quote and a DROP inside
    // a column comment, and a semicolon inside a block comment. None of them may split the
    // statement.
    const QString artikli = QStringLiteral(
        "CREATE TABLE `artikli` (\n  `id` int(11) NOT NULL AUTO_INCREMENT,\n"
        "  `naziv` varchar(50) DEFAULT 'a;b' COMMENT 'x\\'; DROP TABLE y; -- ',\n"
        "  `cena` decimal(10,2) DEFAULT 1.50, /* note; */\n  PRIMARY KEY (`id`)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8");
    const QString kupci = QStringLiteral("CREATE TABLE kupci (sifra varchar(10) NOT NULL PRIMARY KEY)");
    const QByteArray payload = utf16le(structureLine("artikli", artikli) + structureLine("kupci", kupci));
    const HubReply r = hubRequest(hub->port(), withLength(kCreateHead, payload, "16123"), payload);
    ASSERT_FALSE(r.lines.isEmpty());
    EXPECT_EQ(r.lines.last(), "####");
    // Every reply line, including errors, starts with "##".
    for (const QString &l : r.lines) EXPECT_TRUE(l.startsWith(QStringLiteral("##"))) << l.toStdString();
    EXPECT_TRUE(r.lines.contains(QStringLiteral("## Tabela artikli kreirana."))) << r.lines.join('|').toStdString();

    // The central database name is the hub's prefix followed by the database name.
    const QString central = hub->centralPrefix() + QStringLiteral("opp12009");
    auto db = connectTestDb();
    const DbResult t = db->query(QStringLiteral("SELECT TABLE_NAME FROM information_schema.TABLES WHERE"
                                                " TABLE_SCHEMA=? ORDER BY TABLE_NAME"),
                                 {central});
    ASSERT_EQ(t.rowCount(), 2);
    EXPECT_EQ(t.text(0, 0), "artikli");
    EXPECT_EQ(db->query(QStringLiteral("SELECT COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=?"
                                       " AND TABLE_NAME='artikli' AND COLUMN_NAME='naziv'"),
                        {central})
                  .text(0, 0),
              QStringLiteral("'a;b'"));
    const DbResult s = db->query(QStringLiteral("SELECT tablename, sqlcommand, build FROM ") +
                                 quoteName(hub->catalogDb()) + QStringLiteral(".site_structures ORDER BY tablename"));
    ASSERT_EQ(s.rowCount(), 2);
    // Stored as the server wrote it back, not as sent.
    EXPECT_TRUE(s.text(0, 1).startsWith(QStringLiteral("CREATE TABLE `artikli` (\n  `id` int(11) NOT NULL AUTO_INCREMENT,")))
        << s.text(0, 1).toStdString();
    EXPECT_EQ(s.text(0, 2), "16123");

    // Sent again: the tables stay.
    const HubReply again = hubRequest(hub->port(), withLength(kCreateHead, payload, "16123"), payload);
    // Sending the same tables again does not recreate them; the reply says they already exist.
    EXPECT_TRUE(again.lines.contains(QStringLiteral("## Tabela kupci vec postoji.")));

}

TEST(HubSites, SmuggledStatementsAreRefused) {
    auto hub = startHub(QStringLiteral("smug"));
    login(*hub);
    // Cases cover a second statement after a semicolon, inside an executable comment, after a line
    // comment, and after an escaped quote. They also cover a table other than the announced a, a
    // mysql-qualified name, a foreign key into mysql, AS SELECT, LIKE, a DROP, a temporary table
    // and an unterminated string.
    const char *const statements[] = {
        "CREATE TABLE `a` (x int); DROP DATABASE mysql",
        "CREATE TABLE `a` (x int) /*!; DROP DATABASE mysql */",
        "CREATE TABLE `a` (x int) -- comment\n; DROP DATABASE mysql",
        "CREATE TABLE `a` (x varchar(5) DEFAULT 'q\\'');DROP DATABASE mysql;#')",
        "CREATE TABLE `b` (x int)",
        "CREATE TABLE mysql.a (x int)",
        "CREATE TABLE `a` (x int, FOREIGN KEY (x) REFERENCES mysql.user (x))",
        "CREATE TABLE a AS SELECT * FROM mysql.user",
        "CREATE TABLE a LIKE mysql.user",
        "DROP TABLE a",
        "CREATE TEMPORARY TABLE a (x int)",
        "CREATE TABLE `a` (x varchar(5) DEFAULT 'unterminated)",
    };
    auto db = connectTestDb();
    const QString central = hub->centralPrefix() + QStringLiteral("opp12009");
    for (const char *sql : statements) {
        // A good table beside it: all or nothing, so it is not created either.
        const QByteArray payload = utf16le(structureLine("ok", "CREATE TABLE ok (x int)") +
                                           structureLine("a", QString::fromLatin1(sql)));
        const HubReply r = hubRequest(hub->port(), withLength(kCreateHead, payload, "1"), payload);
        ASSERT_FALSE(r.lines.isEmpty()) << sql;
        EXPECT_EQ(r.lines.last(), "####") << sql;
        // The refusal names table a.
        EXPECT_TRUE(r.lines.join('|').contains(QStringLiteral("## Tabela a odbijena"))) << sql;
        // The central database must hold no table at all afterwards, so ok was not created either.
        EXPECT_TRUE(db->query(QStringLiteral("SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA=?"), {central})
                        .empty())
            << sql;
    }
    // The mysql database still exists after every case.
    EXPECT_FALSE(db->query(QStringLiteral("SHOW DATABASES LIKE 'mysql'")).empty());
}

TEST(HubSites, StopReplicationAnswersOneLine) {
    auto hub = startHub(QStringLiteral("stop"));
    const QList<QByteArray> stop{"stop_replication", "zt1", "7", "opp12009", "rep1"};
    // Before the account checks, the reply is a single refusal line.
    EXPECT_EQ(hubRequest(hub->port(), stop).lines, QStringList{"# Greska: zahtev nije prihvacen !"});
    login(*hub);
    // Logged in, but no rules have registered the database yet.
    EXPECT_EQ(hubRequest(hub->port(), stop).lines, QStringList{"# Baza opp12009 nije registrovana na serveru."});
    const QByteArray payload = utf16le(ruleLine("artikli", 1, 1));
    ASSERT_EQ(hubRequest(hub->port(), withLength(kUpdateHead, payload, "nebitno"), payload).lines, QStringList{"OK"});
    // Once rules register the database, the stop succeeds with one line.
    EXPECT_EQ(hubRequest(hub->port(), stop).lines, QStringList{"# Replikacija baze opp12009 zaustavljena na serveru."});
    auto db = connectTestDb(hub->catalogDb());
    // The stop marks the site's row in sites as stopped.
    EXPECT_EQ(db->query(QStringLiteral("SELECT status FROM sites")).text(0, 0), "stopped");
}
