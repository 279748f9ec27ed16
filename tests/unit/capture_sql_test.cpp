// Statement and trigger texts of change capture.
#include "capture/capture_sql.h"

#include <gtest/gtest.h>

using namespace zt::capture;

namespace {
const QString kShadow = QStringLiteral("`SYN_7_firma`.`artikli`");
CaptureColumns artikliColumns() {
    return {{"id", "name", "rep_old_id", "rep_sync_id", "rep_action", "rep_sync_databaseid"}, {"id", "name"}, {"id"}};
}
}  // namespace

TEST(CaptureSql, ExclusionByNameAndDirection) {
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
    EXPECT_EQ(shadowDatabaseName(7, "firma"), "SYN_7_firma");
}

TEST(CaptureSql, ConditionLines) {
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
    EXPECT_TRUE(update.contains("values (NEW.`id`,NEW.`name`,OLD.`id`, null, 'U',7); end if;\r\n"));
    const QString del = standaloneTrigger(Event::Delete, "artikli", "#id>5", kShadow, artikliColumns(), 7);
    EXPECT_TRUE(del.startsWith("create trigger `sync_del_artikli` after delete on `artikli` for each row\r\n"
                               "begin\r\nif old.id>5 then \r\n"));
    EXPECT_TRUE(del.contains("values (OLD.`id`,OLD.`name`,OLD.`id`, null, 'D',7); end if;\r\nend if; end;\r\n"));
}

TEST(CaptureSql, KeyRangeTrigger) {
    EXPECT_EQ(keyRangeTrigger("artikli", "id", 7),
              "create trigger `sync_autoinc_artikli` before insert on `artikli` for each row\r\n"
              "begin\r\n"
              "if isnull(@pecav) then\r\n"
              "set @g=(select max(`id`) from `artikli` where `id` between 7*1000000000 and (7*1000000000)+99999999);\r\n"
              "if isnull(@g) then\r\n"
              "set @g=0;\r\n"
              "end if;\r\n"
              "if @g<(7*1000000000) then\r\n"
              "set @g=7*1000000000;\r\n"
              "end if;\r\n"
              "set @g=@g+1;\r\n"
              "set NEW.`id`=@g;\r\n"
              "end if; \r\n"
              "end;\r\n");
}

TEST(CaptureSql, OwnTriggerMergedOnceAndRestored) {
    struct Case { const char *body; const char *head; } cases[] = {
        {"BEGIN\r\n  set @x=1;\r\nEND", "BEGIN\r\n  set @x=1;\r\n"},
        {"BEGIN\n  set @x=1;\nEND", "BEGIN\r\n  set @x=1;\r\n"},  // line breaks sent as CR LF
        {"begin set @x=1; end", "begin set @x=1; "},
    };
    for (const auto &c : cases) {
        const QString merged = mergedTrigger("insDok", "INSERT", "dok", c.body, "", "`S`.`dok`",
                                             {{"id", "rep_old_id"}, {"id"}, {"id"}}, 7);
        EXPECT_EQ(merged, QStringLiteral("create trigger `insDok` after INSERT on `dok` for each row\r\n") + c.head +
                              "#MYREPLICATION\r\nif 1 then\r\nif isnull(@pecav) then \r\n"
                              " insert into `S`.`dok` ( `id`,`rep_old_id`) values (NEW.`id`,NEW.`id`, null, 'I',7);"
                              " end if;\r\nend if; end;\r\n")
            << c.body;
        // The server keeps the body from after "for each row" up to the last "end".
        const int start = merged.indexOf("\r\n") + 2;
        const QString stored = merged.mid(start, merged.size() - start - 3);
        EXPECT_EQ(ownBodyHead(stored), c.head);
        EXPECT_EQ(mergedTrigger("insDok", "INSERT", "dok", stored, "", "`S`.`dok`",
                                {{"id", "rep_old_id"}, {"id"}, {"id"}}, 7),
                  merged);
        EXPECT_EQ(restoredTrigger("insDok", "INSERT", "dok", stored),
                  QStringLiteral("create trigger `insDok` after INSERT on `dok` for each row\r\n") + c.head +
                      "\r\nend;\r\n");
    }
}

TEST(CaptureSql, ShadowTableStatements) {
    EXPECT_EQ(keyWideningStatements("dok", "id"),
              QStringList({"alter table `dok` modify `id` bigint(20)", "alter table `dok` drop primary key",
                           "alter table `dok` modify `id` bigint(20) not null primary key auto_increment",
                           "alter table `dok` auto_increment=0"}));
    const QList<FieldDef> keys = {{"id", "bigint(20)"}, {"branch", "int(11)"}};
    EXPECT_EQ(sendBookkeepingStatement("`S`.`dok`", keys, 7),
              "alter table `S`.`dok` add `rep_old_id` bigint(20) not null , add `rep_old_branch` int(11) not null ,"
              " add rep_sync_id bigint(20) not null auto_increment primary key, add rep_action char(1) not null,"
              " add rep_sync_databaseid bigint(20) default 7");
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
    EXPECT_EQ(dropCaptureTriggers("a`b; drop"),
              QStringList({"drop trigger if exists `sync_ins_a``b; drop`", "drop trigger if exists `sync_upd_a``b; drop`",
                           "drop trigger if exists `sync_del_a``b; drop`",
                           "drop trigger if exists `sync_autoinc_a``b; drop`"}));
    EXPECT_EQ(showOwnTriggers("o'x"),
              "show triggers where `Table`='o\\'x' and (`Trigger` like 'sync_%' or `Trigger` like 'upd%' or "
              "`Trigger` like 'ins%' or `Trigger` like 'del%' )");
    EXPECT_EQ(qualifiedName("SYN_7_f", "x`y"), "`SYN_7_f`.`x``y`");
}
