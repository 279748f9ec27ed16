// What lets a window of one table's rows run out of file order, and its updates as
// one statement: two temporary tables typed with the central table's own columns
// (types, character sets, collations), so that the server itself says which keys are
// equal and converts each value as its column would.
//  - `zt_bulk_keys`: every key the window touches, under a unique index. A key the
//    server holds equal to another one of different bytes ('a' and 'A', '7' and '07')
//    fails the check, and the window runs row by row: after the check, rows whose
//    keys differ in bytes touch different rows and commute.
//  - `zt_bulk_updates`: the old key and the new values of a set of updates, then one
//    "UPDATE … JOIN" that finds each row by its old key and writes its new values;
//    `zt_bulk_deletes` likewise the old keys of a set of deletes.
// Only for a table where that holds: its primary key is the site's key, no other
// unique index, no trigger, no foreign key to itself, key columns of types whose
// stored form compares as the value does (whole numbers, decimals, text without
// NO PAD, variable-length bytes).
#pragma once

#include "hub/rowapply.h"

#include <map>
#include <memory>
#include <vector>

namespace zt::hub {

// A set statement warned or a check failed where each row alone may do otherwise:
// the window is undone and run row by row.
struct WindowUndo {};

class WindowStage {
public:
    using Fields = std::vector<const ChangeField *>;

    // Nullptr when the table's rows must keep the file's order.
    static std::unique_ptr<WindowStage> open(Connection &db, const QString &table, const TableLayout &layout,
                                             const QVector<int> &common);
    ~WindowStage();
    WindowStage(const WindowStage &) = delete;
    WindowStage &operator=(const WindowStage &) = delete;

    // Each key (one field per key column) distinct on the server as in bytes;
    // throws WindowUndo or DbError (a duplicate) otherwise.
    void checkKeys(const std::vector<Fields> &keys);
    // The updates (shadow rows, no two of one key) as one set. Throws WindowUndo
    // on a warning, DbError when refused.
    void update(const std::vector<const ChangeRow *> &rows);
    // The deletes (shadow rows) as one "DELETE … JOIN" of their staged old keys: the
    // server finds them through the key, not an "OR" of a term per row.
    void remove(const std::vector<const ChangeRow *> &rows);
    // The layout column the server numbers itself (AUTO_INCREMENT), or -1: an insert
    // that leaves it to the server must keep its place.
    int autoColumn() const { return autoColumn_; }
    // Every key column a whole number: keys written as plain numbers ("-12", not
    // "012" or " 12") are equal exactly when their bytes are, with no check.
    bool wholeNumberKeys() const { return wholeNumberKeys_; }
    int statements() const { return statements_; }

private:
    WindowStage(Connection &db, int n, int k, const QVector<int> &common);
    // Rows of `width` values into `table` in statements of bounded size.
    void insertRows(const QString &table, int width, const std::vector<Fields> &rows);
    BoundStatement &insertStatement(const QString &table, int width, int count);

    Connection &db_;
    int n_ = 0, k_ = 0, autoColumn_ = -1, statements_ = 0;
    bool wholeNumberKeys_ = true;
    QVector<int> common_;
    QString updateSql_, deleteSql_;
    std::map<std::pair<QString, int>, std::unique_ptr<BoundStatement>> inserts_;
};

// After a set statement: quiet, or only duplicate keys where `duplicatesAllowed`
// ("INSERT IGNORE" skips such a row either way). Throws WindowUndo otherwise.
void requireQuietRows(Connection &db, bool duplicatesAllowed);

}  // namespace zt::hub
