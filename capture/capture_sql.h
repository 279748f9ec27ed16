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

// An own trigger's body without its replication part (up to the marker), or,
// without one, less its closing END; line breaks made CR LF.
QString ownBodyHead(const QString &body);
// Event as "show triggers" names it ("INSERT", "UPDATE", "DELETE"); false for others.
bool eventFromName(const QString &name, Event *event);
// An own trigger re-created to run after the event, with the replication part.
QString mergedTrigger(const QString &trigger, const QString &eventName, const QString &table,
                      const QString &body, const QString &condition, const QString &shadowRef,
                      const CaptureColumns &columns, qlonglong databaseId);
// An own trigger re-created with its own body only.
QString restoredTrigger(const QString &trigger, const QString &eventName, const QString &table,
                        const QString &body);

// The before-insert trigger that hands out keys from the site's key range.
QString keyRangeTrigger(const QString &table, const QString &key, qlonglong databaseId);

}  // namespace zt::capture
