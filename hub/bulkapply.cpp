#include "hub/bulkapply.h"

#include <mysql.h>

namespace zt::hub {

namespace {
constexpr int kMaxPlaceholders = 60000;   // the server's bound is 65535 per statement
constexpr qint64 kMaxStatementBytes = 4 << 20;
constexpr size_t kKeptStatements = 64;

qint64 rowBytes(const ChangeRow &row) {
    qint64 n = 0;
    for (const ChangeField &f : row) n += f ? f->size() + 1 : 1;
    return n;
}

QByteArray actionOf(const ChangeRow &row, int n, int k) { return row[n + k + 1].value_or(QByteArray()); }

// A multi-row statement that warned where one row alone may have been refused.
struct Undo {};

// After a multi-row statement: its warnings are those of its rows run alone only
// when each is a key already taken ("INSERT IGNORE" skips such a row either way).
// Others (a CHECK that one row alone fails, values cut or converted) send the
// window row by row, so that each row meets what it meets alone.
void requireQuietRows(Connection &db, bool duplicatesAllowed) {
    const unsigned count = db.handle() ? mysql_warning_count(db.handle()) : 0;
    if (count == 0) return;
    if (!duplicatesAllowed) throw Undo{};
    const DbResult w = db.query(QStringLiteral("SHOW WARNINGS"));
    if (unsigned(w.rowCount()) < count) throw Undo{};   // more than the server lists
    for (int i = 0; i < w.rowCount(); ++i)
        if (w.toLongLong(i, 1) != 1062) throw Undo{};
}
}  // namespace

BulkApplier::BulkApplier(Connection &db, const QString &table, const TableLayout &layout, const QStringList &central,
                         bool sets, Refused refused, int window)
    : db_(db), rows_(db, table, layout, central), sets_(sets), refused_(std::move(refused)),
      n_(int(layout.columns.size())), k_(int(layout.primaryKey.size())), table_(quoteName(table)) {
    QStringList names, keys;
    for (int i = 0; i < n_; ++i)
        if (central.contains(layout.columns[i], Qt::CaseInsensitive)) {
            common_ << i;
            names << quoteName(layout.columns[i]);
        }
    for (const QString &c : layout.primaryKey) keys << quoteName(c) + QStringLiteral("=?");
    insertHead_ = QStringLiteral("INSERT IGNORE INTO %1 (%2) VALUES ").arg(table_, names.join(QLatin1Char(',')));
    insertTuple_ = QLatin1Char('(') + QStringList(names.size(), QStringLiteral("?")).join(QLatin1Char(',')) + QLatin1Char(')');
    deleteHead_ = QStringLiteral("DELETE FROM %1 WHERE ").arg(table_);
    deleteTerm_ = QLatin1Char('(') + keys.join(QStringLiteral(" AND ")) + QLatin1Char(')');
    const int widest = std::max(1, int(std::max(common_.size(), qsizetype(k_))));
    perStatement_ = std::max(1, std::min(kMaxStatementRows, kMaxPlaceholders / widest));
    windowRows_ = std::max(1, window);
    if (sets_) window_.reserve(size_t(windowRows_));
}

BulkApplier::~BulkApplier() = default;

void BulkApplier::add(const ChangeRow &row) {
    if (!sets_) {
        QString error;
        if (!rows_.apply(row, error)) refused_(row, error);
        return;
    }
    window_.push_back(row);
    if (int(window_.size()) >= windowRows_) finish();
}

void BulkApplier::finish() {
    if (window_.empty()) return;
    db_.exec(QStringLiteral("SAVEPOINT zt_window"));
    if (runSets()) {
        db_.exec(QStringLiteral("RELEASE SAVEPOINT zt_window"));
    } else {
        // Undone whole, then each row alone: its refusal is its own.
        ++stats_.undone;
        db_.exec(QStringLiteral("ROLLBACK TO SAVEPOINT zt_window"));
        runRows();
        db_.exec(QStringLiteral("RELEASE SAVEPOINT zt_window"));
    }
    window_.clear();
}

// The window as runs of one action; false when a statement was refused. Refusals of
// rows run alone wait until the window stands.
bool BulkApplier::runSets() {
    std::vector<std::pair<int, QString>> pending;
    const int size = int(window_.size());
    try {
        for (int at = 0; at < size;) {
            const QByteArray action = actionOf(window_[size_t(at)], n_, k_);
            int end = at + 1;
            const bool set = (action == "I" && !common_.isEmpty()) || (action == "D" && k_ > 0);
            if (set) {
                // Bounded in bytes too: a statement never nears the server's packet limit.
                qint64 bytes = rowBytes(window_[size_t(at)]);
                while (end < size && end - at < perStatement_ && actionOf(window_[size_t(end)], n_, k_) == action &&
                       (bytes += rowBytes(window_[size_t(end)])) <= kMaxStatementBytes)
                    ++end;
            }
            if (end - at == 1) {
                QString error;
                if (!rows_.apply(window_[size_t(at)], error)) pending.emplace_back(at, error);
            } else if (action == "I") {
                runInsert(at, end - at);
            } else {
                runDelete(at, end - at);
            }
            at = end;
        }
    } catch (const DbError &err) {
        if (connectionLost(err)) throw;
        return false;
    } catch (const Undo &) {
        return false;
    }
    ++stats_.windows;
    for (const auto &p : pending) refused_(window_[size_t(p.first)], p.second);
    return true;
}

void BulkApplier::runRows() {
    for (const ChangeRow &row : window_) {
        QString error;
        if (!rows_.apply(row, error)) refused_(row, error);
    }
}

BoundStatement &BulkApplier::statement(const QByteArray &action, int count) {
    // A bound on what one table keeps prepared on the server (its limit is shared).
    if (statements_.size() >= kKeptStatements && !statements_.count({action, count})) statements_.clear();
    auto &slot = statements_[{action, count}];
    if (!slot) {
        QString sql = action == "I" ? insertHead_ : deleteHead_;
        const QString &part = action == "I" ? insertTuple_ : deleteTerm_;
        const QString glue = action == "I" ? QStringLiteral(",") : QStringLiteral(" OR ");
        sql.reserve(sql.size() + count * (part.size() + glue.size()));
        for (int i = 0; i < count; ++i) {
            if (i) sql += glue;
            sql += part;
        }
        // Kept prepared for the table: runs are mostly of a few lengths.
        slot = std::make_unique<BoundStatement>(db_, sql, true);
    }
    return *slot;
}

void BulkApplier::runInsert(int from, int count) {
    QVector<const ChangeField *> values;
    values.reserve(count * common_.size());
    for (int i = from; i < from + count; ++i)
        for (int c : common_) values << &window_[size_t(i)][c];
    statement("I", count).exec(values);
    ++stats_.statements;
    requireQuietRows(db_, true);
}

void BulkApplier::runDelete(int from, int count) {
    QVector<const ChangeField *> values;
    values.reserve(count * k_);
    for (int i = from; i < from + count; ++i)
        for (int c = 0; c < k_; ++c) values << &window_[size_t(i)][n_ + c];
    statement("D", count).exec(values);
    ++stats_.statements;
    requireQuietRows(db_, false);
}

bool undoableTable(Connection &db, const QString &table) {
    const DbResult e = db.query(QStringLiteral("SELECT engine FROM information_schema.tables WHERE "
                                               "table_schema=DATABASE() AND BINARY table_name=?"),
                                {table});
    return !e.empty() && e.text(0, 0).compare(QLatin1String("InnoDB"), Qt::CaseInsensitive) == 0;
}

}  // namespace zt::hub
