/*
 * Builds the text of the schema and trigger statements that the capture functions run, without
 * running any of them. It holds the table exclusion rules, the show queries for fields, indexes
 * and triggers, the key-widening and bookkeeping alters, and the capture trigger texts.
 * standaloneTrigger and mergedBody both build on conditionLine and captureText; ownBody cuts at
 * kMarker to undo what mergedBody added. recreateTrigger, with definerClause and orderClause,
 * rewrites an existing trigger with its definer and place kept. siteKeyFirst and siteKeyLast feed
 * both createKeySequence and maxSiteKeyQuery, so the sequence and the query always use the same
 * key range.
 */
#include "capture/capture_sql.h"

#include "core/db.h"

namespace zt::capture {

namespace {

// Work tables of the business suite that never replicate.
const char *const kExcludedBoth[] = {
    "TRIGVALPLAC", "TRSTANJE", "BUILD", "REPLICATION_LOG", "KNJGULRNPOM", "KNJGIZDRNPOM",
    "FINPROMPOM", "MYATRIBUTITMP", "MYDOCUMENTSTMP", "MYSUBJECTSTMP",
};
// Tables the suite fills locally at every site: received, never sent.
const char *const kExcludedSend[] = {
    "OSTDOKUM", "BROJCANICI", "KOMP1", "KOMP2", "KOMPENZACIJA1", "PK1ARHIVA", "STABILSTA",
    "STABILUSP", "ZAKLIST", "ZBDNEVDIN", "BRZITASTERI", "MTMPROBNO", "MTMPTRSTANJE",
};
// Prefixes are compared with the upper-cased name, so a table named "my_docs" matches "MY" as
// well.
const char *const kPrefixSend[] = {"MY", "POS_", "MOB_PRENOS_"};

// Every entry, the last one included, is followed by kCrLf; an empty list gives an empty string.
QString lines(const QStringList &list) {
    QString out;
    for (const QString &l : list) out += l + kCrLf;
    return out;
}

// The receive text has a double space; the server reads both texts as the same statement.
QString alterWord(Direction direction) {
    return direction == Direction::Send ? QStringLiteral("alter table ") : QStringLiteral("alter  table ");
}

// Names are joined by bare commas, each one quoted and given the prefix: {a, b} with "NEW." gives
// NEW.a,NEW.b with each name quoted.
QString joinQuoted(const QStringList &names, const QString &prefix) {
    QString out;
    for (int i = 0; i < names.size(); ++i) {
        if (i) out += QLatin1Char(',');
        out += prefix + quoteName(names[i]);
    }
    return out;
}

}  // namespace

// Names with '#' are always excluded, which covers the "#new_" build tables and the "#key_"
// sequences. The TMP prefix and the first list apply to both directions; the send list and
// prefixes apply only to Send. All comparisons use the upper-cased name, so "MyDocs" is excluded
// for Send but not for Receive.
bool isExcludedTable(const QString &table, Direction direction) {
    if (table.contains(QLatin1Char('#'))) return true;
    const QString up = table.toUpper();
    if (up.startsWith(QLatin1String("TMP"))) return true;
    for (const char *name : kExcludedBoth)
        if (up == QLatin1String(name)) return true;
    if (direction == Direction::Receive) return false;
    for (const char *name : kExcludedSend)
        if (up == QLatin1String(name)) return true;
    for (const char *prefix : kPrefixSend)
        if (up.startsWith(QLatin1String(prefix))) return true;
    return false;
}

// Site id 7 and database "firma" give SYN_7_firma.
QString shadowDatabaseName(qlonglong databaseId, const QString &database) {
    return QStringLiteral("SYN_") + QString::number(databaseId) + QLatin1Char('_') + database;
}

QString qualifiedName(const QString &database, const QString &table) {
    return quoteName(database) + QLatin1Char('.') + quoteName(table);
}

// Returns one row per primary key column; callers take an empty result to mean the table has no
// primary key.
QString showKeyFields(const QString &table) {
    return QStringLiteral("show fields from ") + quoteName(table) + QStringLiteral(" where `Key`='Pri'");
}

QString showAutoIncrementKeyFields(const QString &table) {
    return QStringLiteral("show fields from ") + quoteName(table) +
           QStringLiteral(" where `Key`='Pri' and `extra`='auto_increment'");
}

QString showFields(const QString &tableRef) { return QStringLiteral("show fields from ") + tableRef; }

QString showPrimaryIndex(const QString &tableRef) {
    return QStringLiteral("show indexes from ") + tableRef + QStringLiteral(" where `key_name`='primary'");
}

QString showOtherIndexes(const QString &tableRef) {
    return QStringLiteral("show indexes from ") + tableRef + QStringLiteral(" where `key_name`<>'primary'");
}

// The statements must run in this order. The key first becomes bigint(20) while it is still the
// key; then the key is dropped and added back as a bigint(20) auto-increment primary key. Setting
// auto_increment=0 lets the server move the counter up to just above the largest key.
QStringList keyWideningStatements(const QString &table, const QString &key) {
    const QString t = quoteName(table), k = quoteName(key);
    return {
        QStringLiteral("alter table ") + t + QStringLiteral(" modify ") + k + QStringLiteral(" bigint(20)"),
        QStringLiteral("alter table ") + t + QStringLiteral(" drop primary key"),
        QStringLiteral("alter table ") + t + QStringLiteral(" modify ") + k +
            QStringLiteral(" bigint(20) not null primary key auto_increment"),
        QStringLiteral("alter table ") + t + QStringLiteral(" auto_increment=0"),
    };
}

// The column is restated with its own type and not null but no auto_increment, so only the
// attribute goes.
QString dropAutoIncrementStatement(const QString &shadowRef, const FieldDef &field, Direction direction) {
    return alterWord(direction) + shadowRef + QStringLiteral(" modify ") + quoteName(field.name) +
           QLatin1Char(' ') + field.type + QStringLiteral(" not null");
}

QString dropPrimaryKeyStatement(const QString &shadowRef, Direction direction) {
    return alterWord(direction) + shadowRef + QStringLiteral(" drop primary key");
}

QString dropIndexStatement(const QString &shadowRef, const QString &indexName) {
    return QStringLiteral("alter table ") + shadowRef + QStringLiteral(" drop index ") + quoteName(indexName);
}

// One alter adds a rep_old_ copy of each key column with the same type, then rep_sync_id as the
// shadow table's auto-increment key, then rep_action, then rep_sync_databaseid defaulting to the
// site id. Keys {id bigint(20)} with site 3 give "... add rep_old_id bigint(20) not null , add
// rep_sync_id ... default 3", with the column name quoted.
QString sendBookkeepingStatement(const QString &shadowRef, const QList<FieldDef> &keys, qlonglong databaseId) {
    QString a;
    for (int i = 0; i < keys.size(); ++i)
        a += (i ? QStringLiteral(", add ") : QStringLiteral(" add ")) + quoteName(QStringLiteral("rep_old_") + keys[i].name) +
             QLatin1Char(' ') + keys[i].type + QStringLiteral(" not null ");
    return QStringLiteral("alter table ") + shadowRef + a + QLatin1Char(',') +
           QStringLiteral(" add rep_sync_id bigint(20) not null auto_increment primary key, add rep_action "
                          "char(1) not null, add rep_sync_databaseid bigint(20) default ") +
           QString::number(databaseId);
}

// The same columns as in the send case, but one statement each, so the caller can ignore each
// failure (such as a column that already exists) on its own.
QStringList receiveBookkeepingStatements(const QString &shadowRef, const QList<FieldDef> &keys,
                                         qlonglong databaseId) {
    QStringList out;
    for (const FieldDef &k : keys)
        out << QStringLiteral("alter table ") + shadowRef + QStringLiteral(" add ") +
                   quoteName(QStringLiteral("rep_old_") + k.name) + QLatin1Char(' ') + k.type +
                   QStringLiteral(" not null ");
    out << QStringLiteral("alter  table ") + shadowRef +
               QStringLiteral(" add rep_sync_id bigint(20) not null auto_increment primary key")
        << QStringLiteral("alter table ") + shadowRef + QStringLiteral(" add rep_action char(1) not null")
        << QStringLiteral("alter table ") + shadowRef + QStringLiteral(" add rep_sync_databaseid bigint(20) default ") +
               QString::number(databaseId);
    return out;
}

// Uses the same four names that eventPrefix and keyRangeTrigger create.
QStringList dropCaptureTriggers(const QString &table) {
    QStringList out;
    for (const char *prefix : {"sync_ins_", "sync_upd_", "sync_del_", "sync_autoinc_"})
        out << QStringLiteral("drop trigger if exists ") + quoteName(QLatin1String(prefix) + table);
    return out;
}

// Lists the table's triggers whose names start with sync, upd, ins or del.
QString showOwnTriggers(const QString &table) {
    return QStringLiteral("show triggers where `Table`=") + quoteString(table) +
           QStringLiteral(" and (`Trigger` like 'sync_%' or `Trigger` like 'upd%' or `Trigger` like 'ins%' or "
                          "`Trigger` like 'del%' )");
}

// Every '#' becomes "old." for Delete and "new." for Insert and Update: "#status='A'" on Delete
// gives "if old.status='A' then ". A blank condition gives "if 1 then", so the "end if;" that
// closes it always has an opening if.
QString conditionLine(const QString &condition, Event event) {
    if (condition.trimmed().isEmpty()) return QStringLiteral("if 1 then");
    QString c = condition;
    c.replace(QLatin1Char('#'), event == Event::Delete ? QStringLiteral("old.") : QStringLiteral("new."));
    return QStringLiteral("if ") + c + QStringLiteral(" then ");
}

// The values follow the shadow table's column order. First come the business columns from NEW (OLD
// for Delete). Then come the keys for the rep_old_ columns, from NEW on Insert and OLD otherwise.
// Last come null for rep_sync_id, which its auto-increment fills, the action letter and the site
// id. The insert is skipped whenever @pecav is not null.
QString captureText(Event event, const QString &shadowRef, const CaptureColumns &columns, qlonglong databaseId) {
    const bool del = event == Event::Delete;
    QString values = joinQuoted(columns.business, del ? QStringLiteral("OLD.") : QStringLiteral("NEW."));
    for (const QString &k : columns.keys)
        values += (event == Event::Insert ? QStringLiteral(",NEW.") : QStringLiteral(",OLD.")) + quoteName(k);
    const char *action = event == Event::Insert ? "I" : event == Event::Update ? "U" : "D";
    values += QStringLiteral(", null, '") + QLatin1String(action) + QStringLiteral("',") + QString::number(databaseId);
    return lines({QStringLiteral("if isnull(@pecav) then "),
                  QStringLiteral(" insert into ") + shadowRef + QStringLiteral(" ( ") +
                      joinQuoted(columns.shadow, QString()) + QStringLiteral(") values (") + values +
                      QStringLiteral("); end if;")});
}

namespace {
const char *eventPrefix(Event e) {
    return e == Event::Insert ? "sync_ins_" : e == Event::Update ? "sync_upd_" : "sync_del_";
}
const char *eventWord(Event e) {
    return e == Event::Insert ? "insert" : e == Event::Update ? "update" : "delete";
}
}  // namespace

// The trigger is an AFTER trigger named with the event's prefix plus the table name. "end if;
// end;" closes both the row condition and the block.
QString standaloneTrigger(Event event, const QString &table, const QString &condition,
                          const QString &shadowRef, const CaptureColumns &columns, qlonglong databaseId) {
    return lines({QStringLiteral("create trigger ") + quoteName(QLatin1String(eventPrefix(event)) + table) +
                      QStringLiteral(" after ") + QLatin1String(eventWord(event)) + QStringLiteral(" on ") +
                      quoteName(table) + QStringLiteral(" for each row"),
                  QStringLiteral("begin"), conditionLine(condition, event)}) +
           captureText(event, shadowRef, columns, databaseId) + lines({QStringLiteral("end if; end;")});
}

// Only the exact upper-case names match; for any other name it returns false and leaves *event
// unchanged.
bool eventFromName(const QString &name, Event *event) {
    if (name == QLatin1String("INSERT")) *event = Event::Insert;
    else if (name == QLatin1String("UPDATE")) *event = Event::Update;
    else if (name == QLatin1String("DELETE")) *event = Event::Delete;
    else return false;
    return true;
}

// Each site owns a block of 100,000,000 keys at the start of its own billion: site 3 gets
// 3000000001 to 3100000000.
qlonglong siteKeyFirst(qlonglong databaseId) { return databaseId * 1000000000 + 1; }
qlonglong siteKeyLast(qlonglong databaseId) { return databaseId * 1000000000 + 100000000; }

// The name is cut to 64 characters, and the '#' makes isExcludedTable skip it.
QString keySequenceName(const QString &table) { return (QStringLiteral("#key_") + table).left(64); }

// The sequence starts at its minimum. With nocycle it fails once the range is used up instead of
// handing out keys again.
QString createKeySequence(const QString &sequenceRef, qlonglong databaseId) {
    const QString first = QString::number(siteKeyFirst(databaseId));
    return QStringLiteral("create sequence if not exists ") + sequenceRef + QStringLiteral(" start with ") + first +
           QStringLiteral(" minvalue ") + first + QStringLiteral(" maxvalue ") +
           QString::number(siteKeyLast(databaseId)) + QStringLiteral(" cache 1000 nocycle");
}

// Only keys inside this site's range count. When no row falls inside the range the result is null,
// and the sequence sync then does nothing.
QString maxSiteKeyQuery(const QString &table, const QString &key, qlonglong databaseId) {
    const QString k = quoteName(key);
    return QStringLiteral("select max(") + k + QStringLiteral(") from ") + quoteName(table) + QStringLiteral(" where ") +
           k + QStringLiteral(" between ") + QString::number(siteKeyFirst(databaseId)) + QStringLiteral(" and ") +
           QString::number(siteKeyLast(databaseId));
}

// This BEFORE INSERT trigger takes the key from the sequence when @pecav is null or the row's key
// is null or 0. A row inserted with @pecav set and a non-zero key keeps the key it was given.
QString keyRangeTrigger(const QString &table, const QString &key, const QString &sequenceRef) {
    return lines({
        QStringLiteral("create trigger ") + quoteName(QStringLiteral("sync_autoinc_") + table) +
            QStringLiteral(" before insert on ") + quoteName(table) + QStringLiteral(" for each row"),
        QStringLiteral("begin"),
        QStringLiteral("if isnull(@pecav) or ifnull(NEW.") + quoteName(key) + QStringLiteral(",0)=0 then"),
        QStringLiteral("set NEW.") + quoteName(key) + QStringLiteral("=nextval(") + sequenceRef + QStringLiteral(");"),
        QStringLiteral("end if; "),
        QStringLiteral("end;"),
    });
}

// Cut to 64 characters like the sequence name; the '#' keeps the build table out of capture.
QString shadowBuildName(const QString &table) { return (QStringLiteral("#new_") + table).left(64); }

// Only a text that starts exactly with lowercase "create trigger " is rewritten; any other text is
// returned unchanged.
QString orReplace(const QString &createTrigger) {
    static const QString head = QStringLiteral("create trigger ");
    if (!createTrigger.startsWith(head)) return createTrigger;
    return QStringLiteral("create or replace trigger ") + createTrigger.mid(head.size());
}

namespace {
// What this program puts after the replication part of a merged body, before the
// own closing END: "end if; " closes the row condition.
const QString kPartEnd = QStringLiteral("end if; ");

// Letters, digits, '_' and '$' count as word characters.
bool isWordChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$'); }
}  // namespace

bool hasReplicationPart(const QString &body) { return body.contains(kMarker); }

// Everything from kMarker onward is dropped. If the text ends with kPartEnd followed by a
// three-character "end" (any case), that closing is kept as written; otherwise "END" is appended.
// Because mergedBody puts the marker right before the own closing, this gives back the exact own
// body.
QString ownBody(const QString &body) {
    const int marker = body.indexOf(kMarker);
    if (marker < 0) return body;
    const QString head = body.left(marker);
    const QString closing = body.right(3);
    if (body.size() >= marker + kPartEnd.size() + 3 &&
        body.mid(body.size() - 3 - kPartEnd.size(), kPartEnd.size()) == kPartEnd &&
        closing.compare(QLatin1String("end"), Qt::CaseInsensitive) == 0)
        return head + closing;
    return head + QStringLiteral("END");
}

// The last three characters must read "end" in any case, and the one before them must not be a
// word character. "BEGIN x; END" passes, but "...backend" fails; a text shorter than four
// characters always fails.
bool endsWithBlockEnd(const QString &ownBody) {
    if (ownBody.size() < 4 || ownBody.right(3).compare(QLatin1String("end"), Qt::CaseInsensitive) != 0) return false;
    return !isWordChar(ownBody.at(ownBody.size() - 4));
}

// The insertion goes in front of the last three characters: the marker, the condition line, the
// capture insert and kPartEnd, followed by the original closing.
QString mergedBody(const QString &ownBody, Event event, const QString &condition, const QString &shadowRef,
                   const CaptureColumns &columns, qlonglong databaseId) {
    return ownBody.left(ownBody.size() - 3) + kMarker + kCrLf + conditionLine(condition, event) + kCrLf +
           captureText(event, shadowRef, columns, databaseId) + kPartEnd + ownBody.right(3);
}

// The text is split at the last '@' and each part is quoted: "app@localhost" gives
// definer=app@localhost with both parts quoted. An empty definer gives no clause at all.
QString definerClause(const QString &definer) {
    if (definer.isEmpty()) return QString();
    const int at = definer.lastIndexOf(QLatin1Char('@'));
    if (at < 0) return QStringLiteral("definer=") + quoteName(definer) + QLatin1Char(' ');
    return QStringLiteral("definer=") + quoteName(definer.left(at)) + QLatin1Char('@') + quoteName(definer.mid(at + 1)) +
           QLatin1Char(' ');
}

// Looks only at triggers with the same event and timing. It picks "follows" the nearest trigger
// with a lower order, or, failing that, "precedes" the nearest with a higher order. With orders 1,
// 2 and 3, rebuilding 2 gives "follows" the one at 1. A trigger with no such neighbour gets no
// clause.
QString orderClause(const QList<TriggerInfo> &all, const TriggerInfo &trigger) {
    const TriggerInfo *before = nullptr, *after = nullptr;
    for (const TriggerInfo &t : all) {
        if (t.name == trigger.name || t.event != trigger.event || t.timing != trigger.timing) continue;
        if (t.order < trigger.order && (!before || t.order > before->order)) before = &t;
        if (t.order > trigger.order && (!after || t.order < after->order)) after = &t;
    }
    if (before) return QStringLiteral("follows ") + quoteName(before->name);
    if (after) return QStringLiteral("precedes ") + quoteName(after->name);
    return QString();
}

// The timing and event are written as they are stored in the TriggerInfo; kCrLf separates the head
// from the body.
QString recreateTrigger(const TriggerInfo &trigger, const QString &body, const QString &order) {
    QString head = QStringLiteral("create or replace ") + definerClause(trigger.definer) + QStringLiteral("trigger ") +
                   quoteName(trigger.name) + QLatin1Char(' ') + trigger.timing + QLatin1Char(' ') + trigger.event +
                   QStringLiteral(" on ") + quoteName(trigger.table) + QStringLiteral(" for each row");
    if (!order.isEmpty()) head += QLatin1Char(' ') + order;
    return head + kCrLf + body;
}

}  // namespace zt::capture
