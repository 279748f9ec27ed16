// Change files as the sites write them (one row per line, TAB between fields, the
// escapes of SELECT ... INTO OUTFILE, \N for NULL), read and written a piece at a
// time so that no file is ever held whole in memory; their names; and the column
// layout of a table taken from its CREATE TABLE text.
#pragma once

#include "hub/catalog.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <optional>

namespace zt::hub {

using ChangeField = std::optional<QByteArray>;   // nullopt = NULL
using ChangeRow = QVector<ChangeField>;

// Feeds bytes in, hands complete rows out. Rows are LF-terminated; a last row
// without its LF is taken at finish(), as LOAD DATA does.
class ChangeRowReader {
public:
    using RowFn = std::function<bool(const ChangeRow &)>;   // false stops the reading
    ChangeRowReader(int maxRowBytes, RowFn onRow) : maxField_(maxRowBytes), onRow_(std::move(onRow)) {}
    // false: a row was refused by the callback, or a row grew past the bound.
    bool feed(const char *data, qsizetype n);
    bool finish();
    QString error() const { return error_; }

private:
    bool endField();
    bool endRow();
    int maxField_;
    RowFn onRow_;
    ChangeRow row_;
    QByteArray field_;
    qsizetype rowBytes_ = 0;
    bool escape_ = false, isNull_ = false, hasText_ = false;
    QString error_;
};

// One row as a line of a change file (LF included).
QByteArray changeLine(const ChangeRow &row);
// The same appended to `out`; and one field of it (escaped, no TAB).
void appendChangeLine(QByteArray &out, const ChangeRow &row);
void appendChangeField(QByteArray &out, const ChangeField &field);

// "rep___" + database id + "_" + replication ID + "_" + DOVozo ID + "_" + DOVozo
// database + "_BUILD": what every change file of that site begins with.
QString changeFilePrefix(const SiteKey &site);
// The same for the site's transfer archives: "DOVOZO_" ... "_BUILD".
QString uploadPrefix(const SiteKey &site);
// The change file of `table` for `site` at `stamp` (14 digits).
QString changeFileName(const SiteKey &site, const QString &build, const QString &stamp, const QString &table);
// The table a change file of `site` is for; empty when the name is not one of that
// site's change files (folders, other sites, unsafe table names).
QString changeFileTable(const SiteKey &site, const QString &name);
// Whether `name` is one of `site`'s transfer archives: the prefix, a build of
// letters, digits and dots, "_", 14 digits, ".ztz".
bool isUploadName(const SiteKey &site, const QString &name);
// A bare file name the hub may create or touch in its folders.
bool isSafeFileName(const QString &name);

// Column names and primary key of a table as SHOW CREATE TABLE writes it (the form
// in which sites send their structures): one column per line, backquoted names, the
// key on a "PRIMARY KEY (...)" line. Names and literal defaults are taken: rows are
// read by names, and a column a sender lacks is written with its default.
struct TableLayout {
    QString table;
    QStringList columns;
    QStringList primaryKey;
    // Per column, the value its DEFAULT clause gives a row that lacks it: a literal
    // string or number as a change file writes it; nullopt (\N) for DEFAULT NULL, no
    // DEFAULT clause or an expression (current_timestamp(), (1 + 2), b'1').
    QVector<ChangeField> defaults = {};
    bool ok() const { return !columns.isEmpty(); }
    // Fields of a shadow-table row: columns, one rep_old_ per key column,
    // rep_sync_id, rep_action, rep_sync_databaseid.
    int shadowFields() const { return int(columns.size() + primaryKey.size() + 3); }
};
TableLayout tableLayout(const QString &createSql);

}  // namespace zt::hub
