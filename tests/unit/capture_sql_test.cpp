// Statement and trigger texts of change capture.
#include "capture/capture_sql.h"
#include "capture/trigger_catalog.h"

#include <gtest/gtest.h>

#include <tuple>

using namespace zt::capture;

namespace {
const QString kShadow = QStringLiteral("`SYN_7_firma`.`artikli`");
// The first list names the shadow table's columns: the source columns followed by the four rep_
// columns. The second list names the columns copied from the row, and the third names the key. The
// trigger fills rep_old_id from the key, rep_sync_id with null, rep_action with the event letter
// and rep_sync_databaseid with the site id.
CaptureColumns artikliColumns() {
    return {{"id", "name", "rep_old_id", "rep_sync_id", "rep_action", "rep_sync_databaseid"}, {"id", "name"}, {"id"}};
}
}  // namespace

TEST(CaptureSql, ExclusionByNameAndDirection) {
    // Each case holds the expected result for sending and for receiving. ZAKLIST and zaklist
    // agree, so case does not matter. Some names are excluded only for sending. mob_prenos_x
    // matches but mob_prenosx does not, and build matches but buildx does not. Names with # and
    // names like tmp_x or Tmpfoo are excluded both ways.
    struct Case { const char *name; bool send; bool receive; } cases[] = {
        {"artikli", false, false},      {"MyLog", true, false},       {"ZAKLIST", true, false},
        {"zaklist", true, false},       {"ZAKLIST2", false, false},   {"tmp_x", true, true},
        {"Tmpfoo", true, true},         {"a#b", true, true},          {"#", true, true},
        {"build", true, true},          {"buildx", false, false},     {"MyAtributiTmp", true, true},
        {"replication_log", true, true}, {"pos_kasa", true, false},   {"POS", false, false},
        {"mob_prenos_x", true, false},  {"mob_prenosx", false, false}, {"ostdokum", true, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isExcludedTable(c.name, Direction::Send), c.send) << c.name;
        EXPECT_EQ(isExcludedTable(c.name, Direction::Receive), c.receive) << c.name;
    }
    // The name is SYN_, then the site id, then an underscore, then the source database.
    EXPECT_EQ(shadowDatabaseName(7, "firma"), "SYN_7_firma");
}

TEST(CaptureSql, ConditionLines) {
    // In a stored condition, # stands for the row. It becomes new. for insert and update, and old.
    // for delete, since a delete has no new row. An empty or blank condition becomes if 1 then,
    // without the trailing space of the replaced form.
    struct Case { const char *stored; Event event; const char *line; } cases[] = {
        {"", Event::Insert, "if 1 then"},
        {"   ", Event::Delete, "if 1 then"},
        {"#sifra>1000 and #vrsta=2", Event::Insert, "if new.sifra>1000 and new.vrsta=2 then "},
        {"#sifra>1000 and #vrsta=2", Event::Update, "if new.sifra>1000 and new.vrsta=2 then "},
        {"#sifra>1000 and #vrsta=2", Event::Delete, "if old.sifra>1000 and old.vrsta=2 then "},
        {" #a=1 ", Event::Insert, "if  new.a=1  then "},  // replaced as stored, untrimmed
    };
    for (const auto &c : cases) EXPECT_EQ(conditionLine(c.stored, c.event), c.line) << c.stored;
}

TEST(CaptureSql, StandaloneTriggers) {
    // An empty condition gives if 1 then. The shadow insert runs only while the session variable
    // @pecav is null, so rows written while it is set are not copied.
    const QString insert = standaloneTrigger(Event::Insert, "artikli", "", kShadow, artikliColumns(), 7);
    EXPECT_EQ(insert,
              "create trigger `sync_ins_artikli` after insert on `artikli` for each row\r\n"
              "begin\r\n"
              "if 1 then\r\n"
              "if isnull(@pecav) then \r\n"
              " insert into `SYN_7_firma`.`artikli` ( `id`,`name`,`rep_old_id`,`rep_sync_id`,`rep_action`,"
              "`rep_sync_databaseid`) values (NEW.`id`,NEW.`name`,NEW.`id`, null, 'I',7); end if;\r\n"
              "end if; end;\r\n");
    const QString update = standaloneTrigger(Event::Update, "artikli", "#id>5", kShadow, artikliColumns(), 7);
    EXPECT_TRUE(update.startsWith("create trigger `sync_upd_artikli` after update on `artikli` for each row\r\n"
                                  "begin\r\nif new.id>5 then \r\n"));
    // An update copies the new values but stores the old key in rep_old_id, so the row before a
    // key change stays identifiable.
    EXPECT_TRUE(update.contains("values (NEW.`id`,NEW.`name`,OLD.`id`, null, 'U',7); end if;\r\n"));
    const QString del = standaloneTrigger(Event::Delete, "artikli", "#id>5", kShadow, artikliColumns(), 7);
    EXPECT_TRUE(del.startsWith("create trigger `sync_del_artikli` after delete on `artikli` for each row\r\n"
                               "begin\r\nif old.id>5 then \r\n"));
    // A delete takes every column from OLD, and its action letter is D.
    EXPECT_TRUE(del.contains("values (OLD.`id`,OLD.`name`,OLD.`id`, null, 'D',7); end if;\r\nend if; end;\r\n"));
}

TEST(CaptureSql, KeyRangeTrigger) {
    // Before an insert, the key is taken from the site's sequence when @pecav is null or the key
    // is null or 0. A row inserted with @pecav set and a nonzero key keeps its key.
    EXPECT_EQ(keyRangeTrigger("artikli", "id", "`S`.`#key_artikli`"),
              "create trigger `sync_autoinc_artikli` before insert on `artikli` for each row\r\n"
              "begin\r\n"
              "if isnull(@pecav) or ifnull(NEW.`id`,0)=0 then\r\n"
              "set NEW.`id`=nextval(`S`.`#key_artikli`);\r\n"
              "end if; \r\n"
              "end;\r\n");
    // For site 7, the start is 7×10^9+1 = 7000000001 and the upper bound is 7×10^9+10^8 =
    // 7100000000. Each site thus owns a block of 100 million keys, and nocycle stops the sequence
    // at its end instead of wrapping.
    EXPECT_EQ(createKeySequence("`S`.`#key_artikli`", 7),
              "create sequence if not exists `S`.`#key_artikli` start with 7000000001 minvalue 7000000001 "
              "maxvalue 7100000000 cache 1000 nocycle");
    // The same block for site 21 bounds the max query, so keys from other sites' blocks do not
    // count.
    EXPECT_EQ(maxSiteKeyQuery("artikli", "id", 21),
              "select max(`id`) from `artikli` where `id` between 21000000001 and 21100000000");
}

TEST(CaptureSql, OwnBodyMergedAndGivenBackByteForByte) {
    const CaptureColumns cols{{"id", "rep_old_id"}, {"id"}, {"id"}};
    // The part opens with the #MYREPLICATION marker line. It ends with end if; and no end;,
    // because it is spliced inside the trigger's own block.
    const QString part = "#MYREPLICATION\r\nif 1 then\r\nif isnull(@pecav) then \r\n"
                         " insert into `S`.`dok` ( `id`,`rep_old_id`) values (NEW.`id`,NEW.`id`, null, 'I',7);"
                         " end if;\r\nend if; ";
    // The three endings are END after CRLF, lowercase end after blank LF lines, and End after a
    // labelled begin.
    for (const char *body : {"BEGIN\r\n  set @x=1;\r\nEND", "BEGIN\n  set @x=1;\n\nend", "lbl: begin set @x=1; End"}) {
        const QString own = body;
        ASSERT_TRUE(endsWithBlockEnd(own)) << body;
        const QString merged = mergedBody(own, Event::Insert, "", "`S`.`dok`", cols, 7);
        // The part goes right before the last three characters, the block's closing word in
        // whatever case. Everything else in the own body stays byte for byte.
        EXPECT_EQ(merged, own.left(own.size() - 3) + part + own.right(3)) << body;
        EXPECT_TRUE(hasReplicationPart(merged));
        // ownBody removes the part again and gives back the body as it was. A body without the
        // part comes back unchanged.
        EXPECT_EQ(ownBody(merged), own) << body;
        EXPECT_EQ(ownBody(own), own);
    }
    // merged by an older version: the part ended with its own "end;"
    EXPECT_EQ(ownBody("BEGIN\r\n  set @x=1;\r\n#MYREPLICATION\r\nif 1 then\r\n...\r\nend if; end;"),
              "BEGIN\r\n  set @x=1;\r\nEND");
    // (a CASE expression also ends with END: only the server tells it from a block)
    for (const char *body : {"insert into dnevnik values (new.id)", "BEGIN set @x=1; END IF", "set @friend",
                             "begin set @x=1; end;"})
        EXPECT_FALSE(endsWithBlockEnd(body)) << body;
}

TEST(CaptureSql, OwnTriggerRecreatedWithDefinerTimingAndPlace) {
    QList<TriggerInfo> all;
    // Three AFTER INSERT triggers are in order 1 to 3. The one BEFORE INSERT trigger has no other
    // trigger of its timing and event.
    for (auto [name, event, timing, order] : {std::tuple{"insA", "INSERT", "AFTER", 1}, {"insB", "INSERT", "AFTER", 2},
                                              {"insC", "INSERT", "AFTER", 3}, {"insD", "INSERT", "BEFORE", 1}}) {
        TriggerInfo t;
        t.name = name, t.event = event, t.timing = timing, t.order = order, t.table = "dok";
        // The definer holds a backtick and two @ signs. The recreated statement splits it at the
        // last @ and doubles the backtick in the user part.
        t.definer = "ad`min@host@localhost";
        all << t;
    }
    // The first trigger of a group precedes its successor, and each later one follows its
    // predecessor. A trigger alone in its timing and event gets an empty clause.
    EXPECT_EQ(orderClause(all, all[0]), "precedes `insB`");
    EXPECT_EQ(orderClause(all, all[1]), "follows `insA`");
    EXPECT_EQ(orderClause(all, all[2]), "follows `insB`");
    EXPECT_EQ(orderClause(all, all[3]), "");
    EXPECT_EQ(recreateTrigger(all[1], "set @x=1", orderClause(all, all[1])),
              "create or replace definer=`ad``min@host`@`localhost` trigger `insB` AFTER INSERT on `dok` for each row "
              "follows `insA`\r\nset @x=1");
    // With no definer, the statement has no definer clause at all.
    all[3].definer.clear();
    EXPECT_EQ(recreateTrigger(all[3], "BEGIN END", ""),
              "create or replace trigger `insD` BEFORE INSERT on `dok` for each row\r\nBEGIN END");
    // orReplace puts or replace right after the leading create.
    EXPECT_EQ(orReplace("create trigger `x` after insert"), "create or replace trigger `x` after insert");
}

TEST(CaptureSql, ShadowTableStatements) {
    // The key is widened to bigint in four statements: modify the column, drop the primary key,
    // declare it again as an auto-increment primary key, then reset auto_increment.
    EXPECT_EQ(keyWideningStatements("dok", "id"),
              QStringList({"alter table `dok` modify `id` bigint(20)", "alter table `dok` drop primary key",
                           "alter table `dok` modify `id` bigint(20) not null primary key auto_increment",
                           "alter table `dok` auto_increment=0"}));
    const QList<FieldDef> keys = {{"id", "bigint(20)"}, {"branch", "int(11)"}};
    // For sending, one alter adds a rep_old_ column with the field's own type for each key field.
    // It also adds the sync id as a new auto-increment primary key, the action letter, and the
    // site id as the default of rep_sync_databaseid.
    EXPECT_EQ(sendBookkeepingStatement("`S`.`dok`", keys, 7),
              "alter table `S`.`dok` add `rep_old_id` bigint(20) not null , add `rep_old_branch` int(11) not null ,"
              " add rep_sync_id bigint(20) not null auto_increment primary key, add rep_action char(1) not null,"
              " add rep_sync_databaseid bigint(20) default 7");
    // For receiving, the same columns are added, but each in its own statement.
    EXPECT_EQ(receiveBookkeepingStatements("`S`.`dok`", keys, 7),
              QStringList({"alter table `S`.`dok` add `rep_old_id` bigint(20) not null ",
                           "alter table `S`.`dok` add `rep_old_branch` int(11) not null ",
                           "alter  table `S`.`dok` add rep_sync_id bigint(20) not null auto_increment primary key",
                           "alter table `S`.`dok` add rep_action char(1) not null",
                           "alter table `S`.`dok` add rep_sync_databaseid bigint(20) default 7"}));
    EXPECT_EQ(dropAutoIncrementStatement("`S`.`dok`", {"id", "int(11)"}, Direction::Receive),
              "alter  table `S`.`dok` modify `id` int(11) not null");
    EXPECT_EQ(dropPrimaryKeyStatement("`S`.`dok`", Direction::Send), "alter table `S`.`dok` drop primary key");
}

TEST(CaptureSql, OddNamesStayNames) {
    // A backtick in the table name is doubled inside the quoted trigger name, so the text after it
    // stays part of the identifier.
    EXPECT_EQ(dropCaptureTriggers("a`b; drop"),
              QStringList({"drop trigger if exists `sync_ins_a``b; drop`", "drop trigger if exists `sync_upd_a``b; drop`",
                           "drop trigger if exists `sync_del_a``b; drop`",
                           "drop trigger if exists `sync_autoinc_a``b; drop`"}));
    // A quote in the table name gets a backslash inside the string literal. The LIKE patterns
    // sync_%, upd%, ins% and del% pick the triggers shown.
    EXPECT_EQ(showOwnTriggers("o'x"),
              "show triggers where `Table`='o\\'x' and (`Trigger` like 'sync_%' or `Trigger` like 'upd%' or "
              "`Trigger` like 'ins%' or `Trigger` like 'del%' )");
    EXPECT_EQ(qualifiedName("SYN_7_f", "x`y"), "`SYN_7_f`.`x``y`");
}

// A trigger body information_schema shows with "?" for each 4-byte character is
// taken from the end of SHOW CREATE TRIGGER's statement only when the two agree.
TEST(TriggerText, BodyFromTheServersOwnStatement) {
    const QString head = QStringLiteral("CREATE DEFINER=`root`@`localhost` trigger t after insert on d for each row\r\n");
    // The body holds one 4-byte character and then a 2-byte one. The shown form has a single ? for
    // the first one and keeps the second.
    const QString body = QString::fromUtf8("BEGIN set @a='\xF0\x9F\x98\x80\xC4\x8D'; END");
    const struct {
        QString original, shown;
        std::optional<QString> want;
    } cases[] = {
        {head + body, QString::fromUtf8("BEGIN set @a='?\xC4\x8D'; END"), body},
        {head + QStringLiteral("BEGIN END"), QStringLiteral("BEGIN END"), QStringLiteral("BEGIN END")},
        {head + body, QString::fromUtf8("BEGIN set @a='x\xC4\x8D'; END"), std::nullopt},  // not the same text
        {QStringLiteral("END"), QStringLiteral("BEGIN END"), std::nullopt},              // shorter than the body
    };
    // A body is taken from the end of the original only when the shown text matches, with each ?
    // there standing for one 4-byte character. A different character, or an original shorter than
    // the shown body, gives nullopt.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        EXPECT_EQ(bodyFromOriginal(c.original, c.shown), c.want);
    }
}

TEST(TriggerText, WrittenInTheTriggersCharacterSetOrNotAtAll) {
    const QString text = QString::fromUtf8("'\xC3\xA9\xC5\xA1'");  // é š
    const struct {
        const char *charset;
        std::optional<QByteArray> bytes;
    } cases[] = {
        {"utf8mb4", text.toUtf8()},        {"utf8mb3", text.toUtf8()}, {"", text.toUtf8()},
        {"latin1", QByteArray("'\xE9\x9A'")}, {"cp1250", QByteArray("'\xE9\x9A'")},
        {"ascii", std::nullopt},           {"cp1251", std::nullopt},   {"sjis", std::nullopt},
    };
    // utf8mb4, utf8mb3 and an empty name give UTF-8. latin1 and cp1250 each give the two letters
    // as one byte apiece. ascii, cp1251 and sjis give nullopt for this text.
    for (const auto &c : cases) EXPECT_EQ(encodeForClient(c.charset, text), c.bytes) << c.charset;
    // ascii still encodes text that holds only plain ASCII.
    EXPECT_EQ(encodeForClient("ascii", "abc"), QByteArray("abc"));
    // a character the page cannot hold is no '?' in the trigger: nothing at all
    EXPECT_EQ(encodeForClient("latin1", QString::fromUtf8("\xC4\x8D")), std::nullopt);
}
