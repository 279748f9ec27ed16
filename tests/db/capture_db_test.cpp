// Shadow tables and capture triggers on the private MariaDB: a small business
// database, the capture functions on an action context, and a second connection
// that plays the business software.
#include "capture_fixture.h"
#include "capture/trigger_catalog.h"
#include "core/guard.h"

using namespace zt;
using namespace zt::capture;
using zt::test::Capture;

// Preparing for send adds one capture trigger per event, and each change leaves one shadow row
// ending in its action and site id 7. The insert has rep_old 1, and the key-changing update has
// new key 10 with old key 1. The delete has the old row, whose old key is 10. Nothing is logged.
TEST_F(Capture, InsertUpdateDeleteCapturedWithActionAndSiteId) {
    app->exec("create table dok (sifra int primary key, vrsta int, naziv varchar(20))");
    prepareSendTable(action->context(), "dok", "", S);
    EXPECT_EQ(triggers("dok"), QStringList({"sync_del_dok", "sync_ins_dok", "sync_upd_dok"}));
    app->exec("insert into dok values (1, 2, 'a')");
    app->exec("update dok set sifra=10, naziv='b' where sifra=1");  // a key change
    app->exec("delete from dok where sifra=10");
    EXPECT_EQ(shadowRows("dok", "sifra,vrsta,naziv,rep_old_sifra"),
              QStringList({"1|2|a|1|I|7", "10|2|b|1|U|7", "10|2|b|10|D|7"}));
    EXPECT_EQ(log().toStdString(), "");
}

// #column in a condition refers to the changed row's column. Each case uses its own table (c0, c1,
// c2), since the triggers belong to one table.
TEST_F(Capture, ConditionsFilterRows) {
    // A condition of only spaces filters nothing: all three inserts, the update and both deletes
    // are captured. For "#sifra>1000 and #vrsta=2" only the insert of 1001,2 passes, because the
    // update is tested with its new vrsta 3.
    struct Case { const char *condition; QStringList rows; } cases[] = {
        {"  ", {"5|2|I|7", "1001|2|I|7", "1002|3|I|7", "1001|3|U|7", "1001|3|D|7", "1002|3|D|7"}},
        {"#sifra>1000 and #vrsta=2", {"1001|2|I|7"}},
        // the update passes with its new values, the deletes with their old ones
        {"#vrsta=3", {"1002|3|I|7", "1001|3|U|7", "1001|3|D|7", "1002|3|D|7"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString t = QStringLiteral("c%1").arg(n++);
        app->exec("create table " + t + " (sifra int, vrsta int, primary key (sifra, vrsta))");
        prepareSendTable(action->context(), t, c.condition, S);
        app->exec("insert into " + t + " values (5, 2), (1001, 2), (1002, 3)");
        app->exec("update " + t + " set vrsta=3 where sifra=1001");
        app->exec("delete from " + t + " where sifra>1000");
        EXPECT_EQ(shadowRows(t, "sifra,vrsta"), c.rows) << c.condition;
    }
}

// Preparing widens the auto-increment key to bigint and adds sync_autoinc_art. That trigger gives
// new rows keys from the site's range, which in the expected values start at 7000000001 for site
// 7.
TEST_F(Capture, KeyRangeAndPecav) {
    app->exec("create table art (id int auto_increment primary key, name varchar(20))");
    app->exec("insert into art values (12, 'old')");
    prepareSendTable(action->context(), "art", "", S);
    EXPECT_EQ(column("select column_type from information_schema.columns where table_schema='" + db +
                     "' and table_name='art' and column_name='id'"),
              QStringList({"bigint(20)"}));
    EXPECT_TRUE(triggers("art").contains("sync_autoinc_art"));

    // a row that another site created arrives through the apply connection
    action->conn->exec("set @pecav=1");
    // @pecav marks this session's changes as applied ones, and the capture code tests
    // isnull(@pecav). None of these four statements leaves a shadow row.
    action->conn->exec("insert into " + quoteName(db) + ".art values (8000000005, 'other site')");
    // a row without a key of its own (as an own trigger inserts it) takes the site's next one
    action->conn->exec("insert into " + quoteName(db) + ".art values (null, 'no key')");
    action->conn->exec("update " + quoteName(db) + ".art set name='x' where id=12");
    action->conn->exec("delete from " + quoteName(db) + ".art where id=12");
    EXPECT_EQ(shadowRows("art", "id"), QStringList());

    app->exec("insert into art (name) values ('a')");
    app->exec("insert into art values (5, 'explicit')");
    app->exec("insert into art (name) values ('b')");
    // Under @pecav an explicit key stays as given, while a missing one still draws from the range.
    // From the business connection even the explicit 5 is replaced, becoming 7000000003.
    EXPECT_EQ(column("select concat(id,'=',name) from art order by id"),
              QStringList({"7000000001=no key", "7000000002=a", "7000000003=explicit", "7000000004=b",
                           "8000000005=other site"}));
    // Only the three business-connection inserts are captured, each with rep_old_id equal to its
    // new key.
    EXPECT_EQ(shadowRows("art", "id,rep_old_id"),
              QStringList({"7000000002|7000000002|I|7", "7000000003|7000000003|I|7", "7000000004|7000000004|I|7"}));

    // keys of the range that came in while no capture ran: the next capture goes on above them
    removeCaptureTriggers(action->context(), "art");
    // With the triggers removed, a key inside the range gets in unnoticed. The next preparation
    // must start above the highest key, so 'c' gets 7000000051.
    app->exec("insert into art values (7000000050, 'no capture')");
    prepareSendTable(action->context(), "art", "", S);
    app->exec("insert into art (name) values ('c')");
    EXPECT_EQ(column("select id from art where name='c'"), QStringList({"7000000051"}));
}

// An existing own AFTER INSERT trigger takes the insert capture into its body after a
// #MYREPLICATION marker, instead of a separate sync_ins_dok. Preparing twice must not add it
// again. Removing must give the body back exactly, CRLF line breaks included.
TEST_F(Capture, OwnTriggerMergedOnceAndRestored) {
    app->exec("create table dok (sifra int primary key)");
    app->exec("create table dnevnik (sifra int)");
    const QString own = "BEGIN\r\n  insert into dnevnik values (new.sifra);\r\nEND";
    action->conn->exec("create trigger insDok after insert on dok for each row\r\n" + own + "\r\n");
    ASSERT_EQ(body("insDok"), own);

    prepareSendTable(action->context(), "dok", "", S);
    prepareSendTable(action->context(), "dok", "", S);
    // There is no sync_ins_dok, because the insert capture lives inside insDok.
    EXPECT_EQ(triggers("dok"), QStringList({"insDok", "sync_del_dok", "sync_upd_dok"}));
    const QString merged = body("insDok");
    EXPECT_TRUE(merged.startsWith("BEGIN\r\n  insert into dnevnik values (new.sifra);\r\n#MYREPLICATION\r\n"))
        << merged.toStdString();
    EXPECT_EQ(merged.count("#MYREPLICATION"), 1);
    // A single @pecav test shows that the second preparation added no second copy.
    EXPECT_EQ(merged.count("isnull(@pecav)"), 1);
    app->exec("insert into dok values (3)");
    // The merged trigger still does its own work and captures the insert once.
    EXPECT_EQ(column("select sifra from dnevnik"), QStringList({"3"}));
    EXPECT_EQ(shadowRows("dok", "sifra"), QStringList({"3|I|7"}));

    removeCaptureTriggers(action->context(), "dok");
    EXPECT_EQ(triggers("dok"), QStringList({"insDok"}));
    EXPECT_EQ(body("insDok"), own);
    // After the restore the own trigger still logs 4, but no shadow row is added.
    app->exec("insert into dok values (4)");
    EXPECT_EQ(column("select sifra from dnevnik"), QStringList({"3", "4"}));
    EXPECT_EQ(shadowRows("dok", "sifra"), QStringList({"3|I|7"}));
    EXPECT_EQ(log().toStdString(), "");
}

// information_schema shows a body in utf8mb3, an emoji as "?": merged from there the
// "?" would stay for good. And a trigger keeps the client character set and collation
// it was written under, through merge and restore.
TEST_F(Capture, OwnTriggersKeepFourByteCharactersAndTheirCharacterSet) {
    // Both own triggers are created under session character sets of their own, then the session
    // switches to a third pair. A merge or restore that used the session's sets instead of the
    // trigger's would show up in the snapshot.
    app->exec("create table dok (sifra int primary key) default charset=utf8mb4");
    app->exec("create table dnevnik (x varchar(40)) default charset=utf8mb4");
    Connection &c = *action->conn;
    const QString emoji = QString::fromUtf8("BEGIN\r\n  insert into dnevnik values (concat(new.sifra, ' \xF0\x9F\x98\x80'));\r\nEND");
    const QString accent = QString::fromUtf8("BEGIN\r\n  insert into dnevnik values (concat(old.sifra, ' \xC3\xA9\xC5\xA1'));\r\nEND");
    c.exec("set session character_set_client=utf8mb4, collation_connection=utf8mb4_unicode_ci");
    c.exec("create trigger insDok after insert on dok for each row\r\n" + emoji);
    c.exec("set session character_set_client=latin1, collation_connection=latin1_german1_ci");
    // execBytes sends the statement encoded for latin1, matching the session's
    // character_set_client, so the server reads the accented letters as written.
    c.execBytes(*encodeForClient("latin1", "create trigger delDok after delete on dok for each row\r\n" + accent));
    // This third pair matches neither trigger, so neither can pick up its sets from the session.
    c.exec("set session character_set_client=utf8, collation_connection=utf8_general_ci");
    // each own trigger as the server keeps it: body (the statement after its head, which a
    // re-creation writes anew), client character set, collation
    const auto snapshot = [&] {
        QStringList out;
        for (const char *t : {"insDok", "delDok"}) {
            const DbResult r = app->query(QStringLiteral("show create trigger ") + t);
            const QString statement = r.text(0, "SQL Original Statement");
            // 14 is the length of "for each row\r\n" (12 characters plus CR LF), so mid starts at
            // the body. If that head is not found, the whole statement is taken.
            const int head = statement.indexOf("for each row\r\n", 0, Qt::CaseInsensitive);
            out << statement.mid(head < 0 ? 0 : head + 14) + " | " + r.text(0, "character_set_client") + " | " +
                       r.text(0, "collation_connection");
        }
        return out;
    };
    const QStringList before = snapshot();
    ASSERT_EQ(before, QStringList({emoji + " | utf8mb4 | utf8mb4_unicode_ci", accent + " | latin1 | latin1_german1_ci"}));

    // The merge must write each body back under its own character set and collation, with its
    // characters intact.
    prepareSendTable(action->context(), "dok", "", S);
    const QStringList merged = snapshot();
    // Both own triggers took their event's capture, and only the update keeps a separate capture
    // trigger.
    EXPECT_EQ(triggers("dok"), QStringList({"delDok", "insDok", "sync_upd_dok"}));
    for (const QString &m : merged) EXPECT_EQ(m.count("#MYREPLICATION"), 1) << m.toStdString();
    EXPECT_TRUE(merged[0].contains(QString::fromUtf8("' \xF0\x9F\x98\x80'")));
    EXPECT_TRUE(merged[0].endsWith(" | utf8mb4 | utf8mb4_unicode_ci"));
    EXPECT_TRUE(merged[1].contains(QString::fromUtf8("' \xC3\xA9\xC5\xA1'")));
    EXPECT_TRUE(merged[1].endsWith(" | latin1 | latin1_german1_ci"));
    app->exec("insert into dok values (1)");
    app->exec("delete from dok");
    // Both own triggers still write their characters into dnevnik, and both changes were captured.
    EXPECT_EQ(column("select x from dnevnik"),
              QStringList({QString::fromUtf8("1 \xF0\x9F\x98\x80"), QString::fromUtf8("1 \xC3\xA9\xC5\xA1")}));
    EXPECT_EQ(shadowRows("dok", "sifra"), QStringList({"1|I|7", "1|D|7"}));

    prepareSendTable(action->context(), "dok", "", S);  // merged again from the merged text
    removeCaptureTriggers(action->context(), "dok");
    // After merging twice and removing, the bodies, character sets and collations equal the first
    // snapshot.
    EXPECT_EQ(snapshot().join('\n').toStdString(), before.join('\n').toStdString());
    EXPECT_EQ(log().toStdString(), "");
}

TEST_F(Capture, OwnTriggersOfEveryShapeSurviveRounds) {
    app->exec("create table dok (sifra int primary key, v int)");
    app->exec("create table dnevnik (sifra int, what char(1))");
    // own triggers as the business suite may have them: another definer, LF line breaks, another
    // sql_mode, single statements, BEFORE timing setting NEW, two for one event, and a body ending
    // in a CASE expression's END, into which no merge is valid
    action->conn->exec("set session sql_mode='NO_ENGINE_SUBSTITUTION'");
    action->conn->exec("create definer=`root`@`localhost` trigger insA after insert on dok for each row\n"
                       "begin\n  insert into dnevnik values (new.sifra, 'a');\nend");
    action->conn->exec("set session sql_mode=default");
    action->conn->exec("create trigger insB after insert on dok for each row insert into dnevnik values (new.sifra, 'b')");
    action->conn->exec("create trigger updB before update on dok for each row begin set new.v = new.v * 10; end");
    action->conn->exec("create trigger delC after delete on dok for each row "
                       "set @c = case old.sifra when 1 then 'one' else 'other' end");
    // The snapshot covers order, definer and sql_mode as well as the body. The restore is
    // therefore checked on every property that a re-creation could change.
    const QString snapshotSql =
        "select concat_ws(' | ', trigger_name, action_timing, event_manipulation, action_order, definer, sql_mode, "
        "action_statement) from information_schema.triggers where trigger_schema='" + db + "' order by trigger_name";
    const QStringList before = column(snapshotSql);

    prepareSendTable(action->context(), "dok", "", S);
    // insA took the insert capture. Update and delete have capture triggers of their own beside
    // updB and delC.
    EXPECT_EQ(column("select concat(trigger_name,' ',action_timing,' ',event_manipulation) from "
                     "information_schema.triggers where trigger_schema='" + db + "' order by trigger_name"),
              QStringList({"delC AFTER DELETE", "insA AFTER INSERT", "insB AFTER INSERT", "sync_del_dok AFTER DELETE",
                           "sync_upd_dok AFTER UPDATE", "updB BEFORE UPDATE"}));
    EXPECT_EQ(body("insA").count("#MYREPLICATION"), 1);
    app->exec("insert into dok values (1, 2)");
    app->exec("update dok set v = 3");
    app->exec("delete from dok");
    // every change once, the update with the value the BEFORE trigger set
    EXPECT_EQ(shadowRows("dok", "sifra,v"), QStringList({"1|2|I|7", "1|30|U|7", "1|30|D|7"}));
    // Each own insert trigger ran once, and delC's CASE picked 'one' for sifra 1.
    EXPECT_EQ(column("select concat(sifra, what) from dnevnik"), QStringList({"1a", "1b"}));
    EXPECT_EQ(column("select @c"), QStringList({"one"}));

    // Ten rounds alternate an empty condition with "#sifra>0", and rounds 0, 3, 6 and 9 prepare
    // twice before removing. Afterwards every own trigger must match its first snapshot.
    for (int round = 0; round < 10; ++round) {
        prepareSendTable(action->context(), "dok", round % 2 ? "#sifra>0" : "", S);
        if (round % 3 == 0) prepareSendTable(action->context(), "dok", "", S);
        removeCaptureTriggers(action->context(), "dok");
    }
    EXPECT_EQ(column(snapshotSql), before);
    EXPECT_EQ(log().toStdString(), "");
}

TEST_F(Capture, MergeRefusedKeepsOwnTriggerAndCaptures) {
    // a body ending in a CASE expression's END looks like a block; the server refuses the merged text
    app->exec("create table dok (sifra int primary key)");
    const QString own = "set @x = case new.sifra when 1 then 2 end";
    action->conn->exec("create trigger insDok after insert on dok for each row\r\n" + own);
    // Because the merged text is refused, insDok keeps its text and a separate sync_ins_dok is
    // created beside it.
    prepareSendTable(action->context(), "dok", "", S);
    EXPECT_EQ(body("insDok"), own);
    EXPECT_EQ(triggers("dok"), QStringList({"insDok", "sync_del_dok", "sync_ins_dok", "sync_upd_dok"}));
    app->exec("insert into dok values (5)");
    EXPECT_EQ(shadowRows("dok", "sifra"), QStringList({"5|I|7"}));
    EXPECT_EQ(log().toStdString(), "");

    // a condition naming a column the table lacks: the capture triggers are refused and logged, the
    // ones in place stay, and so does the own trigger
    prepareSendTable(action->context(), "dok", "#nosuch > 1", S);
    // The refused condition changes nothing in place. insDok keeps its text and the existing
    // sync_ins_dok still captures 6, while the log holds the failed create.
    EXPECT_EQ(body("insDok"), own);
    EXPECT_TRUE(log().contains("create or replace trigger `sync_ins_dok`")) << log().toStdString();
    app->exec("insert into dok values (6)");
    EXPECT_EQ(shadowRows("dok", "sifra"), QStringList({"5|I|7", "6|I|7"}));
}

// For send, the composite key (id, branch) narrows to the auto-increment id alone, widened to
// bigint, with one rep_old_id. For receive, both key columns and their int type stay. column(...,
// 1) reads the Type field.
TEST_F(Capture, CompositeKeyWidenedForSendKeptForReceive) {
    struct Case { bool send; QStringList key; const char *idType; QStringList shadowKeys; } cases[] = {
        {true, {"id"}, "bigint(20)", {"rep_old_id"}},
        {false, {"id", "branch"}, "int(11)", {"rep_old_id", "rep_old_branch"}},
    };
    for (const auto &c : cases) {
        const QString t = c.send ? "cs" : "cr";
        app->exec("create table " + t + " (id int auto_increment, branch int, name varchar(9), primary key (id, branch))");
        if (c.send) prepareSendTable(action->context(), t, "", S);
        else prepareReceiveTable(action->context(), t, S);
        EXPECT_EQ(column("show fields from " + t + " where `Key`='Pri'"), c.key) << t.toStdString();
        EXPECT_EQ(column("show fields from " + t + " where field='id'", 1), QStringList({c.idType}));
        EXPECT_EQ(column("show fields from " + quoteName(S) + "." + t + " where field like 'rep_old%'"), c.shadowKeys);
    }
}

// Both directions give bigint key columns and a non-null rep_old_ per key. They also add an
// auto-increment rep_sync_id as the only index, a char(1) action and a site id defaulting to 7.
// The business table's unique and plain indexes are not copied.
TEST_F(Capture, ShadowLayoutTheSameBothWaysWithoutIndexes) {
    // change files carry columns by position: both directions build one layout
    for (const char *t : {"ls", "lr"}) {
        app->exec(QStringLiteral("create table %1 (id int(11) auto_increment primary key, name varchar(50), "
                                 "a int, b int, unique key ab (a, b), key kb (b))").arg(t));
    }
    prepareSendTable(action->context(), "ls", "", S);
    prepareReceiveTable(action->context(), "lr", S);
    for (const char *t : {"ls", "lr"}) {
        const QString ref = quoteName(S) + "." + t;
        QStringList layout;
        DbResult r = app->query("show fields from " + ref);
        for (int i = 0; i < r.rowCount(); ++i)
            layout << QStringList({r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3),
                                   r.isNull(i, 4) ? "NULL" : r.text(i, 4), r.text(i, 5)})
                          .join(' ');
        EXPECT_EQ(layout, QStringList({"id bigint(20) NO  NULL ", "name varchar(50) YES  NULL ",
                                       "a int(11) YES  NULL ", "b int(11) YES  NULL ",
                                       "rep_old_id bigint(20) NO  NULL ",
                                       "rep_sync_id bigint(20) NO PRI NULL auto_increment",
                                       "rep_action char(1) NO  NULL ",
                                       "rep_sync_databaseid bigint(20) YES  7 "}))
            << t;
        // Column 2 of show indexes is Key_name, with one row per indexed column. A single PRIMARY
        // row means one key column and no other index.
        EXPECT_EQ(column("show indexes from " + ref, 2), QStringList({"PRIMARY"})) << t;
    }
}

// Each name is prepared for send, its shadow dropped, then prepared for receive. MyLog, ZAKLIST
// and the key-less nokey get only a receive shadow, tmp_x and a#b get none, and artikli gets both.
TEST_F(Capture, ExclusionAndTablesWithoutKey) {
    struct Case { const char *table; bool send; bool receive; } cases[] = {
        {"MyLog", false, true}, {"ZAKLIST", false, true}, {"tmp_x", false, false},
        {"a#b", false, false},  {"nokey", false, true},   {"artikli", true, true},
    };
    for (const auto &c : cases) {
        const QString t = c.table;
        // quoteName lets names such as a#b reach the server as one identifier.
        app->exec("create table " + quoteName(t) + (t == "nokey" ? " (v int)" : " (id int primary key, v int)"));
        prepareSendTable(action->context(), t, "", S);
        EXPECT_EQ(shadowExists(t), c.send) << c.table;
        EXPECT_EQ(!triggers(t).isEmpty(), c.send) << c.table;
        app->exec("drop table if exists " + quoteName(S) + "." + quoteName(t));
        prepareReceiveTable(action->context(), t, S);
        EXPECT_EQ(shadowExists(t), c.receive) << c.table;
        EXPECT_EQ(!triggers(t).isEmpty(), c.send) << c.table;  // receive adds no trigger
    }
    // Without a key the shadow has no rep_old_ column: the business column comes first, then the
    // sync id, action and site id.
    EXPECT_EQ(column("show fields from " + quoteName(S) + ".nokey"),
              QStringList({"v", "rep_sync_id", "rep_action", "rep_sync_databaseid"}));
}

// A second receive preparation must keep both the layout and a row not yet applied.
TEST_F(Capture, ReceiveShadowKeepsRowsOnSecondPreparation) {
    app->exec("create table prijem (id int primary key, v int)");
    prepareReceiveTable(action->context(), "prijem", S);
    const QStringList layout = column("show fields from " + quoteName(S) + ".prijem");
    // The values fill id, v, rep_old_id, rep_sync_id (NULL, so auto-numbered), action 'I' and site
    // 3.
    app->exec("insert into " + quoteName(S) + ".prijem values (1, 2, 1, null, 'I', 3)");
    prepareReceiveTable(action->context(), "prijem", S);
    EXPECT_EQ(column("show fields from " + quoteName(S) + ".prijem"), layout);
    EXPECT_EQ(shadowRows("prijem", "id,v"), QStringList({"1|2|I|3"}));
}

// Each case uses its own table and leaves two captured rows and one received row pending before
// the second preparation. When the pending rows fit the new layout, they stay with rep_sync_ids 1
// to 3 and the next capture is 4. A new key column instead moves them to a table under
// ztreplication, named in a log line starting "PAŽNJA: ", and the rebuilt shadow holds only the
// later capture.
TEST_F(Capture, RebuildKeepsPendingRows) {
    // pending: two captured rows and one received row not yet applied
    struct Case { const char *change; bool carried; QStringList rows; } cases[] = {
        {"", true, {"1|a|I|7", "1|b|U|7", "9|r|I|3", "2|c|I|7"}},
        {"alter table %1 add extra int", true, {"1|a|I|7", "1|b|U|7", "9|r|I|3", "2|c|I|7"}},
        // a new key column: the rows cannot fill the new rep_old_ column
        {"alter table %1 add branch int not null default 1, drop primary key, add primary key (id, branch)", false,
         {"2|c|I|7"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString t = QStringLiteral("r%1").arg(n++);
        app->exec("create table " + t + " (id int primary key, v varchar(5))");
        prepareSendTable(action->context(), t, "", S);
        app->exec("insert into " + t + " values (1, 'a')");
        app->exec("update " + t + " set v='b'");
        app->exec("insert into " + quoteName(S) + "." + t + " (id, v, rep_old_id, rep_action, rep_sync_databaseid) "
                  "values (9, 'r', 9, 'I', 3)");
        // An empty change string means the table is prepared again unaltered.
        if (*c.change) app->exec(QString::fromLatin1(c.change).arg(t));
        // Cleared so that log() holds only what the second preparation writes.
        action->lines.clear();
        prepareSendTable(action->context(), t, "", S);
        app->exec("insert into " + t + " (id, v) values (2, 'c')");
        EXPECT_EQ(shadowRows(t, "id,v"), c.rows) << c.change;
        // \\_ makes the underscore literal in LIKE, while % matches the part of the kept table's
        // name before the shadow and table names.
        const QStringList kept = column("select table_name from information_schema.tables where "
                                        "table_schema='ztreplication' and table_name like 'kept\\_%" + S + "$" + t + "'");
        if (c.carried) {
            EXPECT_EQ(kept, QStringList()) << c.change;
            EXPECT_EQ(log().toStdString(), "") << c.change;
            // carried rows keep their numbers; new captures follow them
            EXPECT_EQ(column("select rep_sync_id from " + quoteName(S) + "." + t + " order by rep_sync_id"),
                      QStringList({"1", "2", "3", "4"}));
        } else {
            ASSERT_EQ(kept.size(), 1) << c.change;
            EXPECT_TRUE(log().contains("ztreplication." + kept[0])) << log().toStdString();
            EXPECT_TRUE(log().startsWith(QString::fromUtf8("PAŽNJA: "))) << log().toStdString();
            EXPECT_EQ(column("select concat_ws('|',id,v,rep_action,rep_sync_databaseid) from ztreplication." +
                             quoteName(kept[0]) + " order by rep_sync_id"),
                      QStringList({"1|a|I|7", "1|b|U|7", "9|r|I|3"}));
            // Dropped so the database holds no kept table once the case ends.
            app->exec("drop table ztreplication." + quoteName(kept[0]));
        }
    }
}

TEST_F(Capture, FailingCreatesAreLogged) {
    // a condition that is no valid expression: the three capture triggers fail, the key range stands
    app->exec("create table art (id int auto_increment primary key)");
    // The condition becomes "new.id >>" in each trigger. The server refuses all three creates,
    // each logged with its full text, while sync_autoinc_art stays.
    prepareSendTable(action->context(), "art", "#id >>", S);
    EXPECT_EQ(triggers("art"), QStringList({"sync_autoinc_art"}));
    for (const char *head : {"create or replace trigger `sync_ins_art` ", "create or replace trigger `sync_del_art` ",
                             "create or replace trigger `sync_upd_art` "})
        EXPECT_TRUE(log().contains(head)) << head;
    EXPECT_TRUE(log().contains("if new.id >> then ")) << "the whole text";

    // without its shadow database the create is logged and the next "show" ends the operation
    action->lines.clear();
    app->exec("create table dok (sifra int primary key)");
    app->exec("drop database " + quoteName(S));
    EXPECT_THROW(prepareSendTable(action->context(), "dok", "", S), DbError);
    // The log holds exactly that create and nothing more.
    EXPECT_EQ(log().toStdString(), ("create table if not exists `" + S + "`.`#new_dok` like `dok`").toStdString());
}

// Site ids that are empty or more than a bare number make both preparations throw Failure. dok is
// left with neither a shadow nor a trigger.
TEST_F(Capture, DatabaseIdReachesStatementsOnlyAsANumber) {
    app->exec("create table dok (sifra int primary key)");
    for (const char *id : {"", "7 or 1", "7,1) ; drop table dok; --"}) {
        action->values.databaseId = id;
        EXPECT_THROW(prepareSendTable(action->context(), "dok", "", S), Failure) << id;
        EXPECT_THROW(prepareReceiveTable(action->context(), "dok", S), Failure) << id;
    }
    EXPECT_FALSE(shadowExists("dok"));
    EXPECT_EQ(triggers("dok"), QStringList());
}
