#include "hub/bulkapply.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <array>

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

}  // namespace

BulkApplier::BulkApplier(Connection &db, const QString &table, const TableLayout &layout, const QStringList &central,
                         bool sets, Refused refused, int window)
    : db_(db), rows_(db, table, layout, central), sets_(sets), refused_(std::move(refused)),
      n_(int(layout.columns.size())), k_(int(layout.primaryKey.size())), tableName_(table), layout_(layout),
      table_(quoteName(table)) {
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
    for (int c = 0; c < k_; ++c) {
        oldKey_ << n_ + c;
        newKey_ << int(layout.columns.indexOf(QRegularExpression(QRegularExpression::escape(layout.primaryKey[c]),
                                                                 QRegularExpression::CaseInsensitiveOption)));
    }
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

// The window as set statements; false when one was refused or warned. Refusals of
// rows run alone wait until the window stands.
bool BulkApplier::runSets() {
    std::vector<std::pair<int, QString>> pending;
    try {
        if (!stageTried_ && window_.size() > 1) {
            stageTried_ = true;
            stage_ = WindowStage::open(db_, tableName_, layout_, common_);
        }
        if (stage_ && window_.size() > 1)
            runLayers(pending);
        else
            runRuns(pending);
    } catch (const DbError &err) {
        if (connectionLost(err)) throw;
        return false;
    } catch (const WindowUndo &) {
        return false;
    }
    ++stats_.windows;
    std::sort(pending.begin(), pending.end(), [](const auto &a, const auto &b) { return a.first < b.first; });   // file order
    for (const auto &p : pending) refused_(window_[size_t(p.first)], p.second);
    return true;
}

// Consecutive rows of one action as one statement, in the file's order; updates
// one by one.
void BulkApplier::runRuns(std::vector<std::pair<int, QString>> &pending) {
    const int size = int(window_.size());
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
        std::vector<int> rows;
        for (int i = at; i < end; ++i) rows.push_back(i);
        runAction(action, rows, pending);
        at = end;
    }
}

namespace {
// A key's bytes as one value: NULL apart from every text.
QByteArray keyBytes(const ChangeRow &row, const QVector<int> &at) {
    QByteArray out;
    for (int i : at) {
        const ChangeField &f = row[i];
        if (!f) {
            out += 'N';
            continue;
        }
        const qint32 size = qint32(f->size());
        out += 'V';
        out.append(reinterpret_cast<const char *>(&size), sizeof size);
        out += *f;
    }
    return out;
}

bool explicitNumber(const ChangeField &f) {
    static const QRegularExpression number(QStringLiteral("^-?[1-9][0-9]*$"));
    return f && number.match(QString::fromLatin1(*f)).hasMatch();
}

// "0", "-12", "345": the one way the server writes a whole number (a value out of
// the column's range warns wherever it is used, and the window runs row by row).
bool plainNumber(const QByteArray &v) {
    if (v == "0") return true;
    const int from = v.startsWith('-') ? 1 : 0;
    if (v.size() <= from || v.size() - from > 20 || v[from] == '0') return false;
    for (int i = from; i < v.size(); ++i)
        if (v[i] < '0' || v[i] > '9') return false;
    return true;
}
}  // namespace

// Rows in layers: each row one layer after the last earlier row that touched one of
// its keys (an insert's key, an update's old and new key, a delete's old key). Rows
// of one layer touch different rows, so they commute: each layer runs as its
// inserts, its updates, its deletes, each one set, and rows of one key keep the
// file's order. The server checks first that keys of different bytes are different
// (unless all are plain whole numbers).
void BulkApplier::runLayers(std::vector<std::pair<int, QString>> &pending) {
    const int size = int(window_.size());
    std::vector<int> layerOf(size_t(size), 0);
    QHash<QByteArray, int> last;   // key -> layer of the last row that touched it
    std::vector<WindowStage::Fields> keys;
    int layers = 0;
    bool plainKeys = stage_->wholeNumberKeys();
    for (int i = 0; i < size; ++i) {
        const ChangeRow &row = window_[size_t(i)];
        const QByteArray action = actionOf(row, n_, k_);
        if (action == "I" && stage_->autoColumn() >= 0 && !explicitNumber(row[stage_->autoColumn()]))
            throw WindowUndo{};   // numbered by the server in the order it comes
        QVector<const QVector<int> *> touched;
        if (action == "I") touched << &newKey_;
        else touched << &oldKey_;
        if (action == "U") touched << &newKey_;
        QByteArray bytes[2];
        int layer = 0;
        for (int t = 0; t < touched.size(); ++t) {
            bytes[t] = keyBytes(row, *touched[t]);
            const auto it = last.constFind(bytes[t]);
            if (it != last.constEnd()) layer = std::max(layer, *it + 1);
        }
        for (int t = 0; t < touched.size(); ++t) {
            if (!last.contains(bytes[t])) {
                WindowStage::Fields f;
                for (int c : *touched[t]) {
                    f.push_back(&row[c]);
                    if (plainKeys && row[c] && !plainNumber(*row[c])) plainKeys = false;
                }
                keys.push_back(std::move(f));
            }
            last[bytes[t]] = layer;
        }
        layerOf[size_t(i)] = layer;
        layers = std::max(layers, layer + 1);
    }
    if (!plainKeys) {
        stage_->checkKeys(keys);
        ++stats_.statements;
    }
    // Per layer: its inserts, updates and deletes, each in the file's order.
    std::vector<std::array<std::vector<int>, 3>> byLayer(static_cast<size_t>(layers));
    for (int i = 0; i < size; ++i) {
        const QByteArray action = actionOf(window_[size_t(i)], n_, k_);
        byLayer[size_t(layerOf[size_t(i)])][action == "I" ? 0 : action == "U" ? 1 : 2].push_back(i);
    }
    for (const auto &layer : byLayer) {
        runAction("I", layer[0], pending);
        runAction("U", layer[1], pending);
        runAction("D", layer[2], pending);
    }
}

// Rows of one action as sets of bounded size; a row alone as RowApplier runs it.
void BulkApplier::runAction(const QByteArray &action, const std::vector<int> &rows,
                            std::vector<std::pair<int, QString>> &pending) {
    if (rows.size() == 1 || (action == "U" && (!stage_ || rows.empty()))) {
        for (int at : rows) {
            QString error;
            if (!rows_.apply(window_[size_t(at)], error)) pending.emplace_back(at, error);
        }
        return;
    }
    if (rows.empty()) return;
    if (action == "U" || (action == "D" && stage_)) {
        std::vector<const ChangeRow *> set;
        set.reserve(rows.size());
        for (int at : rows) set.push_back(&window_[size_t(at)]);
        if (action == "U") {
            stage_->update(set);
            ++stats_.updates;
        } else {
            stage_->remove(set);
        }
        ++stats_.statements;
        return;
    }
    for (size_t at = 0; at < rows.size();) {
        size_t end = at + 1;
        qint64 bytes = rowBytes(window_[size_t(rows[at])]);
        while (end < rows.size() && int(end - at) < perStatement_ &&
               (bytes += rowBytes(window_[size_t(rows[end])])) <= kMaxStatementBytes)
            ++end;
        const std::vector<int> part(rows.begin() + qsizetype(at), rows.begin() + qsizetype(end));
        if (action == "I") runInsert(part);
        else runDelete(part);
        at = end;
    }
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

void BulkApplier::runInsert(const std::vector<int> &rows) {
    QVector<const ChangeField *> values;
    values.reserve(qsizetype(rows.size()) * common_.size());
    for (int i : rows)
        for (int c : common_) values << &window_[size_t(i)][c];
    statement("I", int(rows.size())).exec(values);
    ++stats_.statements;
    requireQuietRows(db_, true);
}

void BulkApplier::runDelete(const std::vector<int> &rows) {
    QVector<const ChangeField *> values;
    values.reserve(qsizetype(rows.size()) * k_);
    for (int i : rows)
        for (int c = 0; c < k_; ++c) values << &window_[size_t(i)][n_ + c];
    statement("D", int(rows.size())).exec(values);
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
