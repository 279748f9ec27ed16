/*
 * Loads a whole query result into memory as a table model with a cursor and a state (Inactive,
 * Browse, Edit, Insert). Each row keeps its current values, the values as loaded, and the set of
 * columns assigned since then. post writes a pending row to updateTable_ as an insert or update
 * keyed on the primary key. Moving the cursor, inserting and refreshing all post first. The Qt
 * model side shows the configured view columns, looks each one up by field name, and routes edits
 * back through setRecNo, setFieldValue and post.
 */
#include "setup/dataset.h"

#include "core/guard.h"

namespace {
bool sameValue(const QVariant &a, const QVariant &b) {
    // Invalid and null count as equal to each other; otherwise values are compared as text, so 1
    // and "1" are the same.
    const bool na = !a.isValid() || a.isNull(), nb = !b.isValid() || b.isNull();
    if (na || nb) return na == nb;
    return a.toString() == b.toString();
}
}  // namespace

ZtDataSet::ZtDataSet(zt::Connection &connection, QObject *parent)
    : QAbstractTableModel(parent), conn_(connection) {}

void ZtDataSet::setSql(const QString &sql, const QVariantList &params) {
    // Only stored; it takes effect at the next open or refresh.
    sql_ = sql;
    params_ = params;
}

void ZtDataSet::setColumns(const QList<Column> &columns) {
    beginResetModel();
    columns_ = columns;
    endResetModel();
}

void ZtDataSet::open() {
    // The query runs before the model reset starts, so a query that throws leaves the old rows,
    // fields and state untouched.
    zt::DbResult r = conn_.query(sql_, params_);
    QList<Row> rows;
    rows.reserve(r.rowCount());
    for (int i = 0; i < r.rowCount(); ++i) {
        Row row;
        for (int c = 0; c < r.columnCount(); ++c) row.values << r.value(i, c);
        row.original = row.values;
        rows << row;
    }
    beginResetModel();
    // The cached key is dropped because the new query may have other fields.
    detectedKey_.clear();
    fields_ = r.columns();
    rows_ = rows;
    cursor_ = rows_.isEmpty() ? -1 : 0;
    state_ = State::Browse;
    endResetModel();
    emit cursorMoved(cursor_);
}

void ZtDataSet::close() {
    beginResetModel();
    rows_.clear();
    fields_.clear();
    cursor_ = -1;
    state_ = State::Inactive;
    endResetModel();
    emit cursorMoved(cursor_);
}

void ZtDataSet::refresh() {
    checkActive();
    post();
    // Pending edits are posted first. The old cursor is clamped to the new rows: cursor 7 with 5
    // rows left lands on row 4.
    const int keep = cursor_;
    open();
    if (!rows_.isEmpty()) setRecNo(qBound(0, keep, int(rows_.size()) - 1));
}

void ZtDataSet::checkActive() const {
    if (state_ == State::Inactive) throw zt::Failure(QStringLiteral("Cannot perform this operation on a closed dataset"));
}

int ZtDataSet::fieldIndex(const QString &field) const {
    for (int i = 0; i < fields_.size(); ++i)
        if (fields_[i].compare(field, Qt::CaseInsensitive) == 0) return i;
    throw zt::Failure(QStringLiteral("Field '%1' not found").arg(field));
}

void ZtDataSet::setRecNo(int row) {
    checkActive();
    if (rows_.isEmpty()) return;
    row = qBound(0, row, int(rows_.size()) - 1);
    // Re-selecting the current row posts nothing, so its edit stays pending. Any real move posts
    // the old row before leaving it.
    if (row == cursor_) return;
    post();
    cursor_ = row;
    emit cursorMoved(cursor_);
}

QVariant ZtDataSet::fieldValue(const QString &field) const {
    // The field is checked before eof, so an unknown name throws even when there is no row.
    const int i = fieldIndex(field);
    return eof() ? QVariant() : rows_[cursor_].values[i];
}

void ZtDataSet::setFieldValue(const QString &field, const QVariant &value) {
    checkActive();
    const int i = fieldIndex(field);
    if (eof()) throw zt::Failure(QStringLiteral("Cannot perform this operation on an empty dataset"));
    // The first assignment turns Browse into Edit; an Insert row stays in Insert.
    if (state_ == State::Browse) state_ = State::Edit;
    Row &r = rows_[cursor_];
    r.values[i] = value;
    r.assigned.insert(i);
    rowChanged(cursor_);
}

void ZtDataSet::edit() {
    checkActive();
    if (state_ == State::Browse && !eof()) state_ = State::Edit;
}

void ZtDataSet::insert() {
    checkActive();
    post();
    // The new row goes in at the cursor, before the current row; on an empty dataset it goes in at
    // 0.
    const int at = cursor_ < 0 ? 0 : cursor_;
    beginInsertRows(QModelIndex(), at, at);
    Row row;
    for (int i = 0; i < fields_.size(); ++i) row.values << QVariant();
    rows_.insert(at, row);
    endInsertRows();
    cursor_ = at;
    state_ = State::Insert;
    emit cursorMoved(cursor_);
}

QStringList ZtDataSet::keyFieldsOrDetect() {
    // Explicit key fields win. Otherwise the table's primary key is read once and cached until the
    // next open. A table with no primary key uses every field.
    if (!keyFields_.isEmpty()) return keyFields_;
    if (detectedKey_.isEmpty()) {
        zt::DbResult r = conn_.query(QStringLiteral("show keys from ") + updateTable_ +
                                     QStringLiteral(" where Key_name='PRIMARY'"));
        const int col = r.columnIndex(QStringLiteral("Column_name"));
        for (int i = 0; i < r.rowCount(); ++i) detectedKey_ << r.text(i, col);
        if (detectedKey_.isEmpty()) detectedKey_ = fields_;
    }
    return detectedKey_;
}

void ZtDataSet::post() {
    // In Browse or Inactive there is nothing to write.
    if (state_ != State::Edit && state_ != State::Insert) return;
    if (beforePost) beforePost(this);
    Row &r = rows_[cursor_];
    QStringList names;
    QVariantList params;
    if (state_ == State::Insert) {
        QStringList marks;
        for (int i = 0; i < fields_.size(); ++i) {
            // Only assigned columns are sent, so the others take the table's defaults.
            if (!r.assigned.contains(i)) continue;
            names << zt::quoteName(fields_[i]);
            marks << QStringLiteral("?");
            params << r.values[i];
        }
        conn_.exec(QStringLiteral("insert into %1 (%2) values (%3)")
                       .arg(updateTable_, names.join(QLatin1Char(',')), marks.join(QLatin1Char(','))),
                   params);
    } else {
        for (int i = 0; i < fields_.size(); ++i) {
            // Only assigned columns whose value really changed are written. If none changed, no
            // statement runs, but the row still returns to Browse.
            if (!r.assigned.contains(i) || sameValue(r.values[i], r.original[i])) continue;
            names << zt::quoteName(fields_[i]) + QStringLiteral("=?");
            params << r.values[i];
        }
        if (!names.isEmpty()) {
            QStringList where;
            for (const QString &k : keyFieldsOrDetect()) {
                where << zt::quoteName(k) + QStringLiteral("<=>?");
                params << r.original[fieldIndex(k)];
            }
            conn_.exec(QStringLiteral("update %1 set %2 where %3")
                           .arg(updateTable_, names.join(QLatin1Char(',')), where.join(QStringLiteral(" and "))),
                       params);
        }
    }
    // Reached only if the statement did not throw; on a failure the row keeps its edits and its
    // Edit or Insert state.
    r.original = r.values;
    r.assigned.clear();
    state_ = State::Browse;
    rowChanged(cursor_);
}

void ZtDataSet::cancel() {
    // Cancelling an insert takes the unsaved row out of the model. The cursor stays at the same
    // position, or on the new last row.
    if (state_ == State::Insert) {
        beginRemoveRows(QModelIndex(), cursor_, cursor_);
        rows_.removeAt(cursor_);
        endRemoveRows();
        state_ = State::Browse;
        cursor_ = rows_.isEmpty() ? -1 : qMin(cursor_, int(rows_.size()) - 1);
        emit cursorMoved(cursor_);
        return;
    }
    if (state_ == State::Edit) {
        Row &r = rows_[cursor_];
        r.values = r.original;
        r.assigned.clear();
        state_ = State::Browse;
        rowChanged(cursor_);
    }
}

void ZtDataSet::remove() {
    checkActive();
    // A pending insert is only dropped. Any pending edit is discarded before the delete, so the
    // row is removed by its loaded key. The row leaves the model only after the delete succeeds.
    if (eof()) return;
    if (state_ == State::Insert) {
        cancel();
        return;
    }
    cancel();
    const Row &r = rows_[cursor_];
    QStringList where;
    QVariantList params;
    for (const QString &k : keyFieldsOrDetect()) {
        where << zt::quoteName(k) + QStringLiteral("<=>?");
        params << r.original[fieldIndex(k)];
    }
    conn_.exec(QStringLiteral("delete from %1 where %2").arg(updateTable_, where.join(QStringLiteral(" and "))),
               params);
    beginRemoveRows(QModelIndex(), cursor_, cursor_);
    rows_.removeAt(cursor_);
    endRemoveRows();
    cursor_ = rows_.isEmpty() ? -1 : qMin(cursor_, int(rows_.size()) - 1);
    emit cursorMoved(cursor_);
}

void ZtDataSet::rowChanged(int row) {
    // With no view columns configured there is no range to signal.
    if (row < 0 || columns_.isEmpty()) return;
    emit dataChanged(index(row, 0), index(row, columns_.size() - 1));
}

bool ZtDataSet::guardedAction(const std::function<void()> &action) {
    // ok becomes true only if action returns normally; the model's setData uses this as its
    // result.
    bool ok = false;
    zt::guarded([&] {
        action();
        ok = true;
    });
    return ok;
}

int ZtDataSet::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : rows_.size(); }

int ZtDataSet::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : columns_.size(); }

QVariant ZtDataSet::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size() || index.column() >= columns_.size()) return {};
    const Column &col = columns_[index.column()];
    // Unlike fieldIndex, this lookup is exact in case, and a column whose field is missing shows
    // nothing.
    const int fi = fields_.indexOf(col.field);
    if (fi < 0) return {};
    const QVariant v = rows_[index.row()].values[fi];
    if (col.check) {
        if (role == Qt::CheckStateRole) return v.toInt() == 1 ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    if (role == Qt::EditRole) return v.isNull() ? QString() : v.toString();
    if (role != Qt::DisplayRole || v.isNull()) return {};
    QString text = v.toString();
    bool numeric = false;
    const qlonglong n = text.toLongLong(&numeric);
    // Example: digits 5 and value "42" show "00042". Negative and non-numeric values are shown
    // unchanged.
    if (col.digits > 0 && numeric && n >= 0) text = QString::number(n).rightJustified(col.digits, QLatin1Char('0'));
    if (col.upper) text = text.toUpper();
    return text;
}

bool ZtDataSet::setData(const QModelIndex &index, const QVariant &value, int role) {
    if (!index.isValid() || index.column() >= columns_.size()) return false;
    const Column col = columns_[index.column()];
    QVariant stored;
    if (col.check) {
        if (role != Qt::CheckStateRole) return false;
        // Check columns store 1 or 0, matching how data reads them back.
        stored = value.toInt() == Qt::Checked ? 1 : 0;
    } else {
        if (role != Qt::EditRole) return false;
        stored = value.toString();
    }
    return guardedAction([&] {
        setRecNo(index.row());
        setFieldValue(col.field, stored);
        // Without postAtOnce the edit stays pending until the cursor moves or post is called.
        if (col.postAtOnce) post();
    });
}

Qt::ItemFlags ZtDataSet::flags(const QModelIndex &index) const {
    if (!index.isValid() || index.column() >= columns_.size()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    f |= columns_[index.column()].check ? Qt::ItemIsUserCheckable : Qt::ItemIsEditable;
    return f;
}

QVariant ZtDataSet::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) return section < columns_.size() ? columns_[section].title : QVariant();
    // Vertical headers show 1-based row numbers.
    return section + 1;
}
