// The statements one upload's rows of a table run on the central copy: an insert
// that leaves an existing key alone, an update and a delete by the row's old key,
// one row at a time in the order of the file.
#pragma once

#include "hub/changefile.h"

#include <memory>

struct st_mysql_stmt;

namespace zt::hub {

// One statement text with its values bound as the file's bytes (text of the
// connection). Kept prepared when `reuse` is on; a text the server will not prepare
// runs through Connection::exec, so every row meets the refusal it always did.
class BoundStatement {
public:
    BoundStatement(Connection &db, QString sql, bool reuse);
    ~BoundStatement();
    BoundStatement(const BoundStatement &) = delete;
    BoundStatement &operator=(const BoundStatement &) = delete;
    const QString &sql() const { return sql_; }
    // Throws DbError as Connection::exec does.
    void exec(const QVector<const ChangeField *> &values);

private:
    void prepare();
    Connection &db_;
    QString sql_;
    bool reuse_;
    struct st_mysql_stmt *stmt_ = nullptr;
};

class RowApplier {
public:
    // `central` the columns the central table has; `reuse` keeps each statement
    // prepared for the whole table instead of preparing it again for every row
    // (the same statements, the same values, the same order).
    RowApplier(Connection &db, const QString &table, const TableLayout &layout, const QStringList &central,
               bool reuse = true);
    ~RowApplier();
    RowApplier(const RowApplier &) = delete;
    RowApplier &operator=(const RowApplier &) = delete;

    // Applies one row in the layout's shadow form. Throws DbError when the
    // connection is lost; a row the server refuses throws nothing and leaves the
    // reason in `error` (false).
    bool apply(const ChangeRow &row, QString &error);

private:
    void run(BoundStatement &s, const ChangeRow &row, const QVector<int> &fields);

    Connection &db_;
    int n_ = 0, k_ = 0;
    QVector<int> common_;        // layout columns the central table has
    QVector<int> keys_;          // the row's old key (rep_old_ fields)
    QVector<int> updateFields_;  // the update's: common columns, then the old key
    std::unique_ptr<BoundStatement> ins_, upd_, del_;
};

// Whether a failure of one row's statement means the connection is gone, or the
// whole transaction was rolled back (a deadlock; on a cluster a lost certification),
// so the upload stops, rather than a row the server refused. A deadlock taken for a
// refused row would let the rows after it run outside the transaction, and those
// before it be lost.
bool connectionLost(const DbError &err);

}  // namespace zt::hub
