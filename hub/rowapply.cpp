/*
 * Runs one upload's rows of a table against the central copy through three statements built once
 * per table from the layout: an INSERT IGNORE over the columns the central table shares, an UPDATE
 * of those columns matched on the old key, and a DELETE by the old key. Each BoundStatement tries
 * to prepare its text on first use when reuse is on and then binds the row's bytes directly. If
 * preparing fails for any reason other than a lost connection, it runs every row through
 * Connection::exec instead. RowApplier::apply picks the statement from the row's action field,
 * turns server refusals into an error string and lets lost connections propagate.
 */
#include "hub/rowapply.h"

#include <cstring>
#include <mysql.h>
#include <vector>

namespace zt::hub {

bool connectionLost(const DbError &err) {
    // Compares the error's code with the named lost-connection and deadlock codes and with 2013; a
    // match makes apply rethrow instead of reporting a refused row.
    return err.code() == dberr::ServerGone || err.code() == 2013 || err.code() == dberr::Deadlock;
}

BoundStatement::BoundStatement(Connection &db, QString sql, bool reuse) : db_(db), sql_(std::move(sql)), reuse_(reuse) {}

BoundStatement::~BoundStatement() {
    if (stmt_) mysql_stmt_close(stmt_);
}

void BoundStatement::exec(const QVector<const ChangeField *> &values) {
    // Preparation is tried lazily on the first row, so constructing the statement sends nothing to
    // the server.
    if (reuse_ && !stmt_) prepare();
    if (!stmt_) {
        QVariantList p;
        // Fallback path: each field's bytes are wrapped as ConnectionText, a null field becomes an
        // invalid QVariant, and the text is sent through the connection again for every row.
        for (const ChangeField *f : values) p << (*f ? QVariant::fromValue(ConnectionText{**f}) : QVariant());
        db_.exec(sql_, p);
        return;
    }
    // The bytes Connection::exec binds for ConnectionText: the file's own bytes as
    // text of the connection, converted for text columns, unchanged in binary ones.
    std::vector<MYSQL_BIND> binds(size_t(values.size()));
    // The lengths and nulls vectors are sized once and never resized, so the pointers stored in
    // the binds stay valid until the execute below.
    std::vector<unsigned long> lengths(size_t(values.size()));
    // Every entry starts at 1, so the is_null pointer of any null field reads true.
    std::vector<my_bool> nulls(size_t(values.size()), 1);
    for (int i = 0; i < values.size(); ++i) {
        MYSQL_BIND &b = binds[size_t(i)];
        std::memset(&b, 0, sizeof b);
        const ChangeField &f = *values[i];
        if (!f) {
            b.buffer_type = MYSQL_TYPE_NULL;
            b.is_null = &nulls[size_t(i)];
            continue;
        }
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char *>(f->constData());   // the rows outlive the call
        lengths[size_t(i)] = f->size();
        b.buffer_length = lengths[size_t(i)];
        b.length = &lengths[size_t(i)];
    }
    // Checked before binding because mysql_stmt_bind_param reads one MYSQL_BIND per placeholder; a
    // mismatch is thrown as a DbError with code 0.
    if (mysql_stmt_param_count(stmt_) != unsigned(values.size()))
        throw DbError(0, QStringLiteral("Parameter count mismatch"), sql_);
    // A statement without placeholders skips binding. Either failure is thrown with the
    // statement's own error number and text, and apply then classifies it.
    if ((!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) || mysql_stmt_execute(stmt_) != 0)
        throw DbError(mysql_stmt_errno(stmt_), QString::fromUtf8(mysql_stmt_error(stmt_)), sql_);
    // Freeing any result set lets the same handle be executed again for the next row.
    mysql_stmt_free_result(stmt_);
}

void BoundStatement::prepare() {
    reuse_ = false;   // one try: a text that fails to prepare runs row by row
    // With no handle, stmt_ stays null and this and every later row take the Connection::exec
    // path.
    if (!db_.handle()) return;
    MYSQL_STMT *s = mysql_stmt_init(db_.handle());
    if (!s) return;
    const QByteArray text = sql_.toUtf8();
    // On a refused prepare the handle is closed. Only a lost connection escapes; any other error
    // leaves stmt_ null, so each row later meets the server's refusal through Connection::exec.
    if (mysql_stmt_prepare(s, text.constData(), text.size()) != 0) {
        const DbError err(mysql_stmt_errno(s), QString::fromUtf8(mysql_stmt_error(s)), sql_);
        mysql_stmt_close(s);
        if (connectionLost(err)) throw err;
        return;
    }
    stmt_ = s;
}

RowApplier::RowApplier(Connection &db, const QString &table, const TableLayout &layout, const QStringList &have,
                       bool reuse)
    : db_(db), n_(int(layout.columns.size())), k_(int(layout.primaryKey.size())) {
    QStringList names, assigns, keys;
    // Columns are matched against `have` without regard to case; a layout column the central table
    // lacks is left out of all three statements. Example: layout (id, name, note) with key (id),
    // where the central table has id and name, gives common_ {0,1}, keys_ {3} and UPDATE ... SET
    // id=?,name=? WHERE id=?.
    for (int i = 0; i < n_; ++i)
        if (have.contains(layout.columns[i], Qt::CaseInsensitive)) {
            common_ << i;
            names << quoteName(layout.columns[i]);
            assigns << quoteName(layout.columns[i]) + QStringLiteral("=?");
        }
    for (const QString &c : layout.primaryKey) keys << quoteName(c) + QStringLiteral("=?");
    // In the shadow row the old key follows the n_ layout columns, so key field i is at n_ + i;
    // the action field is at n_ + k_ + 1.
    for (int i = 0; i < k_; ++i) keys_ << n_ + i;
    updateFields_ = common_ + keys_;
    const QString t = quoteName(table);
    ins_ = std::make_unique<BoundStatement>(
        db, QStringLiteral("INSERT IGNORE INTO %1 (%2) VALUES (%3)")
                .arg(t, names.join(QLatin1Char(',')), QStringList(names.size(), QStringLiteral("?")).join(QLatin1Char(','))),
        reuse);
    upd_ = std::make_unique<BoundStatement>(
        db, QStringLiteral("UPDATE %1 SET %2 WHERE %3").arg(t, assigns.join(QLatin1Char(',')), keys.join(QStringLiteral(" AND "))),
        reuse);
    del_ = std::make_unique<BoundStatement>(
        db, QStringLiteral("DELETE FROM %1 WHERE %2").arg(t, keys.join(QStringLiteral(" AND "))), reuse);
}

RowApplier::~RowApplier() = default;

void RowApplier::run(BoundStatement &s, const ChangeRow &row, const QVector<int> &fields) {
    QVector<const ChangeField *> values;
    values.reserve(fields.size());
    for (int f : fields) values << &row[f];
    s.exec(values);
}

bool RowApplier::apply(const ChangeRow &row, QString &error) {
    // A missing or null action reads as empty, so any action other than "I" or "U" runs the
    // delete.
    const QByteArray action = row[n_ + k_ + 1].value_or(QByteArray());
    try {
        if (action == "I") {
            // An insert with no shared columns is skipped and still counts as applied.
            if (!common_.isEmpty()) run(*ins_, row, common_);
        } else if (k_ == 0) {
            throw DbError(0, QStringLiteral("table has no primary key"));   // updates and deletes cannot find their row
        } else if (action == "U") {
            run(*upd_, row, updateFields_);
        } else {
            run(*del_, row, keys_);
        }
    } catch (const DbError &err) {
        // Lost connections and deadlocks end the upload; every other error is reported for this
        // row alone.
        if (connectionLost(err)) throw;
        error = err.message();
        return false;
    }
    return true;
}

}  // namespace zt::hub
