// Statement texts of change capture: shadow tables and the capture triggers.
//
// Pure text building, no database access: the window's preparing methods read the
// "show" results and hand the values in here. Names are quoted with backquotes
// (a backquote inside doubled), so a name with odd characters stays a name. Every
// line break of a trigger text is CR LF, also after the last line: a "#" comment
// line in a trigger body must be ended by a real line feed.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace zt::capture {

enum class Direction { Send, Receive };
enum class Event { Insert, Update, Delete };

// Marker line that separates an own trigger's body from the replication part.
inline const QString kMarker = QStringLiteral("#MYREPLICATION");
inline const QString kCrLf = QStringLiteral("\r\n");

// True when a table of this name never takes part in the given direction.
bool isExcludedTable(const QString &table, Direction direction);

// "SYN_<id>_<database>".
QString shadowDatabaseName(qlonglong databaseId, const QString &database);
// `db`.`table`
QString qualifiedName(const QString &database, const QString &table);

// One row of "show fields": the name and the type as the server reports it.
struct FieldDef {
    QString name;
    QString type;
};

// ---- shadow tables ----
QString showKeyFields(const QString &table);            // primary-key columns of `table`
QString showAutoIncrementKeyFields(const QString &table);
QString showFields(const QString &tableRef);             // tableRef already quoted
QString showPrimaryIndex(const QString &tableRef);
QString showOtherIndexes(const QString &tableRef);

// The four statements that make key column `key` the table's sole bigint(20)
// auto-increment primary key and reset the counter; each runs on its own.
QStringList keyWideningStatements(const QString &table, const QString &key);

// "alter table" (send) or "alter  table" (receive) before the statements that
// modify a column or drop the primary key of a shadow table.
QString dropAutoIncrementStatement(const QString &shadowRef, const FieldDef &field, Direction direction);
QString dropPrimaryKeyStatement(const QString &shadowRef, Direction direction);
QString dropIndexStatement(const QString &shadowRef, const QString &indexName);

// Send: one statement that adds the rep_old_ columns and the bookkeeping columns.
QString sendBookkeepingStatement(const QString &shadowRef, const QList<FieldDef> &keys, qlonglong databaseId);
// Receive: one statement per rep_old_ column, then the three bookkeeping columns.
QStringList receiveBookkeepingStatements(const QString &shadowRef, const QList<FieldDef> &keys,
                                         qlonglong databaseId);

// ---- capture triggers ----
struct CaptureColumns {
    QStringList shadow;    // every column of the shadow table, in order
    QStringList business;  // every column of the business table, in order
    QStringList keys;      // the business table's primary-key columns, in order
};

// The drops of the four capture triggers of `table`, in their order.
QStringList dropCaptureTriggers(const QString &table);
// Lists the triggers on `table` that count as own (or capture) triggers.
QString showOwnTriggers(const QString &table);

// "if 1 then" for an empty or blank condition; else "if " + the condition with
// every "#" replaced by "new." (or "old.") + " then ".
QString conditionLine(const QString &condition, Event event);
// The two lines (each ending CR LF) that copy one row into the shadow table.
QString captureText(Event event, const QString &shadowRef, const CaptureColumns &columns, qlonglong databaseId);
// The trigger "sync_ins_"/"sync_upd_"/"sync_del_" + table.
QString standaloneTrigger(Event event, const QString &table, const QString &condition,
                          const QString &shadowRef, const CaptureColumns &columns, qlonglong databaseId);

// Event as "show triggers" names it ("INSERT", "UPDATE", "DELETE"); false for others.
bool eventFromName(const QString &name, Event *event);

// ---- rebuilding without a gap ----
// The name the new send shadow table is built under, beside the live one, before
// it takes the live one's place ("#" never starts a table that takes part).
QString shadowBuildName(const QString &table);
// "create trigger ..." as "create or replace trigger ...": the trigger is swapped
// in one step, never missing between a drop and a create.
QString orReplace(const QString &createTrigger);

// One trigger of a business table as information_schema.triggers describes it.
struct TriggerInfo {
    QString name;
    QString event;    // INSERT, UPDATE, DELETE
    QString timing;   // BEFORE, AFTER
    QString table;
    QString body;     // as stored
    QString definer;  // user@host
    QString sqlMode;
    int order = 0;    // among the triggers of its table, event and timing
    bool own = false; // named like the suite's own triggers ('ins%', 'upd%', 'del%', 'sync_%')
    // The session it was created in: its text is re-created in that character set
    // and collation (empty: the connection's own).
    QString clientCharset;
    QString connectionCollation;
    // False when the body could not be read whole (a character information_schema
    // cannot show, and no other way to read it): such a trigger is never re-created.
    bool bodyReadable = true;
};

// True when a stored body holds a replication part.
bool hasReplicationPart(const QString &body);
// The own trigger's body byte for byte, without the replication part this
// program merged into it (a part merged by an older version ended with its own
// "end;": the own closing END is then given back as "END").
QString ownBody(const QString &body);
// An own body that ends with its compound block's END, the only shape the
// replication part can be merged into (the server has the last word).
bool endsWithBlockEnd(const QString &ownBody);
// The own body with the replication part before its closing END, which stays as
// written: ownBody() of the result is the own body again.
QString mergedBody(const QString &ownBody, Event event, const QString &condition, const QString &shadowRef,
                   const CaptureColumns &columns, qlonglong databaseId);
// "definer=`user`@`host` " (empty for an empty definer).
QString definerClause(const QString &definer);
// "follows `x`" / "precedes `y`" that puts `trigger` back at its place among the
// triggers of its event and timing (empty when it is alone there).
QString orderClause(const QList<TriggerInfo> &all, const TriggerInfo &trigger);
// Re-creates `trigger` in one step with `body`, its definer, timing, event and place.
QString recreateTrigger(const TriggerInfo &trigger, const QString &body, const QString &order);

// ---- the site's key range ----
// Keys of database id D: D*1000000000+1 ... D*1000000000+100000000. Every key of
// the range is made at this site (applied rows keep the key their own site gave
// them), so a sequence that only goes up, set to the table's largest key of the
// range whenever the capture is built, hands out exactly the keys a search for
// that largest key would, without a query per row, and never the same key to two
// connections.
qlonglong siteKeyFirst(qlonglong databaseId);
qlonglong siteKeyLast(qlonglong databaseId);
// The sequence beside the shadow table: "#key_" + table.
QString keySequenceName(const QString &table);
QString createKeySequence(const QString &sequenceRef, qlonglong databaseId);
// The largest key of the site's range in `table` (NULL when there is none).
QString maxSiteKeyQuery(const QString &table, const QString &key, qlonglong databaseId);

// The before-insert trigger that gives every row inserted at this site outside
// the apply step (@pecav unset) the next key of the site's range. During the
// apply step a row that comes without a key (0 or NULL: one that an own trigger
// of a replayed row inserts) takes one as well, so that the server's
// auto-increment never puts a key into this site's range behind the sequence's
// back, nor into another site's range where a row from there would later be
// ignored as a duplicate; replayed rows keep the key they came with.
QString keyRangeTrigger(const QString &table, const QString &key, const QString &sequenceRef);

}  // namespace zt::capture
